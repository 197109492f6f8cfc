// Linux's host language: locale texts mapped to the LANGIDs Windows gives for them
// (Wine, the oracle, answers the same for the same LC_ALL; see the ctest rows).
#include <gtest/gtest.h>

#include "sysutil/cellSysutil.h"

namespace {

TEST(HostLocale, LocaleTextsMapToWindowsLangids) {
  struct row {
    const char* locale;
    u32 langid;
  } rows[] = {
      {"en_GB.UTF-8", 0x0809}, {"zh_TW.UTF-8", 0x0404}, {"pt_BR.UTF-8", 0x0416}, {"zh_HK.UTF-8", 0x0C04},
      {"it_IT.UTF-8", 0x0410}, {"nb_NO.UTF-8", 0x0414}, {"sk_SK.UTF-8", 0x041B}, {"en_US.UTF-8@euro", 0x0409},
      {"pt", 0x0416},          {"zh", 0x0804},          {"de.UTF-8", 0x0407},    {"C", 0x0409},
      {"POSIX", 0x0409},       {"C.UTF-8", 0x0409},     {"es_XX.UTF-8", 0x0409}, {"", 0},
  };
  for (const row& r : rows) EXPECT_EQ(sysutil_langid_of_locale(r.locale), r.langid) << r.locale;
}

}  // namespace
