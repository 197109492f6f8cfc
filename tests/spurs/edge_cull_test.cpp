// EDGE triangle culling (opcode 37) and vertex compaction (opcode 38), on an op context
// and scratch filled directly: the order of the triangle tests over their edge cases, the
// in-place list, the compaction tables, and indices past the vertex count.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "edge_geometry_test_util.h"
#include "spurs/edge_cull.h"

namespace {

float bits_float(u32 bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// The window bias the op adds for a cull mode, so a test can cancel it in the viewport
// offset and place vertices at window coordinates (x - 1/64, y - 1/64).
float window_bias(u8 mode) {
  return (mode != 0 ? bits_float(0xBE80BE80u) : 0.0f) + ((mode & 0xFB) == 1 ? 0.3125f : 0.5f);
}

class EdgeCull : public EdgeGeometry {
 protected:
  // Scissor 200 x 200 at the origin; clip x = x, clip y = y, clip z = `clip_z`, clip w = z
  // (a vertex with z < 0 is behind the eye).
  void cull_block(u8 mode, u8 flip, u8 clip_test, float clip_z = 0.0f) {
    op.cull_block_present = 1;
    op.cull_bytes[0] = mode;
    op.cull_bytes[1] = flip;
    op.cull_bytes[2] = clip_test;
    const u16 sc[4] = {0, 200, 0, 200};
    std::memcpy(op.cull_u16, sc, sizeof sc);
    const float a[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, clip_z, 0, 0, 1, 0};
    std::memcpy(op.cull_floats, a, sizeof a);
    const float wb = window_bias(mode);
    op.cull_floats[16] = 1.0f;
    op.cull_floats[17] = -wb;
    op.cull_floats[18] = 1.0f;
    op.cull_floats[19] = -wb;
  }
  void positions(const std::vector<float>& xyz) {
    std::vector<float> e;
    for (size_t i = 0; i + 2 < xyz.size(); i += 3) e.insert(e.end(), {xyz[i], xyz[i + 1], xyz[i + 2], 1.0f});
    stream(1, e);
    op.vertex_count = op.output_vertex_count = static_cast<u32>(xyz.size() / 3);
  }
};

struct cull_case {
  const char* name;
  u8 mode, flip, clip_test;
  float clip_z;
  u8 stream_flag;
  std::vector<float> xyz;  // three vertices
  bool kept;
};

TEST_F(EdgeCull, TrianglesAreTestedInTheirOrder) {
  const float b = 0.1f;  // a small offset inside one pixel
  const cull_case cases[] = {
      {"front face kept", 0, 0, 0, 0, 0, {10, 10, 1, 10, 50, 1, 50, 10, 1}, true},
      {"back face culled", 0, 0, 0, 0, 0, {10, 10, 1, 50, 10, 1, 10, 50, 1}, false},
      {"back face kept with the winding flip", 0, 1, 0, 0, 0, {10, 10, 1, 50, 10, 1, 10, 50, 1}, true},
      {"front face culled with the winding flip", 0, 1, 0, 0, 0, {10, 10, 1, 10, 50, 1, 50, 10, 1}, false},
      {"all beyond the far plane culled", 0, 0, 0, 5, 0, {10, 10, 1, 10, 50, 1, 50, 10, 1}, false},
      {"clip-test byte shares only the behind bit", 0, 0, 1, 5, 0, {10, 10, 1, 10, 50, 1, 50, 10, 1}, true},
      {"all near-clipped culled", 0, 0, 0, -5, 0, {10, 10, 1, 10, 50, 1, 50, 10, 1}, false},
      {"one behind the eye kept though back-facing", 0, 0, 0, 0, 0, {10, 10, 1, 50, 10, 1, 10, 50, -1}, true},
      {"one behind the eye kept though degenerate", 0, 0, 0, 0, 0, {10, 10, 1, 10, 10, 1, 10, 10, -1}, true},
      {"all behind the eye culled", 0, 0, 0, 0, 0, {10, 10, -1, 10, 50, -1, 50, 10, -1}, false},
      {"two coincident vertices culled", 0, 0, 0, 0, 0, {10, 10, 1, 10, 10, 1, 50, 10, 1}, false},
      {"two coincident vertices kept with the stream flag", 0, 0, 0, 0, 1, {10, 10, 1, 10, 10, 1, 50, 10, 1}, true},
      {"back face kept with the stream flag", 0, 0, 0, 0, 1, {10, 10, 1, 50, 10, 1, 10, 50, 1}, true},
      {"right of the scissor culled", 0, 0, 0, 0, 0, {250, 10, 1, 250, 50, 1, 290, 10, 1}, false},
      {"left of the scissor culled", 0, 0, 0, 0, 0, {-50, 10, 1, -50, 50, 1, -10, 10, 1}, false},
      {"below the scissor culled", 0, 0, 0, 0, 0, {10, 250, 1, 10, 290, 1, 50, 250, 1}, false},
      {"above the scissor culled", 0, 0, 0, 0, 0, {10, -90, 1, 10, -50, 1, 50, -90, 1}, false},
      {"straddling the scissor edge kept", 0, 0, 0, 0, 0, {190, 10, 1, 190, 50, 1, 250, 10, 1}, true},
      {"between pixel centres culled", 0, 0, 0, 0, 0, {10 + b, 10 + b, 1, 10 + b, 10 + 3 * b, 1, 10 + 3 * b, 10 + b, 1}, false},
      {"covering a pixel centre kept", 0, 0, 0, 0, 0, {10 + b, 10 + b, 1, 10 + b, 11 + b, 1, 11 + b, 10 + b, 1}, true},
      {"sample mode: one sub-unit column culled", 1, 0, 0, 0, 0, {2.05f, 2.05f, 1, 2.05f, 4, 1, 2.15f, 2.05f, 1}, false},
      {"sample mode: different cells kept", 1, 0, 0, 0, 0, {1, 1, 1, 1, 3, 1, 3, 1, 1}, true},
      {"sample mode: within one cell kept by the table", 1, 0, 0, 0, 0, {2.1f, 2.1f, 1, 2.1f, 2.6f, 1, 2.6f, 2.1f, 1}, true},
      {"sample mode: cell column one kept by the table", 1, 0, 0, 0, 0, {2.35f, 2.1f, 1, 2.35f, 2.6f, 1, 2.6f, 2.1f, 1}, true},
  };
  for (const cull_case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    cull_block(c.mode, c.flip, c.clip_test, c.clip_z);
    op.stream_flag = c.stream_flag;
    positions(c.xyz);
    triangles({0, 1, 2});
    edge_op_cull_triangles(&op, s, false);
    EXPECT_EQ(op.index_count_out, c.kept ? 3u : 0u);
  }
}

TEST_F(EdgeCull, RecordsHoldWindowCoordinatesAndClipFlags) {
  cull_block(0, 0, 0, 0.5f);
  positions({10, 20, 1, 30, 40, -2, 5, 6, 0.25f});
  edge_op_cull_triangles(&op, s, false);
  const auto* rec = reinterpret_cast<const edge_cull_vertex*>(s->cull_work);
  EXPECT_FLOAT_EQ(rec[0].x, 10 - 1.0f / 64);
  EXPECT_FLOAT_EQ(rec[0].y, 20 - 1.0f / 64);
  EXPECT_EQ(rec[0].flags, 0u);
  // Behind the eye: divided by abs(w), then moved by the scissor size.
  EXPECT_FLOAT_EQ(rec[1].x, 15 - 1.0f / 64 + 200);
  EXPECT_FLOAT_EQ(rec[1].y, 20 - 1.0f / 64 + 200);
  EXPECT_EQ(rec[1].flags, EDGE_CLIP_BEHIND);
  EXPECT_EQ(rec[2].flags, EDGE_CLIP_FAR);  // clip z 0.5 > w 0.25
  EXPECT_EQ(rec[2].zero, 0u);
}

TEST_F(EdgeCull, ObjectMatrixIsAppliedBeforeTheProjection) {
  cull_block(0, 0, 0);
  // B moves x by 100: the triangle left of the scissor comes into it.
  const float m[16] = {1, 0, 0, 100, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  std::memcpy(op.matrix, m, sizeof m);
  positions({-50, 10, 1, -50, 50, 1, -10, 10, 1});
  triangles({0, 1, 2});
  edge_op_cull_triangles(&op, s, false);
  EXPECT_EQ(op.index_count_out, 0u);
  op.matrix_present = 1;
  triangles({0, 1, 2});
  edge_op_cull_triangles(&op, s, false);
  EXPECT_EQ(op.index_count_out, 3u);
  const auto* rec = reinterpret_cast<const edge_cull_vertex*>(s->cull_work);
  EXPECT_FLOAT_EQ(rec[0].x, 50 - 1.0f / 64);
}

// Four front-facing triangles over 6 vertices; the second faces away and goes.
TEST_F(EdgeCull, KeptTrianglesMoveDownInPlace) {
  for (const bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "opcode 38" : "opcode 37");
    SetUp();
    cull_block(0, 0, 0);
    positions({10, 10, 1, 10, 50, 1, 50, 10, 1, 60, 60, 1, 60, 100, 1, 100, 60, 1});
    triangles({0, 1, 2, 3, 5, 4, 3, 4, 5, 2, 1, 0});
    edge_op_cull_triangles(&op, s, compact);
    ASSERT_EQ(op.index_count_out, 6u);
    EXPECT_EQ(op.index_count_held, 0u);
    if (!compact) {
      const u16 want[2][4] = {{0, 1, 2, 0}, {3, 4, 5, 3}};
      for (u32 t = 0; t < 2; t++) {
        for (u32 c = 0; c < 4; c++) EXPECT_EQ(s->triangles[t][c], want[t][c]) << t << "," << c;
      }
      EXPECT_EQ(op.compacted, 0u);
    } else {
      // Vertices 4, 5 become 0, 1 and vertices 0 to 3 become 2 to 5.
      const u16 want[2][4] = {{2, 3, 4, 0}, {5, 0, 1, 0}};
      for (u32 t = 0; t < 2; t++) {
        for (u32 c = 0; c < 4; c++) EXPECT_EQ(s->triangles[t][c], want[t][c]) << t << "," << c;
      }
      const u16 remap[8] = {4, 5, 0, 1, 2, 3, 0, 0};
      for (u32 k = 0; k < 8; k++) EXPECT_EQ(s->remap[k], remap[k]) << k;
      EXPECT_EQ(op.compacted, 1u);
      EXPECT_EQ(op.compacted_count, 6u);
    }
  }
}

TEST_F(EdgeCull, CompactionLeavesOutUnusedVertices) {
  cull_block(0, 0, 0);
  // Vertices 1, 4 and 8 are used by no triangle; vertex 9 only by a culled one.
  positions({10, 10, 1, 0, 0, 1, 10, 50, 1, 50, 10, 1, 0, 0, 1, 60, 60, 1, 60, 100, 1, 100, 60, 1, 0, 0, 1, 5, 5, 1});
  std::memset(s->remap, 0x77, 32);
  triangles({0, 2, 3, 5, 6, 7, 9, 9, 9});
  edge_op_cull_triangles(&op, s, true);
  ASSERT_EQ(op.index_count_out, 6u);
  // Groups 8-11, 4-7, 0-3: 5, 6, 7 first, then 0, 2, 3.
  const u16 remap[8] = {5, 6, 7, 0, 2, 3, 0, 0};
  for (u32 k = 0; k < 8; k++) EXPECT_EQ(s->remap[k], remap[k]) << k;
  EXPECT_EQ(op.compacted_count, 6u);
  EXPECT_EQ(s->vertex_flags[1], EDGE_VERTEX_UNUSED);
  EXPECT_EQ(s->vertex_flags[9], EDGE_VERTEX_UNUSED);
  const u16 want[2][3] = {{3, 4, 5}, {0, 1, 2}};
  for (u32 t = 0; t < 2; t++) {
    for (u32 c = 0; c < 3; c++) EXPECT_EQ(s->triangles[t][c], want[t][c]);
  }
}

TEST_F(EdgeCull, NoTriangleKeptCompactsToNothing) {
  cull_block(0, 0, 0);
  positions({10, 10, 1, 50, 10, 1, 10, 50, 1});
  triangles({0, 1, 2});
  edge_op_cull_triangles(&op, s, true);
  EXPECT_EQ(op.index_count_out, 0u);
  EXPECT_EQ(op.compacted, 1u);
  EXPECT_EQ(op.compacted_count, 0u);
}

TEST_F(EdgeCull, HeldBackTrianglesAreDropped) {
  for (const bool compact : {false, true}) {
    SetUp();
    cull_block(0, 0, 0);
    positions({10, 10, 1, 10, 50, 1, 50, 10, 1, 60, 60, 1, 60, 100, 1, 100, 60, 1});
    triangles({0, 1, 2, 3, 4, 5}, 1);
    edge_op_cull_triangles(&op, s, compact);
    EXPECT_EQ(op.index_count_out, 3u);
    EXPECT_EQ(op.index_count_held, 0u);
    if (compact) {
      EXPECT_EQ(op.compacted_count, 3u);
    }
  }
}

// An index at or past the vertex count names no record: the triangle is culled, and
// nothing past the tables is read or written (the asan build checks the latter).
TEST_F(EdgeCull, IndicesPastTheVertexCountAreCulled) {
  for (const u16 bad : {u16{6}, u16{4096}, u16{0xFFFF}}) {
    for (const bool compact : {false, true}) {
      SCOPED_TRACE(bad);
      SetUp();
      cull_block(0, 0, 0);
      positions({10, 10, 1, 10, 50, 1, 50, 10, 1, 60, 60, 1, 60, 100, 1, 100, 60, 1});
      triangles({0, 1, bad, 3, 4, 5, bad, bad, bad});
      edge_op_cull_triangles(&op, s, compact);
      ASSERT_EQ(op.index_count_out, 3u);
      EXPECT_EQ(s->triangles[0][0], compact ? 2 : 3);
      if (compact) {
        EXPECT_EQ(op.compacted_count, 3u);
      }
    }
  }
}

TEST_F(EdgeCull, UnmetPreconditionsChangeNothing) {
  struct pre {
    const char* name;
    u8 block;
    bool with_positions;
    u32 vertices;
  };
  const pre cases[] = {{"no culling block", 0, true, 3}, {"no position stream", 1, false, 3}, {"too many vertices", 1, true, 4097}};
  for (const pre& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    cull_block(0, 0, 0);
    op.cull_block_present = c.block;
    positions({10, 10, 1, 50, 10, 1, 10, 50, 1});
    if (!c.with_positions) op.position_stream = nullptr;
    op.output_vertex_count = c.vertices;
    triangles({0, 1, 2}, 0);
    edge_op_cull_triangles(&op, s, true);
    EXPECT_EQ(op.index_count_out, 3u);
    EXPECT_EQ(op.compacted, 0u);
    EXPECT_EQ(s->triangles[0][3], 0x5A5A);
  }
}

}  // namespace
