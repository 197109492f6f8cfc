// The cellSync mutex, barrier and rwm through the firmware registry: the ticket words,
// the wrap, try-lock refusals, the barrier generation, rwm copies and refusals,
// hostile sizes, the watch and trace lines, and an exact count under contention.
#include <atomic>
#include <thread>
#include <vector>

#include "sync_test_util.h"

namespace {

constexpr u32 BUSY = 0x8041010A, ALIGN = 0x80410110, NUL = 0x80410111, INVAL = 0x80410102;

class SyncMutex : public SyncTest {};

TEST_F(SyncMutex, TicketWords) {
  struct row {
    const char* call;
    u32 before, result, after;
  };
  const row rows[] = {
      {"cellSyncMutexLock", 0x00050005, 0, 0x00050006},     // free: ticket 5, at once
      {"cellSyncMutexUnlock", 0x00050006, 0, 0x00060006},   // the served half advances
      {"cellSyncMutexTryLock", 0x00050006, BUSY, 0x00050006},  // held: unchanged
      {"cellSyncMutexTryLock", 0x00070007, 0, 0x00070008},
      {"cellSyncMutexUnlock", 0xFFFF0000, 0, 0x00000000},   // the served half wraps
      {"cellSyncMutexInitialize", 0x12345678, 0, 0},
  };
  for (const row& r : rows) {
    kit_write32(s_obj(0), r.before);
    EXPECT_EQ(spurs_call(r.call, {s_obj(0)}), r.result) << r.call << " on " << std::hex << r.before;
    EXPECT_EQ(kit_read32(s_obj(0)), r.after) << r.call << " on " << std::hex << r.before;
  }
  for (const char* call : {"cellSyncMutexInitialize", "cellSyncMutexLock", "cellSyncMutexTryLock", "cellSyncMutexUnlock"}) {
    EXPECT_EQ(spurs_call(call, {0}), NUL) << call;
    EXPECT_EQ(spurs_call(call, {s_obj(0) + 2}), ALIGN) << call;
  }
}

TEST_F(SyncMutex, LowHalfWrapsAndTheLockWaitsForItsTicket) {
  kit_write32(s_obj(0), 0x0005FFFF);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    cellSyncMutexLock(s_obj(0));
    done = true;
  });
  while (kit_read32(s_obj(0)) != 0x00050000) host_thread_yield();  // ticket 0xFFFF handed out
  EXPECT_FALSE(done.load());
  kit_write32(s_obj(0), 0xFFFF0000);  // ticket 0xFFFF is served
  waiter.join();
  EXPECT_TRUE(done.load());
}

// Eight threads through one ticket word. The ticket order is strict, so each hand-off
// waits for one particular thread to run: on a machine shared with other work the
// cycles are kept to a number that ends in seconds; the count must be exact either way.
TEST_F(SyncMutex, ExactCountUnderContention) {
  constexpr u32 threads = 8, cycles = 2500;
  const u32 mutex = s_obj(0), counter = s_obj(1);
  ASSERT_EQ(cellSyncMutexInitialize(mutex), 0);
  kit_write32(counter, 0);
  std::vector<std::thread> pool;
  for (u32 t = 0; t < threads; t++) {
    pool.emplace_back([&] {
      for (u32 i = 0; i < cycles; i++) {
        cellSyncMutexLock(mutex);
        u32* c = reinterpret_cast<u32*>(vm_base + counter);
        *c = *c + 1;
        cellSyncMutexUnlock(mutex);
      }
    });
  }
  for (std::thread& t : pool) t.join();
  EXPECT_EQ(*reinterpret_cast<u32*>(vm_base + counter), threads * cycles);  // host order
  EXPECT_EQ(kit_read32(mutex), ((threads * cycles) & 0xFFFF) * 0x10001u);
}

TEST_F(SyncMutex, LockOnAWatchedLineTakesTheSpuReservation) {
  ASSERT_EQ(spurs_call("cellSyncMutexInitialize", {s_obj(0)}), 0u);
  for (const char* call : {"cellSyncMutexLock", "cellSyncMutexUnlock", "cellSyncMutexTryLock"}) {
    sync_fake_spu spu;
    spu.reserve(s_obj(0));
    ASSERT_TRUE(spu_line_is_watched(s_obj(0)));
    EXPECT_EQ(spurs_call(call, {s_obj(0)}), 0u) << call;
    EXPECT_TRUE(spu.lost()) << call;
  }
}

TEST_F(SyncMutex, WatchAndTraceLines) {
  host_env_set("SYNC_WATCH", "10200000");
  host_env_set("SYNC_TRACE", "1");
  sync_reset_for_tests();
  kit_write32(s_obj(0), 0x00050005);
  kit_write32(s_obj(1), 0x00050005);
  testing::internal::CaptureStderr();
  spurs_call("cellSyncMutexLock", {s_obj(0)});
  spurs_call("cellSyncMutexUnlock", {s_obj(0)});
  spurs_call("cellSyncMutexTryLock", {s_obj(1)});  // traced, not watched
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[SYNCW] LOCK ea=0x10200000 word=00050005 tid="), std::string::npos) << err;
  EXPECT_NE(err.find("[SYNCW] UNLOCK ea=0x10200000 word=00050006 tid="), std::string::npos) << err;
  EXPECT_EQ(err.find("[SYNCW] TRYLOCK"), std::string::npos) << err;
  EXPECT_NE(err.find("[SYNC] LOCK    ea=0x10200000 tid="), std::string::npos) << err;
  EXPECT_NE(err.find(" ticket=5\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[SYNC] UNLOCK  ea=0x10200000 tid="), std::string::npos) << err;
  EXPECT_NE(err.find("[SYNC] TRYLOCK ea=0x10200100 tid="), std::string::npos) << err;
}

TEST_F(SyncMutex, WatchLinesStopAtTheirCap) {
  host_env_set("SYNC_WATCH", "0x10200000");
  sync_reset_for_tests();
  testing::internal::CaptureStderr();
  for (u32 i = 0; i < SYNC_WATCH_REPORTS + 5; i++) spurs_call("cellSyncMutexInitialize", {s_obj(0)});
  const std::string err = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = err.find("[SYNCW] INIT"); at != std::string::npos; at = err.find("[SYNCW] INIT", at + 1)) lines++;
  EXPECT_EQ(lines, SYNC_WATCH_REPORTS);
}

TEST_F(SyncMutex, BarrierGenerations) {
  const u32 bar = s_obj(0);
  EXPECT_EQ(spurs_call("cellSyncBarrierInitialize", {bar, 0}), INVAL);
  EXPECT_EQ(spurs_call("cellSyncBarrierInitialize", {bar, 0x10000}), INVAL);  // low 16 bits 0
  EXPECT_EQ(spurs_call("cellSyncBarrierInitialize", {0, 2}), NUL);
  ASSERT_EQ(spurs_call("cellSyncBarrierInitialize", {bar, 2}), 0u);
  auto word = [&](u32 k) { return *reinterpret_cast<u32*>(vm_base + bar + 4 * k); };  // host order
  EXPECT_EQ(spurs_call("cellSyncBarrierTryWait", {bar}), 0u);
  ASSERT_EQ(spurs_call("cellSyncBarrierNotify", {bar}), 0u);  // the first notifier
  EXPECT_EQ(word(0), 1u);
  EXPECT_EQ(spurs_call("cellSyncBarrierTryWait", {bar}), BUSY);
  std::atomic<bool> first_done{false};
  std::thread first([&] {
    cellSyncBarrierWait(bar);
    first_done = true;
  });
  EXPECT_EQ(spurs_call("cellSyncBarrierTryNotify", {bar}), 0u);  // the second
  EXPECT_EQ(word(0), 0u);
  EXPECT_EQ(word(2), 1u);
  EXPECT_EQ(spurs_call("cellSyncBarrierWait", {bar}), 0u);  // the second notifier: at once
  first.join();
  EXPECT_TRUE(first_done.load());
}

TEST_F(SyncMutex, RwmCopiesAndRefusals) {
  const u32 rwm = s_obj(0);
  EXPECT_EQ(spurs_call("cellSyncRwmInitialize", {rwm, 0, 16}), NUL);
  EXPECT_EQ(spurs_call("cellSyncRwmInitialize", {rwm, S_BUF, 0}), INVAL);
  // Hostile sizes: the buffer's end passes 4 GiB.
  EXPECT_EQ(spurs_call("cellSyncRwmInitialize", {rwm, 0xFFFFFF00u, 0x200}), INVAL);
  ASSERT_EQ(spurs_call("cellSyncRwmInitialize", {rwm, S_BUF, 32}), 0u);
  entries(2);
  ASSERT_EQ(spurs_call("cellSyncRwmWrite", {rwm, S_DATA}), 0u);
  ASSERT_EQ(spurs_call("cellSyncRwmRead", {rwm, S_OUT}), 0u);
  EXPECT_EQ(guest(S_OUT, 32), guest(S_DATA, 32));
  EXPECT_EQ(spurs_call("cellSyncRwmRead", {rwm, 0}), NUL);
  EXPECT_EQ(spurs_call("cellSyncRwmWrite", {rwm, 0}), NUL);
  EXPECT_EQ(spurs_call("cellSyncRwmRead", {rwm, 0xFFFFFFF0u}), INVAL);  // destination past 4 GiB
  u32* readers = reinterpret_cast<u32*>(vm_base + rwm);
  u32* writer = readers + 1;
  *readers = 1;  // a reader inside: the try-writer lets the flag go again
  EXPECT_EQ(spurs_call("cellSyncRwmTryWrite", {rwm, S_DATA}), BUSY);
  EXPECT_EQ(*writer, 0u);
  *readers = 0;
  *writer = 1;  // a writer inside: the try-reader undoes its increment
  EXPECT_EQ(spurs_call("cellSyncRwmTryRead", {rwm, S_OUT}), BUSY);
  EXPECT_EQ(spurs_call("cellSyncRwmTryWrite", {rwm, S_DATA}), BUSY);
  EXPECT_EQ(*readers, 0u);
  *writer = 0;
  EXPECT_EQ(spurs_call("cellSyncRwmTryRead", {rwm, S_OUT}), 0u);
  EXPECT_EQ(spurs_call("cellSyncRwmTryWrite", {rwm, S_DATA}), 0u);
}

}  // namespace
