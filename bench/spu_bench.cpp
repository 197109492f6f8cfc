// Hot paths of the SPU run driver: a dispatch inside a run that hits the per-thread
// cache (4,096 registered functions, 256 random targets, one to six threads each on
// its own context), a trampoline continuation with direct tail calls off, and a
// dormant lockstep hook.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>

#include "host/host.h"
#include "host_thread_state.h"
#include "spu/spu_lockstep.h"
#include "spu/spu_registry.h"
#include "spu_bench_run.h"
#include "spu_entry.h"

namespace {

constexpr u32 k_functions = 4096;
constexpr u32 k_targets = 256;
u32 g_targets[k_targets];

void leaf(spu_context* ctx) { ctx->gpr[3].w[0]++; }

void setup_once() {
  static bool done = [] {
    host_env_set("PS3_SPU_DIRECT", "0");  // the continuation bench measures the trampoline
    spu_registry_set_image(5);
    for (u32 i = 0; i < k_functions; ++i) spu_register_function(0x1000 + 8 * i, leaf);
    spu_registry_set_image(0);
    std::mt19937 rng(38);
    for (u32& t : g_targets) t = 0x1000 + 8 * (rng() % k_functions);
    return true;
  }();
  (void)done;
}

std::unique_ptr<spu_context> make_context() {
  auto ctx = std::make_unique<spu_context>();
  std::memset(ctx.get(), 0, sizeof(spu_context));
  ctx->ls_ptr = ctx->ls;
  ctx->resv.image_id = 5;
  ctx->run_state = 1;
  return ctx;
}

void dispatch_loop(spu_context* ctx, benchmark::State& state) {
  for (u32 t : g_targets) {  // warm this thread's caches
    ctx->pc = t;
    spu_dispatch(ctx);
  }
  u32 i = 0;
  for (auto _ : state) {
    ctx->pc = g_targets[i++ & (k_targets - 1)];
    spu_dispatch(ctx);
  }
}

void BM_DispatchCacheHit(benchmark::State& state) {
  setup_once();
  auto ctx = make_context();
  spu_bench_run(ctx.get(), state, dispatch_loop);
  benchmark::DoNotOptimize(ctx->gpr[3].w[0]);
}
BENCHMARK(BM_DispatchCacheHit)->DenseThreadRange(1, 6)->UseRealTime();

// One block that leaves for itself through the continuation slot, as translated code
// does with direct tail calls off, k_chain times per spu_run.
constexpr u32 k_chain = 1024;
void self_continuing(spu_context* ctx) {
  if (ctx->gpr[20].w[0]-- == 0) return;
  ctx->pc = 0x2000;
  spu_set_pending(ctx, self_continuing);
}

void BM_TrampolineContinuation(benchmark::State& state) {
  setup_once();
  auto ctx = make_context();
  if (spu_direct_tailcalls_on()) {
    state.SkipWithError("direct tail calls are on");
    return;
  }
  for (auto _ : state) {
    ctx->gpr[20].w[0] = k_chain;
    spu_run(self_continuing, ctx.get());
  }
  // Seconds per continuation (the figure to hold against the goal).
  state.counters["per_continuation"] = benchmark::Counter(
      static_cast<double>(k_chain), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TrampolineContinuation);

// A lockstep hook while the scheduler is dormant (SPU_LOCKSTEP unset): one flag test.
void BM_LockstepDormantTick(benchmark::State& state) {
  auto ctx = make_context();
  spu_lockstep_armed();  // decided before timing
  for (auto _ : state) {
    spu_lockstep_tick(ctx.get());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LockstepDormantTick);

}  // namespace

BENCHMARK_MAIN();
