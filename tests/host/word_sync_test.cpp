// The in-place lock and condition variable: valid when zero, mutual exclusion, and
// wake-ups that are never lost between the test of a condition and the sleep.
#include <gtest/gtest.h>

#include <cstdint>

#include "host/host.h"
#include "host/host_word_sync.h"

namespace {

TEST(HostWordSync, ZeroWordsAreAFreeLockAndAnIdleCondition) {
  std::uint64_t lock = 0, cv = 0;
  host_word_lock(&lock);
  EXPECT_NE(lock, 0u);
  EXPECT_FALSE(host_word_cond_wait(&cv, &lock, 1));  // nobody wakes it: times out, lock held again
  host_word_cond_broadcast(&cv);                     // without waiters: harmless
  host_word_unlock(&lock);
  EXPECT_EQ(lock, 0u);  // released: zero again, as a fresh record
  host_word_lock(&lock);
  host_word_unlock(&lock);
}

struct counter_run {
  std::uint64_t lock = 0;
  std::uint64_t count = 0;  // plain: only the lock keeps the increments apart
};

TEST(HostWordSync, LockKeepsIncrementsApart) {
  constexpr int threads = 4, rounds = 100000;
  counter_run run;
  host_thread_handle* t[threads];
  for (host_thread_handle*& x : t)
    x = host_thread_start(
        [](void* p) {
          auto* r = static_cast<counter_run*>(p);
          for (int i = 0; i < rounds; ++i) {
            host_word_lock(&r->lock);
            r->count = r->count + 1;
            host_word_unlock(&r->lock);
          }
        },
        &run, 0, "word lock");
  for (host_thread_handle* x : t) host_thread_join(x);
  EXPECT_EQ(run.count, static_cast<std::uint64_t>(threads) * rounds);
  EXPECT_EQ(run.lock, 0u);
}

// Two threads hand a token back and forth, each sleeping without a time-out until the
// other has passed it: a single lost wake-up would leave both asleep.
struct ping_pong {
  std::uint64_t lock = 0;
  std::uint64_t cv = 0;
  int turn = 0;  // 0: the main thread's turn, 1: the helper's
  int passes = 0;
};
constexpr int k_rounds = 20000;

void take_turns(ping_pong* s, int me) {
  for (int i = 0; i < k_rounds; ++i) {
    host_word_lock(&s->lock);
    while (s->turn != me) host_word_cond_wait(&s->cv, &s->lock, -1);
    s->turn = 1 - me;
    s->passes++;
    host_word_unlock(&s->lock);
    host_word_cond_broadcast(&s->cv);
  }
}

TEST(HostWordSync, EveryBroadcastReachesTheSleeper) {
  ping_pong s;
  host_thread_handle* t =
      host_thread_start([](void* p) { take_turns(static_cast<ping_pong*>(p), 1); }, &s, 0, "word cond");
  take_turns(&s, 0);
  host_thread_join(t);
  EXPECT_EQ(s.passes, 2 * k_rounds);
  EXPECT_EQ(s.turn, 0);
}

}  // namespace
