// The EDGE geometry opcodes on a 4,096-vertex grid mesh (8,192 triangles) in this
// thread's scratch: culling with vertex compaction, dual-quaternion and matrix skinning
// (two weighted bones per vertex), and normals with tangents; items are vertices, so the
// per-vertex times add up to the geometry part of one job.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "guest_types.h"
#include "spurs/edge_cull.h"
#include "spurs/edge_engine.h"
#include "spurs/edge_normals.h"
#include "spurs/edge_skin.h"

namespace {

constexpr u32 SIDE = 64, VERTICES = SIDE * SIDE;

struct float_mode {
  u32 saved = cpu_mxcsr_get();
  float_mode() { cpu_mxcsr_set(saved | 0xE040); }
  ~float_mode() { cpu_mxcsr_set(saved); }
};

struct mesh {
  edge_op_context op{};
  edge_scratch* s = edge_scratch_for_thread();
  float* pos = nullptr;
  u32 triangles = 0;
  std::vector<float> base;

  mesh() {
    op.vertex_count = op.output_vertex_count = VERTICES;
    pos = edge_stream_find_or_add(&op, s, 1, VERTICES);
    op.position_stream = pos;
    float* uv = edge_stream_find_or_add(&op, s, 5, VERTICES);
    for (u32 y = 0; y < SIDE; y++) {
      for (u32 x = 0; x < SIDE; x++) {
        const u32 v = y * SIDE + x;
        const float e[4] = {x * 0.1f - 3.2f, y * 0.1f - 3.2f, std::sin(x * 0.3f) * 0.2f, 1.0f};
        std::memcpy(pos + 4 * v, e, sizeof e);
        const float t[4] = {x / 64.0f, y / 64.0f, 0, 0};
        std::memcpy(uv + 4 * v, t, sizeof t);
      }
    }
    base.assign(pos, pos + 4 * VERTICES);
    for (u32 y = 0; y + 1 < SIDE; y++) {
      for (u32 x = 0; x + 1 < SIDE; x++) {
        const u16 a = static_cast<u16>(y * SIDE + x), b = static_cast<u16>(a + 1), c = static_cast<u16>(a + SIDE),
                  d = static_cast<u16>(c + 1);
        const u16 quad[6] = {a, c, b, b, c, d};
        for (u32 k = 0; k < 2; k++, triangles++) {
          for (u32 i = 0; i < 3; i++) s->triangles[triangles][i] = quad[3 * k + i];
        }
      }
    }
    // A camera looking down -z at the grid from 5 units, a 1280 x 720 scissor.
    op.cull_block_present = 1;
    const u16 sc[4] = {0, 1280, 0, 720};
    std::memcpy(op.cull_u16, sc, sizeof sc);
    const float a[20] = {1, 0, 0, 0, 0, 1.7f, 0, 0, 0, 0, -1, -0.2f, 0, 0, -1, 5, 640, 640, -360, 360};
    std::memcpy(op.cull_floats, a, sizeof a);
  }
  void reset_triangles() {
    op.index_count_out = 3 * triangles;
    op.index_count_held = 0;
  }
  // Codes 6 for every group: two bones per vertex, weights 0.75 and 0.25.
  void skin_tables(bool dual) {
    op.skin_tables_present = 1;
    op.dual_quaternion = dual;
    op.bone_count = 16;
    for (u32 b = 0; b < 16; b++) {
      const float h = 0.05f * b;
      const float dq[12] = {0, 0, std::sin(h), std::cos(h), 0.1f * b, 0, 0, 0, 1, 1, 1, 1};
      const float m[12] = {std::cos(2 * h), -std::sin(2 * h), 0, 0.2f * b, std::sin(2 * h), std::cos(2 * h), 0, 0, 0, 0, 1, 0};
      std::memcpy(s->bones[b], dual ? dq : m, sizeof dq);
    }
    const u32 groups = VERTICES / 4;
    for (u32 g = 0; g < groups; g++) {
      s->skin_control[g] = 6;
      s->skin_table2[2 * g] = static_cast<u16>(48 * (g % 16) + 4);
      s->skin_table2[2 * g + 1] = static_cast<u16>(48 * ((g + 1) % 16));
      for (u32 v = 0; v < 4; v++) {
        s->skin_weights[8 * g + v] = 0.75f;
        s->skin_weights[8 * g + 4 + v] = 0.25f;
      }
    }
    s->skin_control[groups] = 8;
    op.skin_control_length = groups + 1;
    op.skin_table2_count = 2 * groups;
    op.skin_weight_count = 8 * groups;
  }
};

void BM_EdgeCullAndCompact(benchmark::State& state) {
  float_mode mode;
  mesh m;
  m.op.cull_bytes[1] = 1;  // the grid winds clockwise on screen
  std::vector<u16> list(&m.s->triangles[0][0], &m.s->triangles[0][0] + 4 * m.triangles);
  for (auto _ : state) {
    // The list the last pass compacted, back (64 KiB, counted in the time).
    std::memcpy(m.s->triangles, list.data(), list.size() * sizeof(u16));
    m.reset_triangles();
    edge_op_cull_triangles(&m.op, m.s, true);
    benchmark::DoNotOptimize(m.op.compacted_count);
  }
  state.counters["kept"] = m.op.index_count_out / 3.0;
  state.SetItemsProcessed(state.iterations() * VERTICES);
}
BENCHMARK(BM_EdgeCullAndCompact);

void BM_EdgeSkin(benchmark::State& state) {
  float_mode mode;
  const bool dual = state.range(0) != 0;
  mesh m;
  m.skin_tables(dual);
  for (auto _ : state) {
    std::memcpy(m.pos, m.base.data(), m.base.size() * sizeof(float));
    benchmark::DoNotOptimize(edge_op_skin(&m.op, m.s, dual ? 0x11 : 0));
  }
  state.SetLabel(dual ? "dual quaternion" : "matrix");
  state.SetItemsProcessed(state.iterations() * VERTICES);
}
BENCHMARK(BM_EdgeSkin)->Arg(1)->Arg(0);

void BM_EdgeNormalsTangents(benchmark::State& state) {
  float_mode mode;
  mesh m;
  m.reset_triangles();
  const u8 flags = static_cast<u8>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(edge_op_normals_tangents(&m.op, m.s, flags));
  state.SetItemsProcessed(state.iterations() * VERTICES);
}
BENCHMARK(BM_EdgeNormalsTangents)->Arg(1)->Arg(3);

// The geometry of one synthetic job: dual-quaternion skinning, normals, then culling with
// vertex compaction (the inputs are put back first; that copy is counted).
void BM_EdgeGeometryJob(benchmark::State& state) {
  float_mode mode;
  mesh m;
  m.skin_tables(true);
  m.op.cull_bytes[1] = 1;
  std::vector<u16> list(&m.s->triangles[0][0], &m.s->triangles[0][0] + 4 * m.triangles);
  for (auto _ : state) {
    std::memcpy(m.pos, m.base.data(), m.base.size() * sizeof(float));
    std::memcpy(m.s->triangles, list.data(), list.size() * sizeof(u16));
    m.reset_triangles();
    m.op.compacted = 0;
    benchmark::DoNotOptimize(edge_op_skin(&m.op, m.s, 0x11));
    benchmark::DoNotOptimize(edge_op_normals_tangents(&m.op, m.s, 1));
    edge_op_cull_triangles(&m.op, m.s, true);
    benchmark::DoNotOptimize(m.op.compacted_count);
  }
  state.counters["ns_per_vertex"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * VERTICES, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * VERTICES);
}
BENCHMARK(BM_EdgeGeometryJob);

}  // namespace

BENCHMARK_MAIN();
