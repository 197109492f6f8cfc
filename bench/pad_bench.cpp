// The pad's hot paths: cellPadGetData inside the 4 ms window (no poll: the record is
// copied and stored), and one poll of four connected users through a fake XInput.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "host/host.h"
#include "ppu/vm.h"
#include "sysutil/pad.h"

namespace {

constexpr u32 BENCH_DATA = 0x00200000;
u64 g_now = 1000;

u32 fake_get(u32 user, pad_xinput_gamepad* out) {
  *out = {0x1010, 40, 0, static_cast<i16>(1000 * user), 20000, -20000, 0};
  return 0;
}
u32 fake_set(u32, u16, u16) { return 0; }
const char* fake_open(pad_xinput_get_fn* g, pad_xinput_set_fn* s) {
  *g = fake_get;
  *s = fake_set;
  return "bench";
}
u64 fake_tick() { return g_now; }

void pad_bench_setup() {
  if (!vm_reserve() || !host_vm_commit(vm_ptr(BENCH_DATA), 0x10000)) {
    std::fprintf(stderr, "[bench] guest space unavailable\n");
    std::exit(1);
  }
  pad_test_reset();
  g_pad_host.xinput_open = fake_open;
  g_pad_host.tick_ms = fake_tick;
  cellPadInit(1);
}

void BM_pad_get_data_inside_window(benchmark::State& state) {
  pad_bench_setup();
  cellPadSetPressMode(0, 1);
  cellPadGetData(0, BENCH_DATA);
  for (auto _ : state) benchmark::DoNotOptimize(cellPadGetData(0, BENCH_DATA));
}
BENCHMARK(BM_pad_get_data_inside_window);

void BM_pad_poll_fake_xinput(benchmark::State& state) {
  pad_bench_setup();
  for (auto _ : state) {
    g_now += PAD_POLL_MS;
    pad_poll();
  }
}
BENCHMARK(BM_pad_poll_fake_xinput);

}  // namespace

BENCHMARK_MAIN();
