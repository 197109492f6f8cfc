// EDGE skinning (opcode 33) on tables, palettes and streams filled directly: the set-up
// failures and their info values, the control codes and lane mapping, the matrix path's
// normals and tangents, and the dual-quaternion path's reference, sign alignment and
// scale.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "edge_geometry_test_util.h"
#include "spurs/edge_skin.h"

namespace {

using vec3 = std::array<double, 3>;
using quat = std::array<double, 4>;  // x, y, z, w

// Set on a reference when more of the bone list follows. It fits under the offset because 48 x
// bone is a multiple of 16, so bit 2 is free.
constexpr u16 REF_MORE = 4;
// Added to the mode in the last argument of edge_op_skin to take the dual-quaternion path; the low
// bits still hold the mode, as in DQ | 7.
constexpr u8 DQ = 0x10;

// A reference is the bone's byte offset in the palette, 12 floats of 4 bytes each, so ref(1, true)
// is 48 + 4 = 52. The result must fit 16 bits, which holds up to bone 1365.
u16 ref(u32 bone, bool more = false) { return static_cast<u16>(48 * bone + (more ? REF_MORE : 0)); }

// Quaternions hold half the angle, hence 360 rather than 180 in the divisor: 90 degrees gives z =
// w = 0.7071. Past 180 degrees w turns negative, which the sign-alignment test relies on for its
// 320-degree bone.
quat rotation_z(double degrees) {
  const double h = degrees * 3.14159265358979323846 / 360.0;
  return {0, 0, std::sin(h), std::cos(h)};
}

vec3 cross(const vec3& a, const vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// A dual-quaternion palette entry: rotation q, then translation t, then scale s.
std::array<float, 12> dq_entry(const quat& q, const vec3& t, const vec3& s) {
  const vec3 qv{q[0], q[1], q[2]};
  // The order t x q matters: the dual part is half the product of t and q, which moves after
  // turning. Swapped, the translation itself would be rotated.
  const vec3 tq = cross(t, qv);
  const double dot = t[0] * q[0] + t[1] * q[1] + t[2] * q[2];
  // Layout: floats 0-3 the rotation, 4-7 the dual part, 8-10 the scale, 11 a constant 1. An
  // identity rotation with translation (5, 0, 0) stores a dual part of (2.5, 0, 0, 0).
  return {float(q[0]), float(q[1]), float(q[2]), float(q[3]),
          float(0.5 * (q[3] * t[0] + tq[0])), float(0.5 * (q[3] * t[1] + tq[1])), float(0.5 * (q[3] * t[2] + tq[2])),
          float(-0.5 * dot), float(s[0]), float(s[1]), float(s[2]), 1.0f};
}

// A double-precision model of one lane's dual-quaternion blend and position transform.
vec3 dq_model(const std::vector<std::array<float, 12>>& entries, const std::vector<double>& weights, u32 reference,
              const vec3& p) {
  // The caller passes the reference, so the model does not repeat the engine's choice of it and
  // the test states that choice separately.
  double r[4] = {}, d[4] = {}, s[3] = {};
  for (size_t k = 0; k < entries.size(); k++) {
    const auto& e = entries[k];
    double dot = 0;
    for (u32 c = 0; c < 4; c++) dot += double(e[c]) * entries[reference][c];
    // q and -q are the same rotation, but adding them cancels. An entry whose rotation points away
    // from the reference's is therefore subtracted, in both its real and dual parts.
    const double w = dot < 0 ? -weights[k] : weights[k];
    for (u32 c = 0; c < 4; c++) {
      r[c] += w * e[c];
      d[c] += w * e[4 + c];
    }
    // The scale takes the plain weight, since a flipped sign has no meaning for it. It is not
    // divided by the weights' sum either: weights 64, 128 and 32 of 255 blend unit scales to about
    // 0.88.
    for (u32 c = 0; c < 3; c++) s[c] += weights[k] * e[8 + c];
  }
  // Both parts are divided by the length of the real part, so weights that do not sum to 1 leave
  // the rotation and translation intact.
  const double n = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + r[3] * r[3]);
  for (u32 c = 0; c < 4; c++) {
    r[c] /= n;
    d[c] /= n;
  }
  // A blend of unit dual quaternions need not keep the dual part at right angles to the real one;
  // taking out the component along r restores that, and d then encodes a pure translation.
  double rd = 0;
  for (u32 c = 0; c < 4; c++) rd += r[c] * d[c];
  for (u32 c = 0; c < 4; c++) d[c] -= rd * r[c];
  const vec3 rv{r[0], r[1], r[2]}, dv{d[0], d[1], d[2]};
  const vec3 rp = cross(rv, p);
  // Rotation and translation share one cross product: with a = r x p + rw p + d, the term 2 (r x
  // a) carries the turn and part of the move, and 2 (rw d - dw r) adds the rest. Scale comes last,
  // so it also multiplies the translation.
  const vec3 a{rp[0] + r[3] * p[0] + dv[0], rp[1] + r[3] * p[1] + dv[1], rp[2] + r[3] * p[2] + dv[2]};
  const vec3 ra = cross(rv, a);
  vec3 out;
  for (u32 c = 0; c < 3; c++) out[c] = (p[c] + 2 * (r[3] * dv[c] - d[3] * rv[c] + ra[c])) * s[c];
  return out;
}

// Fixture that writes the operation's tables straight into the scratch and sets the matching
// counts in op, so edge_op_skin runs without a command stream. A helper that fills a table must
// also set its count, because the counts bound what the codes may consume.
class EdgeSkin : public EdgeGeometry {
 protected:
  float* pos = nullptr;
  // Tests also call this themselves to start afresh between cases. Skinning is refused unless the
  // tables are marked present, so that is the default here.
  void SetUp() override {
    EdgeGeometry::SetUp();
    op.skin_tables_present = 1;
  }
  // The codes are taken as given. Opcode 24 appends an 8 to the control bytes it loads; a test
  // that wants it here must list it.
  void control(const std::vector<u8>& codes) {
    std::memcpy(s->skin_control, codes.data(), codes.size());
    op.skin_control_length = static_cast<u32>(codes.size());
  }
  // References go in as host-order words, the form the table has after opcode 24 has decoded it.
  void table2(const std::vector<u16>& refs) {
    std::memcpy(s->skin_table2, refs.data(), refs.size() * 2);
    op.skin_table2_count = static_cast<u32>(refs.size());
  }
  void table3(const std::vector<u16>& refs) {
    std::memcpy(s->skin_table3, refs.data(), refs.size() * 2);
    op.skin_table3_count = static_cast<u32>(refs.size());
  }
  void weight_bytes(const std::vector<u8>& bytes) {
    // The factor is 1/255 as a float, so byte 255 stands for a weight of 1 and 128 for about
    // 0.502.
    for (size_t k = 0; k < bytes.size(); k++) s->skin_weights[k] = bytes[k] * 0.003921569f;
    op.skin_weight_count = static_cast<u32>(bytes.size());
  }
  void bone(u32 i, const std::array<float, 12>& rows) {
    std::memcpy(s->bones[i], rows.data(), sizeof(float) * 12);
    // The count only grows, so bones may be set in any order and a palette stays as long as its
    // highest index needs.
    if (op.bone_count < i + 1) op.bone_count = i + 1;
  }
  // Bone i translates by (100 i, 0, 0).
  void translation_bones(u32 n) {
    // Three rows of four floats, with the translation in the last column of each row.
    for (u32 i = 0; i < n; i++) bone(i, {1, 0, 0, 100.0f * i, 0, 1, 0, 0, 0, 0, 1, 0});
  }
  // Vertex i at (i, 2i, 3i).
  void vertices(u32 n, u32 room = 0) {
    std::vector<float> e;
    for (u32 i = 0; i < n; i++) e.insert(e.end(), {float(i), float(2 * i), float(3 * i), 1.0f});
    // Kind 1 is the position stream. A larger room makes elements beyond the vertex count, which a
    // test can then check for stray writes.
    pos = stream(1, e, room != 0 ? room : n);
    op.vertex_count = n;
  }
  void expect_x_moved_by(u32 vertex, float dx) {
    EXPECT_FLOAT_EQ(pos[4 * vertex], float(vertex) + dx) << "vertex " << vertex;
    EXPECT_FLOAT_EQ(pos[4 * vertex + 1], float(2 * vertex)) << "vertex " << vertex;
    EXPECT_FLOAT_EQ(pos[4 * vertex + 3], 1.0f);
  }
};

TEST_F(EdgeSkin, OneBoneThenKeepCodesSkinTwelveVertices) {
  for (const bool dual : {false, true}) {
    SCOPED_TRACE(dual ? "dual quaternion" : "matrix");
    SetUp();
    vertices(12);
    if (dual) {
      op.dual_quaternion = 1;
      bone(0, dq_entry({0, 0, 0, 1}, {5, 0, 0}, {1, 1, 1}));
    } else {
      bone(0, {1, 0, 0, 5, 0, 1, 0, 0, 0, 0, 1, 0});
    }
    // Each code serves four vertices. Code 4 takes one reference from table 2 and code 0 keeps the
    // bones of the group before; table 2 holds a single reference, so a 0 that took another would
    // run out.
    control({4, 0, 0, 8});
    table2({ref(0)});
    // The flag and op.dual_quaternion must agree, or the set-up fails.
    ASSERT_TRUE(edge_op_skin(&op, s, dual ? DQ | 1 : 0));
    for (u32 v = 0; v < 12; v++) expect_x_moved_by(v, 5);
  }
}

TEST_F(EdgeSkin, CodeTwoSwapsTheReferencesInPairs) {
  for (const bool dual : {false, true}) {
    SCOPED_TRACE(dual ? "dual quaternion" : "matrix");
    SetUp();
    vertices(4);
    for (u32 i = 0; i < 4; i++) {
      if (dual) {
        bone(i, dq_entry({0, 0, 0, 1}, {100.0 * i, 0, 0}, {1, 1, 1}));
      } else {
        bone(i, {1, 0, 0, 100.0f * i, 0, 1, 0, 0, 0, 0, 1, 0});
      }
    }
    op.dual_quaternion = dual;
    // Code 2 takes four references from table 3, one for each vertex and without weights.
    control({2});
    table3({ref(0), ref(1), ref(2), ref(3)});  // A, B, C, D
    ASSERT_TRUE(edge_op_skin(&op, s, dual ? DQ | 1 : 0));
    const float moved[4] = {100, 0, 300, 200};  // B, A, D, C
    for (u32 v = 0; v < 4; v++) expect_x_moved_by(v, moved[v]);
  }
}

TEST_F(EdgeSkin, SharedListBlendsWeightedBones) {
  vertices(4);
  translation_bones(2);
  // Code 6 reads one list from table 2 for the whole group and four weights for each reference in
  // it, so two references use eight weights.
  control({6});
  table2({ref(0, true), ref(1)});
  weight_bytes({64, 128, 192, 255, 192, 128, 64, 0});
  ASSERT_TRUE(edge_op_skin(&op, s, 0));
  const u8 second[4] = {192, 128, 64, 0};
  for (u32 v = 0; v < 4; v++) {
    // Bone 0 adds nothing to x but its weight times x; bone 1 adds 100 x its weight.
    const float w0 = float((std::array<u8, 4>{64, 128, 192, 255})[v]) * 0.003921569f;
    const float w1 = second[v] * 0.003921569f;
    // Vertex 1 has weights of 128 twice, which sum to 256/255: x becomes 1.004 + 50.196 = 51.2.
    // The blend is not rescaled to a sum of 1.
    EXPECT_NEAR(pos[4 * v], (w0 + w1) * v + 100 * w1, 1e-4) << v;
  }
}

TEST_F(EdgeSkin, PerVertexListsFollowTheLaneMapping) {
  vertices(4);
  translation_bones(8);
  // Code 10 reads table 3 four references at a time, and the fourth one's flag says whether
  // another step follows.
  control({10});
  // Two steps; the second step's fourth reference ends the list.
  table3({ref(0), ref(1), ref(2), ref(3, true), ref(4), ref(5), ref(6), ref(7)});
  // The first step has full weight and the second none, so the result shows which reference of the
  // first step each lane took.
  weight_bytes({255, 255, 255, 255, 0, 0, 0, 0});
  ASSERT_TRUE(edge_op_skin(&op, s, 0));
  const float moved[4] = {100, 0, 300, 200};
  for (u32 v = 0; v < 4; v++) EXPECT_NEAR(pos[4 * v], v + moved[v], 1e-3) << v;
}

// Three bones turning about z by 0, 160 and 320 degrees: the heaviest bone of a lane is its
// reference, and an entry facing away from the reference (the third, for bone 0) is
// subtracted.
TEST_F(EdgeSkin, DualQuaternionsAlignSignsToEachLanesReference) {
  vertices(4);
  op.dual_quaternion = 1;
  const std::vector<std::array<float, 12>> entries = {dq_entry(rotation_z(0), {1, 0, 0}, {1, 1, 1}),
                                                      dq_entry(rotation_z(160), {0, 2, 0}, {1, 1, 1}),
                                                      dq_entry(rotation_z(320), {0, 0, 3}, {1, 1, 1})};
  for (u32 i = 0; i < 3; i++) bone(i, entries[i]);
  control({6});
  table2({ref(0, true), ref(1, true), ref(2)});
  const std::vector<u8> w = {64, 128, 192, 255, 192, 128, 64, 0, 32, 32, 32, 0};
  weight_bytes(w);
  // A vertex on the z axis would not show a turn about z, so x is made 1 in all four.
  for (u32 v = 0; v < 4; v++) pos[4 * v] = 1.0f;  // (1, 2v, 3v)
  ASSERT_TRUE(edge_op_skin(&op, s, DQ | 1));
  // Lane 0 weighs 64, 128 and 32, so bone 1 is its reference and nothing is flipped: the half
  // angles 80 and 160 degrees give a dot of cos 80 = 0.17. Against bone 0 the third entry gives
  // cos 160 = -0.94 and is subtracted.
  const u32 reference[4] = {1, 0, 0, 0};  // lane 1's equal weights keep the first
  for (u32 v = 0; v < 4; v++) {
    const std::vector<double> lw = {w[v] * 0.003921569, w[4 + v] * 0.003921569, w[8 + v] * 0.003921569};
    const vec3 want = dq_model(entries, lw, reference[v], {1, 2.0 * v, 3.0 * v});
    for (u32 c = 0; c < 3; c++) EXPECT_NEAR(pos[4 * v + c], want[c], 1e-3 * (1 + std::fabs(want[c]))) << v << "," << c;
  }
  // The same blend with lane 1 referenced to the third bone differs: the reference matters.
  const vec3 other = dq_model(entries, {128 * 0.003921569, 128 * 0.003921569, 32 * 0.003921569}, 2, {1, 2, 3});
  EXPECT_GT(std::fabs(other[0] - pos[4]) + std::fabs(other[1] - pos[5]), 1e-2);
}

TEST_F(EdgeSkin, DualQuaternionRotatesTranslatesAndScales) {
  vertices(4);
  op.dual_quaternion = 1;
  bone(0, dq_entry(rotation_z(90), {1, 2, 3}, {2, 3, 4}));
  float* n = stream(2, {1, 0, 0, 7, 1, 0, 0, 7, 1, 0, 0, 7, 1, 0, 0, 7});
  float* t = stream(3, {0, 1, 0, 9, 0, 1, 0, 9, 0, 1, 0, 9, 0, 1, 0, 9});
  pos[0] = 1;  // vertex 0 at (1, 0, 0)
  control({4});
  table2({ref(0)});
  ASSERT_TRUE(edge_op_skin(&op, s, DQ | 7));
  // (1, 0, 0) turns to (0, 1, 0), moves to (1, 3, 3) and scales to (2, 9, 12).
  EXPECT_NEAR(pos[0], 2, 1e-4);
  // y is (1 + 2) x 3 = 9; scaling before the move would give 3 + 2 = 5.
  EXPECT_NEAR(pos[1], 9, 1e-4);
  EXPECT_NEAR(pos[2], 12, 1e-4);
  // Normals turn and divide by the scale; tangents turn and multiply; neither is normalised.
  EXPECT_NEAR(n[0], 0, 1e-5);
  // The normal turns to (0, 1, 0), and only the y scale of 3 divides it.
  EXPECT_NEAR(n[1], 1.0 / 3, 1e-5);
  EXPECT_EQ(n[3], 7.0f);
  // The tangent (0, 1, 0) turns to (-1, 0, 0) and takes the x scale of 2.
  EXPECT_NEAR(t[0], -2, 1e-5);
  EXPECT_NEAR(t[1], 0, 1e-5);
  EXPECT_EQ(t[3], 9.0f);
}

TEST_F(EdgeSkin, MatrixPathTransformsNormalsByTheCofactorMatrix) {
  vertices(4);
  bone(0, {2, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0});  // x scaled by 2, moved by 1
  float* n = stream(2, {1, 1, 0, 5, 0, 0, 1, 5, 1, 1, 0, 5, 1, 1, 0, 5});
  float* t = stream(3, {1, 1, 0, 6, 1, 1, 0, 6, 1, 1, 0, 6, 1, 1, 0, 6});
  control({4});
  table2({ref(0)});
  struct mode_case {
    u8 m;
    bool normals, tangents;
  };
  for (const mode_case c : {mode_case{2, false, false}, mode_case{3, true, false}, mode_case{7, true, true}}) {
    SCOPED_TRACE(int(c.m));
    // Each mode rewrites the streams in place, so the inputs are put back first. Positions keep
    // moving from mode to mode and are not checked.
    n[0] = n[1] = t[0] = t[1] = 1;
    ASSERT_TRUE(edge_op_skin(&op, s, c.m));
    // Normal (1, 1, 0) becomes (1, 2, 0) normalised by the estimate; tangent (2, 1, 0).
    EXPECT_NEAR(n[0], c.normals ? 1 / std::sqrt(5.0) : 1, 2e-3);
    EXPECT_NEAR(n[1], c.normals ? 2 / std::sqrt(5.0) : 1, 2e-3);
    EXPECT_EQ(n[3], 5.0f);
    EXPECT_NEAR(t[0], c.tangents ? 2 / std::sqrt(5.0) : 1, 2e-3);
    EXPECT_NEAR(t[1], c.tangents ? 1 / std::sqrt(5.0) : 1, 2e-3);
    EXPECT_EQ(t[3], 6.0f);
  }
}

TEST_F(EdgeSkin, GroupsPastTheVertexCountConsumeTheirCodes) {
  vertices(5, 16);  // groups 0 and 1 are transformed; group 2 starts at 8
  translation_bones(3);
  control({4, 4, 4, 8});
  table2({ref(0), ref(1), ref(2)});
  pos[4 * 8] = 42;  // padding element of group 2
  ASSERT_TRUE(edge_op_skin(&op, s, 0));
  expect_x_moved_by(4, 100);
  // The third code names bone 2, which would have moved this element to 242.
  EXPECT_EQ(pos[4 * 8], 42.0f);
  // With table 2 one short, the untransformed group still consumes (and fails).
  SetUp();
  vertices(5);
  op.dual_quaternion = 1;
  bone(0, dq_entry({0, 0, 0, 1}, {1, 0, 0}, {1, 1, 1}));
  bone(1, dq_entry({0, 0, 0, 1}, {1, 0, 0}, {1, 1, 1}));
  control({4, 4, 4, 8});
  table2({ref(0), ref(1)});
  // Codes are checked for every group, whatever the vertex count; the info is the code that found
  // table 2 empty.
  EXPECT_FALSE(edge_op_skin(&op, s, DQ | 1));
  EXPECT_EQ(op.info, 4);
}

struct failure_case {
  const char* name;
  u8 flags;
  u8 tables_present, dual_palette;
  bool positions, normals;
  std::vector<u8> codes;
  bool far_bone;  // table 2's third reference names bone 9 of 2
  u16 info;  // 0xEEEE: unchanged
};

TEST_F(EdgeSkin, FailuresReportTheirInfo) {
  const failure_case cases[] = {
      {"no tables", 0, 0, 0, true, false, {4}, false, 1},
      {"no tables, dual", DQ | 1, 0, 1, true, false, {4}, false, 1},
      {"matrix path on a converted palette", 0, 1, 1, true, false, {4}, false, 2},
      {"dual path on matrices", DQ | 1, 1, 0, true, false, {4}, false, 1},
      {"dual path, mode 3", DQ | 3, 1, 1, true, false, {4}, false, 3},
      {"dual path, mode 7 without normals", DQ | 7, 1, 1, true, false, {4}, false, 7},
      {"matrix path without positions", 0, 1, 0, false, false, {4}, false, 3},
      {"dual path without positions", DQ | 1, 1, 1, false, false, {4}, false, 1},
      {"odd code, dual", DQ | 1, 1, 1, true, false, {4, 3}, false, 3},
      {"code above 10, dual", DQ | 1, 1, 1, true, false, {12}, false, 12},
      {"odd code, matrix", 0, 1, 0, true, false, {4, 3}, false, 0xEEEE},
      {"table 3 runs out, dual", DQ | 1, 1, 1, true, false, {2}, false, 2},
      {"table 3 runs out, matrix", 0, 1, 0, true, false, {2}, false, 0xEEEE},
      {"weights run out, dual", DQ | 1, 1, 1, true, false, {6}, false, 6},
      {"table 2 runs out, dual", DQ | 1, 1, 1, true, false, {4, 4, 4}, false, 4},
      {"bone past the palette, dual", DQ | 1, 1, 1, true, false, {4, 4, 4}, true, 9},
      {"bone past the palette, matrix", 0, 1, 0, true, false, {4, 4, 4}, true, 0xEEEE},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The sentinel tells a failure that writes no info from one that does. In these rows the
    // matrix path reports only set-up failures, while the dual path also reports a bad code or
    // bone.
    op.info = 0xEEEE;
    if (c.positions) {
      vertices(12);
    } else {
      // A stream of another kind stands in, and the vertex count stays 12, so the missing
      // positions are the only difference.
      stream(4, std::vector<float>(48, 0.0f));
      op.vertex_count = 12;
    }
    op.skin_tables_present = c.tables_present;
    op.dual_quaternion = c.dual_palette;
    for (u32 i = 0; i < 2; i++) bone(i, dq_entry({0, 0, 0, 1}, {1, 0, 0}, {1, 1, 1}));
    control(c.codes);
    if (c.far_bone) {
      table2({ref(0), ref(1), ref(9)});
    } else {
      table2({ref(0), ref(1)});
    }
    // One reference and two weights are deliberately too few: code 2 needs four references and
    // code 6 four weights.
    table3({ref(0)});
    weight_bytes({1, 2});
    EXPECT_FALSE(edge_op_skin(&op, s, c.flags));
    EXPECT_EQ(op.info, c.info);
  }
}

TEST_F(EdgeSkin, MatrixModeThreeWithoutNormalsSucceeds) {
  vertices(4);
  translation_bones(2);
  control({4});
  table2({ref(1)});
  // The matrix path skips a missing normal stream; the dual path refuses mode 7 in the same
  // situation.
  ASSERT_TRUE(edge_op_skin(&op, s, 3));
  expect_x_moved_by(3, 100);
}

TEST_F(EdgeSkin, NoControlBytesSucceedWithoutChange) {
  vertices(4);
  op.skin_control_length = 0;
  ASSERT_TRUE(edge_op_skin(&op, s, 0));
  expect_x_moved_by(3, 0);
}

}  // namespace
