// The relay pump offline, as every cellSysutilCheckCallback runs it: no tick hook and no
// connection, so it must cost next to nothing (goal: under 100 ns).
#include <benchmark/benchmark.h>

#include "net/net.h"
#include "net/qrrl.h"

namespace {

void BM_qrrl_pump_offline(benchmark::State& state) {
  net_reset();
  for (auto _ : state) qrrl_pump();
}
BENCHMARK(BM_qrrl_pump_offline);

int g_ticks = 0;

void BM_qrrl_pump_offline_with_tick_hook(benchmark::State& state) {
  net_reset();
  qrrl_set_tick_hook([] { g_ticks++; });
  for (auto _ : state) qrrl_pump();
  benchmark::DoNotOptimize(g_ticks);
  qrrl_set_tick_hook(nullptr);
}
BENCHMARK(BM_qrrl_pump_offline_with_tick_hook);

}  // namespace

BENCHMARK_MAIN();
