// Time: the performance counter behind guest time, and sleeps.
#include <gtest/gtest.h>

#include <ctime>

#include "host/host.h"

namespace {

// Measures sleeps with the same counter the first test proves monotonic, and holds them against
// lower bounds only, so a busy machine cannot fail them. The subtraction is unsigned: start must
// be an earlier reading.
double elapsed_ms(std::uint64_t start) {
  return 1000.0 * static_cast<double>(host_perf_counter() - start) / static_cast<double>(host_perf_frequency());
}

TEST(HostTime, PerfCounterNeverGoesBack) {
  EXPECT_GT(host_perf_frequency(), 0u);
  std::uint64_t last = host_perf_counter();
  for (int i = 0; i < 100000; ++i) {
    std::uint64_t now = host_perf_counter();
    ASSERT_GE(now, last);
    last = now;
  }
}

TEST(HostTime, SleepsLastAtLeastTheirTime) {
  // Loose bounds: a sleep may end up to one timer tick early, never much more.
  std::uint64_t start = host_perf_counter();
  host_sleep_ms(30);
  // 30 ms may end after 24 ms, and the 2000 us below after 1.6 ms.
  EXPECT_GE(elapsed_ms(start), 30 * 0.8);
  start = host_perf_counter();
  host_sleep_us(2000);
  EXPECT_GE(elapsed_ms(start), 2 * 0.8);
  start = host_perf_counter();
  host_sleep_us(0);
  host_sleep_ms(0);
  EXPECT_GE(host_perf_counter(), start);
}

TEST(HostTime, PreciseSleepLastsAtLeastItsTime) {
  for (std::uint64_t us : {1500ull, 3000ull}) {
    std::uint64_t start = host_perf_counter();
    host_sleep_precise_us(us);
    // The slack is tighter here: 1500 us must last 1.35 ms.
    EXPECT_GE(elapsed_ms(start), static_cast<double>(us) / 1000.0 * 0.9) << us;
  }
}

TEST(HostTime, RealTimeClockIsSecondsSince1970) {
  std::uint64_t s = 0, ns = 0;
  host_realtime(&s, &ns);
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  // The second may turn between the two readings. Subtracting the smaller value avoids an unsigned
  // wrap.
  EXPECT_LE(s > now ? s - now : now - s, 1u);
  EXPECT_LT(ns, 1000000000u);
}

TEST(HostTime, TimeZoneIsInTheRangeOfRealZones) {
  // 9999 lies outside both ranges, so an output left unwritten fails.
  std::int32_t standard = 9999, summer = 9999;
  ASSERT_TRUE(host_time_zone(&standard, &summer));
  EXPECT_GE(standard, -12 * 60);
  EXPECT_LE(standard, 14 * 60);
  EXPECT_GE(summer, 0);
  EXPECT_LE(summer, 120);
}

}  // namespace
