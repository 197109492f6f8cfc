// The cellSync queue and LF queue through the firmware registry: the depth-4 ring, busy
// answers while the other side's flag is set, the size without the flag byte, the LF
// try results, the initialisers' refusals with hostile sizes, the watched-line copy
// and reservations lost on every push, and the trace lines.
#include <thread>

#include "sync_test_util.h"

namespace {

// The plain queue answers BUSY when it is full, when it is empty and when a flag is set, so each
// check below first fixes the words that leave just one of these causes.
constexpr u32 BUSY = 0x8041010A, ALIGN = 0x80410110, NUL = 0x80410111, INVAL = 0x80410102;
// The LF queue tells full from empty by separate codes, and BUSY shows up only when its spin lock
// is found taken.
constexpr u32 LF_FULL = 0x80410112, LF_EMPTY = 0x80410113;

class SyncQueue : public SyncTest {
 protected:
  // The low part is the next push position. The top byte is the flag held while a pop copies out.
  static u32 word_a(u32 q) { return kit_read32(q); }
  // The low part counts stored entries and the top byte is the flag of a push copying in. The
  // oldest entry lies at (position - count) mod depth: position 0 with 4 of 4 stored gives slot 0,
  // and after one pop (0 - 3) mod 4 gives slot 1.
  static u32 word_b(u32 q) { return kit_read32(q + 4); }
};

TEST_F(SyncQueue, DepthFourRing) {
  const u32 q = s_obj(0);
  ASSERT_EQ(spurs_call("cellSyncQueueInitialize", {q, S_BUF, 16, 4}), 0u);
  EXPECT_EQ(kit_read32(q + 8), 16u);
  EXPECT_EQ(kit_read32(q + 12), 4u);
  EXPECT_EQ(kit_read64(q + 16), u64{S_BUF});
  // Five sources for four slots: the fifth, at S_DATA + 64, is first refused by the full ring and
  // later goes into the slot a pop has freed.
  entries(5);
  for (u32 k = 0; k < 4; k++) ASSERT_EQ(spurs_call("cellSyncQueueTryPush", {q, S_DATA + 16 * k}), 0u) << k;
  EXPECT_EQ(word_a(q), 0u);  // position back at 0, no flag
  EXPECT_EQ(word_b(q), 4u);
  EXPECT_EQ(spurs_call("cellSyncQueueTryPush", {q, S_DATA + 64}), BUSY);
  // A peek copies the oldest entry but leaves the count at 4, so the pop after it must return the
  // same bytes.
  ASSERT_EQ(spurs_call("cellSyncQueuePeek", {q, S_OUT}), 0u);
  EXPECT_EQ(guest(S_OUT, 16), guest(S_DATA, 16));
  EXPECT_EQ(word_b(q), 4u);
  ASSERT_EQ(spurs_call("cellSyncQueueTryPop", {q, S_OUT}), 0u);  // slot 0
  EXPECT_EQ(guest(S_OUT, 16), guest(S_DATA, 16));
  EXPECT_EQ(word_b(q), 3u);
  ASSERT_EQ(spurs_call("cellSyncQueuePush", {q, S_DATA + 64}), 0u);  // into slot 0 again
  EXPECT_EQ(guest(S_BUF, 16), guest(S_DATA + 64, 16));
  // Entries 1 to 3 come from slots 1 to 3 and entry 4 from slot 0, so this loop reads across the
  // wrap.
  for (u32 k = 1; k < 5; k++) {
    ASSERT_EQ(spurs_call("cellSyncQueuePop", {q, S_OUT}), 0u);
    EXPECT_EQ(guest(S_OUT, 16), guest(S_DATA + 16 * k, 16)) << k;
  }
  EXPECT_EQ(spurs_call("cellSyncQueueTryPop", {q, S_OUT}), BUSY);
  ASSERT_EQ(spurs_call("cellSyncQueueSize", {q, S_OUT}), 0u);
  EXPECT_EQ(kit_read32(S_OUT), 0u);
}

TEST_F(SyncQueue, FlagsMakeTheOtherSideBusy) {
  const u32 q = s_obj(0);
  ASSERT_EQ(spurs_call("cellSyncQueueInitialize", {q, S_BUF, 16, 4}), 0u);
  entries(1);
  ASSERT_EQ(spurs_call("cellSyncQueueTryPush", {q, S_DATA}), 0u);
  // The flag is planted by hand, since one thread cannot stop a push half way. The count stays at
  // 1 of 4, neither empty nor full, so only the flag can cause the two BUSY answers.
  kit_write32(q + 4, 0x01000001);  // a push of a second entry still copying in
  EXPECT_EQ(spurs_call("cellSyncQueueTryPop", {q, S_OUT}), BUSY);
  EXPECT_EQ(spurs_call("cellSyncQueueTryPush", {q, S_DATA}), BUSY);
  ASSERT_EQ(spurs_call("cellSyncQueueSize", {q, S_OUT}), 0u);
  EXPECT_EQ(kit_read32(S_OUT), 1u);  // without the flag byte
  // The push flag must go before the pop flag is set, or the next BUSY could come from either.
  kit_write32(q + 4, 1);
  kit_write32(q, 0x01000001);  // a pop copying out
  EXPECT_EQ(spurs_call("cellSyncQueueTryPop", {q, S_OUT}), BUSY);
  // Dropping the flag keeps position 1. With count 1 the pop then finds its entry in slot 0.
  kit_write32(q, 1);
  EXPECT_EQ(spurs_call("cellSyncQueueTryPop", {q, S_OUT}), 0u);
  // The pop left count 0 but position 1, so reading both words as zero shows that the clear resets
  // the position too.
  ASSERT_EQ(spurs_call("cellSyncQueueClear", {q}), 0u);
  EXPECT_EQ(kit_read64(q), 0u);
}

TEST_F(SyncQueue, InitialiserRefusals) {
  struct row {
    u32 queue, buffer, size, depth, result;
  };
  // The wrapping row multiplies to 0x1'0000'0010 bytes, which 32 bits would see as 16. The 4 GiB
  // row ends at 0xFFFFFF00 + 0x200 = 0x1'0000'0100. The last row shows that a null buffer is
  // accepted once the entry size is 0.
  const row rows[] = {
      {0, S_BUF, 16, 4, NUL},
      {s_obj(0), 0, 16, 4, NUL},
      {s_obj(0), S_BUF, 8, 4, INVAL},           // not a multiple of 16
      {s_obj(0), S_BUF, 16, 0, INVAL},
      {s_obj(0), S_BUF + 8, 16, 4, ALIGN},
      {s_obj(0) + 16, S_BUF, 16, 4, ALIGN},
      {s_obj(0), S_BUF, 16, 0x10000001, INVAL},  // 16 x depth wraps 32 bits to 16 bytes
      {s_obj(0), 0xFFFFFF00u, 0x100, 2, INVAL},  // the entries pass 4 GiB
      {s_obj(0), 0, 0, 4, 0},                    // no entries, no buffer
  };
  for (const row& r : rows) {
    EXPECT_EQ(spurs_call("cellSyncQueueInitialize", {r.queue, r.buffer, r.size, r.depth}), r.result)
        << std::hex << r.queue << " " << r.buffer << " " << r.size << " " << r.depth;
  }
  // The last row left a valid record with entry size 0, yet a null source or destination is still
  // refused.
  EXPECT_EQ(spurs_call("cellSyncQueueTryPush", {s_obj(0), 0}), NUL);
  EXPECT_EQ(spurs_call("cellSyncQueueSize", {s_obj(0), 0}), NUL);
}

TEST_F(SyncQueue, EveryPushTakesTheReservationOnTheQueueLine) {
  const u32 q = s_obj(0);
  ASSERT_EQ(spurs_call("cellSyncQueueInitialize", {q, S_BUF, 16, 8}), 0u);
  entries(4);
  for (u32 k = 0; k < 4; k++) {
    // Each round needs a fresh reservation, because one already lost could not show that the next
    // push takes it as well.
    sync_fake_spu spu;
    spu.reserve(q);
    ASSERT_EQ(spurs_call("cellSyncQueueTryPush", {q, S_DATA + 16 * k}), 0u);
    EXPECT_TRUE(spu.lost()) << "push " << k;
  }
  // A pop into a watched destination line: the copy notifies that line as well.
  sync_fake_spu reader;
  reader.reserve(S_OUT);
  ASSERT_EQ(spurs_call("cellSyncQueueTryPop", {q, S_OUT}), 0u);
  EXPECT_TRUE(reader.lost());
  EXPECT_EQ(guest(S_OUT, 16), guest(S_DATA, 16));
}

TEST_F(SyncQueue, BlockingPopWaitsForAPush) {
  const u32 q = s_obj(0);
  ASSERT_EQ(cellSyncQueueInitialize(q, S_BUF, 16, 2), 0);
  entries(1);
  // Whichever thread runs first, the result is the same: an early pop waits and a late one finds
  // the entry. S_OUT may be read only after the join, as the popper writes it.
  std::thread popper([&] { EXPECT_EQ(cellSyncQueuePop(q, S_OUT), 0); });
  ASSERT_EQ(cellSyncQueuePush(q, S_DATA), 0);
  popper.join();
  EXPECT_EQ(guest(S_OUT, 16), guest(S_DATA, 16));
}

TEST_F(SyncQueue, TraceLines) {
  host_env_set("SYNC_QTRACE", "1");
  sync_reset_for_tests();
  const u32 q = s_obj(0);
  entries(1);
  testing::internal::CaptureStderr();
  spurs_call("cellSyncQueueInitialize", {q, S_BUF, 16, 4});
  spurs_call("cellSyncQueuePush", {q, S_DATA});
  spurs_call("cellSyncQueuePeek", {q, S_OUT});
  spurs_call("cellSyncQueuePop", {q, S_OUT});
  const std::string err = testing::internal::GetCapturedStderr();
  // The whole capture is compared, so one extra line on stderr fails too. Peek and pop print slot
  // 0, although the push position is already 1 by then.
  EXPECT_EQ(err,
            "[SYNCQ] init q=0x10200000 buf=0x10210000 size=16 depth=4\n"
            "[SYNCQ] push q=0x10200000 pos=0\n"
            "[SYNCQ] peek q=0x10200000 pos=0\n"
            "[SYNCQ] pop  q=0x10200000 pos=0\n");
}

TEST_F(SyncQueue, LfQueueTryResultsAndGetters) {
  const u32 q = s_obj(0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(spurs_call("cellSyncLFQueueInitialize", {q, S_BUF, 16, 2, 3}), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[cellSync] LFQueueInitialize(size=16, depth=2, dir=3)\n");
  entries(3);
  EXPECT_EQ(spurs_call("cellSyncLFQueueTryPop", {q, S_OUT}), LF_EMPTY);
  EXPECT_EQ(spurs_call("cellSyncLFQueueTryPush", {q, S_DATA}), 0u);
  EXPECT_EQ(spurs_call("cellSyncLFQueueTryPush", {q, S_DATA + 16}), 0u);
  EXPECT_EQ(spurs_call("cellSyncLFQueueTryPush", {q, S_DATA + 32}), LF_FULL);
  struct getter {
    const char* call;
    u32 value;
  };
  // These checks must stay between the pushes and the first pop, because the size is 2 only while
  // both slots are filled.
  for (const getter& g : {getter{"cellSyncLFQueueDepth", 2}, getter{"cellSyncLFQueueSize", 2},
                          getter{"cellSyncLFQueueGetDirection", 3}}) {
    // The marker ensures that the value read back was written by this getter and not left by the
    // one before.
    kit_write32(S_OUT + 0x100, 0xDEADBEEF);
    ASSERT_EQ(spurs_call(g.call, {q, S_OUT + 0x100}), 0u) << g.call;
    EXPECT_EQ(kit_read32(S_OUT + 0x100), g.value) << g.call;  // big-endian word
    EXPECT_EQ(spurs_call(g.call, {q, 0}), NUL) << g.call;
  }
  ASSERT_EQ(spurs_call("cellSyncLFQueuePop", {q, S_OUT}), 0u);
  EXPECT_EQ(guest(S_OUT, 16), guest(S_DATA, 16));
  // This entry was refused while the queue was full. It fits after one pop and must come out
  // behind the older entry at S_DATA + 16.
  ASSERT_EQ(spurs_call("cellSyncLFQueuePush", {q, S_DATA + 32}), 0u);
  ASSERT_EQ(spurs_call("cellSyncLFQueueTryPop", {q, S_OUT}), 0u);
  EXPECT_EQ(guest(S_OUT, 16), guest(S_DATA + 16, 16));
  ASSERT_EQ(spurs_call("cellSyncLFQueueTryPop", {q, S_OUT}), 0u);
  EXPECT_EQ(guest(S_OUT, 16), guest(S_DATA + 32, 16));
  ASSERT_EQ(spurs_call("cellSyncLFQueueTryPush", {q, S_DATA}), 0u);
  ASSERT_EQ(spurs_call("cellSyncLFQueueClear", {q}), 0u);
  EXPECT_EQ(spurs_call("cellSyncLFQueueTryPop", {q, S_OUT}), LF_EMPTY);
  // The clear left the queue empty, so the refusal cannot be LF_FULL. A try call has to return
  // BUSY here and not spin, since no other thread would release the lock.
  u32* lock = reinterpret_cast<u32*>(vm_base + q + 0x24);  // the record's spin lock, host order
  *lock = 1;
  EXPECT_EQ(spurs_call("cellSyncLFQueueTryPush", {q, S_DATA}), BUSY);
  *lock = 0;
}

TEST_F(SyncQueue, LfInitialiserRefusesHostileSizesAndWritesNothing) {
  const u32 q = s_obj(0);
  testing::internal::CaptureStdout();
  struct row {
    u32 buffer, size, depth, result;
  };
  // In the last row 0x100 x 0x101 is 0x10100 bytes, which fits 32 bits, but the end 0xFFFF0000 +
  // 0x10100 = 0x1'0000'0100 does not.
  const row rows[] = {
      {0, 16, 2, NUL},
      {S_BUF, 0, 2, INVAL},
      {S_BUF, 16, 0, INVAL},
      {S_BUF, 0x10000, 0x10001, INVAL},  // 0x1'0001'0000 bytes: wraps to 0x10000
      {0xFFFF0000u, 0x100, 0x101, INVAL},
  };
  // Three of the rows name S_BUF, so a refusal that came after the buffer was touched would
  // destroy this marker.
  kit_write32(S_BUF, 0xA5A5A5A5);
  for (const row& r : rows) {
    EXPECT_EQ(spurs_call("cellSyncLFQueueInitialize", {q, r.buffer, r.size, r.depth, 0}), r.result)
        << std::hex << r.buffer << " " << r.size << " " << r.depth;
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(kit_read32(S_BUF), 0xA5A5A5A5u);
}

}  // namespace
