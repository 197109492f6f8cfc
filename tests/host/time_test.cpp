// Time: the performance counter behind guest time, and sleeps.
#include <gtest/gtest.h>

#include "host/host.h"

namespace {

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
  EXPECT_GE(elapsed_ms(start), 30 * 0.8);
  start = host_perf_counter();
  host_sleep_us(2000);
  EXPECT_GE(elapsed_ms(start), 2 * 0.8);
  start = host_perf_counter();
  host_sleep_us(0);
  host_sleep_ms(0);
  EXPECT_GE(host_perf_counter(), start);
}

}  // namespace
