// The tiled copy: reading a 1280x720x4 surface back through rsx_tile_read_rect, with a
// tiled region over it (pitch 5120 = 5 * 1024, bank 1) and with no region active.
#include <benchmark/benchmark.h>

#include <vector>

#include "gcm/rsx_tile.h"

namespace {

constexpr u32 PITCH = 5120;
constexpr u32 ROWS = 720;
constexpr u32 BYTES = PITCH * ROWS;
constexpr u32 REGION_ROWS = 768;  // whole 256-row bands over the surface
constexpr u32 SURFACE = 0x00100000;

std::vector<u8> g_local(32u << 20, 0x5A);

u8* resolve(void*, u32, u32 offset, u32 length) {
  return u64{offset} + length <= g_local.size() ? g_local.data() + offset : nullptr;
}

void read_surface(benchmark::State& state, bool tiled) {
  rsx_tile_set(0, tiled ? 1 : 0, SURFACE, REGION_ROWS * PITCH, PITCH, 1);
  const rsx_tile_accessor acc{resolve, nullptr, nullptr};
  std::vector<u8> out(BYTES);
  for (auto _ : state) {
    bool ok = rsx_tile_read_rect(acc, 1, SURFACE, out.data(), BYTES);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BYTES);
  rsx_tile_set(0, 0, 0, 0, 0, 0);
}

void BM_tile_read_rect_tiled(benchmark::State& state) { read_surface(state, true); }
void BM_tile_read_rect_linear(benchmark::State& state) { read_surface(state, false); }

BENCHMARK(BM_tile_read_rect_tiled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tile_read_rect_linear)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
