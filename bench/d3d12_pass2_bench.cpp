// Pass 2 against the stand-in device: a sampler lookup of a known key (the index hit),
// and one replay of 1,000 guest-shader draw records (pipelines of their own, two sampled
// units, per-record constant blocks, alternating blend colours): the time per record is
// the replay's time / 1,000 (items per second is records per second).
// The stand-in's call trace is bounded, so the figure includes its formatting of each call.
#include <benchmark/benchmark.h>

#include "d3d12/d3d12_pass2.h"
#include "d3d12/d3d12_sampler_cache.h"
#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "shaders/rsx_vp_cache.h"

namespace {

void set_up() {
  d3d12_standin_install({});
  d3d12_state_reset();
  d3d12_pass2_test_reset();
  d3d12_sampler_cache_test_reset();
  g_d3d12.list = 20;
  g_d3d12.vp_root = 21;
  g_d3d12.render_width = g_d3d12.guest_width = 1280;
  g_d3d12.render_height = g_d3d12.guest_height = 720;
  g_d3d12.vp.vs_constants = 40;
  g_d3d12.vp.fs_constants = 41;
  g_d3d12.vp.vertex_ring = 42;
  g_d3d12.vp.index_ring = 43;
  g_d3d12.srv_heap = 50;
  g_d3d12.sampler_heap = 51;
  g_d3d12.sampler_cursor = 2;
  g_rsx_vp_pipelines.ready = true;
  g_rsx_vp_pipelines.coverage = 30;
  g_rsx_vp_pipelines.colour = 31;
}

bound_texture_unit sampled(u32 filter) {
  bound_texture_unit t{};
  t.valid = 1;
  t.filter = filter;
  t.address_mode = 0x00030303;
  return t;
}

void BM_SamplerLookupHit(benchmark::State& st) {
  set_up();
  const bound_texture_unit t = sampled(0x02060000);
  d3d12_sampler_lookup(t, 1);
  for (auto _ : st) benchmark::DoNotOptimize(d3d12_sampler_lookup(t, 1));
  d3d12_state_reset();
}
BENCHMARK(BM_SamplerLookupHit);

void BM_Pass2PerRecord(benchmark::State& st) {
  set_up();
  constexpr u32 k_records = 1000;
  for (u32 i = 0; i < k_records; ++i) {
    rsx_draw_record& r = g_d3d12.records[i];
    r = {};
    r.guest_shaders = 1;
    r.pso = 32 + (i & 3);
    r.vertex_offset = i * 6 * 256;
    r.vertex_count = 6;
    r.constant_slot = r.fp_constant_slot = r.texture_source_record = i;
    r.fp_texture_mask = 0x3;
    r.textures[0] = sampled(0x02060000);
    r.textures[1] = sampled(0x02020000);
    r.blend_enable = 1;
    r.blend_colour[0] = (i & 1) != 0 ? 1.0f : 0.5f;
    r.viewport[2] = 1280;
    r.viewport[3] = 720;
    r.scissor[2] = r.scissor[3] = 4096;
  }
  g_d3d12.record_count = k_records;
  for (auto _ : st) {
    d3d12_standin_clear_calls();
    d3d12_pass2(g_d3d12);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * k_records);
  g_rsx_vp_pipelines = {};
  d3d12_state_reset();
}
BENCHMARK(BM_Pass2PerRecord)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
