// The EDGE culling projection and skinning against python3 float64 models
// (tools/fixtures/edge_geometry.py): window coordinates and clip flags of random meshes,
// keep or cull of every triangle not within a margin of a test's boundary, and random
// palettes skinned by linear blending and by dual quaternions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "edge_geometry_test_util.h"
#include "guest_kit.h"
#include "spurs/edge_cull.h"
#include "spurs/edge_skin.h"

namespace {

// A failed read does not stop the loop; the elements from there on are 0. Callers therefore test
// in.good() once after a group of reads. That also fails at end of file, so the data needs a
// newline or space after its last number.
template <typename T>
std::vector<T> read_n(std::ifstream& in, size_t n) {
  std::vector<T> v(n);
  for (T& x : v) in >> x;
  return v;
}

// Adds nothing to the shared fixture, whose float mode stays set for the whole test, so the float
// arithmetic in the test bodies also rounds toward zero.
class EdgeGeometryRef : public EdgeGeometry {};

TEST_F(EdgeGeometryRef, ProjectionAndCullingAgreeWithTheModel) {
  std::ifstream in(kit_test_data() + "/edge/edge_project.txt");
  ASSERT_TRUE(in.good()) << "edge_project.txt missing";
  u32 meshes = 0;
  in >> meshes;
  ASSERT_GT(meshes, 0u);
  u32 compared = 0, skipped = 0;
  for (u32 mesh = 0; mesh < meshes; mesh++) {
    SCOPED_TRACE("mesh " + std::to_string(mesh));
    // Called by hand for each mesh to zero the op context, so the streams and counts of the
    // previous mesh do not carry over.
    SetUp();
    u32 mode, flip, clip_test, stream_flag, matrix_present, nv, nt;
    in >> mode >> flip >> clip_test >> stream_flag >> matrix_present >> nv >> nt;
    const std::vector<u32> sc = read_n<u32>(in, 4);
    // The first 16 floats of a are the clip transform, and the last four are scale and offset for
    // x, then scale and offset for y. b is the object matrix, which counts only when
    // matrix_present is set.
    const std::vector<float> a = read_n<float>(in, 20), b = read_n<float>(in, 16), xyz = read_n<float>(in, 3 * nv);
    const std::vector<u32> idx = read_n<u32>(in, 3 * nt);
    // Six values per vertex: window x and y, the clip flags, a marker for flags too close to call,
    // and the magnitudes that scale the x and y tolerances.
    const std::vector<double> rec = read_n<double>(in, 6 * nv);
    // One answer per triangle: 0 is culled, 1 is kept, and 2 is too near a boundary to be judged.
    const std::vector<u32> answer = read_n<u32>(in, nt);
    ASSERT_TRUE(in.good());

    op.cull_block_present = 1;
    op.cull_bytes[0] = static_cast<u8>(mode);
    op.cull_bytes[1] = static_cast<u8>(flip);
    op.cull_bytes[2] = static_cast<u8>(clip_test);
    for (u32 k = 0; k < 4; k++) op.cull_u16[k] = static_cast<u16>(sc[k]);
    std::memcpy(op.cull_floats, a.data(), sizeof op.cull_floats);
    std::memcpy(op.matrix, b.data(), sizeof op.matrix);
    op.matrix_present = static_cast<u8>(matrix_present);
    op.stream_flag = static_cast<u8>(stream_flag);
    std::vector<float> e;
    for (u32 v = 0; v < nv; v++) e.insert(e.end(), {xyz[3 * v], xyz[3 * v + 1], xyz[3 * v + 2], 1.0f});
    stream(1, e);
    op.vertex_count = op.output_vertex_count = nv;
    std::vector<u16> tris(idx.begin(), idx.end());
    triangles(tris);
    edge_op_cull_triangles(&op, s, false);

    const auto* got = reinterpret_cast<const edge_cull_vertex*>(s->cull_work);
    for (u32 v = 0; v < nv; v++) {
      const double* r = &rec[6 * v];
      if (r[3] != 0) continue;  // a clip flag float32 could set either way
      EXPECT_EQ(got[v].flags, static_cast<u32>(r[2])) << "vertex " << v;
      // A few float32 ulps at the size of the terms behind the coordinate.
      EXPECT_NEAR(got[v].x, r[0], 8 * 0x1p-24 * r[4]) << "vertex " << v;
      EXPECT_NEAR(got[v].y, r[1], 8 * 0x1p-24 * r[5]) << "vertex " << v;
    }
    // The kept triangles in order, against the model's answers.
    std::vector<u32> kept_want;
    for (u32 t = 0; t < nt; t++) {
      if (answer[t] != 0) kept_want.push_back(t);
    }
    u32 at = 0;
    // Walks the input triangles while `at` points to the next unmatched output triangle, relying
    // on culling to keep the input order. With answers 1, 0, 2, 1 and triangles 0 and 3 in the
    // output, `at` becomes 1 at t = 0, stays there for t = 1 and 2, and becomes 2 at t = 3.
    for (u32 t = 0; t < nt && at <= op.index_count_out / 3; t++) {
      // The bound is tested first, so entries past the kept list are never taken for output.
      const bool is_kept = at < op.index_count_out / 3 && s->triangles[at][0] == idx[3 * t] &&
                           s->triangles[at][1] == idx[3 * t + 1] && s->triangles[at][2] == idx[3 * t + 2];
      if (answer[t] == 2) {
        skipped++;
        // An undecided triangle that was kept still uses up an output entry; without this step
        // every later kept triangle would fail to match.
        if (is_kept) at++;
        continue;
      }
      compared++;
      EXPECT_EQ(is_kept, answer[t] == 1) << "triangle " << t;
      if (is_kept) at++;
    }
    // An output triangle that is out of order or has altered indices never matches, so `at` stays
    // on it and ends short of the count.
    EXPECT_EQ(at, op.index_count_out / 3);
  }
  // Most triangles are decided away from every boundary.
  EXPECT_GT(compared, 4 * skipped);
}

// |got - want| within 2^-10 of the vector's length (at least 1).
void expect_close(const float* got, const double* want, const char* what, u32 vertex) {
  // The tolerance follows the whole vector because a small component can carry rounding error from
  // large ones: for (100, 0, 0) each component may be off by about 0.098, while a unit normal gets
  // 2^-10.
  const double len = std::max(1.0, std::sqrt(want[0] * want[0] + want[1] * want[1] + want[2] * want[2]));
  for (u32 c = 0; c < 3; c++) EXPECT_NEAR(got[c], want[c], 0x1p-10 * len) << what << " of vertex " << vertex << "," << c;
}

TEST_F(EdgeGeometryRef, SkinningAgreesWithTheModel) {
  std::ifstream in(kit_test_data() + "/edge/edge_skin.txt");
  ASSERT_TRUE(in.good()) << "edge_skin.txt missing";
  u32 cases = 0;
  in >> cases;
  ASSERT_GT(cases, 0u);
  for (u32 c = 0; c < cases; c++) {
    SCOPED_TRACE("case " + std::to_string(c));
    SetUp();
    // The streams are filled and checked for ne elements, while op.vertex_count is set to nv.
    u32 dual, nv, nb, nc, n2, n3, nw, ne;
    in >> dual >> nv >> nb >> nc >> n2 >> n3 >> nw >> ne;
    const std::vector<float> bones = read_n<float>(in, 12 * nb);
    const std::vector<u32> codes = read_n<u32>(in, nc), t2 = read_n<u32>(in, n2), t3 = read_n<u32>(in, n3),
                           w = read_n<u32>(in, nw);
    const std::vector<float> p = read_n<float>(in, 3 * ne), n = read_n<float>(in, 3 * ne), t = read_n<float>(in, 3 * ne);
    // Nine values per element: the skinned position, normal and tangent, three each.
    const std::vector<double> want = read_n<double>(in, 9 * ne);
    ASSERT_TRUE(in.good());

    op.skin_tables_present = 1;
    op.dual_quaternion = static_cast<u8>(dual);
    op.bone_count = nb;
    std::memcpy(s->bones, bones.data(), bones.size() * sizeof(float));
    for (u32 k = 0; k < nc; k++) s->skin_control[k] = static_cast<u8>(codes[k]);
    for (u32 k = 0; k < n2; k++) s->skin_table2[k] = static_cast<u16>(t2[k]);
    for (u32 k = 0; k < n3; k++) s->skin_table3[k] = static_cast<u16>(t3[k]);
    // The file holds weights as integers, and the factor is about 1/255, so 255 becomes roughly 1
    // and 51 roughly 0.2.
    for (u32 k = 0; k < nw; k++) s->skin_weights[k] = static_cast<float>(w[k]) * 0.003921569f;
    op.skin_control_length = nc;
    op.skin_table2_count = n2;
    op.skin_table3_count = n3;
    op.skin_weight_count = nw;
    std::vector<float> pe, ne4, te;
    for (u32 v = 0; v < ne; v++) {
      // Positions get w = 1, and normals and tangents w = 0, the homogeneous form in which a
      // translation moves points but not directions.
      pe.insert(pe.end(), {p[3 * v], p[3 * v + 1], p[3 * v + 2], 1.0f});
      ne4.insert(ne4.end(), {n[3 * v], n[3 * v + 1], n[3 * v + 2], 0.0f});
      te.insert(te.end(), {t[3 * v], t[3 * v + 1], t[3 * v + 2], 0.0f});
    }
    // Skinning works in place, so these pointers hold the input before the call and the results
    // after it.
    float* ps = stream(1, pe);
    float* ns = stream(2, ne4);
    float* ts = stream(3, te);
    op.vertex_count = nv;
    // Bit 0x10 of the last argument is set in step with op.dual_quaternion; the low three bits are
    // the same for both methods.
    ASSERT_TRUE(edge_op_skin(&op, s, dual ? 0x17 : 7));
    for (u32 v = 0; v < ne; v++) {
      expect_close(ps + 4 * v, &want[9 * v], "position", v);
      expect_close(ns + 4 * v, &want[9 * v + 3], "normal", v);
      expect_close(ts + 4 * v, &want[9 * v + 6], "tangent", v);
      // Skinning must leave w at exactly 1, with no tolerance.
      EXPECT_EQ(ps[4 * v + 3], 1.0f);
    }
  }
}

}  // namespace
