// The host-table libraries through the firmware registry: SPURS job queues (attribute
// bytes, ids, the 256-push window, depth 0, the table's end), daisy pipes (depths, FIFO
// order, index words, re-validated attributes, hostile sizes) and sheap heaps
// (alignment, blocks, query, the block list's end, double frees, hostile sizes).
#include <thread>
#include <vector>

#include <cstdio>

#include "sync_test_util.h"

namespace {

// Shared fixture for the job queue, pipe and heap tests. It holds back what the libraries print to
// stdout while a test runs and prints it only if the test failed.
class SyncTables : public SyncTest {
 protected:
  // The capture starts after the base set-up and ends before the base tear-down. GoogleTest allows
  // one stdout capture at a time, so a test on this fixture must not start its own.
  void SetUp() override {
    SyncTest::SetUp();
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    // Failure messages went to the capture as well: show them.
    const std::string printed = testing::internal::GetCapturedStdout();
    if (HasFailure()) std::fputs(printed.c_str(), stdout);
    SyncTest::TearDown();
  }
  // Reads a guest word without swapping bytes. Attribute fields and the job queue's record index
  // are in host order, while ids and counts that calls hand out are big-endian and need
  // kit_read32.
  static u32 host_word(u32 ea) { return *reinterpret_cast<u32*>(vm_base + ea); }
};

// ---- Job queues ------------------------------------------------------------------------------------

constexpr u32 JQ_NULL = 0x80410A03, JQ_NO_RECORD = 0x80410A04, JQ_TRY = 0x80410A05, JQ_WAIT = 0x80410A06,
              JQ_FULL = 0x80410A07;

TEST_F(SyncTables, JobQueueAttributeAndIds) {
  ASSERT_EQ(spurs_call("cellSpursJobQueueAttributeInitialize", {S_ATTR}), 0u);
  // The first two words are in host order, here little-endian: a maximum depth of 64 and a maximum
  // grab of 1.
  const std::vector<u8> want = {0x40, 0, 0, 0, 1, 0, 0, 0, 8, 8, 8, 8, 8, 8, 8, 8};
  EXPECT_EQ(guest(S_ATTR, 16), want);
  EXPECT_EQ(guest(S_ATTR + 16, 20), std::vector<u8>(20, 0));
  ASSERT_EQ(spurs_call("cellSpursJobQueueAttributeSetMaxGrab", {S_ATTR, 4}), 0u);
  EXPECT_EQ(host_word(S_ATTR + 4), 4u);
  const u32 jq = s_obj(0);
  ASSERT_EQ(spurs_call("cellSpursCreateJobQueue", {0, jq, S_ATTR}), 0u);
  EXPECT_EQ(host_word(jq), 0u);
  // Ids start at 1, and both push calls draw from the same counter.
  ASSERT_EQ(spurs_call("cellSpursJobQueuePush", {jq, 0, 0, 0, S_OUT}), 0u);
  EXPECT_EQ(kit_read32(S_OUT), 1u);
  ASSERT_EQ(spurs_call("cellSpursJobQueuePushJob", {jq, 0, 0, S_OUT}), 0u);
  EXPECT_EQ(kit_read32(S_OUT), 2u);
  // The count is 0 right after two pushes, so a pushed job never stays pending. That is why
  // waiting for id 1 succeeds at once.
  ASSERT_EQ(spurs_call("cellSpursJobQueueGetCount", {jq, S_OUT}), 0u);
  EXPECT_EQ(kit_read32(S_OUT), 0u);
  EXPECT_EQ(spurs_call("cellSpursJobQueueTryWait", {jq, 1}), 0u);
  // Id 0 is never handed out and id 3 does not exist yet. Wait and TryWait report an unknown id
  // with different codes.
  EXPECT_EQ(spurs_call("cellSpursJobQueueWait", {jq, 0}), JQ_WAIT);
  EXPECT_EQ(spurs_call("cellSpursJobQueueWait", {jq, 3}), JQ_WAIT);
  EXPECT_EQ(spurs_call("cellSpursJobQueueTryWait", {jq, 3}), JQ_TRY);
  // Through a port: its first word names the same record.
  ASSERT_EQ(spurs_call("cellSpursJobQueuePort2Create", {jq, s_obj(1)}), 0u);
  ASSERT_EQ(spurs_call("cellSpursJobQueuePort2PushSync", {s_obj(1), 0, 0, 0, S_OUT}), 0u);
  EXPECT_EQ(kit_read32(S_OUT), 3u);
  // Id 1 stays findable until 256 later pushes have overwritten its entry.
  for (u32 k = 0; k < 253; k++) ASSERT_EQ(spurs_call("cellSpursJobQueuePush", {jq, 0, 0, 0, 0}), 0u);
  // Three pushes and 253 more make 256 the newest id, so ids 1 to 256 exactly fill the window.
  EXPECT_EQ(spurs_call("cellSpursJobQueueWait", {jq, 1}), 0u);
  ASSERT_EQ(spurs_call("cellSpursJobQueuePush", {jq, 0, 0, 0, 0}), 0u);  // the 256th after id 1
  EXPECT_EQ(spurs_call("cellSpursJobQueueWait", {jq, 1}), JQ_WAIT);
  // Id 257 took the entry of id 1 alone, and the window now runs from 2 to 257.
  EXPECT_EQ(spurs_call("cellSpursJobQueueWait", {jq, 2}), 0u);
  ASSERT_EQ(spurs_call("cellSpursDestroyJobQueue", {jq}), 0u);
  EXPECT_EQ(spurs_call("cellSpursJobQueuePush", {jq, 0, 0, 0, 0}), JQ_NULL);
}

TEST_F(SyncTables, JobQueueRefusals) {
  ASSERT_EQ(spurs_call("cellSpursJobQueueAttributeInitialize", {S_ATTR}), 0u);
  EXPECT_EQ(spurs_call("cellSpursCreateJobQueue", {0, 0, S_ATTR}), JQ_NULL);
  EXPECT_EQ(spurs_call("cellSpursCreateJobQueue", {0, s_obj(0), 0}), JQ_NULL);
  // Object k receives record k, which the check for record 3 below relies on.
  for (u32 k = 0; k < SPURS_JQ_RECORDS; k++) ASSERT_EQ(spurs_call("cellSpursCreateJobQueue", {0, s_obj(k), S_ATTR}), 0u);
  EXPECT_EQ(spurs_call("cellSpursCreateJobQueue", {0, s_obj(16), S_ATTR}), JQ_NO_RECORD);
  ASSERT_EQ(spurs_call("cellSpursDestroyJobQueue", {s_obj(3)}), 0u);
  ASSERT_EQ(spurs_call("cellSpursCreateJobQueue", {0, s_obj(16), S_ATTR}), 0u);
  EXPECT_EQ(host_word(s_obj(16)), 3u);  // the lowest free record
  // A maximum depth of 0 refuses every push.
  *reinterpret_cast<u32*>(vm_base + S_ATTR) = 0;
  // The table is full again, so a record has to be released before a queue with the new depth can
  // be created.
  ASSERT_EQ(spurs_call("cellSpursDestroyJobQueue", {s_obj(0)}), 0u);
  ASSERT_EQ(spurs_call("cellSpursCreateJobQueue", {0, s_obj(0), S_ATTR}), 0u);
  EXPECT_EQ(spurs_call("cellSpursJobQueuePush", {s_obj(0), 0, 0, 0, S_OUT}), JQ_FULL);
  *reinterpret_cast<u32*>(vm_base + s_obj(20)) = 16;  // an index past the table
  // The index comes from guest memory, so it must be checked against the table size before use,
  // and 16 is the first value out of range.
  EXPECT_EQ(spurs_call("cellSpursJobQueueGetCount", {s_obj(20), S_OUT}), JQ_NULL);
  // Unlike the calls above, these answer 0 even for address 0.
  for (const char* stub : {"cellSpursJobQueuePort2Destroy", "cellSpursJobQueueSendSignal",
                           "cellSpursJobQueueSemaphoreTryAcquire"}) {
    EXPECT_EQ(spurs_call(stub, {0}), 0u) << stub;
  }
}

TEST_F(SyncTables, JobQueueConcurrentPushesLoseNothing) {
  ASSERT_EQ(cellSpursJobQueueAttributeInitialize(S_ATTR), 0);
  ASSERT_EQ(cellSpursCreateJobQueue(0, s_obj(0), S_ATTR), 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; t++) {
    pool.emplace_back([] {
      for (int i = 0; i < 1000; i++) cellSpursJobQueuePush(s_obj(0), 0, 0, 0, 0);
    });
  }
  for (std::thread& t : pool) t.join();
  ASSERT_EQ(cellSpursJobQueuePush(s_obj(0), 0, 0, 0, S_OUT), 0);
  // Four threads with 1000 pushes each use ids 1 to 4000, so this push must get 4001. A lost
  // increment or a refused push would give a smaller id, which is why the threads need not check
  // their results.
  EXPECT_EQ(kit_read32(S_OUT), 4001u);
}

// ---- Daisy pipes ------------------------------------------------------------------------------------

constexpr u32 D_INVAL = 0x80410B03, D_NO_RECORD = 0x80410B04, D_FULL = 0x80410B05, D_EMPTY = 0x80410B06;

TEST_F(SyncTables, DaisyAttributeDepths) {
  struct row {
    u32 attr, size, depth, result;
  };
  // Depth may be 1 to 256 and the entry size must not be 0. The accepted row is followed by two
  // refused ones on purpose, for the checks after the loop.
  for (const row& r : {row{S_ATTR, 16, 0, D_INVAL}, row{S_ATTR, 16, 257, D_INVAL}, row{S_ATTR, 16, 256, 0},
                       row{S_ATTR, 0, 4, D_INVAL}, row{0, 16, 4, D_INVAL}}) {
    EXPECT_EQ(spurs_call("cellDaisyPipeAttributeInitialize", {r.attr, 7, r.size, r.depth}), r.result)
        << r.size << " x " << r.depth;
  }
  // The words still hold the accepted row. The refused row with size 0 and depth 4, which used the
  // same address, wrote nothing.
  EXPECT_EQ(host_word(S_ATTR), 7u);
  EXPECT_EQ(host_word(S_ATTR + 4), 16u);
  EXPECT_EQ(host_word(S_ATTR + 8), 256u);
}

TEST_F(SyncTables, DaisyFifoAndIndexWords) {
  ASSERT_EQ(spurs_call("cellDaisyPipeAttributeInitialize", {S_ATTR, 0, 16, 2}), 0u);
  ASSERT_EQ(spurs_call("cellDaisyCreatePipe", {0, s_obj(0), S_ATTR}), 0u);
  ASSERT_EQ(spurs_call("cellDaisyCreatePipe", {0, s_obj(1), S_ATTR}), 0u);
  // The pipe's record index is stored big-endian, unlike the job queue's. The second pipe gets
  // record 1, so a call that ignored the index would reach the first pipe.
  EXPECT_EQ(guest(s_obj(1), 4), (std::vector<u8>{0, 0, 0, 1}));
  entries(3);
  const u32 pipe = s_obj(1);
  EXPECT_EQ(spurs_call("cellDaisyPipeTryPop", {pipe, S_OUT}), D_EMPTY);
  ASSERT_EQ(spurs_call("cellDaisyPipePush", {pipe, S_DATA}), 0u);
  ASSERT_EQ(spurs_call("cellDaisyPipeTryPush", {pipe, S_DATA + 16}), 0u);
  // Push and pop without Try in their names do not wait here either: they return D_FULL and
  // D_EMPTY at once, as this single thread requires.
  EXPECT_EQ(spurs_call("cellDaisyPipePush", {pipe, S_DATA + 32}), D_FULL);
  ASSERT_EQ(spurs_call("cellDaisyPipeGetCount", {pipe, S_OUT + 0x100}), 0u);
  EXPECT_EQ(kit_read32(S_OUT + 0x100), 2u);
  ASSERT_EQ(spurs_call("cellDaisyPipeGetFreeCount", {s_obj(0), S_OUT + 0x100}), 0u);
  EXPECT_EQ(kit_read32(S_OUT + 0x100), 2u);  // the first pipe is untouched
  for (u32 k = 0; k < 2; k++) {
    ASSERT_EQ(spurs_call("cellDaisyPipePop", {pipe, S_OUT}), 0u);
    EXPECT_EQ(guest(S_OUT, 16), guest(S_DATA + 16 * k, 16)) << k;
  }
  EXPECT_EQ(spurs_call("cellDaisyPipePop", {pipe, S_OUT}), D_EMPTY);
  ASSERT_EQ(spurs_call("cellDaisyDestroyPipe", {pipe}), 0u);
  // The object still exists in guest memory after the destroy, but its record is no longer live,
  // so further pushes and a second destroy are refused.
  EXPECT_EQ(spurs_call("cellDaisyPipePush", {pipe, S_DATA}), D_INVAL);
  EXPECT_EQ(spurs_call("cellDaisyDestroyPipe", {pipe}), D_INVAL);
}

TEST_F(SyncTables, DaisyCreateRevalidatesItsAttribute) {
  // Writes the fields directly, past the checks of cellDaisyPipeAttributeInitialize, as a game
  // could do between the two calls.
  auto attr = [](u32 size, u32 depth) {
    u32* a = reinterpret_cast<u32*>(vm_base + S_ATTR);
    a[0] = 0;
    a[1] = size;
    a[2] = depth;
  };
  // In the last pair the depth of 256 is allowed by itself, but 0x01000001 x 256 = 0x1'0000'0100
  // bytes would wrap to 256 in 32 bits.
  for (const auto& [size, depth] : {std::pair<u32, u32>{16, 0}, {16, 257}, {0, 4}, {0x01000001, 256}}) {
    attr(size, depth);
    EXPECT_EQ(spurs_call("cellDaisyCreatePipe", {0, s_obj(0), S_ATTR}), D_INVAL) << size << " x " << depth;
  }
  EXPECT_EQ(spurs_call("cellDaisyCreatePipe", {0, s_obj(0), 0}), D_INVAL);
  attr(16, 1);
  EXPECT_EQ(spurs_call("cellDaisyCreatePipe", {0, 0, S_ATTR}), D_INVAL);
  // The refused creates above must not have used up a record, or this loop would run out early.
  for (u32 k = 0; k < DAISY_PIPES; k++) ASSERT_EQ(spurs_call("cellDaisyCreatePipe", {0, s_obj(k), S_ATTR}), 0u);
  EXPECT_EQ(spurs_call("cellDaisyCreatePipe", {0, s_obj(32), S_ATTR}), D_NO_RECORD);
  // A source or destination whose entry would pass 4 GiB is refused.
  EXPECT_EQ(spurs_call("cellDaisyPipePush", {s_obj(0), 0xFFFFFFF8u}), D_INVAL);
  // The entry would end at 0xFFFFFFF8 + 16 = 0x1'0000'0008. The pipe is empty, so D_INVAL in place
  // of D_EMPTY shows that the address is checked first.
  EXPECT_EQ(spurs_call("cellDaisyPipePop", {s_obj(0), 0xFFFFFFF8u}), D_INVAL);
}

// ---- Sheap heaps ------------------------------------------------------------------------------------

constexpr u32 H_INVAL = 0x80410401, H_NO_HEAP = 0x80410402, H_ALIGN = 0x80410403;

class Sheap : public SyncTables {
 protected:
  // A heap over S_BUF of `size` bytes; its id.
  static u32 heap(u32 size, u32 alignment, u32* result = nullptr) {
    // The heap attribute is three big-endian words: buffer, size and alignment.
    kit_write32(S_ATTR, S_BUF);
    kit_write32(S_ATTR + 4, size);
    kit_write32(S_ATTR + 8, alignment);
    const u32 r = spurs_call("cellSheapInitialize", {S_ATTR, S_OUT + 0x200});
    if (result != nullptr) *result = r;
    // On failure the id is ~0, and a caller that wants the error code has to pass `result`.
    return r == 0 ? kit_read32(S_OUT + 0x200) : ~0u;
  }
  // EXPECT is used because ASSERT cannot appear in a function that returns a value. After a failed
  // query the returned word is therefore meaningless.
  static u32 query(u32 id) {
    EXPECT_EQ(spurs_call("cellSheapQueryFree", {id, S_OUT}), 0u);
    return kit_read32(S_OUT);
  }
};

TEST_F(Sheap, BlocksAndQuery) {
  // Alignment 0 must behave exactly like 16.
  for (const u32 alignment : {16u, 0u}) {
    // Without the reset, the heap of the second round would not get id 0 again.
    sync_reset_for_tests();
    const u32 id = heap(256, alignment);
    ASSERT_EQ(id, 0u);
    EXPECT_EQ(spurs_call("cellSheapAllocate", {id, 1}), S_BUF);
    EXPECT_EQ(spurs_call("cellSheapAllocate", {id, 1}), S_BUF + 16);
    // Each 1-byte request takes a full 16 bytes, so 256 - 2 x 16 = 224 remain.
    EXPECT_EQ(query(id), 224u);
    ASSERT_EQ(spurs_call("cellSheapFree", {id, S_BUF}), 0u);
    EXPECT_EQ(query(id), 224u);  // space is never reused
    // The block left the list with the first free, so a second free of the same address finds
    // nothing.
    EXPECT_EQ(spurs_call("cellSheapFree", {id, S_BUF}), H_INVAL);
    EXPECT_EQ(spurs_call("cellSheapQueryMax", {id, S_OUT + 4}), 0u);
    EXPECT_EQ(kit_read32(S_OUT + 4), 224u);
    EXPECT_EQ(spurs_call("cellSheapAllocate", {id, 224}), S_BUF + 32);
    EXPECT_EQ(spurs_call("cellSheapAllocate", {id, 1}), 0u);
  }
}

TEST_F(Sheap, Refusals) {
  u32 r = 0;
  // 24 is a multiple of 8 but not a power of two.
  heap(256, 24, &r);
  EXPECT_EQ(r, H_ALIGN);
  heap(0, 16, &r);
  EXPECT_EQ(r, H_INVAL);
  EXPECT_EQ(spurs_call("cellSheapInitialize", {0, S_OUT}), H_INVAL);
  EXPECT_EQ(spurs_call("cellSheapInitialize", {S_ATTR, 0}), H_INVAL);
  // The alignment word still holds 16 from the call before, so only the end at 0xFFFFFF00 + 0x200
  // = 0x1'0000'0100 can cause the refusal.
  kit_write32(S_ATTR, 0xFFFFFF00u);  // a buffer whose end passes 4 GiB
  kit_write32(S_ATTR + 4, 0x200);
  EXPECT_EQ(spurs_call("cellSheapInitialize", {S_ATTR, S_OUT}), H_INVAL);
  // Ids match k only because none of the refused calls above took a heap.
  for (u32 k = 0; k < SHEAP_HEAPS; k++) ASSERT_EQ(heap(64, 16), k);
  heap(64, 16, &r);
  EXPECT_EQ(r, H_NO_HEAP);
  ASSERT_EQ(spurs_call("cellSheapFinalize", {2}), 0u);
  EXPECT_EQ(spurs_call("cellSheapFinalize", {2}), H_INVAL);
  EXPECT_EQ(spurs_call("cellSheapFinalize", {8}), H_INVAL);
  // Allocate returns an address, so its refusal is 0 and not an error code.
  EXPECT_EQ(spurs_call("cellSheapAllocate", {2, 16}), 0u);
  EXPECT_EQ(spurs_call("cellSheapQueryFree", {2, S_OUT}), H_INVAL);
  EXPECT_EQ(spurs_call("cellSheapQueryFree", {0, 0}), H_INVAL);
  EXPECT_EQ(spurs_call("cellSheapFree", {0, 0}), H_INVAL);
  EXPECT_EQ(spurs_call("cellSheapFree", {0, S_BUF}), H_INVAL);  // an empty list
  // The table is full except for the finalised heap, whose id is given out again.
  ASSERT_EQ(heap(64, 16), 2u);
}

TEST_F(Sheap, BlockListEnds) {
  // 64 KiB is far more than the 256 x 16 = 4096 bytes handed out below, so the block list ends
  // before the space does.
  const u32 id = heap(0x10000, 16);
  for (u32 k = 0; k < SHEAP_BLOCKS; k++) ASSERT_EQ(spurs_call("cellSheapAllocate", {id, 16}), S_BUF + 16 * k) << k;
  EXPECT_EQ(spurs_call("cellSheapAllocate", {id, 16}), 0u);  // the 257th, with room left
  ASSERT_EQ(spurs_call("cellSheapFree", {id, S_BUF + 16 * 100}), 0u);
  // The free gave back a list entry but no space: the new block starts at offset 4096, not at the
  // freed offset 1600.
  EXPECT_EQ(spurs_call("cellSheapAllocate", {id, 16}), S_BUF + 16 * 256);
}

TEST_F(Sheap, HugeRequestsAreRefused) {
  // Sizes near 2^32 would wrap in 32 bits and hand out a block outside the heap.
  const u32 id = heap(256, 16);
  // With 32 bytes used, a request of 0xFFFFFFE0 would sum to exactly 0 in 32 bits.
  ASSERT_EQ(spurs_call("cellSheapAllocate", {id, 32}), S_BUF);
  // 0xFFFFFFF1 would round up to 0 at alignment 16. The last size, 225, wraps nowhere and is
  // simply one more than the 224 bytes left.
  for (const u32 size : {0xFFFFFFFFu, 0xFFFFFFF1u, 0xFFFFFFE0u, 0x100u - 31u}) {
    EXPECT_EQ(spurs_call("cellSheapAllocate", {id, size}), 0u) << std::hex << size;
  }
  // A refused request must not move the used offset.
  EXPECT_EQ(query(id), 224u);
  // Alignment 2^31: the used offset aligns past the heap's size, so nothing is free.
  const u32 wide = heap(64, 0x80000000u);
  EXPECT_EQ(spurs_call("cellSheapAllocate", {wide, 1}), 0u);
  // A request of 0 bytes takes no space even at this alignment, so it gets the heap's start and
  // all 64 bytes stay free.
  EXPECT_EQ(spurs_call("cellSheapAllocate", {wide, 0}), S_BUF);
  EXPECT_EQ(query(wide), 64u);
}

}  // namespace
