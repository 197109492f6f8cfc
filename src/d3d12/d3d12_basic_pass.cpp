// The basic pass: the records of the basic path (no guest shaders) drawn with the
// built-in pipelines from the basic vertex buffer, after the on-screen target is bound.
// In order: root signature "basic" and the vertex buffer; the atlas view table when
// the atlas is on the GPU; the matrix from transform constants 0-3 (the identity when
// there is no state or all sixteen are zero); then per record the pipeline by topology
// (the textured one for atlas records) and the topology, each set only when it changes,
// and one DrawInstanced. D3D12_IQ lists what the first three such replays draw.
#include "d3d12/d3d12_basic_pass.h"

#include <cstdio>
#include <cstring>

#include "d3d12/d3d12_vertex.h"
#include "gcm/rsx_state.h"

namespace {

// The pipeline slots of g_d3d12.pipelines.
constexpr u32 k_triangle = 0, k_line = 1, k_point = 2, k_textured = 3;

// Whether the matrix came from the state; m gets the sixteen floats (column by column).
bool basic_matrix(const rsx_state* state, f32 m[16]) {
  static constexpr f32 k_identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  std::memcpy(m, k_identity, sizeof k_identity);
  if (state == nullptr) return false;
  u32 words[16];
  std::memcpy(words, state->constants.values, sizeof words);
  u32 any = 0;
  for (u32 w : words) any |= w;
  if (any == 0) return false;
  std::memcpy(m, words, sizeof words);
  return true;
}

bool atlas_on_gpu(const d3d12_backend_state& s) { return s.capture.atlas.uploaded && s.atlas_texture != 0; }

d3d12_handle basic_pipeline(const d3d12_backend_state& s, const rsx_draw_record& r) {
  if (r.atlas_textured != 0 && atlas_on_gpu(s) && s.pipelines[k_textured] != 0) return s.pipelines[k_textured];
  const u32 slot = r.topology == 2 || r.topology == 3 ? k_line : r.topology == 1 ? k_point : k_triangle;
  return s.pipelines[slot] != 0 ? s.pipelines[slot] : s.pipelines[k_triangle];
}

void iq_listing(const d3d12_backend_state& s, bool have_mvp, const f32 m[16], u32 records) {
  std::fprintf(stderr, "[D3D12-DBG] have_mvp=%d draw_count=%u vb_offset=%u\n", have_mvp ? 1 : 0, s.record_count,
               s.basic_vb_offset);
  // Rows of the matrix as the shader applies it: row k holds component k of each column.
  double r[16];
  for (u32 k = 0; k < 16; ++k) r[k] = static_cast<double>(m[(k % 4) * 4 + k / 4]);
  std::fprintf(stderr,
               "[D3D12-DBG] mvp rows: [%.2f %.2f %.2f %.2f][%.2f %.2f %.2f %.2f][%.2f %.2f %.2f %.2f][%.2f %.2f %.2f "
               "%.2f]\n",
               r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13], r[14], r[15]);
  const auto* v = static_cast<const basic_vertex*>(s.basic_vb_map);
  const u32 vertices = s.basic_vb_offset / D3D12_BASIC_VERTEX_BYTES;
  for (u32 i = 0; v != nullptr && i < 3 && i < vertices; ++i)
    std::fprintf(stderr, "[D3D12-DBG]  hostvert[%d] pos=(%.3f,%.3f,%.3f) col=(%.2f,%.2f,%.2f,%.2f)\n", static_cast<int>(i),
                 static_cast<double>(v[i].x), static_cast<double>(v[i].y), static_cast<double>(v[i].z),
                 static_cast<double>(v[i].r), static_cast<double>(v[i].g), static_cast<double>(v[i].b),
                 static_cast<double>(v[i].a));
  for (u32 i = 0; i < 3 && i < records; ++i) {
    const rsx_draw_record& d = s.records[i];
    std::fprintf(stderr, "[D3D12-DBG]  draw[%u] is_vp=%d is_clear=%d topo=%u cnt=%u vbofs=%u startv=%u rt=%u\n", i,
                 static_cast<int>(d.guest_shaders), static_cast<int>(d.is_clear), d.topology, d.vertex_count,
                 d.vertex_offset, d.vertex_offset / D3D12_BASIC_VERTEX_BYTES, d.colour_target_offset);
  }
  std::fflush(stderr);
}

}  // namespace

void d3d12_basic_pass(d3d12_backend_state& s) {
  if (!s.pipeline_ready || s.record_count == 0) return;
  const d3d12_device_ops& dev = *g_d3d12_device;
  const u32 records = s.record_count < D3D12_RECORDS_MAX ? s.record_count : D3D12_RECORDS_MAX;
  // 1.
  dev.set_root_signature(s.list, s.basic_root);
  if (s.basic_vb != 0)
    dev.set_vertex_buffer(s.list, dev.gpu_address(s.basic_vb), static_cast<u32>(D3D12_BASIC_VB_BYTES),
                          D3D12_BASIC_VERTEX_BYTES);
  // 2.
  if (atlas_on_gpu(s) && s.srv_heap != 0) {
    dev.set_descriptor_heaps(s.list, s.srv_heap, 0);
    dev.set_root_table(s.list, 1, s.srv_heap, D3D12_DH_CBV_SRV_UAV, 0);
  }
  // 3.
  f32 m[16];
  const bool have_mvp = basic_matrix(s.capture.rsx_state_ptr, m);
  dev.set_root_constants(s.list, 0, 16, m, 0);
  // 5.
  if (d3d12_switch_values().info_queue && s.basic_iq_reports < D3D12_BASIC_IQ_REPORTS) {
    ++s.basic_iq_reports;
    iq_listing(s, have_mvp, m, records);
  }
  // 4.
  d3d12_handle bound = 0;
  u32 topology = ~0u;
  for (u32 i = 0; i < records; ++i) {
    const rsx_draw_record& r = s.records[i];
    if (r.guest_shaders != 0) continue;
    const d3d12_handle pipeline = basic_pipeline(s, r);
    if (pipeline != bound) {
      dev.set_pipeline(s.list, pipeline);
      bound = pipeline;
    }
    if (r.topology != topology) {
      dev.set_topology(s.list, r.topology >= 1 && r.topology <= 5 ? r.topology : 0);
      topology = r.topology;
    }
    dev.draw(s.list, r.vertex_count, 1, r.vertex_offset / D3D12_BASIC_VERTEX_BYTES, 0);
  }
}
