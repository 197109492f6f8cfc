// Events: manual- and auto-reset, released across threads and with timed waits.
#include <gtest/gtest.h>

#include <atomic>

#include "host/host.h"

namespace {

TEST(HostEvent, ManualResetStaysSetUntilReset) {
  host_event* e = host_event_create(true, false);
  ASSERT_NE(e, nullptr);
  // A timeout of 0 polls: it tests the state without blocking. The -1 below sets no time limit and
  // returns here because the event is still set.
  EXPECT_FALSE(host_event_wait(e, 0));
  host_event_set(e);
  EXPECT_TRUE(host_event_wait(e, 0));
  EXPECT_TRUE(host_event_wait(e, 0));
  EXPECT_TRUE(host_event_wait(e, -1));
  host_event_reset(e);
  EXPECT_FALSE(host_event_wait(e, 0));
  host_event_destroy(e);
}

// The event starts set, so the first wait takes that and the second finds nothing. A reset after a
// set withdraws it before a wait can take it.
TEST(HostEvent, AutoResetIsTakenByOneWait) {
  host_event* e = host_event_create(false, true);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(host_event_wait(e, 0));
  EXPECT_FALSE(host_event_wait(e, 0));
  host_event_set(e);
  host_event_reset(e);
  EXPECT_FALSE(host_event_wait(e, 0));
  host_event_destroy(e);
}

// Shared by the test and its threads by address, so the joins must come before it goes out of
// scope.
struct waiters {
  host_event* gate;
  std::atomic<int> released{0};
};

void wait_on_gate(void* arg) {
  auto* w = static_cast<waiters*>(arg);
  host_event_wait(w->gate, -1);
  // Counted after the wait has returned, so released tells how many threads got through the gate.
  w->released.fetch_add(1);
}

void wait_until_released(const waiters& w, int n) {
  while (w.released.load() < n) host_sleep_ms(1);
}

TEST(HostEvent, AutoResetReleasesOneWaiterPerSet) {
  waiters w;
  w.gate = host_event_create(false, false);
  ASSERT_NE(w.gate, nullptr);
  host_thread_handle* a = host_thread_start(wait_on_gate, &w, 0, "waiter a");
  host_thread_handle* b = host_thread_start(wait_on_gate, &w, 0, "waiter b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  host_event_set(w.gate);
  wait_until_released(w, 1);
  host_sleep_ms(50);  // a second release, if the set let both through, shows here
  EXPECT_EQ(w.released.load(), 1);
  EXPECT_FALSE(host_event_wait(w.gate, 0));  // the released waiter took the set
  // Frees the other waiter; without this second set one join would block for good.
  host_event_set(w.gate);
  wait_until_released(w, 2);
  host_thread_join(a);
  host_thread_join(b);
  host_event_destroy(w.gate);
}

TEST(HostEvent, ManualResetReleasesEveryWaiter) {
  waiters w;
  w.gate = host_event_create(true, false);
  ASSERT_NE(w.gate, nullptr);
  host_thread_handle* threads[4];
  for (host_thread_handle*& t : threads) {
    t = host_thread_start(wait_on_gate, &w, 0, "waiter");
    ASSERT_NE(t, nullptr);
  }
  // Whether a thread is already waiting or arrives later makes no difference, since the event
  // stays set.
  host_event_set(w.gate);
  for (host_thread_handle* t : threads) host_thread_join(t);
  EXPECT_EQ(w.released.load(), 4);
  host_event_destroy(w.gate);
}

TEST(HostEvent, TimedWaitTimesOut) {
  host_event* e = host_event_create(false, false);
  ASSERT_NE(e, nullptr);
  const int timeouts_ms[] = {1, 30, 1100};  // the last crosses a whole second
  for (int timeout : timeouts_ms) {
    std::uint64_t start = host_perf_counter();
    EXPECT_FALSE(host_event_wait(e, timeout)) << timeout;
    // Converts counter ticks to milliseconds; a 30 ms wait must measure at least 24.
    double waited_ms = 1000.0 * static_cast<double>(host_perf_counter() - start) / host_perf_frequency();
    // Loose: host timers may end a wait up to one tick early.
    EXPECT_GE(waited_ms, timeout * 0.8) << timeout;
  }
  host_event_destroy(e);
}

TEST(HostEvent, TimedWaitSeesASetFromAnotherThread) {
  host_event* e = host_event_create(false, false);
  ASSERT_NE(e, nullptr);
  host_thread_handle* t = host_thread_start(
      [](void* arg) {
        host_sleep_ms(20);
        host_event_set(static_cast<host_event*>(arg));
      },
      e, 0, "setter");
  ASSERT_NE(t, nullptr);
  // The minute is only an upper bound: the wait ends at the set, about 20 ms in, and a set made
  // before the wait begins is kept for it.
  EXPECT_TRUE(host_event_wait(e, 60000));
  host_thread_join(t);
  host_event_destroy(e);
}

}  // namespace
