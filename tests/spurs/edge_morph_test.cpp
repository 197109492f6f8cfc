// EDGE blend shapes (opcode 29) and morphs (opcode 35) on blocks, tables and streams
// filled directly: the weight, the descriptor checks with their info values, the
// bit-packed deltas, and the extra vertices moved toward their partners.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "edge_geometry_test_util.h"
#include "guest_endian.h"
#include "spurs/edge_morph.h"

namespace {

constexpr u32 PARAMS = 16;  // the parameters follow descriptor 0

class EdgeBlend : public EdgeGeometry {
 protected:
  // Data of the kind 3 stream, four floats per vertex. SetUp fills it so that component c of
  // vertex v holds 10 * (4v + c), which was() recomputes.
  float* target = nullptr;
  // The bit-packed deltas that apply() hands to the op. Entries go by position in the active list,
  // so entry 0 belongs to vertex 2 and entry 1 to vertex 5.
  std::vector<u8> bits;
  // Descriptor 0 of the blend-shape block: kind 3, `flags`, widths; parameters with scale
  // 2^21 and bias -2^21, so a field c decodes to the delta c exactly.
  void descriptor(u8 kind, u8 flags, std::array<u8, 4> widths, u32 offset_word = 0) {
    u8* b = s->blend_block;
    std::memset(b, 0, EDGE_BLEND_BLOCK_BYTES);
    b[8] = kind;
    b[9] = flags;
    be_store16(b + 10, PARAMS);
    std::memcpy(b + 12, widths.data(), 4);
    // The low four bits of the flags give the component count m. The parameters are m scales, then
    // m biases, then m offset words, 12 * m bytes in all.
    const u32 m = flags & 0xF;
    // Flag 0x40 keeps the parameters in the blend-shape block itself; without it they go at the
    // same offset in format block A.
    u8* params = (flags & 0x40) != 0 ? b : s->block_a;
    for (u32 k = 0; k < m; k++) {
      be_store32(params + PARAMS + 4 * k, 0x4A000000u);       // 2^21
      be_store32(params + PARAMS + 4 * (m + k), 0xCA000000u);  // -2^21
    }
    for (u32 k = 0; k < m; k++) be_store32(params + PARAMS + 4 * (2 * m + k), offset_word);
    op.blend_block_length = PARAMS + 12 * 4;
    // With the parameters in the blend-shape block, block A gets length 0, so an op that looked
    // for them there would have nothing to read.
    op.block_a_length = (flags & 0x40) != 0 ? 0 : PARAMS + 12 * 4;
  }
  void active(const std::vector<u16>& vertices) {
    std::memcpy(s->active, vertices.data(), 2 * vertices.size());
    op.active_count = static_cast<u32>(vertices.size());
  }
  // Tests also call this by hand inside their loops: the op changes the stream in place, so every
  // case needs the starting values back.
  void SetUp() override {
    EdgeGeometry::SetUp();
    std::vector<float> e(4 * 8);
    for (u32 i = 0; i < 32; i++) e[i] = 10.0f * i;
    target = stream(3, e);
    op.vertex_count = 8;
    active({2, 5});
    bits = {1, 2, 3, 4, 5, 6};  // widths 8, 8, 8, 0: entry 0 (1, 2, 3), entry 1 (4, 5, 6)
  }
  // Runs the op on descriptor 0 with the whole of `bits` as its source. The weight is signed with
  // 12 fraction bits: 0x1000 is 1, 0x0800 is 0.5 and 0xF000 is -1.
  bool apply(u16 weight, u16 offset = 0) {
    return edge_op_apply_blend_shape(&op, s, {bits.data(), static_cast<u32>(bits.size())}, 0, offset, weight);
  }
  // The value SetUp stored, for example was(2, 1) = 10 * (8 + 1) = 90.
  float was(u32 vertex, u32 c) const { return 10.0f * (4 * vertex + c); }
};

TEST_F(EdgeBlend, WeightScalesTheDecodedDelta) {
  struct weight_case {
    u16 weight;
    float factor;
  };
  for (const weight_case c : {weight_case{0x1000, 1}, weight_case{0xF000, -1}, weight_case{0x0800, 0.5f}}) {
    SCOPED_TRACE(c.weight);
    SetUp();
    descriptor(3, 0x40 | 3, {8, 8, 8, 0});
    ASSERT_TRUE(apply(c.weight));
    for (u32 k = 0; k < 3; k++) {
      // At weight 0x0800 vertex 2 gets half of (1, 2, 3), so its x goes from 80 to 80.5.
      EXPECT_EQ(target[4 * 2 + k], was(2, k) + c.factor * float(1 + k));
      EXPECT_EQ(target[4 * 5 + k], was(5, k) + c.factor * float(4 + k));
    }
    // The fourth component has width 0 and lies past the component count, so it keeps its value.
    EXPECT_EQ(target[4 * 2 + 3], was(2, 3));
    EXPECT_EQ(target[4 * 3], was(3, 0));  // not active
  }
}

TEST_F(EdgeBlend, ZeroWeightChangesNothingEvenWithAnInvalidDescriptor) {
  // Kind 0, nine components and widths of 30 would each be refused at a nonzero weight. Success
  // with info still 55 shows that a zero weight returns before the descriptor is looked at.
  descriptor(0, 9, {30, 30, 30, 30});
  op.info = 55;
  EXPECT_TRUE(apply(0));
  EXPECT_EQ(target[8], was(2, 0));
  EXPECT_EQ(op.info, 55);
}

TEST_F(EdgeBlend, OneComponentStillSkipsTheOtherWidths) {
  // The distance between entries is the sum of all four widths, here 24 bits, whatever the
  // component count. Stepping by the first width alone would give vertex 5 the delta 2 instead of
  // 4.
  descriptor(3, 0x40 | 1, {8, 8, 8, 0});
  ASSERT_TRUE(apply(0x1000));
  EXPECT_EQ(target[8], was(2, 0) + 1);
  EXPECT_EQ(target[20], was(5, 0) + 4);  // entry 1 starts 24 bits in
  EXPECT_EQ(target[9], was(2, 1));
  EXPECT_EQ(target[21], was(5, 1));
}

TEST_F(EdgeBlend, FieldsArePackedMostSignificantBitFirst) {
  // Widths 3, 5, 0, 0: entry 0 = 101 00011, entry 1 = 110 11111.
  bits = {0xA3, 0xDF};
  // The two 8-bit entries fill the two source bytes exactly. Reading from the low end would take
  // 011 = 3 as the first field of 0xA3 instead of 101 = 5.
  descriptor(3, 0x40 | 2, {3, 5, 0, 0});
  ASSERT_TRUE(apply(0x1000));
  EXPECT_EQ(target[8], was(2, 0) + 5);
  EXPECT_EQ(target[9], was(2, 1) + 3);
  EXPECT_EQ(target[20], was(5, 0) + 6);
  EXPECT_EQ(target[21], was(5, 1) + 31);
}

TEST_F(EdgeBlend, IntegerOffsetsAndFormatBlockParameters) {
  // An integer offset of 4 adds one unit of the field (fields sit two bits up).
  descriptor(3, 0x20 | 3, {8, 8, 8, 0}, 4);
  ASSERT_TRUE(apply(0x1000));
  // The field 1 plus one unit of offset gives a delta of 2; below, entry 1's third field 6 becomes
  // 7 the same way.
  EXPECT_EQ(target[8], was(2, 0) + 2);
  EXPECT_EQ(target[22], was(5, 2) + 7);
}

TEST_F(EdgeBlend, FailuresReportTheirInfo) {
  struct failure {
    const char* name;
    u8 kind, flags;
    std::array<u8, 4> widths;
    u32 blend_length;  // 0: as written
    u16 offset;
    u16 info;
  };
  // Lengths and offsets sit just past their limits. A descriptor takes 16 bytes, so 15 cut it;
  // three components need 36 bytes of parameters, so 16 + 35 is one short. The two entries use all
  // six source bytes, so any nonzero offset runs past them.
  const failure cases[] = {
      {"descriptor past the block", 3, 0x43, {8, 8, 8, 0}, 15, 0, 0},
      {"kind 0", 0, 0x43, {8, 8, 8, 0}, 0, 0, 0},
      {"five components", 3, 0x45, {8, 8, 8, 0}, 0, 0, 3},
      {"a width of 22", 3, 0x43, {8, 22, 8, 0}, 0, 0, 22},
      {"parameters past the block", 3, 0x63, {8, 8, 8, 0}, 16 + 35, 0, PARAMS},
      {"a kind matching no stream", 9, 0x43, {8, 8, 8, 0}, 0, 0, 9},
      {"bit data past the source", 3, 0x43, {8, 8, 8, 0}, 0, 1, 1},
  };
  for (const failure& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    descriptor(c.kind, c.flags, c.widths);
    if (c.blend_length != 0) op.blend_block_length = c.blend_length;
    EXPECT_FALSE(apply(0x1000, c.offset));
    EXPECT_EQ(op.info, c.info);
    // A refused op leaves the stream as it was, so the checks must come before the first delta is
    // added.
    EXPECT_EQ(target[8], was(2, 0));
  }
  // Descriptor 1 of a block that holds only descriptor 0 reports its index.
  SetUp();
  descriptor(3, 0x43, {8, 8, 8, 0});
  // Descriptor 1 would take bytes 16 to 31, and 20 bytes end inside it.
  op.blend_block_length = 20;
  EXPECT_FALSE(edge_op_apply_blend_shape(&op, s, {bits.data(), 6}, 1, 0, 0x1000));
  EXPECT_EQ(op.info, 1);
}

TEST_F(EdgeBlend, ActiveVerticesPastTheStreamFail) {
  descriptor(3, 0x43, {8, 8, 8, 0});
  // Vertex 2 is valid and comes first, yet it must stay unchanged: the whole active list is
  // checked before any vertex is written.
  active({2, 4000});
  EXPECT_FALSE(apply(0x1000));
  EXPECT_EQ(op.info, 3);
  EXPECT_EQ(target[8], was(2, 0));
}

class EdgeMorph : public EdgeGeometry {
 protected:
  float* a = nullptr;
  float* b = nullptr;
  // Vertices 0..3 base, 4..5 extra with partners 1 and 3, in two streams.
  void SetUp() override {
    EdgeGeometry::SetUp();
    std::vector<float> e(4 * 6), f(4 * 6);
    for (u32 i = 0; i < 24; i++) {
      // The streams hold different values, 4v + c in the first and 100 + 2 * (4v + c) in the
      // second, so mixing them up would show.
      e[i] = float(i);
      f[i] = 100.0f + 2 * i;
    }
    a = stream(1, e);
    b = stream(2, f);
    op.vertex_count = 6;
    op.base_vertex_count = 4;
    op.extra_vertex_count = 2;
    op.partner_table_present = 1;
    op.partner_count = 2;
    // Partners are indexed by extra vertex, not by vertex number: entry 0 serves vertex 4 and
    // entry 1 serves vertex 5.
    s->partners[0] = 1;
    s->partners[1] = 3;
  }
};

TEST_F(EdgeMorph, ExtraVerticesMoveTowardTheirPartners) {
  struct morph_case {
    float param;
    float moved;  // share of the way to the partner
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The share moved is 1 - param with param clamped to 0..1, and NaN counts as 0. At 0.25, a[16]
  // goes from 16 toward 4 by three quarters, to 7.
  for (const morph_case c : {morph_case{0.25f, 0.75f}, morph_case{1.0f, 0}, morph_case{2.0f, 0}, morph_case{0, 1},
                             morph_case{-3, 1}, morph_case{nan, 1}}) {
    SCOPED_TRACE(c.param);
    SetUp();
    op.float_param = c.param;
    ASSERT_TRUE(edge_op_morph(&op, s));
    for (u32 comp = 0; comp < 4; comp++) {
      const float e4 = float(16 + comp), p1 = float(4 + comp);
      EXPECT_FLOAT_EQ(a[16 + comp], e4 + (p1 - e4) * c.moved);
      const float e5 = 100.0f + 2 * (20 + comp), p3 = 100.0f + 2 * (12 + comp);
      EXPECT_FLOAT_EQ(b[20 + comp], e5 + (p3 - e5) * c.moved);
    }
    EXPECT_EQ(a[0], 0.0f);
  }
}

TEST_F(EdgeMorph, PartnersPastTheVertexCountFail) {
  op.float_param = 0.5f;
  // Partner 6 is the first index outside the six vertices. Partners are checked as the op reaches
  // them, so the earlier extra vertex has already moved when it fails.
  s->partners[1] = 6;
  EXPECT_FALSE(edge_op_morph(&op, s));
  EXPECT_FLOAT_EQ(a[16], 16 + (4 - 16) * 0.5f);  // the first extra vertex already moved
  SetUp();
  op.float_param = 0.5f;
  op.base_vertex_count = 5;  // 5 + 2 extra > 6 vertices
  EXPECT_FALSE(edge_op_morph(&op, s));
  // With a base count of 5, vertex 5 would be the first extra one. It stays at 20 because the
  // counts are checked before anything moves.
  EXPECT_EQ(a[20], 20.0f);
}

TEST_F(EdgeMorph, NothingMovesWithoutPartnersOrExtraVertices) {
  // Each variant removes one thing the op needs; all three must succeed and leave the stream
  // alone, not fail.
  for (u32 variant = 0; variant < 3; variant++) {
    SetUp();
    op.float_param = 0.5f;
    if (variant == 0) op.partner_table_present = 0;
    if (variant == 1) op.extra_vertex_count = 0;
    if (variant == 2) op.partner_count = 0;
    EXPECT_TRUE(edge_op_morph(&op, s));
    EXPECT_EQ(a[16], 16.0f) << variant;
  }
}

}  // namespace
