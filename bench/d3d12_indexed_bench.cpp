// Indexed draws: upload_tris_vp_ix of a 16-bit list with 90% vertex reuse (time per
// index), draw_key with geometry_hash of one draw, and a synthetic frame of 3,000
// indexed draws of 300 indices (50% reuse, 4 attributes) captured by draw_indexed and
// replayed against the stand-in device (time per frame). The stand-in's call trace is
// bounded, so the frame's figure includes its formatting of each call.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "d3d12/d3d12_draw_indexed.h"
#include "d3d12/d3d12_geometry_cache.h"
#include "d3d12/d3d12_index.h"
#include "d3d12/d3d12_record.h"
#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "d3d12/d3d12_vertex.h"
#include "gcm/gcm.h"
#include "gcm/gcm_pacing.h"
#include "gcm/rsx_state.h"
#include "guest_endian.h"
#include "ppu/vm.h"
#include "shaders/rsx_vp_cache.h"

namespace {

constexpr u32 k_array = 0x100000;
constexpr u32 k_indices = 0x2000000;
constexpr u32 k_vertices = 65536;
rsx_state g_state;
void* g_ring;
void* g_index_ring;

u32 any_display(u32 offset) { return offset == 0 ? 1 : 0; }

// Four attributes of one interleaved 24-byte vertex (float3, half2, ubyte4n, 11:11:10),
// 16-bit indices in local memory.
void set_up() {
  if (vm_base == nullptr) vm_reserve();
  d3d12_standin_install({});
  d3d12_state_reset();
  d3d12_index_test_reset();
  d3d12_geometry_test_reset();
  d3d12_draw_indexed_test_reset();
  rsx_state_reset(&g_state);
  const u32 stride = 24;
  const u32 specs[4][3] = {{2, 3, 0}, {3, 2, 12}, {4, 4, 16}, {6, 1, 20}};
  for (u32 j = 0; j < 4; ++j) {
    rsx_vertex_array& a = g_state.arrays[j];
    a = {};
    a.type = specs[j][0];
    a.size = specs[j][1];
    a.stride = stride;
    a.offset = k_array + specs[j][2];
    a.enabled = 1;
  }
  u8* p = vm_base + cellGcmResolveLocated(1, k_array);
  for (u32 i = 0; i < k_vertices * stride; ++i) p[i] = static_cast<u8>(i * 37 + 11);
  g_state.draw.index_address = k_indices;
  g_state.draw.index_dma = 0x10;
  g_state.program.length = 16;
  g_state.shader.program = 0x40;
  g_state.surface.clip_width = 1280;
  g_state.surface.clip_height = 720;
  if (g_ring == nullptr) g_ring = std::calloc(2, D3D12_VP_RING_HALF);
  if (g_index_ring == nullptr) g_index_ring = std::calloc(2, D3D12_INDEX_RING_HALF_BYTES);
  d3d12_backend_state& s = g_d3d12;
  s.vp.vertex_map = g_ring;
  s.vp.index_map = g_index_ring;
  s.vp.vertex_ring = 3;
  s.vp.index_ring = 4;
  s.vp_root = 2;
  s.capture.rsx_state_ptr = &g_state;
}

// Writes count 16-bit indices at position at: index k = base + k / repeat (each vertex
// referenced repeat times in a row).
void write_indices(u32 at, u32 count, u32 base, u32 repeat) {
  u8* p = vm_base + cellGcmResolveLocated(1, k_indices);
  for (u32 k = 0; k < count; ++k) {
    const u16 v = static_cast<u16>(base + k / repeat);
    p[2 * (at + k)] = static_cast<u8>(v >> 8);
    p[2 * (at + k) + 1] = static_cast<u8>(v);
  }
}

void BM_UploadTrisIxReuse90(benchmark::State& st) {
  set_up();
  constexpr u32 k_count = 30000;
  write_indices(0, k_count, 0, 10);  // 3,000 distinct vertices: 90% of the indices reuse one
  for (auto _ : st) {
    g_d3d12.capture.vp_position = 0;
    g_d3d12.capture.index_position = 0;
    benchmark::DoNotOptimize(upload_tris_vp_ix(&g_state, 0, k_count, false, 0xFFFF, true));
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * k_count);
  d3d12_state_reset();
}
BENCHMARK(BM_UploadTrisIxReuse90)->Unit(benchmark::kMicrosecond);

void BM_DrawKeyAndGeometryHash(benchmark::State& st) {
  set_up();
  write_indices(0, 300, 0, 2);
  u64 key = 0, hash = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(d3d12_draw_key_hash(&g_state, 5, 0, 300, &key, &hash));
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(hash);
  }
  d3d12_state_reset();
}
BENCHMARK(BM_DrawKeyAndGeometryHash);

void BM_IndexedFrame3000Draws(benchmark::State& st) {
  set_up();
  constexpr u32 k_draws = 3000, k_count = 300;
  // Draw d reads 150 vertices of its own twice each (50% reuse) at index position 300 d.
  for (u32 d = 0; d < k_draws; ++d) write_indices(d * k_count, k_count, (d * 150) % (k_vertices - 150), 2);
  d3d12_backend_state& s = g_d3d12;
  s.queue = 100;
  s.swap_chain = 300;
  s.allocators[0] = 10;
  s.allocators[1] = 11;
  s.list = 20;
  g_d3d12_device->create_fence(0, &s.fence);
  s.present_enable = true;
  s.backend_ready = true;
  s.pipeline_ready = true;
  s.guest_width = s.render_width = 1280;
  s.guest_height = s.render_height = 720;
  s.vp.vs_constants = 40;
  g_rsx_vp_pipelines.ready = true;
  g_rsx_vp_pipelines.coverage = 30;
  g_rsx_vp_pipelines.colour = 31;
  g_d3d12_capture_gcm.offset_is_display = any_display;
  for (auto _ : st) {
    d3d12_standin_clear_calls();
    for (u32 d = 0; d < k_draws; ++d) {
      g_state.draw.serial = d;  // each draw its own primitive: no merging
      draw_indexed(&g_d3d12, 5, d * k_count, k_count);
    }
    render_frame();
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * k_draws);
  g_rsx_vp_pipelines = {};
  g_d3d12_capture_gcm.offset_is_display = cellGcmOffsetIsDisplay;
  d3d12_state_reset();
}
BENCHMARK(BM_IndexedFrame3000Draws)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
