// The kernel's locks as guest threads use them through the system calls: mutexes and
// condition variables (100-110), semaphores (90-94, 114) and reader-writer locks
// (120-125, 127, 148). Guest threads are host threads here, each with its own thread id.
#include <gtest/gtest.h>

#include "host/host.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lv2/lv2.h"
#include "lv2/lv2_locks.h"
#include "lv2_test_util.h"

namespace {

constexpr u32 ID_OUT = TEST_DATA + 0x100;
constexpr u32 ATTR = TEST_DATA + 0x200;
constexpr u32 VALUE_OUT = TEST_DATA + 0x300;
constexpr u64 NO_LIMIT = 0x10000000001ull;  // above 2^40 us: waits without limit

// System call n by guest thread tid.
i64 sc(u64 n, std::initializer_list<u64> args, u64 tid = 1) {
  ppu_context c = kit_stack_context(lv2_thread_stack(), args);
  c.thread_id = tid;
  c.gpr[11] = n;
  lv2_syscall(&c);
  return static_cast<i64>(c.gpr[3]);
}

i64 code(u32 c) { return lv2_code(c); }

// The same made by guest thread tid on a host thread of its own (host locks know their
// holder by host thread).
i64 sc_elsewhere(u64 n, std::initializer_list<u64> args, u64 tid) {
  std::vector<u64> a(args);
  i64 r = 0;
  std::thread t([&] {
    ppu_context c = kit_stack_context(lv2_thread_stack());
    for (size_t i = 0; i < a.size(); i++) c.gpr[3 + i] = a[i];
    c.thread_id = tid;
    c.gpr[11] = n;
    lv2_syscall(&c);
    r = static_cast<i64>(c.gpr[3]);
    if ((n == 102 || n == 103) && r == 0) {  // a host lock is left by the thread that took it
      c.gpr[3] = a[0];
      c.gpr[11] = 104;
      lv2_syscall(&c);
    }
  });
  t.join();
  return r;
}

// Waits (bounded) until pred holds; false when it never did.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 20000; i++) {
    if (pred()) return true;
    host_sleep_ms(1);
  }
  return false;
}

double elapsed_us(u64 start) {
  return 1e6 * static_cast<double>(host_perf_counter() - start) / static_cast<double>(host_perf_frequency());
}

class KernelLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_guest_space();
    lv2_init();
    lv2_locks_reset_diagnostics();
    host_env_set("PS3_VERBOSE", "0");
  }
  void TearDown() override { host_env_unset("PS3_VERBOSE"); }

  static u32 mutex(bool recursive, const char* name = "mtx") {
    for (u32 i = 0; i < 40; i++) kit_write8(ATTR + i, 0);
    kit_write32(ATTR + 4, recursive ? 0x10 : 0x20);
    kit_write_bytes(ATTR + 32, name, static_cast<u32>(std::strlen(name)));
    EXPECT_EQ(sc(100, {ID_OUT, ATTR}), 0);
    return kit_read32(ID_OUT);
  }
  static u32 cond(u32 mutex_id) {
    EXPECT_EQ(sc(105, {ID_OUT, mutex_id, 0}), 0);
    return kit_read32(ID_OUT);
  }
  static u32 sem(i32 initial, i32 max) {
    EXPECT_EQ(sc(90, {ID_OUT, 0, static_cast<u64>(initial), static_cast<u64>(max)}), 0);
    return kit_read32(ID_OUT);
  }
  static u32 rwlock() {
    EXPECT_EQ(sc(120, {ID_OUT, 0}), 0);
    return kit_read32(ID_OUT);
  }
};

// ---- Mutexes -----------------------------------------------------------------------------

TEST_F(KernelLocks, MutexOwnershipAndDepth) {
  const u32 plain = mutex(false), rec = mutex(true);
  EXPECT_EQ(plain, 1u);
  EXPECT_EQ(rec, 2u);
  struct step {
    u64 number;
    u32 id;
    u64 tid;
    u32 expect;
  } steps[] = {
      {104, plain, 1, CELL_EPERM},      // nobody holds it
      {102, plain, 1, CELL_OK},
      {102, plain, 1, CELL_EDEADLK},    // relock of a non-recursive mutex, at once
      {103, plain, 1, CELL_EDEADLK},
      {103, plain, 2, CELL_EBUSY},      // another thread
      {104, plain, 2, CELL_EPERM},      // not the owner
      {104, plain, 1, CELL_OK},
      {102, rec, 1, CELL_OK},
      {102, rec, 1, CELL_OK},           // depth 2
      {103, rec, 1, CELL_OK},           // depth 3
      {103, rec, 2, CELL_EBUSY},
      {104, rec, 1, CELL_OK},
      {104, rec, 1, CELL_OK},
      {103, rec, 2, CELL_EBUSY},        // still one level held
      {104, rec, 1, CELL_OK},
      {104, rec, 1, CELL_EPERM},        // all levels left
      {103, rec, 2, CELL_OK},           // taken, and left on the same host thread
      {102, 0, 1, CELL_ESRCH},
      {102, LV2_MUTEXES + 1, 1, CELL_ESRCH},
      {102, 77, 1, CELL_ESRCH},         // free record
  };
  for (const step& s : steps)
    EXPECT_EQ(s.tid == 1 ? sc(s.number, {s.id, 0}) : sc_elsewhere(s.number, {s.id, 0}, s.tid), code(s.expect))
        << "call " << s.number << " id " << s.id << " tid " << s.tid;
}

TEST_F(KernelLocks, MutexTimedLockTimesOutAndHugeTimeoutsWaitWithoutLimit) {
  const u32 id = mutex(false);
  std::atomic<int> release{0};
  std::thread holder([&] {
    EXPECT_EQ(sc(102, {id, 0}, 2), 0);
    release = 1;
    while (release.load() != 2) host_sleep_ms(1);
    EXPECT_EQ(sc(104, {id}, 2), 0);
  });
  ASSERT_TRUE(eventually([&] { return release.load() == 1; }));
  for (u64 timeout : {500ull, 5000ull}) {
    const u64 start = host_perf_counter();
    EXPECT_EQ(sc(102, {id, timeout}, 1), code(CELL_ETIMEDOUT));
    const double us = elapsed_us(start);
    EXPECT_GE(us, static_cast<double>(timeout) * 0.95);
    std::printf("[lv2 test] mutex_lock timeout %llu us took %.0f us\n", static_cast<unsigned long long>(timeout), us);
  }
  std::atomic<int> got{0};
  std::thread t([&] {
    got = sc(102, {id, NO_LIMIT}, 1) == 0 ? 1 : -1;
    EXPECT_EQ(sc(104, {id}, 1), 0);
  });
  host_sleep_ms(20);
  EXPECT_EQ(got.load(), 0);  // still waiting: the huge timeout is no limit
  release = 2;
  holder.join();
  t.join();
  EXPECT_EQ(got.load(), 1);
}

TEST_F(KernelLocks, MutexDestroyRefusesWhileHeldAndReportsSixteenTimes) {
  const u32 id = mutex(false, "busyone");
  ASSERT_EQ(sc(102, {id, 0}, 3), 0);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 17; i++) EXPECT_EQ(sc(101, {id}), code(CELL_EBUSY));
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "[mutex] destroy of mutex 1 'busyone' refused: owner tid=3 count=1 waiters=0 (EBUSY)\n";
  size_t n = 0;
  for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) n++;
  EXPECT_EQ(n, 16u) << err;
  EXPECT_EQ(sc(104, {id}, 3), 0);  // still working
  EXPECT_EQ(sc(101, {id}), 0);
  EXPECT_EQ(sc(101, {id}), code(CELL_ESRCH));
  EXPECT_EQ(sc(102, {id, 0}), code(CELL_ESRCH));
}

TEST_F(KernelLocks, MutexCallsRacingDestroyNeverTouchAFreedLock) {
  // One thread locks and unlocks while another destroys: every answer is a valid one
  // and the sanitizer build sees no use of a deleted host lock.
  for (int round = 0; round < 20; round++) {
    const u32 id = mutex(round % 2 == 1);
    std::atomic<bool> gone{false};
    std::thread user([&] {
      for (int i = 0; i < 2000 && !gone.load(); i++) {
        const i64 r = sc(i % 2 ? 102 : 103, {id, 0}, 5);
        if (r == 0) {
          EXPECT_EQ(sc(104, {id}, 5), 0);
        } else {
          EXPECT_TRUE(r == code(CELL_ESRCH) || r == code(CELL_EBUSY)) << std::hex << r;
        }
      }
    });
    for (;;) {
      const i64 r = sc(101, {id});
      if (r == 0) break;
      ASSERT_EQ(r, code(CELL_EBUSY));
      host_thread_yield();
    }
    gone = true;
    user.join();
  }
}

// ---- Condition variables ---------------------------------------------------------------------

TEST_F(KernelLocks, CondWaitReleasesAndRetakesTheWholeDepth) {
  const u32 m = mutex(true), c = cond(m);
  std::atomic<int> stage{0};
  std::thread waiter([&] {
    for (int i = 0; i < 3; i++) EXPECT_EQ(sc(102, {m, 0}, 2), 0);
    stage = 1;
    EXPECT_EQ(sc(107, {c, 0}, 2), 0);
    stage = 2;
    for (int i = 0; i < 3; i++) EXPECT_EQ(sc(104, {m}, 2), 0);  // three deep again
    EXPECT_EQ(sc(104, {m}, 2), code(CELL_EPERM));
  });
  ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));
  ASSERT_EQ(sc(102, {m, 0}, 1), 0);  // free while the waiter sleeps, whatever its depth
  EXPECT_EQ(sc(108, {c}, 1), 0);
  EXPECT_EQ(stage.load(), 1);  // cannot return before the mutex is free
  EXPECT_EQ(sc(104, {m}, 1), 0);
  waiter.join();
  EXPECT_EQ(stage.load(), 2);
}

TEST_F(KernelLocks, CondSignalsGoToTheOldestWaiterAndSignalAllReleasesEveryone) {
  const u32 m = mutex(false), c = cond(m);
  EXPECT_EQ(sc(108, {c}), 0);  // no waiter: not remembered
  std::atomic<int> woke[3] = {0, 0, 0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; i++) {
    waiters.emplace_back([&, i] {
      EXPECT_EQ(sc(102, {m, 0}, 10 + i), 0);
      EXPECT_EQ(sc(107, {c, 0}, 10 + i), 0);
      woke[i] = 1;
      EXPECT_EQ(sc(104, {m}, 10 + i), 0);
    });
    // Each waiter is queued before the next one starts, so their order is known.
    ASSERT_TRUE(eventually([&] { return cond_waiter_count(c) == static_cast<u32>(i + 1); }));
  }
  EXPECT_EQ(sc(106, {c}), code(CELL_EBUSY));  // destroy while waited on
  EXPECT_EQ(sc(108, {c}), 0);
  ASSERT_TRUE(eventually([&] { return woke[0].load() == 1; }));
  host_sleep_ms(20);
  EXPECT_EQ(woke[1].load() + woke[2].load(), 0);  // exactly the oldest
  EXPECT_EQ(sc(110, {c, 999}), 0);                // every current waiter, whatever r4 names
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(woke[1].load() + woke[2].load(), 2);
  EXPECT_EQ(sc(106, {c}), 0);
}

TEST_F(KernelLocks, CondRefusals) {
  const u32 m = mutex(false), c = cond(m);
  EXPECT_EQ(sc(105, {ID_OUT, 999, 0}), code(CELL_ESRCH));  // mutex not live
  EXPECT_EQ(sc(107, {c, 0}, 1), code(CELL_EPERM));         // not holding the mutex
  EXPECT_EQ(sc(106, {c}), 0);                               // and nothing was queued
  const u32 c2 = cond(m);
  ASSERT_EQ(sc(102, {m, 0}, 1), 0);
  EXPECT_EQ(sc(107, {c2, 2000}, 1), code(CELL_ETIMEDOUT));
  EXPECT_EQ(sc(104, {m}, 1), 0);  // held again after the time-out
  EXPECT_EQ(sc(101, {m}), 0);
  EXPECT_EQ(sc(107, {c2, 0}, 1), code(CELL_ESRCH));  // its mutex is gone
  EXPECT_EQ(sc(108, {LV2_CONDS + 1}), code(CELL_ESRCH));
}

// ---- Semaphores ---------------------------------------------------------------------------------

TEST_F(KernelLocks, SemaphoreCreateAndPostArguments) {
  struct create_case {
    i32 initial, max;
    u32 expect;
  } creates[] = {{0, 0, CELL_EINVAL}, {2, 1, CELL_EINVAL}, {-1, 4, CELL_EINVAL}, {1, 1, CELL_OK}};
  for (const create_case& k : creates)
    EXPECT_EQ(sc(90, {ID_OUT, 0, static_cast<u64>(k.initial), static_cast<u64>(k.max)}), code(k.expect))
        << k.initial << "/" << k.max;
  const u32 id = sem(1, 3);
  struct post_case {
    i32 count;
    u32 expect;
    i32 value_after;
  } posts[] = {{0, CELL_EINVAL, 1}, {-5, CELL_EINVAL, 1}, {3, CELL_EBUSY, 1}, {2, CELL_OK, 3}, {1, CELL_EBUSY, 3},
               {0x7FFFFFFF, CELL_EBUSY, 3}};
  for (const post_case& p : posts) {
    EXPECT_EQ(sc(94, {id, static_cast<u64>(p.count)}), code(p.expect)) << p.count;
    EXPECT_EQ(sc(114, {id, VALUE_OUT}), 0);
    EXPECT_EQ(static_cast<i32>(kit_read32(VALUE_OUT)), p.value_after) << p.count;
  }
  // A huge count must not wrap past the maximum in 32 bits.
  const u32 big = sem(1, 0x7FFFFFFF);
  EXPECT_EQ(sc(94, {big, 0x7FFFFFFF}), code(CELL_EBUSY));
  kit_write32(VALUE_OUT, 0xAAAAAAAA);
  EXPECT_EQ(sc(114, {big, 0}), 0);  // no address: nothing written
  EXPECT_EQ(kit_read32(VALUE_OUT), 0xAAAAAAAAu);
  EXPECT_EQ(sc(93, {id}), 0);
  EXPECT_EQ(sc(93, {id}), 0);
  EXPECT_EQ(sc(93, {id}), 0);
  EXPECT_EQ(sc(93, {id}), code(CELL_EBUSY));
  EXPECT_EQ(sc(92, {id, 2000}), code(CELL_ETIMEDOUT));
  for (u64 n : {92ull, 93ull, 94ull, 114ull}) EXPECT_EQ(sc(n, {LV2_SEMAPHORES + 1, 1}), code(CELL_ESRCH)) << n;
}

TEST_F(KernelLocks, SemaphorePostWakesAtMostItsCountOfSleepers) {
  const u32 id = sem(0, 10);
  std::atomic<int> done{0};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 2; i++) sleepers.emplace_back([&, i] {
    EXPECT_EQ(sc(92, {id, i == 0 ? 0 : NO_LIMIT}, 20 + i), 0);
    done++;
  });
  ASSERT_TRUE(eventually([&] { return semaphore_sleepers(id) == 2; }));
  EXPECT_EQ(sc(91, {id}), code(CELL_EBUSY));  // sleepers on it
  EXPECT_EQ(sc(94, {id, 3}), 0);
  for (std::thread& t : sleepers) t.join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(sc(114, {id, VALUE_OUT}), 0);
  EXPECT_EQ(kit_read32(VALUE_OUT), 1u);
  EXPECT_EQ(sc(91, {id}), 0);
}

std::atomic<int> g_pumps{0};
host_event* g_fake_event = nullptr;

TEST_F(KernelLocks, SemaphoreSleeperRunsTheGcmPumpEachTimeItsEventFires) {
  g_fake_event = host_event_create(false, false);
  g_pumps = 0;
  g_lv2_gcm_hooks.handler_event = [](host_event** e, void (**pump)()) {
    *e = g_fake_event;
    *pump = [] { g_pumps++; };
    return true;
  };
  const u32 id = sem(0, 1);
  std::atomic<int> done{0};
  std::thread sleeper([&] {
    EXPECT_EQ(sc(92, {id, 0}, 30), 0);
    done = 1;
  });
  for (int fired = 1; fired <= 3; fired++) {
    ASSERT_TRUE(eventually([&] { return semaphore_sleepers(id) == 1; }));
    host_event_set(g_fake_event);
    ASSERT_TRUE(eventually([&] { return g_pumps.load() == fired; }));
    EXPECT_EQ(done.load(), 0);  // back to sleep: the value is still 0
  }
  EXPECT_EQ(sc(94, {id, 1}), 0);
  sleeper.join();
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(g_pumps.load(), 3);
  g_lv2_gcm_hooks.handler_event = nullptr;
  host_event_destroy(g_fake_event);
}

TEST_F(KernelLocks, SemaphoreDefaultAndSwitchedReports) {
  host_env_set("PS3_SEMTRACE", "1");
  testing::internal::CaptureStderr();
  const u32 id = sem(1, 1);
  sc(94, {id, 1});
  const std::string err = testing::internal::GetCapturedStderr();
  host_env_unset("PS3_SEMTRACE");
  EXPECT_NE(err.find("[sem] create id=1 name='' init=1 max=1 id_out=0x10000100 lr=0x"), std::string::npos) << err;
  EXPECT_NE(err.find("[WAKE] semaphore_post(sem=1 count=1)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[SEMTRACE] post OVERFLOW id=1 value=1+1 > max=1\n"), std::string::npos) << err;

  host_env_set("PS3_VERBOSE", "1");
  host_env_set("SEM_ERRDBG", "1");
  lv2_locks_reset_diagnostics();
  testing::internal::CaptureStderr();
  sc(92, {300, 0});
  const std::string waits = testing::internal::GetCapturedStderr();
  host_env_unset("SEM_ERRDBG");
  EXPECT_NE(waits.find("[WAIT] semaphore_wait(sem=300 timeout=0)\n"), std::string::npos) << waits;
  EXPECT_NE(waits.find("[sem] wait(sem=300) -> -2147418107\n"), std::string::npos) << waits;
}

// ---- Reader-writer locks -------------------------------------------------------------------------

TEST_F(KernelLocks, RwlockHoldsAndRefusals) {
  const u32 id = rwlock();
  struct step {
    u64 number;
    u64 tid;
    u32 expect;
  } steps[] = {
      {124, 1, CELL_EPERM},   // no read hold
      {127, 1, CELL_EPERM},   // no writer
      {122, 1, CELL_OK},
      {123, 2, CELL_OK},      // two readers
      {148, 3, CELL_EBUSY},
      {121, 1, CELL_EBUSY},   // destroy while read
      {124, 3, CELL_OK},      // any thread releases a read hold
      {121, 1, CELL_EBUSY},
      {124, 3, CELL_OK},
      {124, 3, CELL_EPERM},
      {125, 4, CELL_OK},
      {125, 4, CELL_EDEADLK}, // at once
      {148, 4, CELL_EDEADLK},
      {123, 1, CELL_EBUSY},
      {127, 1, CELL_EPERM},   // not the writer
      {121, 1, CELL_EBUSY},
      {127, 4, CELL_OK},
      {121, 1, CELL_OK},
      {122, 1, CELL_ESRCH},
  };
  for (const step& s : steps) EXPECT_EQ(sc(s.number, {id, 0}, s.tid), code(s.expect)) << s.number << " tid " << s.tid;
}

TEST_F(KernelLocks, RwlockTimedAndUnlimitedWaits) {
  const u32 id = rwlock();
  ASSERT_EQ(sc(125, {id, 0}, 1), 0);
  EXPECT_EQ(sc(122, {id, 700}, 2), code(CELL_ETIMEDOUT));
  EXPECT_EQ(sc(125, {id, 3000}, 2), code(CELL_ETIMEDOUT));
  std::atomic<int> got{0};
  std::thread reader([&] { got = sc(122, {id, NO_LIMIT}, 2) == 0 ? 1 : -1; });
  host_sleep_ms(20);
  EXPECT_EQ(got.load(), 0);
  EXPECT_EQ(sc(127, {id}, 1), 0);
  reader.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(sc(124, {id}, 5), 0);
}

// ---- Stress -----------------------------------------------------------------------------------------

constexpr int STRESS_THREADS = 8;
constexpr int STRESS_PAIRS = 100000;

// Every thread adds 1 under the lock STRESS_PAIRS times; a plain counter shows any
// lost mutual exclusion as a wrong sum.
void stress(u64 lock_no, std::initializer_list<u64> lock_args, u64 unlock_no, u32 id) {
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < STRESS_THREADS; t++)
    threads.emplace_back([&, t] {
      ppu_context c = kit_stack_context(lv2_thread_stack());
      c.thread_id = 40 + t;
      for (int i = 0; i < STRESS_PAIRS; i++) {
        int k = 3;
        for (u64 a : lock_args) c.gpr[k++] = a;
        c.gpr[11] = lock_no;
        lv2_syscall(&c);
        ASSERT_EQ(c.gpr[3], 0u);
        counter++;
        c.gpr[3] = id;
        c.gpr[4] = 1;  // a post's count
        c.gpr[11] = unlock_no;
        lv2_syscall(&c);
        ASSERT_EQ(c.gpr[3], 0u);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, static_cast<long>(STRESS_THREADS) * STRESS_PAIRS);
}

TEST_F(KernelLocks, StressMutex) {
  const u32 id = mutex(false);
  stress(102, {id, 0}, 104, id);
}

TEST_F(KernelLocks, StressSemaphoreAsALock) {
  const u32 id = sem(1, 1);
  host_env_set("PS3_VERBOSE", "0");
  stress(92, {id, 0}, 94, id);
}

TEST_F(KernelLocks, StressRwlockWriters) {
  const u32 id = rwlock();
  stress(125, {id, 0}, 127, id);
}

}  // namespace
