// Guest time against the system's own tools: the time zone against `date +%z` in two
// zones, the current time against `date +%s`.
#include <gtest/gtest.h>

#include "host/host.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "hle/hle.h"
#include "lv2/lv2.h"
#include "lv2_test_util.h"

namespace {

std::string run(const char* command) {
  std::string out;
  FILE* p = popen(command, "r");
  if (p == nullptr) return out;
  char buf[128];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

// "+0530" or "-0400" as minutes east of UTC.
int offset_minutes(const std::string& z) {
  const int v = std::atoi(z.c_str() + 1);
  const int m = (v / 100) * 60 + v % 100;
  return z[0] == '-' ? -m : m;
}

TEST(GuestTimeAgainstDate, TimeZoneMatchesDateInTwoZones) {
  kit_guest_space();
  lv2_init();
  const char* saved = std::getenv("TZ");
  const std::string keep = saved ? saved : "";
  for (const char* zone : {"America/New_York", "Asia/Kolkata"}) {
    setenv("TZ", zone, 1);
    const std::string z = run("date +%z");
    ASSERT_GE(z.size(), 5u) << zone;
    ASSERT_EQ(lv2_test_sc(144, {TEST_DATA, TEST_DATA + 4}), 0u);
    const int standard = static_cast<i32>(kit_read32(TEST_DATA));
    const int summer = static_cast<i32>(kit_read32(TEST_DATA + 4));
    EXPECT_EQ(standard + summer, offset_minutes(z)) << zone;
    EXPECT_EQ(standard, zone[0] == 'A' && zone[1] == 'm' ? -300 : 330) << zone;
  }
  if (saved) {
    setenv("TZ", keep.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
}

TEST(GuestTimeAgainstDate, CurrentTimeWithinASecondOfDate) {
  kit_guest_space();
  lv2_init();
  ASSERT_EQ(lv2_test_sc(145, {TEST_DATA, 0}), 0u);
  const u64 mine = kit_read64(TEST_DATA);
  const u64 theirs = std::strtoull(run("date +%s").c_str(), nullptr, 10);
  EXPECT_LE(mine > theirs ? mine - theirs : theirs - mine, 1u);
}

}  // namespace

// One usleep of $VELMORA_USLEEP_PROBE microseconds and nothing else; the strace test
// (usleep_strace.sh) counts the host sleeps it makes. Skipped when unset.
TEST(GuestTimeProbe, OneUsleep) {
  const char* us = std::getenv("VELMORA_USLEEP_PROBE");
  if (us == nullptr) GTEST_SKIP() << "run by usleep_strace.sh";
  kit_guest_space();
  lv2_init();
  EXPECT_EQ(lv2_test_sc(141, {std::strtoull(us, nullptr, 10)}), 0u);
}
