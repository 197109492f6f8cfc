// Pass 1's pipeline step for a guest-shader record whose pipeline is cached: the
// analysis hit, the derived key (16 bound units) and the index probe, on the stand-in
// device.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "d3d12/d3d12_constants.h"
#include "d3d12/d3d12_fp_pipeline.h"
#include "d3d12/d3d12_pso_cache.h"
#include "d3d12/d3d12_shader_services.h"
#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "gcm/gcm.h"
#include "host/host.h"
#include "ppu/vm.h"
#include "shaders/rsx_shader_cache.h"
#include "shaders/rsx_vp_cache.h"

namespace {

constexpr u32 k_program_offset = 0x200000;

// Stores v with its 16-bit halves swapped and each half big-endian: 0x11223344 becomes the bytes
// 33 44 11 22.
void store_word(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
  p[2] = static_cast<u8>(v >> 24);
  p[3] = static_cast<u8>(v >> 16);
}

// MOV r0, constant; MUL r0, r0, colour 0 (the end).
void write_program() {
  const u32 ea = cellGcmResolveLocated(1, k_program_offset);
  // The commit starts at ea rounded down to 64 KiB; the program takes 48 bytes from ea.
  if (!vm_reserve() || !host_vm_commit(vm_ptr(ea & ~0xFFFFu), 0x10000)) {
    std::fprintf(stderr, "[bench] guest space unavailable\n");
    std::exit(1);
  }
  u8* p = vm_ptr(ea);
  store_word(p, (0xFu << 9) | (0x01u << 24));
  store_word(p + 4, 2u | (0xE4u << 9));
  store_word(p + 8, 0);
  store_word(p + 12, 0);
  // The inline constant fills the 16 bytes right after the instruction that uses it, so the second
  // instruction starts at byte 32, not 16.
  for (u32 k = 0; k < 4; ++k) store_word(p + 16 + 4 * k, 0x3F800000u);
  store_word(p + 32, 1u | (0xFu << 9) | (1u << 13) | (0x02u << 24));
  store_word(p + 36, 0u | (0xE4u << 9));
  store_word(p + 40, 1u | (0xE4u << 9));
  store_word(p + 44, 0);
}

void BM_FpPipelineProbeHit(benchmark::State& st) {
  write_program();
  // Set before rsx_shader_cache_init so that the variable is already in place when the cache comes
  // up.
  host_env_set("RSX_NO_SHADER_DISK_CACHE", "1");
  rsx_shader_cache_init();
  d3d12_standin_install({});
  d3d12_state_reset();
  d3d12_constants_test_reset();
  d3d12_fp_pipeline_test_reset();
  d3d12_shader_services_install();
  g_d3d12.device = 1;
  g_d3d12.vp_root = 2;
  g_d3d12.scale = {1, 1};
  g_d3d12_device->create_blob(16, &g_rsx_vp_pipelines.vertex_shader);
  rsx_draw_record r{};
  r.guest_shaders = 1;
  // Must name the program write_program stored, hence the shared offset constant.
  r.fp_program = k_program_offset | 1;
  r.shader_control = 0x40;
  r.vs_slot = -1;
  r.colour_write_mask = 0xF;
  r.blend_key = 0x0126118B;
  r.depth_stencil_key = 0x0000FFFF0000000Full;
  for (bound_texture_unit& t : r.textures) {
    t.valid = 1;
    t.format = 0x85;
    t.width = t.height = 256;
  }
  // This untimed call builds the pipeline and accounts for the single miss expected below; the
  // timed calls repeat it with the same record.
  d3d12_fp_pipeline_for_record(r);
  // After SkipWithError the timed loop runs no iterations.
  if (r.pso == 0) st.SkipWithError("no pipeline built");
  for (auto _ : st) {
    d3d12_fp_pipeline_for_record(r);
    benchmark::DoNotOptimize(r.pso);
  }
  // A count above 1 means that a timed call missed too, so the figure would include a pipeline
  // build.
  if (g_fp_pipeline_stats.pso_misses != 1) st.SkipWithError("the probe missed");
  // This global outlives the benchmark, so the blob handle is cleared here.
  g_rsx_vp_pipelines = {};
  d3d12_state_reset();
}
BENCHMARK(BM_FpPipelineProbeHit);

// The index probe alone: one slot, one key comparison.
void BM_PsoCacheProbe(benchmark::State& st) {
  d3d12_fp_pipeline_test_reset();
  fp_pipeline_key key{};
  key.program_hash = 0x12345678;
  key.vs_slot = -1;
  key.depth_stencil_key = 0x0000FFFF0000000Full;
  const u32 slot = d3d12_fp_index_slot(key);
  d3d12_pso_cache_store(key, slot, 1, 77);
  for (auto _ : st) {
    // The slot is recomputed on each pass, so the time covers hashing the key as well as the
    // lookup.
    fp_pipeline_entry* e = d3d12_pso_cache_find(key, d3d12_fp_index_slot(key));
    benchmark::DoNotOptimize(e);
  }
  d3d12_fp_pipeline_test_reset();
}
BENCHMARK(BM_PsoCacheProbe);

}  // namespace

BENCHMARK_MAIN();
