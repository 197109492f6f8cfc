// The SPU interpreter's step rate on a hand-assembled integer loop (decrement, add,
// branch back), one core; reported as steps per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "spu/spu_interp.h"
#include "support/spu_asm.h"
#include "support/spu_fake.h"

namespace {

namespace as = spu_asm;

void BM_spu_interp_integer_loop(benchmark::State& state) {
  auto ctx = spu_fake_context(-1);  // an interpreted job: no lookups between steps
  const u32 loop[] = {as::ai(3, 3, -1), as::a(4, 4, 5), as::xori(6, 4, 0x55), as::brnz(3, -12), as::stop(0x100)};
  for (u32 i = 0; i < 5; i++) spu_fake_ls_word(ctx.get(), 0x100 + 4 * i, loop[i]);
  constexpr u32 k_iterations = 1000000;
  u64 steps = 0;
  for (auto _ : state) {
    ctx->gpr[3] = {{k_iterations, 0, 0, 0}};
    ctx->gpr[5] = {{3, 3, 3, 3}};
    benchmark::DoNotOptimize(spu_interp_run(ctx.get(), 0x100, 0));
    steps += spu_interp_last_steps();
  }
  state.counters["steps_per_s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_spu_interp_integer_loop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
