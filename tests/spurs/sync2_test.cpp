// cellSync2 through the firmware registry: mutex time-outs and recursion, condition
// waits with and without limit, the semaphore's refusals, counts and give-back on a
// failed acquisition, the bounded queue, objects whose guest words were overwritten,
// re-initialisation of a live object, and an exact count under contention. Timed
// waits are checked against the monotonic clock (they may not end early).
#include <atomic>
#include <thread>
#include <vector>

#include "spurs/sync2_objects.h"
#include "sync_test_util.h"

namespace {

constexpr u32 INVAL = 0x80410142, BUSY = 0x8041014A, FAIL = 0x8041014F, NUL = 0x80410151, TIMEDOUT = 0x80410152,
              NOT_INIT = 0x80410153, FULL = 0x80410154, EMPTY = 0x80410155;
constexpr u64 FOREVER = ~u64{0};

// Microseconds of the monotonic clock, split so that counter x 10^6 cannot wrap (a
// nanosecond counter passes 2^64 / 10^6 after five hours of uptime).
u64 now_us() {
  const u64 c = host_perf_counter(), f = host_perf_frequency();
  return c / f * 1000000 + c % f * 1000000 / f;
}

class Sync2 : public SyncTest {};

TEST_F(Sync2, MutexTimeoutsAndRecursion) {
  const u32 m = s_obj(0);
  EXPECT_EQ(spurs_call("cellSync2MutexLock", {m, 0}), NOT_INIT);
  ASSERT_EQ(spurs_call("cellSync2MutexAttributeInitialize", {S_ATTR}), 0u);
  EXPECT_EQ(*reinterpret_cast<u32*>(vm_base + S_ATTR), 32u);
  ASSERT_EQ(spurs_call("cellSync2MutexInit", {m, S_ATTR}), 0u);
  ASSERT_EQ(spurs_call("cellSync2MutexLock", {m, FOREVER}), 0u);
  ASSERT_EQ(spurs_call("cellSync2MutexTryLock", {m}), 0u);  // the holder enters again
  std::thread other([&] {
    EXPECT_EQ(cellSync2MutexLock(m, 0), static_cast<i32>(BUSY));
    EXPECT_EQ(cellSync2MutexLock(m, 999), static_cast<i32>(BUSY));  // 0 whole ms: a single attempt
    const u64 start = now_us();
    EXPECT_EQ(cellSync2MutexLock(m, 20000), static_cast<i32>(BUSY));
    EXPECT_GE(now_us() - start, 20000u);
    EXPECT_EQ(cellSync2MutexTryLock(m), static_cast<i32>(BUSY));
    EXPECT_EQ(cellSync2MutexUnlock(m), 0);  // not the holder: nothing changes
  });
  other.join();
  ASSERT_EQ(spurs_call("cellSync2MutexUnlock", {m}), 0u);
  std::thread still_held([&] { EXPECT_EQ(cellSync2MutexTryLock(m), static_cast<i32>(BUSY)); });
  still_held.join();
  ASSERT_EQ(spurs_call("cellSync2MutexUnlock", {m}), 0u);
  std::thread free_now([&] {
    EXPECT_EQ(cellSync2MutexLock(m, 1000000), 0);
    EXPECT_EQ(cellSync2MutexUnlock(m), 0);
  });
  free_now.join();
  EXPECT_EQ(spurs_call("cellSync2MutexInit", {0, 0}), NUL);
  EXPECT_EQ(spurs_call("cellSync2MutexLock", {0, 0}), NUL);
}

TEST_F(Sync2, GuestWordsNameTheirRecord) {
  const u32 m = s_obj(0);
  ASSERT_EQ(spurs_call("cellSync2MutexInit", {m, 0}), 0u);
  EXPECT_LE(SYNC2_GUEST_BYTES, 24u);  // within the smallest object the game allocates
  const std::vector<u8> words = guest(m, SYNC2_GUEST_BYTES);
  for (u32 k = 0; k < SYNC2_GUEST_BYTES / 4; k++) {
    kit_write32(m + 4 * k, kit_read32(m + 4 * k) ^ 0x00010000);  // any corrupted word
    EXPECT_EQ(spurs_call("cellSync2MutexTryLock", {m}), NOT_INIT) << "word " << k;
    kit_write_bytes(m, words.data(), SYNC2_GUEST_BYTES);
  }
  // The same words at another address, or read as another kind, name nothing.
  kit_write_bytes(s_obj(1), words.data(), SYNC2_GUEST_BYTES);
  EXPECT_EQ(spurs_call("cellSync2MutexTryLock", {s_obj(1)}), NOT_INIT);
  EXPECT_EQ(spurs_call("cellSync2SemaphoreRelease", {m, 1}), NOT_INIT);
  EXPECT_EQ(spurs_call("cellSync2MutexTryLock", {m}), 0u);
  // Re-initialising a held mutex keeps its host lock: the holder still holds it.
  ASSERT_EQ(spurs_call("cellSync2MutexInit", {m, 0}), 0u);
  std::thread other([&] { EXPECT_EQ(cellSync2MutexTryLock(m), static_cast<i32>(BUSY)); });
  other.join();
  EXPECT_EQ(spurs_call("cellSync2MutexUnlock", {m}), 0u);
}

TEST_F(Sync2, ConditionWaits) {
  const u32 m = s_obj(0), c = s_obj(1);
  ASSERT_EQ(spurs_call("cellSync2CondAttributeInitialize", {S_ATTR}), 0u);
  EXPECT_EQ(spurs_call("cellSync2CondInit", {c, 0}), NUL);
  EXPECT_EQ(spurs_call("cellSync2CondInit", {0, m}), NUL);
  ASSERT_EQ(spurs_call("cellSync2MutexInit", {m, 0}), 0u);
  ASSERT_EQ(spurs_call("cellSync2CondInit", {c, m}), 0u);
  // Not holding the mutex is a host failure, not a wait.
  EXPECT_EQ(spurs_call("cellSync2CondWait", {c, 1000}), FAIL);
  // A limited wait runs out no earlier than its whole milliseconds.
  ASSERT_EQ(spurs_call("cellSync2MutexLock", {m, FOREVER}), 0u);
  const u64 start = now_us();
  EXPECT_EQ(spurs_call("cellSync2CondWait", {c, 30000}), TIMEDOUT);
  EXPECT_GE(now_us() - start, 30000u);
  EXPECT_EQ(spurs_call("cellSync2MutexUnlock", {m}), 0u);
  // Time-out 0 waits until signalled; the waiter holds the mutex again afterwards.
  std::atomic<int> state{0};
  std::thread waiter([&] {
    EXPECT_EQ(cellSync2MutexLock(m, FOREVER), 0);
    state = 1;
    EXPECT_EQ(cellSync2CondWait(c, 0), 0);
    EXPECT_EQ(cellSync2MutexTryLock(m), 0);  // held: enters again
    EXPECT_EQ(cellSync2MutexUnlock(m), 0);
    state = 2;
    EXPECT_EQ(cellSync2MutexUnlock(m), 0);
  });
  while (state.load() == 0) host_thread_yield();
  // The waiter has released the mutex inside its wait once this lock succeeds.
  ASSERT_EQ(cellSync2MutexLock(m, FOREVER), 0);
  EXPECT_EQ(state.load(), 1);
  EXPECT_EQ(spurs_call("cellSync2CondSignal", {c}), 0u);
  EXPECT_EQ(cellSync2MutexUnlock(m), 0);
  waiter.join();
  EXPECT_EQ(state.load(), 2);
  EXPECT_EQ(spurs_call("cellSync2CondSignalAll", {c}), 0u);
}

TEST_F(Sync2, SemaphoreCounts) {
  const u32 s = s_obj(0);
  auto value = [&] {
    EXPECT_EQ(spurs_call("cellSync2SemaphoreGetValue", {s, S_OUT}), 0u);
    return kit_read32(S_OUT);
  };
  ASSERT_EQ(spurs_call("cellSync2SemaphoreAttributeInitialize", {S_ATTR}), 0u);
  EXPECT_EQ(*reinterpret_cast<u32*>(vm_base + S_ATTR + 4), 0x7FFFFFFFu);
  *reinterpret_cast<u32*>(vm_base + S_ATTR + 4) = 1;  // maximum 1
  EXPECT_EQ(spurs_call("cellSync2SemaphoreInit", {s, 2, S_ATTR}), FAIL);
  EXPECT_EQ(spurs_call("cellSync2SemaphoreAcquire", {s, 1, 1000}), FAIL);  // no semaphore behind it
  EXPECT_EQ(spurs_call("cellSync2SemaphoreRelease", {s, 1}), 0u);
  EXPECT_EQ(spurs_call("cellSync2SemaphoreInit", {s, ~u64{0}, 0}), FAIL);  // -1
  ASSERT_EQ(spurs_call("cellSync2SemaphoreInit", {s, 2, 0}), 0u);
  EXPECT_EQ(value(), 2u);
  // Three units of two: the wait runs out, and the two units taken are given back.
  const u64 start = now_us();
  EXPECT_EQ(spurs_call("cellSync2SemaphoreAcquire", {s, 3, 10000}), TIMEDOUT);
  EXPECT_GE(now_us() - start, 10000u);
  EXPECT_EQ(value(), 2u);
  EXPECT_EQ(spurs_call("cellSync2SemaphoreTryAcquire", {s, 3}), BUSY);
  EXPECT_EQ(value(), 2u);
  EXPECT_EQ(spurs_call("cellSync2SemaphoreAcquire", {s, 0, 1000}), 0u);
  EXPECT_EQ(spurs_call("cellSync2SemaphoreTryAcquire", {s, 1}), 0u);
  EXPECT_EQ(value(), 1u);
  EXPECT_EQ(spurs_call("cellSync2SemaphoreAcquire", {s, 1, 0}), 0u);
  EXPECT_EQ(value(), 0u);
  EXPECT_EQ(spurs_call("cellSync2SemaphoreRelease", {s, 5}), 0u);
  EXPECT_EQ(value(), 5u);
  // A release beyond the maximum is dropped.
  *reinterpret_cast<u32*>(vm_base + S_ATTR + 4) = 3;
  ASSERT_EQ(spurs_call("cellSync2SemaphoreInit", {s, 1, S_ATTR}), 0u);
  EXPECT_EQ(spurs_call("cellSync2SemaphoreRelease", {s, 10}), 0u);
  EXPECT_EQ(value(), 3u);
  EXPECT_EQ(spurs_call("cellSync2SemaphoreGetValue", {s, 0}), NUL);
  // A blocked acquirer is released by another thread's release.
  ASSERT_EQ(spurs_call("cellSync2SemaphoreInit", {s, 0, 0}), 0u);
  std::thread acquirer([&] { EXPECT_EQ(cellSync2SemaphoreAcquire(s, 2, 0), 0); });
  EXPECT_EQ(cellSync2SemaphoreRelease(s, 1), 0);
  EXPECT_EQ(cellSync2SemaphoreRelease(s, 1), 0);
  acquirer.join();
  EXPECT_EQ(value(), 0u);
}

TEST_F(Sync2, QueueDepthTwo) {
  const u32 q = s_obj(0);
  ASSERT_EQ(spurs_call("cellSync2QueueAttributeInitialize", {S_ATTR}), 0u);
  EXPECT_EQ(*reinterpret_cast<u32*>(vm_base + S_ATTR + 16), 0x00200020u);
  EXPECT_EQ(spurs_call("cellSync2QueueInit", {q, 0, 16, 2}), NUL);
  EXPECT_EQ(spurs_call("cellSync2QueueInit", {q, S_BUF, 0, 2}), INVAL);
  EXPECT_EQ(spurs_call("cellSync2QueueInit", {q, S_BUF, 16, 0}), INVAL);
  // Hostile sizes: 16 x 0x10000001 wraps 32 bits to 16 bytes; nothing is zeroed.
  kit_write32(S_BUF, 0xA5A5A5A5);
  EXPECT_EQ(spurs_call("cellSync2QueueInit", {q, S_BUF, 16, 0x10000001}), INVAL);
  EXPECT_EQ(spurs_call("cellSync2QueueInit", {q, 0xFFFFFF00u, 0x80, 4}), INVAL);
  EXPECT_EQ(kit_read32(S_BUF), 0xA5A5A5A5u);
  EXPECT_EQ(spurs_call("cellSync2QueuePush", {q, S_DATA, 0}), NOT_INIT);
  ASSERT_EQ(spurs_call("cellSync2QueueInit", {q, S_BUF, 16, 2}), 0u);
  entries(3);
  EXPECT_EQ(spurs_call("cellSync2QueueTryPop", {q, S_OUT}), EMPTY);
  EXPECT_EQ(spurs_call("cellSync2QueueTryPush", {q, S_DATA}), 0u);
  EXPECT_EQ(spurs_call("cellSync2QueueTryPush", {q, S_DATA + 16}), 0u);
  EXPECT_EQ(spurs_call("cellSync2QueueTryPush", {q, S_DATA + 32}), FULL);
  const u64 start = now_us();
  EXPECT_EQ(spurs_call("cellSync2QueuePush", {q, S_DATA + 32, 5000}), TIMEDOUT);
  EXPECT_GE(now_us() - start, 5000u);
  ASSERT_EQ(spurs_call("cellSync2QueueSize", {q, S_OUT + 0x100}), 0u);
  EXPECT_EQ(kit_read32(S_OUT + 0x100), 2u);
  ASSERT_EQ(spurs_call("cellSync2QueueTryPop", {q, S_OUT}), 0u);
  EXPECT_EQ(guest(S_OUT, 16), guest(S_DATA, 16));
  EXPECT_EQ(spurs_call("cellSync2QueuePush", {q, 0, 0}), NUL);
  // A blocked pop is woken by a push from another thread, in order.
  ASSERT_EQ(spurs_call("cellSync2QueuePop", {q, S_OUT, 0}), 0u);
  EXPECT_EQ(guest(S_OUT, 16), guest(S_DATA + 16, 16));
  std::thread popper([&] { EXPECT_EQ(cellSync2QueuePop(q, S_OUT, 0), 0); });
  EXPECT_EQ(cellSync2QueuePush(q, S_DATA + 32, 0), 0);
  popper.join();
  EXPECT_EQ(guest(S_OUT, 16), guest(S_DATA + 32, 16));
  EXPECT_EQ(spurs_call("cellSync2QueuePop", {q, S_OUT, 2000}), TIMEDOUT);
}

TEST_F(Sync2, ExactCountUnderContention) {
  constexpr u32 threads = 8, cycles = 100000;
  const u32 m = s_obj(0), counter = s_obj(1);
  ASSERT_EQ(cellSync2MutexInit(m, 0), 0);
  kit_write32(counter, 0);
  std::vector<std::thread> pool;
  for (u32 t = 0; t < threads; t++) {
    pool.emplace_back([&] {
      for (u32 i = 0; i < cycles; i++) {
        cellSync2MutexLock(m, FOREVER);
        u32* c = reinterpret_cast<u32*>(vm_base + counter);
        *c = *c + 1;
        cellSync2MutexUnlock(m);
      }
    });
  }
  for (std::thread& t : pool) t.join();
  EXPECT_EQ(*reinterpret_cast<u32*>(vm_base + counter), threads * cycles);  // host order
}

}  // namespace
