// EDGE vertex normals and tangents (opcode 34) on streams and triangles filled directly:
// the checks, area-weighted normals, held-back triangles, the tangent formula with its
// det = 0 and zero-area rules, and streams too small to reuse.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "edge_geometry_test_util.h"
#include "spurs/edge_normals.h"

namespace {

class EdgeNormals : public EdgeGeometry {
 protected:
  float* pos = nullptr;
  void positions(const std::vector<float>& xyz) {
    std::vector<float> e;
    for (size_t i = 0; i + 2 < xyz.size(); i += 3) e.insert(e.end(), {xyz[i], xyz[i + 1], xyz[i + 2], 1.0f});
    pos = stream(1, e);
    op.vertex_count = static_cast<u32>(xyz.size() / 3);
  }
  float* uvs(const std::vector<float>& uv) {
    std::vector<float> e;
    for (size_t i = 0; i + 1 < uv.size(); i += 2) e.insert(e.end(), {uv[i], uv[i + 1], 0.0f, 0.0f});
    return stream(5, e);
  }
  const float* kind(u8 k) const {
    for (u32 i = 0; i < op.stream_count; i++) {
      if (op.streams[i].kind == k) return op.streams[i].data;
    }
    return nullptr;
  }
  void expect_xyzw(const float* e, float x, float y, float z, float w, float tol = 1e-6f) {
    EXPECT_NEAR(e[0], x, tol);
    EXPECT_NEAR(e[1], y, tol);
    EXPECT_NEAR(e[2], z, tol);
    EXPECT_EQ(e[3], w);
  }
};

TEST_F(EdgeNormals, FlagsZeroTouchNothing) {
  positions({0, 0, 0, 1, 0, 0, 0, 1, 0});
  triangles({0, 1, 2, 3});  // 4 indices: would fail any check
  const u32 streams = op.stream_count, arena = op.arena_used;
  EXPECT_TRUE(edge_op_normals_tangents(&op, s, 0));
  EXPECT_TRUE(edge_op_normals_tangents(&op, s, 0xFC));
  EXPECT_EQ(op.stream_count, streams);
  EXPECT_EQ(op.arena_used, arena);
}

TEST_F(EdgeNormals, ChecksFailTheOp) {
  struct check {
    const char* name;
    u32 vertices, out, held;
    bool with_positions;
  };
  const check cases[] = {
      {"no vertices", 0, 3, 0, true},        {"no positions", 3, 3, 0, false},
      {"7 indices", 3, 7, 0, true},          {"held above the count", 3, 3, 6, true},
      {"held not whole triangles", 3, 6, 2, true}, {"an index past the vertices", 2, 3, 0, true},
  };
  for (const check& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    positions({0, 0, 0, 1, 0, 0, 0, 1, 0});
    if (!c.with_positions) op.position_stream = nullptr;
    op.vertex_count = c.vertices;
    triangles({0, 1, 2, 0, 1, 2, 0});
    op.index_count_out = c.out;
    op.index_count_held = c.held;
    op.info = 77;
    EXPECT_FALSE(edge_op_normals_tangents(&op, s, 1));
    EXPECT_EQ(op.info, 77);
  }
}

// A corner shared by three faces of areas 0.5, 2 and 4.5 in the three axis planes.
TEST_F(EdgeNormals, CornerNormalIsTheAreaWeightedSum) {
  positions({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 2, 0, 0, 0, 2, 0, 0, 3, 3, 0, 0, 0, 0, 9});
  triangles({0, 1, 2, 0, 3, 4, 0, 5, 6});
  ASSERT_TRUE(edge_op_normals_tangents(&op, s, 1));
  const float* n = kind(2);
  ASSERT_NE(n, nullptr);
  const float len = std::sqrt(4.0f * 4 + 9 * 9 + 1);
  expect_xyzw(n, 4 / len, 9 / len, 1 / len, 0);
  expect_xyzw(n + 4, 0, 0, 1, 0);
  expect_xyzw(n + 12, 1, 0, 0, 0);
  expect_xyzw(n + 28, 0, 0, 0, 0);  // vertex 7 is used by no triangle
}

TEST_F(EdgeNormals, HeldBackTrianglesFeedTheirFirstVertexOnly) {
  positions({0, 0, 0, 1, 0, 0, 0, 1, 0, 5, 5, 5, 6, 5, 5, 5, 6, 5});
  triangles({0, 1, 2, 3, 4, 5}, 1);
  ASSERT_TRUE(edge_op_normals_tangents(&op, s, 1));
  const float* n = kind(2);
  expect_xyzw(n + 12, 0, 0, 1, 0);
  expect_xyzw(n + 16, 0, 0, 0, 0);
  expect_xyzw(n + 20, 0, 0, 0, 0);
}

TEST_F(EdgeNormals, TangentsFollowTheTextureDirection) {
  struct tangent_case {
    const char* name;
    std::vector<float> xyz, uv;
    float tx, ty, tz;
  };
  const float h = 1 / std::sqrt(2.0f);
  const tangent_case cases[] = {
      {"u along x", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 0, 1, 0, 0, 1}, 1, 0, 0},
      {"u along y", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 0, 0, 1, 1, 0}, 0, 1, 0},
      // Collinear coordinates (det = 0): t = -A r per axis, (2, -1, 0) / sqrt(8, 2) here.
      {"det = 0", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 0, 1, 1, 2, 2}, h, -h, 0},
      // Zero area: weight 0, so nothing is added, but w is still set.
      {"zero area", {0, 0, 0, 1, 0, 0, 2, 0, 0}, {0, 0, 1, 0, 0, 1}, 0, 0, 0},
  };
  for (const tangent_case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    positions(c.xyz);
    uvs(c.uv);
    triangles({0, 1, 2});
    ASSERT_TRUE(edge_op_normals_tangents(&op, s, 2));
    const float* t = kind(3);
    ASSERT_NE(t, nullptr);
    for (u32 v = 0; v < 3; v++) expect_xyzw(t + 4 * v, c.tx, c.ty, c.tz, 1.0f, 1e-5f);
    EXPECT_EQ(kind(2), nullptr);  // no normals asked for
  }
}

TEST_F(EdgeNormals, TangentsNeedTextureCoordinates) {
  positions({0, 0, 0, 1, 0, 0, 0, 1, 0});
  triangles({0, 1, 2});
  EXPECT_FALSE(edge_op_normals_tangents(&op, s, 3));
  EXPECT_NE(kind(2), nullptr);  // the normals completed before the failure stay
}

TEST_F(EdgeNormals, ExistingStreamsAreReusedWhenTheyHoldEveryVertex) {
  positions({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // 10
  float* normals = stream(2, std::vector<float>(64, 9.0f), 16);
  triangles({0, 1, 2});
  const u32 streams = op.stream_count;
  ASSERT_TRUE(edge_op_normals_tangents(&op, s, 1));
  EXPECT_EQ(op.stream_count, streams);
  expect_xyzw(normals, 0, 0, 1, 0);
  EXPECT_EQ(normals[4 * 12], 0.0f);  // all of the first 16 elements were zeroed
}

// An existing stream of 8 elements cannot take 10 vertices (16 elements zeroed): the op
// fails instead of writing past it.
TEST_F(EdgeNormals, ExistingStreamsTooSmallFailTheOp) {
  for (const u8 flags : {u8{1}, u8{2}}) {
    SCOPED_TRACE(int(flags));
    SetUp();
    positions({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    uvs(std::vector<float>(20, 0.0f));
    float* small = stream(flags == 1 ? 2 : 3, std::vector<float>(32, 9.0f), 8);
    float* after = stream(7, std::vector<float>(32, 5.0f), 8);
    triangles({0, 1, 2});
    EXPECT_FALSE(edge_op_normals_tangents(&op, s, flags));
    EXPECT_EQ(small[0], 9.0f);
    EXPECT_EQ(after[0], 5.0f);
  }
}

}  // namespace
