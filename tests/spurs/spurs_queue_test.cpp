// The SPURS queue and LF queue through the firmware registry: the call and push lines
// (pushes always store), the depth-4 ring with indices wrapping at 8, one's-complement
// index words, peek, the busy pop, the waiting tasks and the task signal, the LF
// initialiser's layout, and hostile sizes.
#include <cstdio>

#include "sync_test_util.h"

namespace {

// BUSY is the answer to a push on a full ring, a pop on an empty one and a pop whose index is
// marked busy. ALIGN is for an object off a 128-byte boundary.
constexpr u32 INVAL = 0x80410902, BUSY = 0x8041090A, ALIGN = 0x80410910, NUL = 0x80410911;
// Used as plain guest memory: the tests look only at its task bits from +0x40 on, one bit per
// task.
constexpr u32 TASKSET = 0x10250000;

class SpursQueue : public SyncTest {
 protected:
  // Standard output is captured for the whole test; out() takes what was printed so far.
  void SetUp() override {
    SyncTest::SetUp();
    testing::internal::CaptureStdout();
  }
  // Ends the capture that SetUp or the last out() began; the base class is torn down after it.
  void TearDown() override {
    // Failure messages went to the capture as well: show them.
    const std::string printed = testing::internal::GetCapturedStdout();
    if (HasFailure()) std::fputs(printed.c_str(), stdout);
    SyncTest::TearDown();
  }
  // Starts a new capture at once, so the next call gets only later text and TearDown still has a
  // capture to end. Tests call it once just to discard what the setup printed.
  static std::string out() {
    std::string text = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    return text;
  }
  // A queue at s_obj(0) with entries of 16 bytes, owned by `taskset`.
  static void make(u32 depth, u32 taskset = TASKSET) {
    // A failed ASSERT here returns from make() only; the calling test goes on.
    ASSERT_EQ(spurs_call("_cellSpursQueueInitialize", {0, taskset, s_obj(0), S_BUF, 16, depth, 1}), 0u);
  }
  // Entry k comes from S_DATA + 16 * k. With blocking 0 a full ring answers BUSY instead of
  // waiting.
  static u32 push(u32 k, u32 blocking = 0) { return spurs_call("cellSpursQueuePushBody", {s_obj(0), S_DATA + 16 * k, blocking}); }
  static u32 pop(u32 peek = 0) { return spurs_call("cellSpursQueuePopBody", {s_obj(0), S_OUT, peek, 0}); }
  // The answer goes 0x100 past S_OUT, clear of the 16-byte entry a pop leaves there. EXPECT is
  // used because ASSERT cannot stand in a function that returns a value.
  static u32 size() {
    EXPECT_EQ(spurs_call("cellSpursQueueSize", {s_obj(0), S_OUT + 0x100}), 0u);
    return kit_read32(S_OUT + 0x100);
  }
};

TEST_F(SpursQueue, InitialisedObject) {
  // A non-zero fill, so the zero words expected below must have been written by the initialiser.
  for (u32 off = 0; off < 128; off += 4) kit_write32(s_obj(0) + off, 0xCCCCCCCC);
  out();
  ASSERT_EQ(spurs_call("_cellSpursQueueInitialize", {0, TASKSET, s_obj(0), S_BUF, 16, 4, 2}), 0u);
  EXPECT_EQ(out(),
            "[cellSpurs] _QueueInitialize(taskset=0x10250000 q=0x10200000 buf=0x10210000 size=16 depth=4 dir=2) -> "
            "BE line written\n");
  std::vector<u8> want(128, 0);
  auto put32 = [&](u32 off, u32 v) { be_store32(want.data() + off, v); };
  put32(0x08, 16);
  put32(0x0C, 4);
  put32(0x14, S_BUF);
  put32(0x18, 0xFFFFFFFF);
  put32(0x1C, 2);
  put32(0x74, TASKSET);
  EXPECT_EQ(guest(s_obj(0), 128), want);
}

TEST_F(SpursQueue, NinePushesLogAndStore) {
  make(16);
  entries(9);
  out();
  for (u32 k = 0; k < 9; k++) ASSERT_EQ(push(k), 0u) << k;
  const std::string printed = out();
  size_t calls = 0;
  // The bracket and "q=" in the search text keep the "further logs suppressed" line out of the
  // count.
  for (size_t at = printed.find("QueuePushBody(q="); at != std::string::npos; at = printed.find("QueuePushBody(q=", at + 1)) {
    calls++;
  }
  EXPECT_EQ(calls, 8u);
  EXPECT_NE(printed.find("[cellSpurs] QueuePushBody(q=0x10200000 data=0x10220000 blocking=0)\n"), std::string::npos);
  EXPECT_NE(printed.find("[cellSpurs] QueuePushBody further logs suppressed\n"), std::string::npos);
  EXPECT_NE(printed.find("[cellSpurs] QueuePush#0 q=0x10200000 slot=0 (cur=0->1) buf=0x10210000+0x0 size=16 depth=16 "
                     "waiters=0 woke=-1 sync=0/0 tail=0->1 taskset=0x10250000\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(size(), 9u);  // the data is kept
  EXPECT_EQ(guest(S_BUF, 9 * 16), guest(S_DATA, 9 * 16));
}

TEST_F(SpursQueue, DepthFourWrapsAtEight) {
  make(4);
  entries(8);
  out();
  // Indices run modulo 8, twice the depth, so that full (4 - 0 = 4) and empty (difference 0) stay
  // distinct; modulo 4 both would give 0.
  for (u32 k = 0; k < 4; k++) ASSERT_EQ(push(k), 0u);
  EXPECT_EQ(size(), 4u);
  EXPECT_EQ(push(4), BUSY);  // full, non-blocking
  for (u32 k = 0; k < 4; k++) {
    ASSERT_EQ(pop(), 0u);
    EXPECT_EQ(guest(S_OUT, 16), guest(S_DATA + 16 * k, 16)) << k;
  }
  // Index 4 falls in slot 4 mod 4 = 0, which the first pop freed. After the pop both indices are
  // 5, not 1.
  ASSERT_EQ(push(4), 0u);
  ASSERT_EQ(pop(), 0u);
  EXPECT_EQ(guest(S_OUT, 16), guest(S_DATA + 64, 16));
  EXPECT_EQ(kit_read32(s_obj(0)), 5u);      // pop index
  EXPECT_EQ(kit_read32(s_obj(0) + 4), 5u);  // push index
  // Takes indices 5, 6 and 7. The push index wraps to 0 while the pop index stays 5, and the size
  // is (0 - 5) mod 8 = 3.
  for (u32 k = 5; k < 8; k++) ASSERT_EQ(push(k), 0u);
  EXPECT_EQ(kit_read32(s_obj(0) + 4), 0u);  // (7 + 1) mod 8
  EXPECT_EQ(size(), 3u);
}

TEST_F(SpursQueue, ComplementedIndexWordsPeekAndBusyPop) {
  make(4);
  entries(2);
  out();
  // ~1 is 0xFFFFFFFE. The size must undo the complement: 1 - 0 = 1 entry.
  kit_write32(s_obj(0) + 4, 0xFFFFFFFE);  // push index 1, complemented
  EXPECT_EQ(size(), 1u);
  kit_write32(s_obj(0) + 4, 0);
  ASSERT_EQ(push(0), 0u);
  ASSERT_EQ(push(1), 0u);
  // A peek copies the entry but leaves the pop index at 0, so the second one finds the same entry.
  for (int twice = 0; twice < 2; twice++) {
    ASSERT_EQ(pop(1), 0u);
    EXPECT_EQ(guest(S_OUT, 16), guest(S_DATA, 16));
  }
  EXPECT_EQ(kit_read32(s_obj(0)), 0u);
  // ~0 still counts as index 0 for the size, but a pop may not start while the word is
  // complemented.
  kit_write32(s_obj(0), 0xFFFFFFFF);  // pop index 0, busy for popping
  EXPECT_EQ(size(), 2u);
  EXPECT_EQ(pop(), BUSY);
  kit_write32(s_obj(0), 0);
  ASSERT_EQ(pop(), 0u);
  ASSERT_EQ(pop(), 0u);
  EXPECT_EQ(guest(S_OUT, 16), guest(S_DATA + 16, 16));
  EXPECT_EQ(pop(), BUSY);  // empty
}

// Byte 0x20 of the object counts the waiting tasks and the bytes from 0x21 hold their numbers,
// oldest first. A push takes the first number, moves the rest down, lowers the count and sets that
// task's bit in the taskset.
TEST_F(SpursQueue, PushSignalsTheOldestWaitingTask) {
  struct row {
    u32 taskset;
    u8 waiters;
    u8 tasks[3];
    u8 waiters_after;
    u8 tasks_after[3];
    int signalled;  // task whose bit is set, -1 for none
  };
  // Task 40 tests the second signal word: 40 >> 5 = 1 and 40 & 31 = 8, so its bit is 0x00800000 at
  // +0x44. With a count of 4, or no taskset, the push still succeeds but leaves the list alone and
  // signals no one.
  const row rows[] = {
      {TASKSET, 2, {7, 9, 0}, 1, {9, 0, 0}, 7},
      {TASKSET, 3, {40, 2, 3}, 2, {2, 3, 0}, 40},
      {TASKSET, 4, {7, 9, 0}, 4, {7, 9, 0}, -1},
      {0, 2, {7, 9, 0}, 2, {7, 9, 0}, -1},
  };
  entries(1);
  out();
  for (const row& r : rows) {
    // Clears the bits of the row before. The waiters are written after make(), which rewrites the
    // object's whole 128 bytes.
    for (u32 off = 0; off < 0x50; off += 4) kit_write32(TASKSET + off, 0);
    make(4, r.taskset);
    kit_write8(s_obj(0) + 0x20, r.waiters);
    for (u32 i = 0; i < 3; i++) kit_write8(s_obj(0) + 0x21 + i, r.tasks[i]);
    ASSERT_EQ(push(0), 0u);
    EXPECT_EQ(kit_read8(s_obj(0) + 0x20), r.waiters_after);
    for (u32 i = 0; i < 3; i++) EXPECT_EQ(kit_read8(s_obj(0) + 0x21 + i), r.tasks_after[i]) << i;
    // Looks at 128 tasks, so a stray bit fails too. Task 0 is the highest bit of the first word.
    for (u32 t = 0; t < 128; t++) {
      const bool set = (kit_read32(TASKSET + 0x40 + 4 * (t >> 5)) & (0x80000000u >> (t & 31))) != 0;
      EXPECT_EQ(set, static_cast<int>(t) == r.signalled) << "task " << t;
    }
  }
}

TEST_F(SpursQueue, Refusals) {
  out();
  EXPECT_EQ(spurs_call("_cellSpursQueueInitialize", {0, TASKSET, 0, S_BUF, 16, 4, 0}), NUL);
  EXPECT_EQ(spurs_call("_cellSpursQueueInitialize", {0, TASKSET, s_obj(0), 0, 16, 4, 0}), NUL);
  EXPECT_EQ(spurs_call("_cellSpursQueueInitialize", {0, TASKSET, s_obj(0), S_BUF, 0, 4, 0}), INVAL);
  EXPECT_EQ(spurs_call("_cellSpursQueueInitialize", {0, TASKSET, s_obj(0), S_BUF, 16, 0, 0}), INVAL);
  // Hostile sizes: 0x100 x 0x1000001 wraps 32 bits to 0x100 bytes; a buffer past 4 GiB.
  kit_write32(S_BUF, 0xA5A5A5A5);
  // The second call's buffer would end at 0xFFFFF000 + 0x2000, past 4 GiB; the third's 0x10000 x
  // 0x10001 wraps to 0x10000 bytes.
  EXPECT_EQ(spurs_call("_cellSpursQueueInitialize", {0, TASKSET, s_obj(0), S_BUF, 0x100, 0x1000001, 0}), INVAL);
  EXPECT_EQ(spurs_call("_cellSpursQueueInitialize", {0, TASKSET, s_obj(0), 0xFFFFF000u, 0x100, 0x20, 0}), INVAL);
  EXPECT_EQ(spurs_call("_cellSpursLFQueueInitialize", {TASKSET, s_obj(0), S_BUF, 0x10000, 0x10001, 0}), INVAL);
  EXPECT_EQ(kit_read32(S_BUF), 0xA5A5A5A5u);
  make(4);
  EXPECT_EQ(spurs_call("cellSpursQueuePushBody", {s_obj(0), 0, 0}), NUL);
  EXPECT_EQ(spurs_call("cellSpursQueuePopBody", {s_obj(0), 0, 0, 0}), NUL);
  EXPECT_EQ(spurs_call("cellSpursQueuePopBody", {s_obj(0) + 0x40, S_OUT, 0, 0}), ALIGN);
  EXPECT_EQ(spurs_call("cellSpursQueueSize", {s_obj(0) + 0x40, S_OUT}), ALIGN);
  EXPECT_EQ(spurs_call("cellSpursQueueSize", {s_obj(0), 0}), NUL);
  // A depth rewritten by the game so that the entries would pass 4 GiB.
  kit_write32(s_obj(0) + 0x0C, 0x0FFFFFFF);
  // 0x0FFFFFFF x 16 is 0xFFFFFFF0 and still fits 32 bits; only adding the buffer's address passes
  // 4 GiB.
  EXPECT_EQ(spurs_call("cellSpursQueuePushBody", {s_obj(0), S_DATA, 0}), INVAL);
  // Twice this depth is 0 in 32 bits, which leaves no usable modulus for the indices.
  kit_write32(s_obj(0) + 0x0C, 0x80000000u);
  EXPECT_EQ(spurs_call("cellSpursQueueSize", {s_obj(0), S_OUT}), INVAL);
  EXPECT_EQ(spurs_call("cellSpursQueuePopBody", {s_obj(0), S_OUT, 0, 0}), INVAL);
}

TEST_F(SpursQueue, LfInitialiserLayoutAndCallLines) {
  out();
  // The LF object keeps the depth in two words, 0x0C and 0x14, and its buffer at 0x1C. It is
  // compared after the three later calls, which must therefore leave it unchanged.
  ASSERT_EQ(spurs_call("_cellSpursLFQueueInitialize", {TASKSET, s_obj(0), S_BUF, 32, 3, 1}), 0u);
  ASSERT_EQ(spurs_call("cellSpursQueueClear", {s_obj(0)}), 0u);
  ASSERT_EQ(spurs_call("cellSpursQueueAttachLv2EventQueue", {s_obj(0)}), 0u);
  ASSERT_EQ(spurs_call("cellSpursLFQueueAttachLv2EventQueue", {s_obj(0)}), 0u);
  EXPECT_EQ(out(),
            "[cellSpurs] _LFQueueInitialize(owner=0x10250000 q=0x10200000 buf=0x10210000 size=32 depth=3 dir=1) -> BE "
            "line written\n"
            "[cellSpurs] QueueClear(q=0x10200000)\n"
            "[cellSpurs] QueueAttachLv2EventQueue(q=0x10200000)\n"
            "[cellSpurs] LFQueueAttachLv2EventQueue(q=0x10200000)\n");
  std::vector<u8> want(128, 0);
  be_store32(want.data() + 0x0C, 3);
  be_store32(want.data() + 0x10, 32);
  be_store32(want.data() + 0x14, 3);
  be_store32(want.data() + 0x1C, S_BUF);
  be_store32(want.data() + 0x74, TASKSET);
  EXPECT_EQ(guest(s_obj(0), 128), want);
}

// Each push needs a new reservation, as the one before took the last away. A store that left it in
// place would not wake an SPU waiting on the line.
TEST_F(SpursQueue, PushOnAWatchedLineTakesTheSpuReservation) {
  make(8);
  entries(3);
  out();
  for (u32 k = 0; k < 3; k++) {
    sync_fake_spu spu;
    spu.reserve(s_obj(0));
    ASSERT_EQ(push(k), 0u);
    EXPECT_TRUE(spu.lost()) << k;
  }
}

}  // namespace
