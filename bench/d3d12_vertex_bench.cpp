// The CPU vertex path: fetch_vertex_vp of one vertex with four attributes (float3,
// half2, ubyte4n, 11:11:10), and upload_tris_vp of a 100,000-vertex triangle list
// into the VP vertex ring.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "d3d12/d3d12_state.h"
#include "d3d12/d3d12_vertex.h"
#include "gcm/gcm.h"
#include "gcm/rsx_state.h"
#include "host/host.h"
#include "ppu/vm.h"

namespace {

constexpr u32 k_array = 0x100000;
constexpr u32 k_vertices = 100000;
rsx_state g_state;

void set_up() {
  if (vm_base == nullptr) vm_reserve();
  rsx_state_reset(&g_state);
  // One interleaved 24-byte vertex: float3 at 0, half2 at 12, ubyte4n at 16, 11:11:10 at 20.
  const u32 stride = 24;
  const u32 specs[4][3] = {{2, 3, 0}, {3, 2, 12}, {4, 4, 16}, {6, 1, 20}};  // type, size, offset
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
}

void BM_FetchVertexFourAttributes(benchmark::State& st) {
  set_up();
  f32 defaults[16][4], out[16][4];
  vp_fetch_attr attrs[16];
  u32 n = 0;
  gather_attribs_vp(&g_state, defaults, attrs, &n, nullptr, 0xFFFF);
  u32 i = 0;
  for (auto _ : st) {
    fetch_vertex_vp(vm_base, defaults, attrs, n, i, out);
    benchmark::DoNotOptimize(out);
    i = i + 1 == k_vertices ? 0 : i + 1;
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_FetchVertexFourAttributes);

void BM_UploadTris100k(benchmark::State& st) {
  set_up();
  d3d12_state_reset();
  void* ring = std::calloc(2, D3D12_VP_RING_HALF);
  g_d3d12.vp.vertex_map = ring;
  for (auto _ : st) {
    g_d3d12.capture.vp_position = 0;
    benchmark::DoNotOptimize(upload_tris_vp(&g_state, 0, k_vertices - 1, 0xFFFF));
  }
  st.SetItemsProcessed(st.iterations() * (k_vertices - 1));
  d3d12_state_reset();
  std::free(ring);
}
BENCHMARK(BM_UploadTris100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
