// The EDGE setup and table opcodes (job setup with its skip word and ring record, vertex
// counts, format blocks, culling block, matrix, partner table, parameter block) and whole
// jobs through the entry: skipped, handed back, committed in ring mode, and an error
// after the first guest write.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "edge_test_util.h"
#include "guest_endian.h"
#include "guest_kit.h"
#include "host/host.h"
#include "spu_entry.h"
#include "spurs/edge_dma.h"
#include "spurs/edge_engine.h"

namespace {

constexpr u32 OUT = 0x00C40000;   // output records
constexpr u32 SKIP = 0x00C50000;  // skip word
constexpr u32 HOLE = 0x00C60000;  // command hole
constexpr u32 SEM = 0x00C70000;   // semaphore hole
constexpr u32 RING = 0x00C80000;  // ring buffer, its label after it
constexpr u32 LABEL = 0x00C90000;

// The 144-byte job setup block.
struct setup_block {
  u8 ids[16] = {};
  u32 record_base = 0, offset_delta = 0, skip_word_ea = 0, cmd_hole_ea = 0, cmd_hole_size = 0, semaphore_hole_ea = 0;
  std::vector<u8> bytes() const {
    std::vector<u8> b(EDGE_SETUP_BLOCK_BYTES, 0);
    std::memcpy(b.data(), ids, 16);
    const u32 words[] = {record_base, offset_delta, skip_word_ea, 0, cmd_hole_ea, cmd_hole_size, semaphore_hole_ea};
    for (u32 k = 0; k < 7; k++) be_store32(b.data() + 16 + 4 * k, words[k]);
    return b;
  }
};

class EdgeSetup : public ::testing::Test {
 protected:
  u8* vm = nullptr;
  void SetUp() override {
    vm = kit_guest_space();
    for (u32 at : {OUT, SKIP, HOLE, SEM, LABEL}) std::memset(vm + at, 0, 0x1000);
    host_env_unset("EDGE_HLE");
    host_env_unset("EDGE_HLE_STATS");
    edge_reset_for_tests();
  }
  void TearDown() override { edge_reset_for_tests(); }
  u32 be(u32 ea) const { return be_load32(vm + ea); }
  void set_be(u32 ea, u32 v) { be_store32(vm + ea, v); }
  // Runs a stream with the entry's own operations table.
  static edge_run_result run(const std::vector<u8>& bytes, u32 index_word = 0) {
    edge_dma_context dma{};
    const edge_dma_ops ops = edge_dma_ops_for(&dma);
    const edge_stream_desc desc{bytes.data(), static_cast<u32>(bytes.size()), index_word};
    edge_run_result r{};
    edge_stream_execute(&r, &desc, &ops, edge_scratch_for_thread());
    return r;
  }
  // Setup at 8, then opcode 0.
  static std::vector<u8> setup_stream(const setup_block& s) {
    return stream_bytes{}.cmd(4, 0, {8}).cmd(0).sized().at(8).raw(s.bytes()).b;
  }
};

TEST_F(EdgeSetup, JobSetupLoadsTheBlockAndTheRingRecord) {
  setup_block s;
  for (u8 k = 0; k < 16; k++) s.ids[k] = static_cast<u8>(k * 3);
  s.record_base = OUT;
  s.offset_delta = 0x10000000;
  s.semaphore_hole_ea = SEM;
  for (u32 k = 0; k < 4; k++) set_be(OUT + 16 * 5 + 4 * k, 0x1000 * (k + 1));
  const edge_run_result r = run(stream_bytes{}.cmd(4, 0, {8}).cmd(30).sized().at(8).raw(s.bytes()).b, 5);
  EXPECT_EQ(r.status, EDGE_STATUS_ERROR);  // runs off its end after the setup
  EXPECT_EQ(r.command_count, 2u);
  const edge_op_context* op = edge_last_op_context();
  EXPECT_EQ(std::memcmp(op->attribute_ids, s.ids, 16), 0);
  EXPECT_EQ(op->record_base, OUT);
  EXPECT_EQ(op->offset_delta, 0x10000000u);
  EXPECT_EQ(op->semaphore_hole_ea, SEM);
  EXPECT_EQ(op->ring_mode, 1);
  EXPECT_EQ(op->ring_record[0], 0x1000u);
  EXPECT_EQ(op->ring_record[3], 0x4000u);
}

TEST_F(EdgeSetup, ACommitOnlyStreamRunsTheCommitAlone) {
  const edge_run_result r = run(stream_bytes{}.cmd(0, 0x5A).sized().b);
  EXPECT_EQ(r.status, EDGE_STATUS_OK);
  EXPECT_EQ(r.command_count, 1u);
  EXPECT_EQ(r.mask, 1u);
  if (!edge_cpu_supported()) return;
  fake_job job(stream_bytes{}.cmd(0).sized().b);
  testing::internal::CaptureStderr();
  EXPECT_EQ(edge_hle_run(job.ctx.get()), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(edge_stats_read().ok, 1u);
}

TEST_F(EdgeSetup, JobSetupFailures) {
  struct row {
    const char* what;
    setup_block s;
    bool cut;  // the block passes the bytes available
    u32 status;
  };
  setup_block ring_past;
  ring_past.semaphore_hole_ea = SEM;
  ring_past.record_base = 0xFFFFFFF8;  // the record passes 4 GiB
  setup_block skip_past;
  skip_past.skip_word_ea = 0xFFFFFFFE;
  const row rows[] = {
      {"block past the bytes", setup_block{}, true, EDGE_STATUS_ERROR},
      {"ring record past 4 GiB", ring_past, false, EDGE_STATUS_ERROR},
      {"skip word past 4 GiB", skip_past, false, EDGE_STATUS_ERROR},
  };
  for (const row& r : rows) {
    std::vector<u8> bytes = setup_stream(r.s);
    if (r.cut) bytes.resize(bytes.size() - 1);
    const edge_run_result got = run(bytes);
    EXPECT_EQ(got.status, r.status) << r.what;
    EXPECT_EQ(got.op, 4) << r.what;
  }
}

// Whole jobs through the entry: what it answers, what it counts, what it leaves in guest memory.
TEST_F(EdgeSetup, JobsThroughTheEntry) {
  if (!edge_cpu_supported()) GTEST_SKIP() << "the processor lacks AVX2 or FMA";
  struct row {
    const char* what;
    u32 skip;         // the skip word (the block points at it)
    bool ring;        // ring mode with a semaphore hole
    u32 hole_size;    // command hole
    int answer;
    u64 edge_stats_view::*counter;
    u32 hole_word0, hole_word1;  // the hole's first two words after the run
    const char* message;         // expected on standard error, or null
  };
  const row rows[] = {
      {"skip word 0 closes the hole", 0, false, 16, 1, &edge_stats_view::occ, 0, 0xDEADBEEF, nullptr},
      {"skip word 0xFFFFFFFF hands the job back", 0xFFFFFFFF, false, 16, 0, &edge_stats_view::fb_unsup, 0xDEADBEEF,
       0xDEADBEEF, nullptr},
      {"another skip word runs the job", 5, false, 16, 1, &edge_stats_view::ok, 0, 0, nullptr},
      {"ring mode commits the invalidate", 5, true, 16, 1, &edge_stats_view::ok, 0x00041710, 0, nullptr},
      {"a bad hole after the semaphore put", 5, true, 260, 1, &edge_stats_view::fb_err, 0xDEADBEEF, 0xDEADBEEF,
       "[edge-hle] post-commit error (op_mask=0x000000000011 op_count=2 op=0 flags=0x00 info=0x0)\n"},
  };
  for (const row& r : rows) {
    edge_reset_for_tests();
    set_be(SKIP, r.skip);
    set_be(HOLE, 0xDEADBEEF);
    set_be(HOLE + 4, 0xDEADBEEF);
    set_be(SEM, 0);
    setup_block s;
    s.skip_word_ea = SKIP;
    s.cmd_hole_ea = HOLE;
    s.cmd_hole_size = r.hole_size;
    s.record_base = OUT;
    if (r.ring) {
      s.semaphore_hole_ea = SEM;
      const u32 record[4] = {RING, RING + 0x10000, RING + 0x80, LABEL + 0x234};
      for (u32 k = 0; k < 4; k++) set_be(OUT + 16 * 3 + 4 * k, record[k]);
    }
    fake_job job(setup_stream(s));
    testing::internal::CaptureStderr();
    EXPECT_EQ(edge_hle_run(job.ctx.get()), r.answer) << r.what;
    const std::string err = testing::internal::GetCapturedStderr();
    const edge_stats_view v = edge_stats_read();
    EXPECT_EQ(v.*r.counter, 1u) << r.what;
    EXPECT_EQ(v.ok + v.occ + v.alloc_fail + v.fb_unsup + v.fb_err, 1u) << r.what;
    EXPECT_EQ(be(HOLE), r.hole_word0) << r.what;
    EXPECT_EQ(be(HOLE + 4), r.hole_word1) << r.what;
    if (r.ring) {
      EXPECT_EQ(be(SEM), 0x00041D6Cu) << r.what;
      EXPECT_EQ(be(SEM + 4), 0x230u) << r.what;
      EXPECT_EQ(be(SEM + 12), RING + 0x80u) << r.what;
    }
    if (r.message != nullptr) {
      EXPECT_NE(err.find(r.message), std::string::npos) << r.what << ": " << err;
    }
  }
}

TEST_F(EdgeSetup, VertexCounts) {
  struct row {
    u16 base, extra, index;
    bool cut;  // the entry passes the bytes available
    u32 status;
  } rows[] = {
      {4000, 96, 1, false, EDGE_STATUS_ERROR},  // passes, then runs off its end
      {4000, 97, 1, false, EDGE_STATUS_ERROR},
      {10, 20, 0, false, EDGE_STATUS_ERROR},
      {10, 20, 1, true, EDGE_STATUS_ERROR},
  };
  for (const row& r : rows) {
    // The table at 12: entry 0 then entry 1 (the counts under test in entry `index`).
    stream_bytes s;
    s.cmd(7, 0x3C, {12, r.index, 0}).sized().at(12);
    const u16 other[2] = {1, 2};
    for (u16 e = 0; e < 2; e++) {
      const bool mine = e == r.index;
      s.u16s({mine ? r.base : other[0], mine ? r.extra : other[1], 0xFFFF, 0xFFFF});
    }
    if (r.cut) s.b.resize(s.b.size() - 1);
    const edge_run_result got = run(s.b);
    const bool passes = !r.cut && r.base + r.extra <= 4096;
    EXPECT_EQ(got.command_count, 1u);
    EXPECT_EQ(got.op, passes ? 0 : 7) << r.base << "+" << r.extra;
    EXPECT_EQ(got.flags, passes ? 0 : 0x3C);
    if (!passes) continue;
    const edge_op_context* op = edge_last_op_context();
    EXPECT_EQ(op->base_vertex_count, r.base);
    EXPECT_EQ(op->extra_vertex_count, r.extra);
    EXPECT_EQ(op->vertex_count, u32{r.base} + r.extra);
    EXPECT_EQ(op->output_vertex_count, u32{r.base} + r.extra);
  }
}

TEST_F(EdgeSetup, FormatBlocks) {
  edge_scratch* scratch = edge_scratch_for_thread();
  // A whole 4,096-byte block A at 8 and a 6-byte block B after it.
  stream_bytes s;
  s.cmd(8, 0, {8, 8 + 4096}).sized().at(8);
  std::vector<u8> a(4096);
  for (u32 i = 0; i < a.size(); i++) a[i] = static_cast<u8>(i * 7 + 1);
  be_store16(a.data(), 4096);
  s.raw(a).u16s({6, 0xABCD, 0x1234});
  std::memset(scratch->block_b, 0xEE, EDGE_FORMAT_BLOCK_BYTES);
  EXPECT_EQ(run(s.b).op, 0);  // passes, then runs off its end
  const edge_op_context* op = edge_last_op_context();
  EXPECT_EQ(op->block_a_length, 4096u);
  EXPECT_EQ(std::memcmp(scratch->block_a, a.data(), 4096), 0);
  EXPECT_EQ(op->block_b_length, 6u);
  EXPECT_EQ(be_load16(scratch->block_b + 2), 0xABCD);
  EXPECT_EQ(scratch->block_b[6], 0);  // the rest zero-filled
  EXPECT_EQ(scratch->block_b[4095], 0);
  // No block B zero-fills it.
  std::memset(scratch->block_b, 0xEE, EDGE_FORMAT_BLOCK_BYTES);
  EXPECT_EQ(run(stream_bytes{}.cmd(8, 0, {8, 0}).sized().at(8).u16s({4, 9}).b).op, 0);
  EXPECT_EQ(edge_last_op_context()->block_b_length, 0u);
  EXPECT_EQ(scratch->block_b[100], 0);
  // Failures change nothing, block A included.
  struct row {
    const char* what;
    std::vector<u8> bytes;
  } rows[] = {
      {"block A longer than 4,096", stream_bytes{}.cmd(8, 0, {8, 0}).sized().at(8).u16s({4097}).at(8 + 4097).b},
      {"block A past the bytes", stream_bytes{}.cmd(8, 0, {8, 0}).sized().at(8).u16s({40}).b},
      {"block A's length word past the bytes", stream_bytes{}.cmd(8, 0, {9, 0}).sized().at(8).raw({0x00, 0x04}).b},
      {"block B past the bytes", stream_bytes{}.cmd(8, 0, {8, 12}).sized().at(8).u16s({4, 1, 30}).b},
  };
  for (const row& r : rows) {
    std::memset(scratch->block_a, 0x77, 16);
    const edge_run_result got = run(r.bytes);
    EXPECT_EQ(got.op, 8) << r.what;
    EXPECT_EQ(got.status, EDGE_STATUS_ERROR) << r.what;
    EXPECT_EQ(scratch->block_a[0], 0x77) << r.what;
  }
}

u32 float_bits(float f) {
  u32 b;
  std::memcpy(&b, &f, 4);
  return b;
}

TEST_F(EdgeSetup, TablesLoadWithinTheirBounds) {
  edge_scratch* scratch = edge_scratch_for_thread();
  // Culling block: mode bytes, 5 bytes not read, the scissor, twenty floats.
  {
    stream_bytes s;
    s.cmd(14, 0, {8}).sized().at(8).raw({2, 1, 1, 9, 9, 9, 9, 9}).u16s({10, 1270, 20, 700});
    for (u32 k = 0; k < 20; k++) s.u32s({float_bits(0.5f * static_cast<float>(k))});
    EXPECT_EQ(run(s.b).op, 0);
    const edge_op_context* op = edge_last_op_context();
    EXPECT_EQ(op->cull_block_present, 1);
    EXPECT_EQ(op->cull_bytes[0], 2);
    EXPECT_EQ(op->cull_bytes[2], 1);
    EXPECT_EQ(op->cull_u16[1], 1270);
    EXPECT_EQ(op->cull_u16[3], 700);
    EXPECT_EQ(op->cull_floats[0], 0.0f);
    EXPECT_EQ(op->cull_floats[19], 9.5f);
    s.b.resize(s.b.size() - 1);
    EXPECT_EQ(run(s.b).op, 14);
  }
  // Matrix: sixteen floats, row-major.
  {
    stream_bytes s;
    s.cmd(15, 0, {8}).sized().at(8);
    for (u32 k = 0; k < 16; k++) s.u32s({float_bits(static_cast<float>(k) - 3.0f)});
    EXPECT_EQ(run(s.b).op, 0);
    EXPECT_EQ(edge_last_op_context()->matrix_present, 1);
    EXPECT_EQ(edge_last_op_context()->matrix[15], 12.0f);
    s.b.resize(s.b.size() - 1);
    EXPECT_EQ(run(s.b).op, 15);
  }
  // Partner table: n entries (0 allowed), at most 4,096.
  {
    EXPECT_EQ(run(stream_bytes{}.cmd(20, 0, {8, 3}).sized().at(8).u16s({7, 8, 4095}).b).op, 0);
    EXPECT_EQ(edge_last_op_context()->partner_count, 3u);
    EXPECT_EQ(edge_last_op_context()->partner_table_present, 1);
    EXPECT_EQ(scratch->partners[2], 4095);
    EXPECT_EQ(run(stream_bytes{}.cmd(20, 0, {8, 0}).sized().b).op, 0);
    EXPECT_EQ(edge_last_op_context()->partner_table_present, 1);
    EXPECT_EQ(run(stream_bytes{}.cmd(20, 0, {8, 4}).sized().at(8).u16s({7, 8, 4095}).b).op, 20);
    std::vector<u8> big = stream_bytes{}.cmd(20, 0, {8, 4097}).sized().b;
    big.resize(8 + 2 * 4097);
    EXPECT_EQ(run(big).op, 20);
  }
  // Parameter block: sixteen words, a count at +64, records of 64 bytes from +80.
  {
    auto block = [](u32 count, u32 records) {
      stream_bytes s;
      s.cmd(45, 0, {8}).sized().at(8);
      for (u32 k = 0; k < 16; k++) s.u32s({k + 100});
      s.u32s({count, 0, 0, 0});
      for (u32 k = 0; k < records * 16; k++) s.u32s({k});
      return s.b;
    };
    EXPECT_EQ(run(block(2, 2)).op, 0);
    EXPECT_EQ(be_load32(scratch->parameters + 60), 115u);
    EXPECT_EQ(be_load32(scratch->parameters + 64 + 31 * 4), 31u);
    EXPECT_EQ(run(block(0, 0)).op, 0);
    EXPECT_EQ(run(block(3, 2)).op, 45);   // records past the bytes
    EXPECT_EQ(run(block(65, 65)).op, 45);  // more than 64
    std::vector<u8> short_header = block(0, 0);
    short_header.resize(short_header.size() - 1);
    EXPECT_EQ(run(short_header).op, 45);
  }
}

}  // namespace
