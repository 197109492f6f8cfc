// The host user's language on Linux: the locale of LC_ALL, else LC_MESSAGES, else LANG,
// turned into the LANGID that Windows uses for that locale, so that both builds decide
// the same language for the same setting.
#include <cstring>

#include "host/host.h"
#include "sysutil/cellSysutil.h"

namespace {

struct locale_langid {
  const char* locale;  // "ll_CC", or "ll" for the language's default locale
  u32 langid;
};

// Windows' LANGIDs of these locales. A bare language names its default locale.
constexpr locale_langid k_locales[] = {
    {"ja", 0x0411},    {"ja_JP", 0x0411},
    {"en", 0x0409},    {"en_US", 0x0409}, {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009},
    {"en_NZ", 0x1409}, {"en_IE", 0x1809}, {"en_ZA", 0x1C09}, {"en_JM", 0x2009}, {"en_BZ", 0x2809},
    {"en_TT", 0x2C09}, {"en_ZW", 0x3009}, {"en_PH", 0x3409}, {"en_IN", 0x4009}, {"en_MY", 0x4409},
    {"en_SG", 0x4809},
    {"fr", 0x040C},    {"fr_FR", 0x040C}, {"fr_BE", 0x080C}, {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C},
    {"fr_LU", 0x140C}, {"fr_MC", 0x180C},
    {"es", 0x0C0A},    {"es_ES", 0x0C0A}, {"es_MX", 0x080A}, {"es_GT", 0x100A}, {"es_CR", 0x140A},
    {"es_PA", 0x180A}, {"es_DO", 0x1C0A}, {"es_VE", 0x200A}, {"es_CO", 0x240A}, {"es_PE", 0x280A},
    {"es_AR", 0x2C0A}, {"es_EC", 0x300A}, {"es_CL", 0x340A}, {"es_UY", 0x380A}, {"es_PY", 0x3C0A},
    {"es_BO", 0x400A}, {"es_SV", 0x440A}, {"es_HN", 0x480A}, {"es_NI", 0x4C0A}, {"es_PR", 0x500A},
    {"es_US", 0x540A},
    {"de", 0x0407},    {"de_DE", 0x0407}, {"de_CH", 0x0807}, {"de_AT", 0x0C07}, {"de_LU", 0x1007},
    {"de_LI", 0x1407},
    {"it", 0x0410},    {"it_IT", 0x0410}, {"it_CH", 0x0810},
    {"nl", 0x0413},    {"nl_NL", 0x0413}, {"nl_BE", 0x0813},
    {"pt", 0x0416},    {"pt_BR", 0x0416}, {"pt_PT", 0x0816},
    {"ru", 0x0419},    {"ru_RU", 0x0419},
    {"ko", 0x0412},    {"ko_KR", 0x0412},
    {"zh", 0x0804},    {"zh_CN", 0x0804}, {"zh_TW", 0x0404}, {"zh_HK", 0x0C04}, {"zh_SG", 0x1004},
    {"zh_MO", 0x1404},
    {"fi", 0x040B},    {"fi_FI", 0x040B},
    {"sv", 0x041D},    {"sv_SE", 0x041D}, {"sv_FI", 0x081D},
    {"da", 0x0406},    {"da_DK", 0x0406},
    {"nb", 0x0414},    {"nb_NO", 0x0414}, {"nn", 0x0814},    {"nn_NO", 0x0814},
    {"pl", 0x0415},    {"pl_PL", 0x0415},
    {"tr", 0x041F},    {"tr_TR", 0x041F},
    {"cs", 0x0405},    {"cs_CZ", 0x0405}, {"el", 0x0408},    {"el_GR", 0x0408}, {"hu", 0x040E},
    {"hu_HU", 0x040E}, {"sk", 0x041B},    {"sk_SK", 0x041B}, {"uk", 0x0422},    {"uk_UA", 0x0422},
};

constexpr u32 LANGID_EN_US = 0x0409;  // the C and POSIX locales, and any locale Windows does not know

}  // namespace

u32 sysutil_langid_of_locale(const char* locale) {
  if (locale == nullptr || locale[0] == '\0') return 0;
  // "ll_CC.encoding@modifier": only the language and the country decide.
  char name[16];
  std::size_t n = 0;
  while (locale[n] != '\0' && locale[n] != '.' && locale[n] != '@' && n + 1 < sizeof name) {
    name[n] = locale[n];
    ++n;
  }
  name[n] = '\0';
  for (const locale_langid& row : k_locales)
    if (std::strcmp(row.locale, name) == 0) return row.langid;
  return LANGID_EN_US;
}

u32 sysutil_host_langid() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = host_env_get(var);
    if (v != nullptr && v[0] != '\0') return sysutil_langid_of_locale(v);
  }
  return 0;
}
