// The EDGE profiler's hooks with the probe off (EDGE_PROF and EDGE_DUMP unset): each
// must return at its one flag test, 1-2 ns a call.
#include <benchmark/benchmark.h>

#include "support/spu_fake.h"
#include "spurs/edge_prof.h"

namespace {

spu_context* off_context() {
  static std::unique_ptr<spu_context> ctx = [] {
    edge_prof_init();
    return spu_fake_context(EDGE_JOB_IMAGE);
  }();
  return ctx.get();
}

void BM_ProbeOffDispatch(benchmark::State& state) {
  spu_context* ctx = off_context();
  for (auto _ : state) edge_prof_on_dispatch(ctx, EDGE_JOB_ENTRY);
}
BENCHMARK(BM_ProbeOffDispatch);

void BM_ProbeOffDrain(benchmark::State& state) {
  spu_context* ctx = off_context();
  for (auto _ : state) edge_prof_on_drain(ctx, 0x2000);
}
BENCHMARK(BM_ProbeOffDrain);

void BM_ProbeOffImageChange(benchmark::State& state) {
  spu_context* ctx = off_context();
  for (auto _ : state) edge_prof_on_image_change(ctx);
}
BENCHMARK(BM_ProbeOffImageChange);

void BM_ProbeOffAtomic(benchmark::State& state) {
  spu_context* ctx = off_context();
  for (auto _ : state) edge_prof_on_atomic_cmd(ctx, 0xB4);
}
BENCHMARK(BM_ProbeOffAtomic);

void BM_ProbeOffDma(benchmark::State& state) {
  spu_context* ctx = off_context();
  for (auto _ : state) edge_prof_on_dma_cmd(ctx, 0x40, 0x10000000, 128);
}
BENCHMARK(BM_ProbeOffDma);

// The worker's span around a policy-module run, and the renderer's frame tick and report.
void BM_ProbeOffSpan(benchmark::State& state) {
  off_context();
  for (auto _ : state) {
    edge_prof_span_begin(1);
    edge_prof_span_end();
  }
}
BENCHMARK(BM_ProbeOffSpan);

void BM_ProbeOffFrameTick(benchmark::State& state) {
  off_context();
  for (auto _ : state) edge_prof_frame_tick();
}
BENCHMARK(BM_ProbeOffFrameTick);

}  // namespace

BENCHMARK_MAIN();
