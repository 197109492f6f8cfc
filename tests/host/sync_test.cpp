// Locks, condition variables with time-outs, one-time initialisation, and threads
// started suspended or waited for with a limit.
#include <gtest/gtest.h>

#include <atomic>

#include "host/host.h"

namespace {

double elapsed_ms(std::uint64_t start) {
  // Scaling in double before dividing keeps fractions: 1500 ticks at 1000000 per second give 1.5
  // ms.
  return 1000.0 * static_cast<double>(host_perf_counter() - start) / static_cast<double>(host_perf_frequency());
}

TEST(HostSync, ConditionWaitTimesOutAndWakesOnSignal) {
  host_mutex* m = host_mutex_create();
  host_cond* c = host_cond_create();
  ASSERT_NE(m, nullptr);
  ASSERT_NE(c, nullptr);
  host_mutex_lock(m);
  std::uint64_t start = host_perf_counter();
  EXPECT_FALSE(host_cond_wait(c, m, 20));
  // Allows a wait that ends up to a tenth early, so 18 ms still passes.
  EXPECT_GE(elapsed_ms(start), 20 * 0.9);
  host_mutex_unlock(m);

  struct shared {
    host_mutex* m;
    host_cond* c;
    bool ready;
  } s{m, c, false};
  host_thread_handle* t = host_thread_start(
      [](void* p) {
        auto* s = static_cast<shared*>(p);
        host_mutex_lock(s->m);
        s->ready = true;
        host_cond_broadcast(s->c);
        host_mutex_unlock(s->m);
      },
      &s, 0, "cond signal");
  // ready changes only under the mutex, so the signal cannot fall between the check and the wait;
  // if the thread ran first, the loop does not wait at all. The loop also absorbs wake-ups without
  // a signal.
  host_mutex_lock(m);
  while (!s.ready) host_cond_wait(c, m, -1);
  host_mutex_unlock(m);
  host_thread_join(t);
  host_cond_destroy(c);
  host_mutex_destroy(m);
}

host_once_flag g_once;  // zero-initialised, as static flags are
std::atomic<int> g_once_runs{0};

TEST(HostSync, OnceRunsItsFunctionOnceAcrossThreads) {
  host_thread_handle* t[4];
  for (host_thread_handle*& x : t)
    x = host_thread_start([](void*) { host_once(&g_once, [] { g_once_runs++; }); }, nullptr, 0, "once");
  // This thread competes with the four others, and the count is read only after all are joined.
  host_once(&g_once, [] { g_once_runs++; });
  for (host_thread_handle* x : t) host_thread_join(x);
  EXPECT_EQ(g_once_runs.load(), 1);
}

TEST(HostSync, SuspendedThreadRunsOnlyAfterResume) {
  std::atomic<int> ran{0};
  host_thread_handle* t =
      host_thread_start_suspended([](void* p) { static_cast<std::atomic<int>*>(p)->store(1); }, &ran, 0, "gated");
  ASSERT_NE(t, nullptr);
  // A time-out shows the thread has not ended, and ran still at 0 shows its function has not
  // stored anything.
  EXPECT_FALSE(host_thread_wait(t, 30));
  EXPECT_EQ(ran.load(), 0);
  host_thread_resume(t);
  EXPECT_TRUE(host_thread_wait(t, -1));
  EXPECT_EQ(ran.load(), 1);
  host_thread_resume(t);  // a second resume does nothing
  host_thread_join(t);
}

TEST(HostSync, CpuTimeGrowsWhileTheThreadComputes) {
  std::atomic<int> stop{0};
  host_thread_handle* t = host_thread_start(
      [](void* p) {
        volatile std::uint64_t x = 0;
        while (static_cast<std::atomic<int>*>(p)->load() == 0) x = x + 1;
      },
      &stop, 0, "busy");
  std::uint64_t used = 0;
  // Polls for at least 2 seconds at most (400 rounds of 5 ms), since a host may count CPU time in
  // coarse steps; the first non-zero reading ends it.
  for (int i = 0; i < 400 && used == 0; i++) {
    host_sleep_ms(5);
    used = host_thread_cpu_time_us(t);
  }
  stop = 1;
  EXPECT_GT(used, 0u);
  // The thread reads stop through a pointer into this frame, so it must have ended before the test
  // returns.
  EXPECT_TRUE(host_thread_wait(t, -1));
  host_thread_detach(t);
  host_thread_yield();
}

}  // namespace
