// Guest time: the time base's rate, deadlines over the whole timeout range, the
// sleeps, the current-time and frequency calls, and the firmware's system time.
#include <gtest/gtest.h>

#include "host/host.h"

#include <ctime>

#include "hle/hle.h"
#include "lv2/lv2.h"
#include "lv2/lv2_overrides.h"
#include "lv2/lv2_time.h"
#include "lv2_test_util.h"

namespace {

// Fixture for the clock and sleep tests. Overrides are registered after the firmware layer is
// reset and the kernel initialised, so calls by firmware name work as well as system calls.
class GuestTime : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_guest_space();
    ppu_hle_reset();
    lv2_init();
    ppu_hle_register_overrides();
  }
  // Elapsed time straight from the host counter, the yardstick for the guest clocks; it does not
  // go through the time functions under test.
  static double seconds_since(u64 start) {
    return static_cast<double>(host_perf_counter() - start) / static_cast<double>(host_perf_frequency());
  }
};

TEST_F(GuestTime, TimeBaseAdvances79_8MillionPerSecondOfTheHostClock) {
  const u64 c0 = host_perf_counter();
  const u64 tb0 = ppu_mftb();
  const u64 us0 = time_now_us();
  host_sleep_ms(100);
  const u64 tb1 = ppu_mftb();
  const u64 us1 = time_now_us();
  const double s = seconds_since(c0);
  // s is measured from before the first guest reading to after the last, so it is slightly longer
  // than either interval. The 0.1 percent tolerance allows about 100 microseconds for that over a
  // 100 ms sleep.
  EXPECT_NEAR(static_cast<double>(tb1 - tb0) / s, 79.8e6, 79.8e6 * 0.001);
  EXPECT_NEAR(static_cast<double>(us1 - us0) / s, 1e6, 1e6 * 0.001);
  EXPECT_EQ(static_cast<u64>(lv2_test_sc(147)), 79800000u);
}

TEST_F(GuestTime, DeadlinesCoverTheWholeTimeoutRange) {
  const u64 f = host_perf_frequency();
  // The largest value is there for overflow: 2^40 microseconds times a counter of 10^9 ticks per
  // second is about 1.1 * 10^21, more than 64 bits hold.
  for (u64 t : {0ull, 1ull, 999ull, 1000000ull, 1ull << 34, 1ull << 40}) {
    const u64 before = host_perf_counter();
    const u64 d = static_cast<u64>(time_deadline_us(t));
    const u64 after = host_perf_counter();
    // Exact within the two counter reads: t * f / 10^6 computed without overflow.
    const long double ticks = static_cast<long double>(t) * static_cast<long double>(f) / 1e6L;
    // The deadline's own counter reading lies between before and after, which gives one bound from
    // each. The differences are signed because for t = 0 the deadline may precede after. One tick
    // is left for rounding.
    EXPECT_GE(static_cast<long double>(static_cast<i64>(d - before)), ticks - 1) << t;
    EXPECT_LE(static_cast<long double>(static_cast<i64>(d - after)), ticks + 1) << t;
  }
  EXPECT_TRUE(time_deadline_reached(time_deadline_us(0)));
  EXPECT_FALSE(time_deadline_reached(time_deadline_us(1ull << 40)));
  EXPECT_EQ(time_scale(1ull << 40, 1000000000u, 1000000u), (1ull << 40) * 1000u);
}

TEST_F(GuestTime, SleepsLastAtLeastTheirTime) {
  for (u64 t : {0ull, 100ull, 999ull, 1000ull, 2000ull}) {
    const u64 start = host_perf_counter();
    EXPECT_EQ(lv2_test_sc(141, {t}), 0u);
    // Only a lower bound is tested, since the host may wake the thread late by any amount.
    EXPECT_GE(seconds_since(start) * 1e6, static_cast<double>(t)) << t;
  }
  EXPECT_EQ(lv2_test_sc(142, {0}), 0u);
}

TEST_F(GuestTime, CurrentTimeIsTheRealTimeClock) {
  kit_write64(TEST_DATA, 0);
  // Starts out of range, so the test below a billion fails if the nanoseconds are not stored.
  kit_write64(TEST_DATA + 8, ~0ull);
  EXPECT_EQ(lv2_test_sc(145, {TEST_DATA, TEST_DATA + 8}), 0u);
  const u64 now = static_cast<u64>(std::time(nullptr));
  const u64 s = kit_read64(TEST_DATA);
  // The larger minus the smaller, as unsigned values would wrap. One second is allowed because the
  // clock may turn over between the two readings.
  EXPECT_LE(s > now ? s - now : now - s, 1u);
  EXPECT_LT(kit_read64(TEST_DATA + 8), 1000000000u);
  EXPECT_EQ(lv2_test_sc(145, {0, 0}), 0u);
}

TEST_F(GuestTime, TimeZoneRefusesBadAddresses) {
  struct row {
    u64 zone, summer;
  };
  // Besides null, two addresses are refused because a four-byte word there runs past the 32-bit
  // address space: 0xFFFFFFFD + 3 is already 0x100000000.
  for (row r : {row{0, TEST_DATA}, row{TEST_DATA, 0}, row{0xFFFFFFFD, TEST_DATA}, row{TEST_DATA, 0xFFFFFFFF}})
    EXPECT_EQ(static_cast<u32>(lv2_test_sc(144, {r.zone, r.summer})), CELL_EFAULT) << r.zone << " " << r.summer;
  EXPECT_EQ(lv2_test_sc(144, {TEST_DATA, TEST_DATA + 4}), 0u);
}

TEST_F(GuestTime, SystemTimeThroughTheFirmwareIsTheMicrosecondClock) {
  ppu_context c = lv2_test_context();
  const u64 before = time_now_us();
  ppu_hle_call(ppu_hle_nid_from_name("sys_time_get_system_time"), &c);
  EXPECT_GE(c.gpr[3], before);
  EXPECT_LE(c.gpr[3], time_now_us());
}

}  // namespace
