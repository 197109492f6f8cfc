// The kernel-object primitives: the recursive lock, the reader-writer lock whose read
// holds any thread may release, the counting semaphore and the wait for either of two.
#include <gtest/gtest.h>

#include <atomic>

#include "host/host.h"

namespace {

// Runs fn(arg) on a fresh host thread and waits for it.
template <typename Fn>
void on_other_thread(Fn fn) {
  host_thread_handle* t = host_thread_start([](void* p) { (*static_cast<Fn*>(p))(); }, &fn, 0, "kobj other");
  ASSERT_NE(t, nullptr);
  host_thread_join(t);
}

TEST(HostKobj, RecursiveLockIsHeldUntilLeftAsOftenAsEntered) {
  host_rlock* l = host_rlock_create();
  ASSERT_NE(l, nullptr);
  host_rlock_enter(l);
  EXPECT_TRUE(host_rlock_try_enter(l));
  bool other = true;
  on_other_thread([&] { other = host_rlock_try_enter(l); });
  EXPECT_FALSE(other);
  host_rlock_leave(l);
  on_other_thread([&] { other = host_rlock_try_enter(l); });
  EXPECT_FALSE(other);
  host_rlock_leave(l);
  on_other_thread([&] {
    other = host_rlock_try_enter(l);
    if (other) host_rlock_leave(l);
  });
  EXPECT_TRUE(other);
  host_rlock_destroy(l);
}

TEST(HostKobj, AConditionWaitOnTheRecursiveLockLeavesItAndEntersItAgain) {
  host_rlock* l = host_rlock_create();
  host_cond* c = host_cond_create();
  ASSERT_NE(l, nullptr);
  ASSERT_NE(c, nullptr);
  host_rlock_enter(l);
  EXPECT_FALSE(host_cond_wait_rlock(c, l, 5)) << "nobody signals: a time-out";
  bool other = true;
  on_other_thread([&] { other = host_rlock_try_enter(l); });
  EXPECT_FALSE(other) << "held again after the wait";
  // A waiter on another thread: it holds the lock except while it waits, so the signal
  // given under the lock after it set `waiting` reaches it.
  struct shared {
    host_rlock* lock;
    host_cond* cond;
    std::atomic<int> waiting{0}, woken{0};
  } sh{l, c};
  host_rlock_leave(l);
  host_thread_handle* t = host_thread_start(
      [](void* p) {
        shared* s = static_cast<shared*>(p);
        host_rlock_enter(s->lock);
        s->waiting.store(1);
        while (s->woken.load() == 0)
          if (host_cond_wait_rlock(s->cond, s->lock, -1)) s->woken.store(1);
        host_rlock_leave(s->lock);
      },
      &sh, 0, "kobj waiter");
  ASSERT_NE(t, nullptr);
  while (sh.waiting.load() == 0) host_thread_yield();
  host_rlock_enter(l);  // the waiter is inside its wait now, having left the lock
  host_cond_broadcast(c);
  host_rlock_leave(l);
  host_thread_join(t);
  EXPECT_EQ(sh.woken.load(), 1);
  host_cond_destroy(c);
  host_rlock_destroy(l);
}

TEST(HostKobj, ReadHoldsMayBeReleasedByAnyThread) {
  host_rwlock* l = host_rwlock_create();
  ASSERT_NE(l, nullptr);
  host_rwlock_lock_shared(l);
  EXPECT_TRUE(host_rwlock_try_shared(l));
  EXPECT_FALSE(host_rwlock_try_exclusive(l));
  on_other_thread([&] {
    host_rwlock_unlock_shared(l);
    host_rwlock_unlock_shared(l);
  });
  EXPECT_TRUE(host_rwlock_try_exclusive(l));
  EXPECT_FALSE(host_rwlock_try_shared(l));
  host_rwlock_unlock_exclusive(l);
  host_rwlock_lock_exclusive(l);
  host_rwlock_unlock_exclusive(l);
  host_rwlock_destroy(l);
}

TEST(HostKobj, SemaphoreCountsUpToItsMaximum) {
  EXPECT_EQ(host_sema_create(2, 1), nullptr);
  EXPECT_EQ(host_sema_create(0, 0), nullptr);
  host_sema* s = host_sema_create(1, 3);
  ASSERT_NE(s, nullptr);
  host_sema_release(s, 5);  // adds up to the maximum
  int taken = 0;
  while (host_sema_wait(s, 0)) taken++;
  EXPECT_EQ(taken, 3);
  EXPECT_FALSE(host_sema_wait(s, 1));
  host_sema_destroy(s);
}

TEST(HostKobj, EitherWaitTellsWhichFired) {
  host_sema* s = host_sema_create(0, 10);
  host_event* e = host_event_create(false, false);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(host_wait_sema_or_event(s, e, 0), HOST_EITHER_TIMEOUT);
  EXPECT_EQ(host_wait_sema_or_event(s, e, 2), HOST_EITHER_TIMEOUT);
  host_event_set(e);
  EXPECT_EQ(host_wait_sema_or_event(s, e, -1), HOST_EITHER_EVENT);
  EXPECT_EQ(host_wait_sema_or_event(s, e, 0), HOST_EITHER_TIMEOUT);  // the event reset itself
  host_sema_release(s, 1);
  EXPECT_EQ(host_wait_sema_or_event(s, e, -1), HOST_EITHER_SEMA);
  EXPECT_FALSE(host_sema_wait(s, 0));  // the count was taken

  // A sleeper wakes for a release or a set made on another thread, whichever comes.
  for (int round = 0; round < 2; round++) {
    std::atomic<int> fired{-1};
    struct args {
      host_sema* s;
      host_event* e;
      std::atomic<int>* fired;
    } a{s, e, &fired};
    host_thread_handle* t = host_thread_start(
        [](void* p) {
          auto* a = static_cast<args*>(p);
          a->fired->store(host_wait_sema_or_event(a->s, a->e, -1));
        },
        &a, 0, "either");
    ASSERT_NE(t, nullptr);
    host_sleep_ms(5);
    if (round == 0)
      host_sema_release(s, 1);
    else
      host_event_set(e);
    host_thread_join(t);
    EXPECT_EQ(fired.load(), round == 0 ? HOST_EITHER_SEMA : HOST_EITHER_EVENT);
  }
  host_event_destroy(e);
  host_sema_destroy(s);
}

}  // namespace
