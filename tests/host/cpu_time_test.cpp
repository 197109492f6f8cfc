// The process and thread CPU-time pair: both move with work, a thread's own time only
// with its own work, and the process's covers every thread's.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "host/host.h"

namespace {

// Burns CPU until the calling thread's CPU time has grown by at least `ticks` 100-ns
// units (bounded: gives up after many rounds so a broken clock fails, not hangs).
std::uint64_t burn(std::uint64_t ticks) {
  std::uint64_t p0, t0, p, t;
  EXPECT_TRUE(host_cpu_times(&p0, &t0));
  volatile std::uint64_t sink = 0;
  for (int round = 0; round < 200000; ++round) {
    for (int i = 0; i < 20000; ++i) sink = sink + static_cast<std::uint64_t>(i) * 3u;
    host_cpu_times(&p, &t);
    if (t - t0 >= ticks) return t - t0;
  }
  return 0;
}

TEST(HostCpuTimes, GrowWithWorkAndKeepThreadWithinProcess) {
  std::uint64_t p0, t0, p1, t1;
  ASSERT_TRUE(host_cpu_times(&p0, &t0));
  EXPECT_LE(t0, p0);
  EXPECT_GE(burn(200000), 200000u);  // 20 ms of this thread's CPU
  ASSERT_TRUE(host_cpu_times(&p1, &t1));
  EXPECT_GE(t1 - t0, 200000u);
  EXPECT_LE(t1, p1);
}

TEST(HostCpuTimes, AnotherThreadsWorkCountsForTheProcessOnly) {
  std::uint64_t p0, t0, p1, t1;
  ASSERT_TRUE(host_cpu_times(&p0, &t0));
  std::atomic<std::uint64_t> burnt{0};
  host_thread_handle* h = host_thread_start(
      [](void* arg) { static_cast<std::atomic<std::uint64_t>*>(arg)->store(burn(300000)); }, &burnt, 0, "cpu_burn");
  ASSERT_NE(h, nullptr);
  host_thread_join(h);
  ASSERT_TRUE(host_cpu_times(&p1, &t1));
  ASSERT_GE(burnt.load(), 300000u);
  EXPECT_GE(p1 - p0, burnt.load());
  // This thread only waited: far less than the other thread's work.
  EXPECT_LT(t1 - t0, burnt.load());
}

}  // namespace
