// The EDGE output stream writer: its conversion table, random vertex sets of every
// format through the 8-lane writer against the scalar model (edge_output_ref.cpp), the
// remap after a compaction, the placement in the staging area with a flush when the slot
// no longer fits, and the refusals (among them attributes wider than the vertex and
// record data past format block A).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "edge_input_util.h"
#include "edge_output_ref.h"
#include "guest_kit.h"
#include "spurs/edge_run.h"

namespace {

// The run's float mode, as the interpreter sets it.
struct run_float_mode {
  u32 saved = cpu_mxcsr_get();
  // Sets flush-to-zero, denormals-are-zero and rounding toward zero in MXCSR. The destructor puts
  // the saved value back, so the test's own arithmetic keeps its normal rounding.
  run_float_mode() { cpu_mxcsr_set(saved | 0xE040); }
  ~run_float_mode() { cpu_mxcsr_set(saved); }
};

// Guest addresses for the flush test: a header whose first word is the next free output address
// and whose word at 0x10 is the end, and the output space it describes.
constexpr u32 HEADER = 0x00D00000, SPACE = 0x00D10000;

// One writer call on an op context of the test's own.
struct writer {
  edge_scratch* s = edge_scratch_for_thread();
  edge_op_context op{};
  u8 stream_byte = 0;
  edge_stream_desc desc{&stream_byte, 4, 0};
  edge_dma_context dma{};
  // Built on `dma`, so a test can read from dma.wrote_guest whether a flush reached guest memory.
  edge_dma_ops ops = edge_dma_ops_for(&dma);
  edge_run r{};
  // The run points at members of this same object, so a writer has to stay where it was
  // constructed; a copy would still point into the first one.
  writer() {
    r.desc = &desc;
    r.ops = &ops;
    r.scratch = s;
    r.op = &op;
    op.float_param = 1.0f;
  }
  // Loads a built format block into the scratch area and sets its length, against which the writer
  // checks its reads.
  void block(const format_a& a) {
    const std::vector<u8> b = a.bytes();
    std::memcpy(s->block_a, b.data(), b.size());
    op.block_a_length = static_cast<u32>(b.size());
  }
  float* stream(u8 kind, u32 count) { return edge_stream_find_or_add(&op, s, kind, count); }
  // The status the interpreter would report (0 on success).
  u32 write(u32 slot) {
    // The slot number travels in the upper four bits of the second command byte.
    const u8 cmd[2] = {42, static_cast<u8>(slot << 4)};
    r.status = 0;
    run_float_mode mode;
    if (edge_op_write_output_stream(r, cmd)) return 0;
    // A refusal that sets no status of its own counts as EDGE_STATUS_ERROR, so a failed call can't
    // be mistaken for success.
    return r.status != 0 ? r.status : EDGE_STATUS_ERROR;
  }
  // Valid after a successful write() to that slot; the offset is relative to the staging area,
  // which starts over after a flush.
  const u8* slot(u32 k) const { return s->staging + op.slot_staging_offset[k]; }
};

class EdgeOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no vector code executes on a processor
    // without these instructions.
    if (!edge_cpu_supported()) GTEST_SKIP() << "the processor lacks AVX2 or FMA";
  }
};

TEST_F(EdgeOutput, ConversionTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct row {
    const char* what;
    u32 format, count;
    float x;  // every component of vertex 0's element
    bool ranged;
    float divisor, offset;
    // Worked rows: u8n 0.5 is 127.5 + 0.5 = 128. s16n 0.0 is -0.5, which rounds down to -1 =
    // 0xFFFF. The zero divisor row multiplies 2^-126 by the largest float and lands just under 4,
    // 0x407FFFFF.
    std::vector<u8> want;  // the attribute's bytes in vertex 0
  } rows[] = {
      {"half 1.0", 1, 1, 1.0f, false, 0, 0, {0x3C, 0x00}},
      {"half -2.0", 1, 1, -2.0f, false, 0, 0, {0xC0, 0x00}},
      {"half 65536.0", 1, 1, 65536.0f, false, 0, 0, {0x7C, 0x00}},
      {"half 200000.0", 1, 1, 200000.0f, false, 0, 0, {0x7B, 0xFF}},
      {"half -200000.0", 1, 1, -200000.0f, false, 0, 0, {0x7B, 0xFF}},
      {"half 1.0e-6", 1, 2, 1.0e-6f, false, 0, 0, {0, 0, 0, 0}},
      {"s16n 1.0", 2, 1, 1.0f, false, 0, 0, {0x7F, 0xFF}},
      {"s16n -1.0", 2, 1, -1.0f, false, 0, 0, {0x80, 0x00}},
      {"s16n 0.0", 2, 1, 0.0f, false, 0, 0, {0xFF, 0xFF}},
      {"s16n NaN", 2, 1, nan, false, 0, 0, {0x80, 0x00}},
      {"s16 1.0", 3, 1, 1.0f, false, 0, 0, {0x00, 0x01}},
      {"s16 -3.7 shifts toward minus infinity", 3, 1, -3.7f, false, 0, 0, {0xFF, 0xFC}},
      {"s16 40000 saturates", 3, 1, 40000.0f, false, 0, 0, {0x7F, 0xFF}},
      {"u8n 1.0", 5, 1, 1.0f, false, 0, 0, {255}},
      {"u8n 0.5", 5, 1, 0.5f, false, 0, 0, {128}},
      {"u8n -0.1", 5, 1, -0.1f, false, 0, 0, {0}},
      {"u8 3.5", 6, 1, 3.5f, false, 0, 0, {4}},
      {"u8 300.0", 6, 3, 300.0f, false, 0, 0, {255, 255, 255}},
      {"f32 -0.0 as it is", 0, 1, -0.0f, false, 0, 0, {0x80, 0, 0, 0}},
      {"f32 NaN payload as it is", 0, 1, edge_float(0x7FA12345), false, 0, 0, {0x7F, 0xA1, 0x23, 0x45}},
      {"f32 through a range record", 0, 1, 3.0f, true, 2.0f, 1.0f, {0x3F, 0x80, 0, 0}},
      {"a zero divisor scales by the largest float", 0, 1, edge_float(0x00800000), true, 0.0f, 0.0f, {0x40, 0x7F, 0xFF, 0xFF}},
      {"half through a range record", 1, 1, 5.0f, true, 4.0f, 1.0f, {0x3C, 0x00}},
      {"packed with count 0 still writes its word", 4, 0, 0.0f, false, 0, 0, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"packed 1.0", 4, 3, 1.0f, false, 0, 0, {0x7F, 0xDF, 0xFB, 0xFF}},
      {"packed -1.0", 4, 3, -1.0f, false, 0, 0, {0x80, 0x20, 0x04, 0x00}},
  };
  for (const row& r : rows) {
    writer w;
    format_a a;
    // Slot 0 with a stride of 16 and the attribute at byte 4, which is why the comparison below
    // starts 4 bytes into the vertex.
    const u16 table = a.table(0, 16, {edge_attr(1, r.format, r.count, 4, r.ranged ? 0 : -1)}, {0});
    std::vector<float> record;
    // A range record holds all the divisors first and then all the offsets, as many of each as the
    // attribute's count.
    for (u32 k = 0; k < r.count; k++) record.push_back(r.divisor);
    for (u32 k = 0; k < r.count; k++) record.push_back(r.offset);
    a.set_range(table, 1, 0, a.floats(record));
    w.block(a);
    w.op.output_vertex_count = 1;
    float* e = w.stream(1, 1);
    for (u32 k = 0; k < 4; k++) e[k] = r.x;
    ASSERT_EQ(w.write(0), 0u) << r.what;
    EXPECT_EQ(std::vector<u8>(w.slot(0) + 4, w.slot(0) + 4 + r.want.size()), r.want) << r.what;
    EXPECT_EQ(w.op.staging_used, 4u * 16) << r.what;  // 1 vertex rounds up to 4
  }
}

// Random vertex sets of every format, some attributes ranged, one naming an absent
// stream, through the writer and the scalar model.
TEST_F(EdgeOutput, RandomVerticesMatchTheScalarModel) {
  // A fixed seed makes the same sets on every run, so a failing trial number can be reproduced.
  std::mt19937 rng(4942);
  const auto value = [&]() -> float {
    // One value in eight is arbitrary bits, one in eight spans many magnitudes, and the rest lie
    // in [-2, 2), around the limits of the normalized formats.
    switch (rng() % 8) {
      case 0:
        return edge_float(rng());  // any bits: NaNs, infinities, denormals
      case 1:
        return std::ldexp(static_cast<float>(rng() % 2000) - 1000.0f, static_cast<int>(rng() % 40) - 20);
      default:
        return static_cast<float>(static_cast<double>(rng()) / 4294967296.0 * 4.0 - 2.0);
    }
  };
  static const u32 bytes[7] = {4, 2, 2, 2, 4, 1, 1};
  for (u32 trial = 0; trial < 70; trial++) {
    writer w;
    // 1 to 300 vertices with strides from 16 to 64 bytes in steps of 4.
    const u32 n = 1 + rng() % 300, stride = 16 + 4 * (rng() % 13);
    w.op.output_vertex_count = n;
    std::vector<edge_ref_attribute> attrs;
    std::vector<u32> descriptors;
    const u32 count_attrs = 1 + rng() % 4;
    for (u32 i = 0; i < count_attrs; i++) {
      // The first attribute cycles through the formats, so 70 trials give each format ten turns
      // there. Counts run up to 7, although at most four components are written.
      const u32 f = i == 0 ? trial % 7 : rng() % 7, c = rng() % 8;
      const u32 width = f == 4 ? 4 : bytes[f] * (c < 4 ? c : 4);
      // The attribute ends within the stride. No width exceeds 16 and no stride is below 16, so
      // the modulus is at least 1. Attributes may overlap.
      const u32 offset = rng() % (stride - width + 1);
      const bool ranged = rng() % 2 == 0;
      const u32 desc = edge_attr(static_cast<u8>(1 + i), f, c, offset, ranged ? static_cast<int>(i) : -1);
      edge_ref_attribute ra{desc, {}, {}};
      for (u32 k = 0; k < 4; k++) {
        ra.divisor[k] = rng() % 10 == 0 ? 0.0f : value();
        ra.offset[k] = value();
      }
      attrs.push_back(ra);
      descriptors.push_back(desc);
    }
    descriptors.push_back(edge_attr(99, 0, 4, 0));  // no stream of kind 99: its bytes stay zero
    format_a a;
    const u16 table = a.table(0, static_cast<u16>(stride), descriptors, std::vector<u16>(count_attrs, 0));
    for (u32 i = 0; i < count_attrs; i++) {
      const u32 c = (attrs[i].descriptor >> 16) & 0xF;
      std::vector<float> record;
      // Counts of 5 to 7 need padding here: the offsets start after `c` divisors, so a record with
      // four of each would put them in the wrong place.
      for (u32 k = 0; k < c; k++) record.push_back(attrs[i].divisor[k < 4 ? k : 0]);
      for (u32 k = 0; k < c; k++) record.push_back(attrs[i].offset[k < 4 ? k : 0]);
      // The range table follows the descriptors, so its position depends on their full number,
      // including the one for the absent stream.
      a.set_range(table, static_cast<u32>(descriptors.size()), i, a.floats(record));
    }
    w.block(a);
    std::vector<float*> data;
    for (u32 i = 0; i < count_attrs; i++) {
      data.push_back(w.stream(static_cast<u8>(1 + i), n));
      // Fills whole groups of eight elements, because the output is rounded up to a multiple of
      // four vertices and can go past element n - 1.
      for (u32 j = 0; j < 4 * ((n + 7) & ~7u); j++) data[i][j] = value();
    }
    // Some slots land behind earlier staged data.
    w.op.staging_used = rng() % 3 == 0 ? 4 * (rng() % 100) + 1 : 0;
    const u32 slot = rng() % 8;
    // The record was built for slot 0. Halfword 1 + slot of block A holds a slot's record offset,
    // so storing the same offset there lets another slot use it.
    if (slot != 0) be_store16(w.s->block_a + 2 + 2 * slot, table);
    ASSERT_EQ(w.write(slot), 0u) << "trial " << trial;
    const u32 n4 = (n + 3) & ~3u;
    std::vector<u8> want(n4 * stride, 0);
    {
      // The model must round in the same mode as the writer, or the last bits of scaled values
      // could differ.
      run_float_mode mode;
      // Attributes are applied in descriptor order, so where two overlap the later one's bytes
      // remain, as the comparison expects of the writer.
      for (u32 i = 0; i < count_attrs; i++) {
        for (u32 j = 0; j < n4; j++) edge_ref_write(want.data() + j * stride, data[i] + 4 * j, attrs[i]);
      }
    }
    const u8* got = w.slot(slot);
    EXPECT_EQ(w.op.slot_staging_offset[slot] % 16, 0u) << "trial " << trial;
    // Compares whole vertices, including the gaps between attributes, which must be zero.
    for (u32 at = 0; at < want.size(); at++) {
      ASSERT_EQ(got[at], want[at]) << "trial " << trial << " vertex " << at / stride << " byte " << at % stride << " formats "
                                   << std::hex << descriptors[0];
    }
  }
}

TEST_F(EdgeOutput, CompactedVerticesGoThroughTheRemap) {
  writer w;
  format_a a;
  a.table(1, 8, {edge_attr(3, 0, 1, 0), edge_attr(41, 0, 1, 4)});
  w.block(a);
  w.op.output_vertex_count = 12;
  float* before = w.stream(3, 12);
  for (u32 j = 0; j < 16; j++) before[4 * j] = static_cast<float>(j);
  float* after = w.stream(41, 8);
  w.op.streams[1].in_compacted_order = 1;  // made after the compaction: no remap
  for (u32 j = 0; j < 8; j++) after[4 * j] = static_cast<float>(100 + j);
  w.op.compacted = 1;
  w.op.compacted_count = 5;
  // Entry j names the element that output vertex j reads, so vertex 2 takes element 9. The three
  // entries past the five compacted vertices are used too, because eight vertices are written.
  const u16 remap[8] = {7, 3, 9, 0, 2, 0, 0, 0};
  std::memcpy(w.s->remap, remap, sizeof remap);
  ASSERT_EQ(w.write(1), 0u);
  EXPECT_EQ(w.op.staging_used, 8u * 8);  // 5 compacted vertices round up to 8
  for (u32 j = 0; j < 8; j++) {
    // The two attributes share a vertex: the first, at byte 0, follows the remap, while the
    // second, at byte 4, is read straight by j.
    EXPECT_EQ(edge_float(be_load32(w.slot(1) + 8 * j)), static_cast<float>(remap[j])) << j;
    EXPECT_EQ(edge_float(be_load32(w.slot(1) + 8 * j + 4)), static_cast<float>(100 + j)) << j;
  }
}

TEST_F(EdgeOutput, ASlotThatNoLongerFitsFlushesFirst) {
  u8* vm = kit_guest_space();
  std::memset(vm + HEADER, 0, 0x100);
  be_store32(vm + HEADER, SPACE);
  be_store32(vm + HEADER + 0x10, SPACE + 0x10000);
  std::memset(vm + SPACE, 0, 0x8000);
  writer w;
  format_a a;
  a.table(0, 100, {edge_attr(1, 0, 4, 0)});
  w.block(a);
  w.op.record_base = HEADER;
  // Eight vertices of 100 bytes need 800 bytes on top of the 30,000 already staged, which is more
  // than the staging area takes.
  w.op.output_vertex_count = 8;
  float* e = w.stream(1, 8);
  for (u32 j = 0; j < 32; j++) e[j] = static_cast<float>(j);
  // 30,000 bytes staged: the triangle list at 0 and slot 2 at 16.
  for (u32 i = 0; i < 30000; i++) w.s->staging[i] = static_cast<u8>(i * 7);
  w.op.staging_used = 30000;
  // The triangle list and slot 2 were staged earlier. The flush has to turn their staging offsets
  // into guest addresses, since the staging area is then reused.
  w.op.index_output = 1;
  w.op.index_staging_offset = 0;
  w.op.slot_written[2] = 1;
  w.op.slot_staging_offset[2] = 16;
  ASSERT_EQ(w.write(0), 0u);
  EXPECT_EQ(w.dma.wrote_guest, 1);
  for (u32 i = 0; i < 30000; i += 997) ASSERT_EQ(vm[SPACE + i], static_cast<u8>(i * 7)) << i;
  // Lines are 128 bytes: 30,000 bytes take 235 of them, 30,080 bytes.
  EXPECT_EQ(be_load32(vm + HEADER), SPACE + 30080);  // 30,000 bytes take whole lines
  EXPECT_EQ(w.op.index_ea, SPACE);
  EXPECT_EQ(w.op.slot_ea[2], SPACE + 16);
  EXPECT_EQ(w.op.slot_address_fixed[2], 1);
  // The new slot starts at the front of the emptied staging area. It has not been flushed itself,
  // so its address is not fixed yet.
  EXPECT_EQ(w.op.slot_staging_offset[0], 0u);
  EXPECT_EQ(w.op.slot_address_fixed[0], 0);
  EXPECT_EQ(w.op.staging_used, 800u);
  // Vertex 1 starts at byte 100 and its y is 4 bytes further on: element 1, component 1, which
  // holds 5.
  EXPECT_EQ(edge_float(be_load32(w.slot(0) + 100 + 4)), 5.0f);

  // No space left for the flush: status 3, and the slot is not marked.
  writer full;
  full.block(a);
  full.op.record_base = HEADER;
  full.op.output_vertex_count = 8;
  full.stream(1, 8);
  // Leaves 128 bytes of output space, while the staged data needs 30,080.
  be_store32(vm + HEADER, SPACE + 0x10000 - 0x80);
  full.op.staging_used = 30000;
  EXPECT_EQ(full.write(0), EDGE_STATUS_ALLOC_FAIL);
  EXPECT_EQ(full.op.slot_written[0], 0);
}

TEST_F(EdgeOutput, Refusals) {
  struct row {
    const char* what;
    u32 slot;
    std::vector<u32> descriptors;
    u16 stride, vertices;
    u32 status;
    // A row gives a number here when the refusal reports one: the slot when block A ends before
    // its offset, and 0 when the slot has no record.
    int info;  // -1: not checked
  } rows[] = {
      {"block A too short for the slot's offset", 7, {}, 16, 4, EDGE_STATUS_ERROR, 7},
      {"a slot without a record", 3, {}, 16, 4, EDGE_STATUS_ERROR, 0},
      {"more vertices than staging holds", 0, {edge_attr(1, 0, 1, 0)}, 8, 4096, EDGE_STATUS_ERROR, -1},
      {"format 7 of a present stream", 0, {edge_attr(1, 7, 1, 0)}, 16, 4, EDGE_STATUS_ERROR, -1},
      {"format 7 of an absent stream is skipped", 0, {edge_attr(2, 7, 1, 0)}, 16, 4, EDGE_STATUS_OK, -1},
      {"an attribute past the vertex stride", 0, {edge_attr(1, 0, 2, 12)}, 16, 4, EDGE_STATUS_ERROR, -1},
      {"an attribute ending at the stride", 0, {edge_attr(1, 0, 2, 8)}, 16, 4, EDGE_STATUS_OK, -1},
      {"four components of a count of 7 fit", 0, {edge_attr(1, 0, 7, 0)}, 16, 4, EDGE_STATUS_OK, -1},
      {"a packed word past the stride", 0, {edge_attr(1, 4, 0, 13)}, 16, 4, EDGE_STATUS_ERROR, -1},
      {"u8 components past the stride", 0, {edge_attr(1, 6, 4, 253)}, 255, 4, EDGE_STATUS_ERROR, -1},
  };
  for (const row& r : rows) {
    writer w;
    format_a a;
    if (r.slot != 7) a.table(0, r.stride, r.descriptors);
    std::vector<u8> b = a.bytes();
    // Slot 7's offset is the halfword at byte 16, so a block of 16 bytes ends just before it.
    if (r.slot == 7) b.resize(16);
    // The block's own length word is kept equal to its real size, so a refusal comes from the cut
    // and not from two lengths that disagree.
    be_store16(b.data(), static_cast<u16>(b.size()));
    std::memcpy(w.s->block_a, b.data(), b.size());
    w.op.block_a_length = static_cast<u32>(b.size());
    w.op.output_vertex_count = r.vertices;
    // Kind 1 is the one stream present, so a descriptor naming kind 2 is skipped before its format
    // matters.
    w.stream(1, r.vertices);
    w.op.info = 0xBEEF;
    EXPECT_EQ(w.write(r.slot), r.status) << r.what;
    if (r.info >= 0) {
      EXPECT_EQ(w.op.info, r.info) << r.what;
    }
  }
}

TEST_F(EdgeOutput, RecordDataPastBlockAIsRefused) {
  // The record's descriptors, its range table and a range record each cut by block A's
  // length.
  struct row {
    const char* what;
    u32 cut;  // bytes of block A kept (its length word says so)
    u32 status;
  };
  format_a a;
  // The first attribute uses range number 1, so the second entry of the range table must be
  // readable. The record starts with 4 bytes, then two 4-byte descriptors, then two 2-byte range
  // entries.
  const u16 table = a.table(0, 16, {edge_attr(1, 0, 2, 0, 1), edge_attr(2, 0, 1, 8)}, {0, 0});
  const u16 record = a.floats({2.0f, 2.0f, 1.0f, 1.0f});
  a.set_range(table, 2, 1, record);
  const u32 whole = static_cast<u32>(a.bytes().size());
  // The cuts fall in the last float of the range record, one byte before the end of the second
  // range entry, and in the middle of the second descriptor.
  const row rows[] = {
      {"whole", whole, EDGE_STATUS_OK},
      {"the range record cut", whole - 4, EDGE_STATUS_ERROR},
      {"the range table cut", table + 4u + 8 + 3, EDGE_STATUS_ERROR},
      {"the descriptors cut", table + 4u + 6, EDGE_STATUS_ERROR},
  };
  for (const row& r : rows) {
    writer w;
    std::vector<u8> b = a.bytes();
    b.resize(r.cut);
    be_store16(b.data(), static_cast<u16>(r.cut));
    std::memcpy(w.s->block_a, b.data(), b.size());
    w.op.block_a_length = r.cut;
    w.op.output_vertex_count = 4;
    float* e = w.stream(1, 4);
    e[0] = 5.0f;
    EXPECT_EQ(w.write(0), r.status) << r.what;
    if (r.status == EDGE_STATUS_OK) {
      EXPECT_EQ(edge_float(be_load32(w.slot(0))), 2.0f) << r.what;  // (5 - 1) / 2
    }
  }
}

TEST_F(EdgeOutput, AnEmptyRecordReservesZeroedVertices) {
  writer w;
  format_a a;
  a.table(4, 20, {});
  w.block(a);
  w.op.output_vertex_count = 5;
  // Nonzero filler makes it visible which bytes the writer clears.
  std::memset(w.s->staging, 0xAA, 400);
  w.op.staging_used = 3;
  ASSERT_EQ(w.write(4), 0u);
  EXPECT_EQ(w.op.slot_staging_offset[4], 16u);
  // Staging restarts at the next multiple of 16 after 3, and five vertices round up to eight of 20
  // bytes, so use ends at 16 + 160 = 176.
  EXPECT_EQ(w.op.staging_used, 16u + 8 * 20);
  // The padding from byte 3 to the aligned start is cleared along with the vertices, while byte 2,
  // which belongs to earlier data, stays.
  for (u32 i = 3; i < 16 + 8 * 20; i++) ASSERT_EQ(w.s->staging[i], 0) << i;
  EXPECT_EQ(w.s->staging[2], 0xAA);
  // A record without attributes still counts as written output for its slot.
  EXPECT_EQ(w.op.slot_written[4], 1);
}

}  // namespace
