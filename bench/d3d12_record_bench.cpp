// The renderer's capture: the state snapshot of one guest-shader draw record (keys,
// bound-texture copy, target resolve, display fields, viewport and blend colour), with
// blending, depth, two-sided stencil and culling on and every texture unit bound.
#include <benchmark/benchmark.h>

#include "d3d12/d3d12_record.h"
#include "d3d12/d3d12_state.h"
#include "gcm/rsx_state.h"

namespace {

rsx_state g_state;

u32 not_display(u32) { return 0; }

void BM_StateSnapshot(benchmark::State& st) {
  d3d12_state_reset();
  d3d12_capture_test_reset();
  g_d3d12_capture_gcm.offset_is_display = not_display;
  rsx_state_reset(&g_state);
  g_state.surface.colour_offset[0] = 0x1000000;
  g_state.surface.clip_width = 1280;
  g_state.surface.clip_height = 720;
  g_state.surface.format = 0x148;
  g_state.surface.zeta_offset = 0x800000;
  g_state.blend.enable = 1;
  g_state.blend.sfactor = 0x03020302;
  g_state.blend.dfactor = 0x03030303;
  g_state.blend.equation = 0x80068006;
  g_state.depth.test_enable = 1;
  g_state.stencil.test_enable = 1;
  g_state.stencil.two_sided = 1;
  g_state.cull.enable = 1;
  g_state.polygon_offset.fill_enable = 1;
  g_state.polygon_offset.bias = 2.0f;
  g_d3d12.capture.rsx_state_ptr = &g_state;
  for (bound_texture_unit& t : g_d3d12.capture.bound_texture_table) t.valid = 1;
  rsx_draw_record& r = g_d3d12.records[0];
  for (auto _ : st) {
    g_d3d12.record_count = 0;
    r.vs_slot = -1;
    d3d12_state_snapshot(&r, false);
    benchmark::DoNotOptimize(r);
  }
  d3d12_state_reset();
}
BENCHMARK(BM_StateSnapshot);

}  // namespace

BENCHMARK_MAIN();
