// The core overrides as translated code calls them, by NID through the dispatcher and
// its pre-hooks: lightweight mutexes and condition variables, spinlocks, TLS set-up,
// the stack test, the bump allocator, and the override table's order and NIDs.
#include <gtest/gtest.h>

#include "host/host.h"

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hle/hle.h"
#include "lv2/lv2.h"
#include "lv2/lv2_lightweight.h"
#include "lv2/lv2_overrides.h"
#include "lv2_test_util.h"

namespace {

// The two attribute words that the lwmutex() helper passes to sys_lwmutex_create. They sit below
// the blocks, which begin at TEST_DATA + 0x10000, so writing them disturbs no mutex under test.
constexpr u32 ATTR = TEST_DATA + 0x100;
constexpr u32 OUT = TEST_DATA + 0x200;
// Host records are never released: each test takes blocks of its own.
u32 block(u32 test, u32 k = 0) { return TEST_DATA + 0x10000 + test * 0x400 + k * 0x20; }

// A firmware call by name from guest thread tid; r3 after it.
i64 call(const char* name, std::initializer_list<u64> args, u64 tid = 1, ppu_context* out = nullptr) {
  // The stack window belongs to the calling host thread, so calls made at the same moment from
  // several threads don't write one guest frame.
  ppu_context c = kit_stack_context(lv2_thread_stack(), args);
  // Ownership follows this id, not the host thread, which lets one host thread play several guest
  // threads: thread 5 holds a mutex while a call as thread 6 is refused.
  c.thread_id = tid;
  ppu_hle_call(ppu_hle_nid_from_name(name), &c);
  // Copied after the call, for the tests that look at registers other than the result, such as r13
  // after TLS set-up.
  if (out) *out = c;
  return static_cast<i64>(c.gpr[3]);
}

// Widens an error constant to the signed 64-bit form that call() returns, so that the two compare
// equal.
i64 code(u32 c) { return lv2_code(c); }

// Polls for a state that another thread brings about. The wait is bounded at 20,000 sleeps of 1
// ms, some 20 seconds or more, so a lost wake-up ends in a failed expectation and not in an
// endless poll.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 20000; i++) {
    if (pred()) return true;
    host_sleep_ms(1);
  }
  return false;
}

// Counts the threads waiting for a mutex by walking its host record's list. The walk holds
// queue_lock because waiters come and go on other threads. The record is used unchecked, so lwm
// must be a block that has one.
int queued(u32 lwm) {
  lwmutex_host* m = lwmutex_lookup(lwm);
  m->queue_lock.lock();
  int n = 0;
  for (lwmutex_waiter* w = m->head; w != nullptr; w = w->next) n++;
  m->queue_lock.unlock();
  return n;
}

// The same count for a condition variable. Tests wait on it before they signal, since a signal
// sent before the waiter is queued would be lost and the waiter would sleep on.
int cond_queued(u32 cv) {
  lwcond_host* c = lwcond_lookup(cv);
  c->queue_lock.lock();
  int n = 0;
  for (lwcond_waiter* w = c->head; w != nullptr; w = w->next) n++;
  c->queue_lock.unlock();
  return n;
}

// Gives each test an empty override table, filled again in start-up's order: core overrides first,
// then the kernel's set-up. The order matters because the first row registered for a NID wins. The
// diagnostics are reset as well, since tests here expect a report exactly once.
class Lightweight : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_guest_space();
    ppu_hle_reset();
    ppu_hle_register_overrides();
    lv2_init();
    lightweight_reset_diagnostics();
  }
  // Creates a mutex at lwm with attribute words 0x2 and 0x20 and returns the same address, so that
  // a test can create and name it in one line.
  static u32 lwmutex(u32 lwm) {
    kit_write32(ATTR, 0x2);
    kit_write32(ATTR + 4, 0x20);
    EXPECT_EQ(call("sys_lwmutex_create", {lwm, ATTR}), 0);
    return lwm;
  }
};

// ---- Lightweight mutexes ---------------------------------------------------------------------

TEST_F(Lightweight, CreateWritesTheSixWords) {
  const u32 lwm = block(0);
  // All 24 bytes start as 0xFF, so a word that reads 0 afterwards was written by create and not
  // merely left alone.
  kit_write_bytes(lwm, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 24);
  lwmutex(lwm);
  // The third word combines the two attribute words: 0x2 and 0x20 give 0x22.
  const u32 expect[6] = {0, 0, 0x22, 0, 0, 0};
  for (u32 i = 0; i < 6; i++) EXPECT_EQ(kit_read32(lwm + 4 * i), expect[i]) << i;
  // An attribute address of 0 is accepted, and the attribute word is then 0 instead of 0x22.
  EXPECT_EQ(call("sys_lwmutex_create", {block(0, 1), 0}), 0);
  EXPECT_EQ(kit_read32(block(0, 1) + 8), 0u);
  EXPECT_EQ(call("sys_lwmutex_destroy", {lwm}), 0);
}

TEST_F(Lightweight, RecursionAndRefusals) {
  const u32 lwm = lwmutex(block(1));
  EXPECT_EQ(call("sys_lwmutex_lock", {lwm, 0}, 5), 0);
  EXPECT_EQ(kit_read32(lwm + LWM_OWNER), 5u);
  EXPECT_EQ(call("sys_lwmutex_lock", {lwm, 0}, 5), 0);  // deeper, without the recursive attribute
  EXPECT_EQ(call("sys_lwmutex_trylock", {lwm}, 5), 0);
  EXPECT_EQ(kit_read32(lwm + LWM_RECURSION), 3u);
  EXPECT_EQ(call("sys_lwmutex_trylock", {lwm}, 6), code(CELL_EBUSY));
  // Two unlocks bring the depth from 3 to 1, so thread 6 is still refused. The third clears the
  // owner word and lets it in.
  EXPECT_EQ(call("sys_lwmutex_unlock", {lwm}, 5), 0);
  EXPECT_EQ(call("sys_lwmutex_unlock", {lwm}, 5), 0);
  EXPECT_EQ(call("sys_lwmutex_trylock", {lwm}, 6), code(CELL_EBUSY));
  EXPECT_EQ(call("sys_lwmutex_unlock", {lwm}, 5), 0);
  EXPECT_EQ(kit_read32(lwm + LWM_OWNER), 0u);
  EXPECT_EQ(call("sys_lwmutex_trylock", {lwm}, 6), 0);
  EXPECT_EQ(kit_read32(lwm + LWM_OWNER), 6u);
  EXPECT_EQ(call("sys_lwmutex_unlock", {lwm}, 6), 0);
  // A block at 0 has no host record: refused, never an unguarded success.
  EXPECT_EQ(call("sys_lwmutex_lock", {0, 0}), code(CELL_EINVAL));
  EXPECT_EQ(call("sys_lwmutex_trylock", {0}), code(CELL_EINVAL));
  // A context without a thread id writes 0x7FFFFFFE.
  EXPECT_EQ(call("sys_lwmutex_lock", {lwm, 0}, 0), 0);
  EXPECT_EQ(kit_read32(lwm + LWM_OWNER), 0x7FFFFFFEu);
  EXPECT_EQ(call("sys_lwmutex_unlock", {lwm}, 0), 0);
}

TEST_F(Lightweight, HandOffIsFirstInFirstOutWithoutBarging) {
  const u32 lwm = lwmutex(block(2));
  ASSERT_EQ(call("sys_lwmutex_lock", {lwm, 0}, 1), 0);
  // The string has a host lock of its own, so it stays intact even if the mutex under test let two
  // threads in together.
  std::mutex order_lock;
  std::string order;
  // Both start at -1, which is no thread's index: no holder unlocks before its turn is announced,
  // and no release is seen before it happens.
  std::atomic<int> turn{-1}, released{-1};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; i++) {
    threads.emplace_back([&, i] {
      const u64 tid = 20 + i;
      EXPECT_EQ(call("sys_lwmutex_lock", {lwm, 0}, tid), 0);
      EXPECT_EQ(kit_read32(lwm + LWM_OWNER), tid);
      {
        std::lock_guard<std::mutex> hold(order_lock);
        order += static_cast<char>('A' + i);
      }
      while (turn.load() != i) host_sleep_ms(1);
      EXPECT_EQ(call("sys_lwmutex_unlock", {lwm}, tid), 0);
      // Set only after the unlock has returned, so the newcomer's trylock in the main thread comes
      // after the hand-off.
      released = i;
    });
    // The next thread starts only when this one is in the queue. That fixes the arrival order as
    // A, B, C, which the final check relies on.
    ASSERT_TRUE(eventually([&] { return queued(lwm) == i + 1; }));
  }
  // Each unlock hands the mutex to the oldest waiter at once: a newcomer's trylock
  // right after it finds the mutex taken.
  EXPECT_EQ(call("sys_lwmutex_unlock", {lwm}, 1), 0);
  EXPECT_EQ(call("sys_lwmutex_trylock", {lwm}, 99), code(CELL_EBUSY));
  for (int i = 0; i < 3; i++) {
    turn = i;
    ASSERT_TRUE(eventually([&] { return released.load() == i; }));
    // After the third release nobody is waiting and the mutex is free, so the refusal is expected
    // for the first two only.
    if (i < 2) {
      EXPECT_EQ(call("sys_lwmutex_trylock", {lwm}, 99), code(CELL_EBUSY)) << i;
    }
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(order, "ABC");
  EXPECT_EQ(call("sys_lwmutex_trylock", {lwm}, 99), 0);
  EXPECT_EQ(call("sys_lwmutex_unlock", {lwm}, 99), 0);
}

TEST_F(Lightweight, TimedLockLeavesTheOwnerWordAlone) {
  const u32 lwm = lwmutex(block(3));
  ASSERT_EQ(call("sys_lwmutex_lock", {lwm, 0}, 1), 0);
  // Written by the thread and read after join(), which orders the accesses, so plain variables are
  // enough.
  i64 r = 0;
  double us = 0;
  std::thread t([&] {
    const u64 start = host_perf_counter();
    // The second argument is the time limit in microseconds; the calls that pass 0 wait without
    // one.
    r = call("sys_lwmutex_lock", {lwm, 1500}, 7);
    // Ticks divided by ticks per second give seconds, and 1e6 turns them into microseconds. Only
    // the lower bound is checked, because how late a thread wakes depends on the host.
    us = 1e6 * static_cast<double>(host_perf_counter() - start) / static_cast<double>(host_perf_frequency());
  });
  t.join();
  EXPECT_EQ(r, code(CELL_ETIMEDOUT));
  EXPECT_GE(us, 1500.0);
  std::printf("[lv2 test] lightweight lock with 1500 us timed out after %.0f us\n", us);
  EXPECT_EQ(kit_read32(lwm + LWM_OWNER), 1u);
  EXPECT_EQ(queued(lwm), 0);
  EXPECT_EQ(call("sys_lwmutex_unlock", {lwm}, 1), 0);
  EXPECT_EQ(call("sys_lwmutex_trylock", {lwm}, 7), 0);  // free again: the timed-out waiter left no trace
  EXPECT_EQ(call("sys_lwmutex_unlock", {lwm}, 7), 0);
}

// Checks the second way in: handlers of the main registry, which take eight plain arguments
// instead of a context.
TEST_F(Lightweight, MainRegistryRowsForwardToTheSameHandlers) {
  const char* names[] = {"sys_lwmutex_create", "sys_lwmutex_destroy", "sys_lwmutex_lock",      "sys_lwmutex_trylock",
                         "sys_lwmutex_unlock", "sys_lwcond_create",   "sys_lwcond_destroy",    "sys_lwcond_signal",
                         "sys_lwcond_signal_all", "sys_lwcond_wait"};
  ppu_hle_reset();
  ppu_hle_init();
  for (const char* n : names) {
    hle_fn h = ppu_hle_main_handler(ppu_hle_nid_from_name(n));
    ASSERT_NE(h, nullptr) << n;
    // A placeholder handler is not null either, so the null check alone would let one through.
    EXPECT_NE(h, hle_transitional) << n;
  }
  const u32 lwm = block(4);
  hle_fn create = ppu_hle_main_handler(ppu_hle_nid_from_name("sys_lwmutex_create"));
  hle_fn trylock = ppu_hle_main_handler(ppu_hle_nid_from_name("sys_lwmutex_trylock"));
  EXPECT_EQ(create(lwm, 0, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(trylock(lwm, 0, 0, 0, 0, 0, 0, 0), 0u);
  // 0x100 further on is block(4, 8), on which create was never called. The trylock still succeeds,
  // unlike one on a block at 0.
  EXPECT_EQ(trylock(lwm + 0x100, 0, 0, 0, 0, 0, 0, 0), 0u);
}

// ---- Lightweight condition variables -------------------------------------------------------------

TEST_F(Lightweight, CondWaitGivesUpAndRetakesTheWholeDepth) {
  const u32 lwm = lwmutex(block(5)), cv = block(5, 1);
  ASSERT_EQ(call("sys_lwcond_create", {cv, lwm}), 0);
  // The first word of the condition variable is its mutex's address and the second an id, which is
  // why wait and signal need only cv.
  EXPECT_EQ(kit_read32(cv), lwm);
  EXPECT_GE(kit_read32(cv + 4), LWCOND_FIRST_ID);
  std::atomic<int> stage{0};
  std::thread waiter([&] {
    // Three levels deep, so that a wait which gave up one level would leave the owner word at 30
    // and the main thread's poll would never succeed.
    for (int i = 0; i < 3; i++) EXPECT_EQ(call("sys_lwmutex_lock", {lwm, 0}, 30), 0);
    stage = 1;
    EXPECT_EQ(call("sys_lwcond_wait", {cv, 0}, 30), 0);
    EXPECT_EQ(kit_read32(lwm + LWM_OWNER), 30u);
    EXPECT_EQ(kit_read32(lwm + LWM_RECURSION), 3u);  // three deep again
    for (int i = 0; i < 3; i++) EXPECT_EQ(call("sys_lwmutex_unlock", {lwm}, 30), 0);
    stage = 2;
  });
  // Both halves are needed: the queue entry shows that a signal will find the waiter, the zero
  // owner that it has let go of the mutex.
  ASSERT_TRUE(eventually([&] { return cond_queued(cv) == 1 && kit_read32(lwm + LWM_OWNER) == 0; }));
  ASSERT_EQ(call("sys_lwmutex_lock", {lwm, 0}, 1), 0);  // free while the waiter sleeps
  // Sent while thread 1 holds the mutex. The woken waiter has to take the mutex back before its
  // wait returns, so it gets no further until the unlock that follows.
  EXPECT_EQ(call("sys_lwcond_signal", {cv}, 1), 0);
  EXPECT_EQ(call("sys_lwmutex_unlock", {lwm}, 1), 0);
  waiter.join();
  EXPECT_EQ(stage.load(), 2);
}

TEST_F(Lightweight, CondSignalsAndTimeouts) {
  const u32 lwm = lwmutex(block(6)), cv = block(6, 1);
  ASSERT_EQ(call("sys_lwcond_create", {cv, lwm}), 0);
  EXPECT_EQ(call("sys_lwcond_signal", {cv}), 0);  // no waiter: not remembered
  // Naming a thread that isn't waiting is an error, whereas a plain signal without a waiter
  // succeeds.
  EXPECT_EQ(call("sys_lwcond_signal_to", {cv, 40}), code(CELL_EINVAL));
  EXPECT_EQ(call("sys_lwcond_signal_to", {0, 40}), code(CELL_EINVAL));
  ASSERT_EQ(call("sys_lwmutex_lock", {lwm, 0}, 1), 0);
  EXPECT_EQ(call("sys_lwcond_wait", {cv, 2000}, 1), code(CELL_ETIMEDOUT));  // the signal was not kept
  // A wait that times out also takes the mutex back before it returns, so the caller still has to
  // unlock it.
  EXPECT_EQ(kit_read32(lwm + LWM_OWNER), 1u);
  EXPECT_EQ(call("sys_lwmutex_unlock", {lwm}, 1), 0);

  std::atomic<int> woke[3] = {0, 0, 0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; i++) {
    waiters.emplace_back([&, i] {
      EXPECT_EQ(call("sys_lwmutex_lock", {lwm, 0}, 40 + i), 0);
      EXPECT_EQ(call("sys_lwcond_wait", {cv, 0}, 40 + i), 0);
      woke[i] = 1;
      // Each woken thread must unlock, or the next one signalled could not retake the mutex and
      // return from its wait.
      EXPECT_EQ(call("sys_lwmutex_unlock", {lwm}, 40 + i), 0);
    });
    // Queues threads 40, 41 and 42 in that order, which gives "the middle one" and "the oldest"
    // below their meaning.
    ASSERT_TRUE(eventually([&] { return cond_queued(cv) == i + 1; }));
  }
  EXPECT_EQ(call("sys_lwcond_signal_to", {cv, 41}), 0);  // the middle one
  ASSERT_TRUE(eventually([&] { return woke[1].load() == 1; }));
  EXPECT_EQ(call("sys_lwcond_signal_to", {cv, 41}), code(CELL_EINVAL));  // no longer waiting
  EXPECT_EQ(call("sys_lwcond_signal", {cv}), 0);                          // the oldest
  ASSERT_TRUE(eventually([&] { return woke[0].load() == 1; }));
  // A plain signal wakes one thread: 40 has run, while 42 sleeps until signal_all.
  EXPECT_EQ(woke[2].load(), 0);
  EXPECT_EQ(call("sys_lwcond_signal_all", {cv}), 0);
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(woke[2].load(), 1);
}

TEST_F(Lightweight, CondWaitWithoutRecordsSleepsAndSaysSoOncePerBlock) {
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; i++) EXPECT_EQ(call("sys_lwcond_wait", {0, 0}), 0);  // block 0: no records
  const std::string err = testing::internal::GetCapturedStderr();
  // Stops before the mutex address, whose digits the test leaves open.
  const std::string line = "[LWM] sys_lwcond_wait lwcond=0x00000000 lwm=0x";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  // Searches again from one character past the first match; finding nothing proves that three
  // waits printed a single line.
  EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << err;
}

// ---- Spinlocks -------------------------------------------------------------------------------------

TEST_F(Lightweight, SpinlockTryAndSelfDeadlockReport) {
  const u32 word = block(7);
  // Starts from all ones so that the zero read later is known to come from initialize.
  kit_write32(word, 0xFFFFFFFF);
  ppu_context c;
  call("sys_spinlock_initialize", {word}, 1, &c);
  EXPECT_EQ(kit_read32(word), 0u);
  EXPECT_EQ(c.gpr[3], word);  // r3 left as it was
  EXPECT_EQ(call("sys_spinlock_trylock", {word}), 0);
  EXPECT_EQ(kit_read32(word), 1u);
  EXPECT_EQ(call("sys_spinlock_trylock", {word}), code(CELL_EBUSY));
  // Address 0 answers busy here, not invalid as the lightweight mutex calls do.
  EXPECT_EQ(call("sys_spinlock_trylock", {0}), code(CELL_EBUSY));
  call("sys_spinlock_unlock", {word});
  EXPECT_EQ(kit_read32(word), 0u);

  // The holder locking again spins; at 200,000 tries it says it holds the lock itself.
  testing::internal::CaptureStderr();
  std::thread self([&] {
    call("sys_spinlock_lock", {word}, 50);
    call("sys_spinlock_lock", {word}, 50);  // returns once the test frees the word
    call("sys_spinlock_unlock", {word}, 50);
  });
  const bool reported = eventually([] { return spinlock_stuck_reports() == 1; });
  // The holder is stuck in its second lock and can't unlock, so the test clears the guest word
  // itself. This comes before join(), which would otherwise never return.
  kit_write32(word, 0);
  self.join();
  const std::string err = testing::internal::GetCapturedStderr();
  // Asserted only after join(): leaving the test with the thread still joinable would end the
  // whole process.
  ASSERT_TRUE(reported);
  EXPECT_NE(err.find("[spinlock] STUCK on 0x" + [&] {
                       char b[16];
                       // The report prints the address as eight upper-case digits; block(7) is
                       // 0x10000000 + 0x10000 + 7 * 0x400, so "10011C00".
                       std::snprintf(b, sizeof b, "%08X", word);
                       return std::string(b);
                     }() + " after 200k spins: guest lr=0x"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("  <== SELF-DEADLOCK: this thread already holds it\n"), std::string::npos) << err;
}

// ---- TLS, stack test, bump allocator ------------------------------------------------------------------

TEST_F(Lightweight, TlsBlocksFollowEachOther) {
  const u32 seg = TEST_DATA + 0x3000;
  // A byte pattern that counts up from 0x40 and wraps, so that a copied byte shows its offset in
  // the segment.
  for (u32 i = 0; i < 0x200; i++) kit_write8(seg + i, static_cast<u8>(0x40 + i));
  for (u32 i = 0; i < 0x300; i++) kit_write8(0x0E000000 + i, 0xAA);
  struct tls_case {
    u32 seg, init, mem, block, r13;
  } cases[] = {
      {seg, 0x200, 0x100, 0x0E000000, 0x0E007000},  // more initialised bytes than memory: only 0x100 copied
      {seg, 0x10, 0x100, 0x0E009000, 0x0E010000},   // the rest up to the memory size zeroed
  };
  testing::internal::CaptureStderr();
  for (const tls_case& k : cases) {
    ppu_context c;
    // Arguments in order: 0, segment address, initialised bytes, memory size. In both cases r13
    // comes out 0x7000 past the start of the block.
    EXPECT_EQ(call("sys_initialize_tls", {0, k.seg, k.init, k.mem}, 1, &c), 0);
    EXPECT_EQ(c.gpr[13], k.r13);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[crt] sys_initialize_tls: block 0x0E000000, r13=0x0E007000 (seg 0x10003000+512, mem 256)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(kit_read8(0x0E000000), 0x40);
  // The last byte copied: 0x40 + 0xFF is 0x13F, which the cast cuts to 0x3F.
  EXPECT_EQ(kit_read8(0x0E0000FF), static_cast<u8>(0x40 + 0xFF));
  EXPECT_EQ(kit_read8(0x0E000100), 0xAA);  // past the block's memory: untouched
  // Offset 0x0F is the last of the 0x10 initialised bytes, so it holds 0x40 + 0x0F; zeros follow
  // up to offset 0xFF.
  EXPECT_EQ(kit_read8(0x0E00900F), 0x4F);
  EXPECT_EQ(kit_read8(0x0E009010), 0x00);
  EXPECT_EQ(kit_read8(0x0E0090FF), 0x00);
}

// Two ranges count as stack, 0x0E000000 to 0x0FFFFFFF and 0xD0000000 to 0xDFFFFFFF. Each is tried
// at its first and last address and one step outside on either side.
TEST_F(Lightweight, StackAddressTable) {
  struct stack_case {
    u32 ea;
    u64 expect;
  } cases[] = {{0x0E000000, 1}, {0x0FFFFFFF, 1}, {0x10000000, 0}, {0x0DFFFFFF, 0},
               {0xD0000000, 1}, {0xDFFFFFFF, 1}, {0xE0000000, 0}, {0xCFFFFFFF, 0}};
  for (const stack_case& k : cases) {
    EXPECT_EQ(call("sys_process_is_stack", {k.ea}), static_cast<i64>(k.expect)) << std::hex << k.ea;
  }
}

TEST_F(Lightweight, BumpAllocatorStopsBelowTheMainStack) {
  EXPECT_EQ(guest_bump_alloc(10, 4), 0x0F800000u);
  // Ten bytes with alignment 4 could continue at 0x0F80000C, but the next block starts at
  // 0x0F800010: small requests still advance in steps of 16.
  EXPECT_EQ(guest_bump_alloc(10, 4), 0x0F800010u);
  EXPECT_EQ(guest_bump_alloc(1, 0x1000), 0x0F801000u);
  testing::internal::CaptureStderr();
  // The one-byte block at 0x0F801000 leaves the next free address at 0x0F801010, and 0x600000 more
  // would reach 0x0FE01010.
  EXPECT_EQ(guest_bump_alloc(0x600000, 16), 0u);  // would pass 0x0FE00000
  EXPECT_EQ(guest_bump_alloc(0x600000, 16), 0u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[lv2] guest_bump_alloc(size=0x600000, align=0x10) would pass the main stack"), std::string::npos);
  EXPECT_EQ(err.find("[lv2]", 1), std::string::npos) << err;  // once
  EXPECT_EQ(guest_bump_alloc(16, 16), 0x0F801010u);            // the cursor did not move
}

// ---- The table -----------------------------------------------------------------------------------------

std::map<std::string, u32> load_oracle() {
  std::map<std::string, u32> m;
  std::ifstream in(kit_fixture_path("lv2_override_nids.txt"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string hex, name;
    // A row is a hexadecimal NID and then a name; a line without both is skipped. A file that
    // can't be opened yields an empty map, which the table test reports.
    if (row >> hex >> name) m[name] = static_cast<u32>(std::stoul(hex, nullptr, 16));
  }
  return m;
}

TEST_F(Lightweight, OverrideTableInRegistrationOrderWithHashlibNids) {
  ppu_hle_reset();
  ppu_hle_register_overrides();
  const char* literal[] = {"_cellGcmInitBody", "_sys_spu_image_import", "_sys_net_errno_loc", "sys_net_bnet_recvfrom",
                           "sys_net_bnet_recv", "sys_net_bnet_recvmsg", "sys_net_bnet_poll", "sys_net_bnet_select",
                           "netInitializeNetworkEx", "netSocket", "netBind", "netSetSockOpt", "netSendTo", "netClose",
                           "netGetHostByName", "netFinalizeNetwork", "netFreethreadContext"};
  // Paired with the names above by index, so a row added to one array needs its partner at the
  // same place in the other.
  const u32 literal_nids[] = {0x15BAE46B, 0xEBE5F72F, 0x6005CDE1, 0x1F953B9F, 0xFBA04F37, 0xC9D09C34,
                              0x051EE3EE, 0x3F09E20A, 0x139A9E9B, 0x9C056962, 0xB0A59804, 0x88F03575,
                              0x9647570B, 0x6DB6E8CD, 0x71F4C717, 0xB68D5625, 0xFDB8F926};
  const char* named[] = {"sys_initialize_tls", "sys_time_get_system_time", "sys_process_is_stack",
                         "_sys_process_atexitspawn", "_sys_process_at_Exitspawn", "sys_lwmutex_create",
                         "sys_lwmutex_destroy", "sys_lwmutex_lock", "sys_lwmutex_unlock", "sys_lwmutex_trylock",
                         "sys_spinlock_initialize", "sys_spinlock_lock", "sys_spinlock_trylock", "sys_spinlock_unlock",
                         "sys_lwcond_create", "sys_lwcond_destroy", "sys_lwcond_signal", "sys_lwcond_signal_all",
                         "sys_lwcond_signal_to", "sys_lwcond_wait", "sys_ppu_thread_get_id", "sys_ppu_thread_create",
                         "sys_ppu_thread_exit", "sys_mmapper_allocate_memory",
                         "sys_mmapper_allocate_memory_from_container", "sys_mmapper_map_memory",
                         "sys_mmapper_unmap_memory", "sys_mmapper_free_memory"};
  const std::map<std::string, u32> oracle = load_oracle();
  ASSERT_FALSE(oracle.empty()) << "the build did not write lv2_override_nids.txt";
  constexpr u32 n_literal = sizeof literal / sizeof literal[0], n_named = sizeof named / sizeof named[0];
  ASSERT_EQ(ppu_hle_override_count(), n_literal + n_named);
  for (u32 i = 0; i < n_literal; i++) {
    EXPECT_STREQ(ppu_hle_override_row(i).name, literal[i]) << i;
    EXPECT_EQ(ppu_hle_override_row(i).nid, literal_nids[i]) << literal[i];
  }
  for (u32 i = 0; i < n_named; i++) {
    // The named rows follow the literal ones directly, so named[0] is expected at index 17.
    const hle_override_row& row = ppu_hle_override_row(n_literal + i);
    EXPECT_STREQ(row.name, named[i]) << i;
    EXPECT_EQ(row.nid, oracle.at(named[i])) << named[i];
  }
  // Row 2's literal is the NID of "sys_spu_image_import".
  EXPECT_EQ(literal_nids[1], oracle.at("sys_spu_image_import"));
}

// Lives outside the test because the hook's lambda captures nothing.
std::atomic<int> g_fake_imports{0};

TEST_F(Lightweight, FirstRegisteredRowOfANidWins) {
  // Start-up's order: the core overrides, then the kernel's own "sys_spu_image_import" row.
  g_core_override_hooks.spu_image_import = [](ppu_context* c) {
    g_fake_imports++;
    c->gpr[3] = 0x1234;
  };
  ppu_hle_reset();
  ppu_hle_register_overrides();
  lv2_init();
  // Clearing the hook now doesn't undo the row: registration has already taken the handler, and
  // the call below still reaches it.
  g_core_override_hooks.spu_image_import = nullptr;
  g_fake_imports = 0;
  // The value 0x1234 is the fake's own answer, so it shows that the earlier row was called and not
  // the one the kernel's set-up added for the same NID.
  EXPECT_EQ(call("sys_spu_image_import", {0, 0}), 0x1234);
  EXPECT_EQ(g_fake_imports.load(), 1);
  // Without the subsystem the row is a seam that answers 0 and names itself.
  ppu_hle_reset();
  ppu_hle_register_overrides();
  EXPECT_EQ(call("sys_spu_image_import", {0, 0}), 0);
  EXPECT_EQ(g_fake_imports.load(), 1);
}

// ---- Stress ----------------------------------------------------------------------------------------------

// The hand-off is strictly first in first out, so under this contention nearly every
// pair waits for a wake-up of the next thread (some 10 us each): 10^5 pairs in all
// keep the case short; the kernel locks, which let a running thread take a free lock
// first, do 10^5 per thread.
TEST_F(Lightweight, StressEightThreadsOnOneMutex) {
  const u32 lwm = lwmutex(block(8));
  constexpr int threads_n = 8, pairs = 12500;
  // Deliberately not atomic: the mutex under test is its only protection, so two holders at once
  // could lose an increment and the total would fall short of 100,000.
  long counter = 0;
  // Looked up once, so that the loop spends its time on the locks and not on hashing names.
  const u32 lock_nid = ppu_hle_nid_from_name("sys_lwmutex_lock");
  const u32 unlock_nid = ppu_hle_nid_from_name("sys_lwmutex_unlock");
  std::vector<std::thread> threads;
  for (int t = 0; t < threads_n; t++)
    threads.emplace_back([&, t] {
      ppu_context c = kit_stack_context(lv2_thread_stack());
      c.thread_id = 60 + t;
      for (int i = 0; i < pairs; i++) {
        c.gpr[3] = lwm;
        c.gpr[4] = 0;
        ppu_hle_call(lock_nid, &c);
        ASSERT_EQ(c.gpr[3], 0u);
        counter++;
        // The lock's result replaced the address in r3, so it has to be loaded again before the
        // unlock.
        c.gpr[3] = lwm;
        ppu_hle_call(unlock_nid, &c);
        ASSERT_EQ(c.gpr[3], 0u);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, static_cast<long>(threads_n) * pairs);
  EXPECT_EQ(kit_read32(lwm + LWM_OWNER), 0u);
}

}  // namespace
