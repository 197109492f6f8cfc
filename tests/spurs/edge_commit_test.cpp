// The EDGE engine's guest side: guest reads and writes with the line rules, output
// allocation from a ring (with its wait) and from a shared buffer, the staging flush and
// fix-up, the commit's semaphore and command holes (against a python3 model of the hole
// layout), and the return into the job's completion routines.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "edge_test_util.h"
#include "guest_endian.h"
#include "guest_kit.h"
#include "host/host.h"
#include "ppu/store_protocol.h"
#include "spu/spu_hooks.h"
#include "spu/spu_lookup.h"
#include "spu/spu_registry.h"
#include "spu/spu_run_reset.h"
#include "spu_entry.h"
#include "spu_fake.h"
#include "spurs/edge_dma.h"
#include "spurs/edge_engine.h"
#include "sysutil/sysutil_quit.h"

namespace {

constexpr u32 OUT = 0x00C00000;      // output records, ring and shared header
constexpr u32 HOLE = 0x00A00000;     // command hole (the hole model's base)
constexpr u32 SLOT_EA = 0x00B00000;  // the hole model's output slot 0
constexpr u32 WATCHED = 0x00D00000;  // a watched line

u32 g_put_hook_calls = 0;
u32 g_put_hook_ea = 0, g_put_hook_size = 0;
void record_put_hook(u32 ea, u32 size) {
  g_put_hook_calls++;
  g_put_hook_ea = ea;
  g_put_hook_size = size;
}

std::atomic<u32> g_line_notes{0};
void count_note(void*) { g_line_notes++; }

std::atomic<u32> g_quit_asks{0};
std::atomic<bool> g_quit{false};
bool fake_quit() {
  g_quit_asks++;
  return g_quit.load();
}

class EdgeGuest : public ::testing::Test {
 protected:
  u8* vm = nullptr;
  edge_dma_context dma{};
  edge_dma_ops ops{};
  void SetUp() override {
    vm = kit_guest_space();
    std::memset(vm + OUT, 0, 0x20000);
    std::memset(vm + HOLE, 0, 0x1000);
    g_put_hook_calls = 0;
    g_line_notes = 0;
    g_quit = false;
    g_quit_asks = 0;
    edge_quit_query = fake_quit;
    dma = edge_dma_context{};
    ops = edge_dma_ops_for(&dma);
  }
  void TearDown() override {
    spu_dma_put_hook = nullptr;
    edge_quit_query = quit_was_requested;
  }
  u32 be(u32 ea) const { return be_load32(vm + ea); }
  void set_be(u32 ea, u32 v) { be_store32(vm + ea, v); }
  // A ring request of `size` bytes: ring [start, end), current position, label address.
  static std::vector<u32> ring_request(u32 size, u32 start, u32 end, u32 current, u32 label) {
    return {OUT, 2, size, 1, start, end, current, label};
  }
};

// ---- Guest reads and writes ---------------------------------------------------------------------------

TEST_F(EdgeGuest, GetsAndPutsFollowTheirBounds) {
  u8 buf[16] = {};
  EXPECT_TRUE(edge_guest_get(&dma, 0xFFFFFFF0, buf, 0));  // size 0
  EXPECT_FALSE(edge_guest_get(&dma, 0xFFFFFFF8, buf, 16));  // past 4 GiB
  EXPECT_TRUE(edge_guest_write(nullptr, 0xFFFFFFF8, buf, 0));
  EXPECT_FALSE(edge_guest_write(nullptr, 0xFFFFFFF8, buf, 16));
  EXPECT_EQ(dma.wrote_guest, 0);
  // A put marks the run as having written guest memory, even when it fails.
  EXPECT_FALSE(edge_guest_put(&dma, 0xFFFFFFF8, buf, 16));
  EXPECT_EQ(dma.wrote_guest, 1);
  // A list: elements {size, address} back to back, no rounding; the first failure stops it.
  set_be(OUT, 0x11223344);
  set_be(OUT + 0x100, 0x55667788);
  const u32 list[] = {3, OUT, 4, OUT + 0x100};
  ASSERT_TRUE(edge_guest_get_list(&dma, list, 2, buf));
  const u8 want[] = {0x11, 0x22, 0x33, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(std::memcmp(buf, want, sizeof want), 0);
  const u32 bad[] = {4, OUT, 16, 0xFFFFFFF8};
  EXPECT_FALSE(edge_guest_get_list(&dma, bad, 2, buf));
  EXPECT_TRUE(edge_guest_get_list(&dma, bad, 0, buf));
}

TEST_F(EdgeGuest, WritesNotifyWatchedLinesAndCallThePutHook) {
  spu_line_watcher w{};
  spu_lockline_lock();
  spu_line_watch_add(&w, WATCHED + 128, count_note, nullptr);
  spu_lockline_unlock();
  spu_dma_put_hook = record_put_hook;
  struct row {
    const char* what;
    u32 ea, size, notes;
  } rows[] = {
      {"before the watched line", WATCHED, 128, 0},
      {"over the watched line", WATCHED + 100, 100, 1},
      {"three lines, the middle one watched", WATCHED + 64, 256, 1},
      {"after it", WATCHED + 256, 4, 0},
      {"4 KiB around it", WATCHED - 0x400, 0x1000, 1},
      {"4 KiB in the next bitmap bytes", WATCHED + 0x400, 0x1000, 0},
  };
  std::vector<u8> src(0x1000, 0xA5);
  for (const row& r : rows) {
    g_line_notes = 0;
    g_put_hook_calls = 0;
    ASSERT_TRUE(edge_guest_write(nullptr, r.ea, src.data(), r.size)) << r.what;
    EXPECT_EQ(g_line_notes.load(), r.notes) << r.what;
    EXPECT_EQ(g_put_hook_calls, 1u) << r.what;
    EXPECT_EQ(g_put_hook_ea, r.ea) << r.what;
    EXPECT_EQ(g_put_hook_size, r.size) << r.what;
    EXPECT_EQ(vm[r.ea + r.size - 1], 0xA5) << r.what;
  }
  spu_lockline_lock();
  spu_line_watch_remove(&w);
  spu_lockline_unlock();
}

TEST_F(EdgeGuest, PutWithFlushWritesThePendingRingRecordFirst) {
  dma.ring_pending = 1;
  dma.ring_record_ea = OUT + 0x20;
  dma.ring_record[0] = 0x100000;
  dma.ring_record[1] = 0x200000;
  dma.ring_record[2] = 0x100080;
  dma.ring_record[3] = 0x300000;
  const u8 word[4] = {1, 2, 3, 4};
  ASSERT_TRUE(edge_guest_put_flush(&dma, OUT, word, 4, 0));  // flush clear: the record waits
  EXPECT_EQ(dma.ring_pending, 1);
  EXPECT_EQ(be(OUT + 0x20), 0u);
  ASSERT_TRUE(edge_guest_put_flush(&dma, OUT, word, 4, 1));
  EXPECT_EQ(dma.ring_pending, 0);
  EXPECT_EQ(be(OUT + 0x20), 0x100000u);
  EXPECT_EQ(be(OUT + 0x28), 0x100080u);
  EXPECT_EQ(be(OUT + 0x2C), 0x300000u);
  EXPECT_EQ(be(OUT), 0x01020304u);
  EXPECT_EQ(dma.wrote_guest, 1);
}

// ---- Output allocation ----------------------------------------------------------------------------------

TEST_F(EdgeGuest, RingAllocationRoundsWrapsAndPendsTheRecord) {
  constexpr u32 start = 0x100000, end = 0x101000, label = OUT + 0x1000;
  struct row {
    const char* what;
    u32 size, current, read;  // read: the RSX's position in the label
    bool ok;
    u32 begin, new_end;
  } rows[] = {
      {"1 byte takes a line", 1, start, start, true, start, start + 128},
      {"fits exactly before the end", 128, end - 128, start, true, end - 128, end},
      {"one byte more wraps", 129, end - 128, start + 0x800, true, start, start + 256},
      {"the RSX reads behind the space wanted", 256, start + 0x400, start + 0x100, true, start + 0x400, start + 0x500},
      {"the RSX reads just past it", 256, start + 0x400, start + 0x501, true, start + 0x400, start + 0x500},
      {"a request larger than the ring", 0x1001, start, start, false, 0, start},
  };
  for (const row& r : rows) {
    set_be(label, r.read);
    dma = edge_dma_context{};
    const std::vector<u32> req = ring_request(r.size, start, end, r.current, label);
    u32 answer[2] = {7, 7};
    EXPECT_EQ(edge_output_alloc(&dma, req.data(), answer), r.ok) << r.what;
    EXPECT_EQ(answer[0], r.begin) << r.what;
    EXPECT_EQ(answer[1], r.ok ? r.new_end : r.current) << r.what;
    EXPECT_EQ(dma.ring_pending, r.ok ? 1 : 0) << r.what;
    if (!r.ok) continue;
    EXPECT_EQ(dma.ring_record_ea, OUT + 32) << r.what;
    EXPECT_EQ(dma.ring_record[2], r.new_end) << r.what;
    EXPECT_EQ(dma.ring_record[3], label) << r.what;
  }
  // Rings and labels that cannot serve: {0, current}.
  for (const std::vector<u32>& req :
       {ring_request(16, 0, end, start, label), ring_request(16, end, end, end, label),
        ring_request(16, start, end, start, 0xFFFFFFFD)}) {
    u32 answer[2] = {7, 7};
    EXPECT_FALSE(edge_output_alloc(&dma, req.data(), answer));
    EXPECT_EQ(answer[0], 0u);
    EXPECT_EQ(answer[1], req[6]);
  }
}

TEST_F(EdgeGuest, RingWaitEndsWhenTheRsxMovesOn) {
  constexpr u32 start = 0x100000, end = 0x101000, label = OUT + 0x1000;
  set_be(label, start + 0x80);  // inside [start, start + 0x100)
  const std::vector<u32> req = ring_request(0x100, start, end, start, label);
  u32 answer[2] = {};
  std::thread rsx([&] {
    // Let the engine wait until it has asked about quitting past the pause rounds (it asks every round).
    while (g_quit_asks.load() < 80) host_thread_yield();
    set_be(label, start + 0x200);
  });
  const bool ok = edge_output_alloc(&dma, req.data(), answer);
  rsx.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(answer[0], start);
  EXPECT_EQ(answer[1], start + 0x100);
}

TEST_F(EdgeGuest, RingWaitGivesUpOnAStopOrAQuit) {
  constexpr u32 start = 0x100000, end = 0x101000, label = OUT + 0x1000;
  set_be(label, start + 0x80);  // never moves
  const std::vector<u32> req = ring_request(0x100, start, end, start + 0x40, label);
  auto spu = spu_fake_context();
  dma.spu = spu.get();
  for (const char* what : {"stop request", "quit"}) {
    const bool stop = std::strcmp(what, "stop request") == 0;
    g_quit_asks = 0;
    std::thread asker([&] {
      while (g_quit_asks.load() < 80) host_thread_yield();
      if (stop) std::atomic_ref<u32>(spu->stop_request).store(1);
      else g_quit = true;
    });
    u32 answer[2] = {7, 7};
    EXPECT_FALSE(edge_output_alloc(&dma, req.data(), answer)) << what;
    asker.join();
    EXPECT_EQ(answer[0], 0u) << what;
    EXPECT_EQ(answer[1], start + 0x40) << what;
    EXPECT_EQ(dma.ring_pending, 0) << what;
    spu->stop_request = 0;
    g_quit = false;
  }
}

TEST_F(EdgeGuest, SharedAllocationBumpsOrCountsTheRefusal) {
  constexpr u32 header = OUT + 0x2000;
  spu_line_watcher w{};
  spu_lockline_lock();
  spu_line_watch_add(&w, header, count_note, nullptr);
  spu_lockline_unlock();
  set_be(header, 0x200000);
  set_be(header + 0x10, 0x200180);
  const std::vector<u32> req = {header + 0x44, 0, 100, 0, 0, 0, 0, 0};  // the header is the base's line
  u32 answer[2] = {};
  ASSERT_TRUE(edge_output_alloc(&dma, req.data(), answer));
  EXPECT_EQ(answer[0], 0x200000u);
  EXPECT_EQ(answer[1], 0x200080u);
  EXPECT_EQ(be(header), 0x200080u);
  EXPECT_EQ(dma.wrote_guest, 1);
  EXPECT_EQ(g_line_notes.load(), 1u);
  const std::vector<u32> big = {header, 0, 0x101, 0, 0, 0, 0, 0};  // 0x180 rounded, 0x100 left
  for (u32 n = 1; n <= 2; n++) {
    EXPECT_FALSE(edge_output_alloc(&dma, big.data(), answer));
    EXPECT_EQ(answer[0], 0u);
    EXPECT_EQ(answer[1], 0x200080u);
    EXPECT_EQ(be(header + 0x20), 0x180u * n);
    EXPECT_EQ(be(header), 0x200080u);
  }
  EXPECT_EQ(g_line_notes.load(), 3u);
  // An end below the current position refuses everything.
  set_be(header + 0x10, 0x100000);
  EXPECT_FALSE(edge_output_alloc(&dma, req.data(), answer));
  spu_lockline_lock();
  spu_line_watch_remove(&w);
  spu_lockline_unlock();
}

// ---- Staging and commit ---------------------------------------------------------------------------------

class EdgeCommit : public EdgeGuest {
 protected:
  edge_op_context op{};
  edge_scratch* scratch = nullptr;
  void SetUp() override {
    EdgeGuest::SetUp();
    op = edge_op_context{};
    scratch = edge_scratch_for_thread();
  }
  // Shared-mode output at 0x00E00000 with room for `room` bytes.
  void shared_output(u32 room) {
    op.record_base = OUT + 0x3000;
    set_be(OUT + 0x3000, 0x00E00000);
    set_be(OUT + 0x3010, 0x00E00000 + room);
    set_be(OUT + 0x3020, 0);
  }
  std::vector<u32> hole_words(u32 ea, u32 size) const {
    std::vector<u32> w(size / 4);
    for (u32 i = 0; i < w.size(); i++) w[i] = be(ea + 4 * i);
    return w;
  }
};

TEST_F(EdgeCommit, StagingFlushPutsWholeUnitsAndFixesAddresses) {
  u32 ea = 7;
  EXPECT_EQ(edge_staging_flush(&op, scratch, &ops, &ea), 0u);  // nothing staged
  EXPECT_EQ(ea, 0u);
  EXPECT_EQ(dma.wrote_guest, 0);
  shared_output(0x10000);
  std::memset(scratch->staging, 0x5A, 64);
  std::memset(scratch->staging + 20, 0xEE, 12);  // bytes 20..31 are past the 20 staged: zeroed
  op.staging_used = 20;
  op.index_output = 1;
  op.index_staging_offset = 16;
  op.slot_written[2] = 1;
  op.slot_staging_offset[2] = 4;
  op.slot_written[5] = 1;
  op.slot_address_fixed[5] = 1;
  op.slot_ea[5] = 0x1234;
  std::memset(vm + 0x00E00000, 0xCC, 64);
  ASSERT_EQ(edge_staging_flush(&op, scratch, &ops, &ea), 0u);
  EXPECT_EQ(ea, 0x00E00000u);
  EXPECT_EQ(op.staging_used, 0u);
  EXPECT_EQ(vm[0x00E00000 + 19], 0x5A);
  EXPECT_EQ(vm[0x00E00000 + 20], 0);   // zero-filled to 32 bytes
  EXPECT_EQ(vm[0x00E00000 + 31], 0);
  EXPECT_EQ(vm[0x00E00000 + 32], 0xCC);  // not put
  EXPECT_EQ(be(OUT + 0x3000), 0x00E00080u);
  edge_staging_fixup(&op, ea);
  EXPECT_EQ(op.index_ea, 0x00E00010u);
  EXPECT_EQ(op.slot_ea[2], 0x00E00004u);
  EXPECT_EQ(op.slot_ea[5], 0x1234u);  // already placed
  op.index_staging_offset = 0;
  edge_staging_fixup(&op, 0x999);
  EXPECT_EQ(op.index_ea, 0x00E00010u);
}

TEST_F(EdgeCommit, StagingWithoutSpaceClosesTheHole) {
  shared_output(0x40);
  op.staging_used = 100;
  op.cmd_hole_ea = HOLE;
  set_be(HOLE, 0xDEADBEEF);
  set_be(HOLE + 4, 0xDEADBEEF);
  u32 ea = 7;
  EXPECT_EQ(edge_staging_flush(&op, scratch, &ops, &ea), 3u);
  EXPECT_EQ(be(HOLE), 0u);
  EXPECT_EQ(be(HOLE + 4), 0xDEADBEEFu);  // one word only
  EXPECT_EQ(be(OUT + 0x3020), 128u);
  op.staging_used = 100;
  EXPECT_EQ(edge_commit(&op, scratch, &ops), 3u);
}

TEST_F(EdgeCommit, HolesOfTheEdgeCases) {
  // An 8-byte hole in ring mode holds the invalidate pair only.
  op.ring_mode = 1;
  op.cmd_hole_ea = HOLE;
  op.cmd_hole_size = 8;
  op.index_output = 1;
  op.index_count_out = 30;
  ASSERT_EQ(edge_commit(&op, scratch, &ops), 0u);
  EXPECT_EQ(hole_words(HOLE, 12), (std::vector<u32>{0x00041710, 0, 0}));
  // 600 indices: three ranges under one header when its line has room.
  op = edge_op_context{};
  op.cmd_hole_ea = HOLE;
  op.cmd_hole_size = 64;
  op.index_output = 1;
  op.index_ea = 0x80001000;
  op.offset_delta = 0x1000;
  op.index_count_out = 600;
  ASSERT_EQ(edge_commit(&op, scratch, &ops), 0u);
  EXPECT_EQ(hole_words(HOLE, 64), (std::vector<u32>{0x0004181C, 0, 0x00041820, 0x11, 0x00041808, 5,
                                                    0x40001824 | 3 << 18, 255u << 24, 255u << 24 | 256,
                                                    87u << 24 | 512, 0x00041808, 0, 0, 0, 0, 0}));
  // A larger hole than 256 bytes fails; no hole and no index output writes nothing.
  op.cmd_hole_size = 260;
  EXPECT_EQ(edge_commit(&op, scratch, &ops), 4u);
  op = edge_op_context{};
  EXPECT_EQ(edge_commit(&op, scratch, &ops), 0u);
  EXPECT_EQ(dma.wrote_guest, 1);  // from the commits above
}

TEST_F(EdgeCommit, SemaphoreHoleFollowsTheRingRecord) {
  op.ring_mode = 1;
  op.semaphore_hole_ea = HOLE + 0x200;
  op.record_base = OUT;
  op.index_word = 1;
  op.ring_record[2] = 0x123480;
  op.ring_record[3] = 0x40301234;
  dma.ring_pending = 1;
  dma.ring_record_ea = OUT + 16;
  dma.ring_record[2] = 0x123480;
  ASSERT_EQ(edge_commit(&op, scratch, &ops), 0u);
  EXPECT_EQ(hole_words(HOLE + 0x200, 16), (std::vector<u32>{0x00041D6C, 0x230, 0x00041D74, 0x123480}));
  EXPECT_EQ(dma.ring_pending, 0);
  EXPECT_EQ(be(OUT + 16 + 8), 0x123480u);
}

TEST_F(EdgeCommit, VertexArraysOnlyForKindsThatFeedASlot) {
  // Block A: slot 1's table at 20 with three attributes of kinds 9, 0 (unused) and 4.
  u8* a = scratch->block_a;
  std::memset(a, 0, 64);
  be_store16(a, 40);
  be_store16(a + 4, 20);
  be_store16(a + 20, 3);
  be_store16(a + 22, 32);
  be_store32(a + 24, 0x09000010);
  be_store32(a + 28, 0x00000020);
  be_store32(a + 32, 0x04000008);
  op.block_a_length = 40;
  op.attribute_ids[3] = 4;
  op.attribute_ids[6] = 4;  // only the first slot fed by a kind gets it
  op.slot_written[1] = op.slot_address_fixed[1] = 1;
  op.slot_ea[1] = 0x00F00000;
  op.slot_written[0] = op.slot_address_fixed[0] = 1;  // no table: skipped
  op.offset_delta = 0x00100000;
  op.cmd_hole_ea = HOLE;
  op.cmd_hole_size = 16;
  ASSERT_EQ(edge_commit(&op, scratch, &ops), 0u);
  EXPECT_EQ(hole_words(HOLE, 16), (std::vector<u32>{0x00041680 + 12, 0x00E00008, 0, 0}));
}

TEST_F(EdgeCommit, HoleLayoutMatchesThePythonModel) {
  std::ifstream cases(kit_test_data() + "/edge/edge_holes.txt");
  ASSERT_TRUE(cases.good()) << "fixture missing";
  std::string line;
  u32 count = 0;
  while (std::getline(cases, line)) {
    std::istringstream in(line);
    u32 align, size, ring, pairs, index_ea, delta, indices, held;
    in >> align >> size >> ring >> pairs >> index_ea >> delta >> indices >> held;
    std::vector<u32> want;
    for (std::string w; in >> w;) want.push_back(static_cast<u32>(std::stoul(w, nullptr, 16)));
    op = edge_op_context{};
    op.ring_mode = static_cast<u8>(ring);
    op.cmd_hole_ea = HOLE + align;
    op.cmd_hole_size = size;
    op.offset_delta = delta;
    op.index_output = 1;
    op.index_ea = index_ea;
    op.index_count_out = indices;
    op.index_count_held = held;
    // Output slot 0 with `pairs` attributes: kind i + 1 at byte 16 i, feeding slot 2 i + 1.
    u8* a = scratch->block_a;
    be_store16(a + 2, 18);
    be_store16(a + 18, static_cast<u16>(pairs));
    for (u32 i = 0; i < pairs; i++) {
      be_store32(a + 22 + 4 * i, (i + 1) << 24 | 16 * i);
      op.attribute_ids[2 * i + 1] = static_cast<u8>(i + 1);
    }
    op.block_a_length = 22 + 4 * pairs;
    be_store16(a, static_cast<u16>(op.block_a_length));
    op.slot_written[0] = op.slot_address_fixed[0] = 1;
    op.slot_ea[0] = SLOT_EA;
    std::memset(vm + HOLE, 0xFF, 0x200);
    ASSERT_EQ(edge_commit(&op, scratch, &ops), 0u) << line;
    const std::vector<u32> got = hole_words(HOLE + align, size);
    ASSERT_EQ(got, want) << line;
    EXPECT_EQ(be(HOLE + align + size), 0xFFFFFFFFu) << line;  // nothing past the hole
    // The property itself, read back as the RSX would: commands in order, each draw
    // header with its arguments inside one 128-byte line.
    for (u32 i = 0; i < got.size();) {
      const u32 n = got[i] >> 18 & 0x7FF;
      if ((got[i] & 0xE003FFFF) == 0x40001824) {
        const u32 last = i + n < got.size() ? i + n : static_cast<u32>(got.size()) - 1;
        EXPECT_EQ((HOLE + align + 4 * i) / 128, (HOLE + align + 4 * last) / 128) << line;
      }
      i += got[i] == 0 ? 1 : n + 1;
    }
    count++;
  }
  EXPECT_GT(count, 1000u);
}

// ---- Completion routines --------------------------------------------------------------------------------

struct routine_seen {
  u32 pc, r0, r3, r4, r5, irq, done_word, sp;
};
routine_seen g_seen[2];
u32 g_routine_calls = 0;

void fake_routine(spu_context* ctx) {
  routine_seen& s = g_seen[g_routine_calls++ & 1];
  s = {ctx->pc, ctx->gpr[0].w[0], ctx->gpr[3].w[0], ctx->gpr[4].w[3], ctx->gpr[5].w[0], ctx->irq_enabled,
       be_load32(ctx->ls_ptr + 0x1485C), ctx->gpr[1].w[0]};
  ctx->gpr[3].w[0] = 0x77;  // routine 2 sees what routine 1 left in r3
  ctx->gpr[0].w[0] = 0xBAD;  // the engine puts r0 back
  ctx->pc = s.r0;            // return
}

TEST_F(EdgeCommit, CompletionRoutinesRunInOrderThroughTheDispatcher) {
  spu_registry_reset();
  spu_lookup_reset_for_tests();
  spu_run_reset_for_tests();
  spu_registry_set_image(3);
  spu_register_function(0x5000, fake_routine);
  spu_register_function(0x6000, fake_routine);
  auto ctx = spu_fake_context(3);
  constexpr u32 c = 0x14000;
  be_store32(ctx->ls + c + 0x48, 0x5000);
  be_store32(ctx->ls + c + 0x44, 0xC0006000);  // masked to the LS
  ctx->gpr[0] = spu_reg{{0x1230, 1, 2, 3}};
  ctx->gpr[1] = spu_reg{{0x3FF00, 9, 8, 7}};
  ctx->irq_enabled = 1;
  ctx->drain_return_pc = 0x4444;
  g_routine_calls = 0;
  edge_commit_return(ctx.get(), c);
  ASSERT_EQ(g_routine_calls, 2u);
  EXPECT_EQ(g_seen[0].pc, 0x5000u);
  EXPECT_EQ(g_seen[0].r0, 0x129A8u);
  EXPECT_EQ(g_seen[0].r3, 0u);
  EXPECT_EQ(g_seen[0].r4, 1u);
  EXPECT_EQ(g_seen[0].irq, 0u);
  EXPECT_EQ(g_seen[0].done_word, 0u);  // the completion words come between the routines
  EXPECT_EQ(g_seen[0].sp, 0x3FF00u - 32);
  EXPECT_EQ(g_seen[1].pc, 0x6000u);
  EXPECT_EQ(g_seen[1].r0, 0x129D8u);
  EXPECT_EQ(g_seen[1].r3, 0x77u);
  EXPECT_EQ(g_seen[1].done_word, 1u);
  for (u32 at = 0x14850; at <= 0x1485C; at += 4) EXPECT_EQ(be_load32(ctx->ls + at), 1u) << at;
  // The frame below the stack pointer holds r1.
  EXPECT_EQ(be_load32(ctx->ls + 0x3FF00 - 32), 0x3FF00u);
  EXPECT_EQ(be_load32(ctx->ls + 0x3FF00 - 20), 7u);
  EXPECT_EQ(ctx->gpr[0].w[0], 0x1230u);
  EXPECT_EQ(ctx->gpr[0].w[3], 3u);
  EXPECT_EQ(ctx->gpr[1].w[0], 0x3FF00u);
  EXPECT_EQ(ctx->irq_enabled, 1u);
  EXPECT_EQ(ctx->drain_return_pc, 0x4444u);
  EXPECT_EQ(ctx->host_depth, 0u);
  // An engine context past the LS calls nothing.
  edge_commit_return(ctx.get(), 0x3FFB4);
  EXPECT_EQ(g_routine_calls, 2u);
  spu_registry_reset();
  spu_lookup_reset_for_tests();
  spu_run_reset_for_tests();
  host_thread()->spu_pending = nullptr;
}

}  // namespace
