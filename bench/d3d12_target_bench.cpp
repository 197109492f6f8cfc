// The render-target tables: the target content hash over 64 KiB of IO-mapped main
// memory (the sampled hash every validation and re-hash costs; goal 0.3 us or less), and
// colour-target lookups by offset among 512 live targets (a hit through the hint, and a
// miss that the filter answers).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "d3d12/d3d12_target.h"
#include "gcm/gcm.h"
#include "host/host.h"
#include "ppu/vm.h"

namespace {

constexpr u32 k_ea = 0x20000000, k_io = 0x00100000;

void guest_memory() {
  if (!vm_reserve() || !host_vm_commit(vm_ptr(k_ea), 0x100000)) {
    std::fprintf(stderr, "[bench] guest space unavailable\n");
    std::exit(1);
  }
  gcm_test_reset();
  cellGcm_io_map_range(k_ea, k_io, 0x100000);
  for (u32 i = 0; i < 0x100000; ++i) vm_ptr(k_ea)[i] = static_cast<u8>(i * 131);
}

void BM_TargetContentHash64K(benchmark::State& state) {
  guest_memory();
  u32 a = 0, n = 0, h = 0;
  for (auto _ : state) {
    d3d12_target_content_hash(2, k_io, 0x10000, &a, &n, &h);
    benchmark::DoNotOptimize(h);
  }
  if (n != 0x10000) state.SkipWithError("the hashed range is not 64 KiB");
}
BENCHMARK(BM_TargetContentHash64K);

void tables() {
  d3d12_standin_install({});
  d3d12_state_reset();
  d3d12_targets_reset();
  g_d3d12.device = 1;
  g_d3d12.list = 20;
  g_d3d12.offscreen_rtv_heap = 30;
  g_d3d12.srv_heap = 31;
  g_d3d12.present_serial = 1;
  for (u32 i = 0; i < 512; ++i) d3d12_offscreen_rt_create(0x10000 * (i + 1), 16, 16, 0x108, 1, false);
  d3d12_standin_clear_calls();
}

void BM_ColourTargetLookupHit(benchmark::State& state) {
  tables();
  u32 i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(d3d12_colour_target_find(0x10000 * ((i++ & 511) + 1), 1));
  }
}
BENCHMARK(BM_ColourTargetLookupHit);

void BM_ColourTargetLookupMiss(benchmark::State& state) {
  tables();
  u32 i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(d3d12_colour_target_find(0x10000 * ((i++ & 511) + 1) + 0x100, 1));
  }
}
BENCHMARK(BM_ColourTargetLookupMiss);

}  // namespace

BENCHMARK_MAIN();
