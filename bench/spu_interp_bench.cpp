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

// A float loop on normal operands: fa, fm and fma per iteration, then the decrement and
// the branch.
void BM_spu_interp_float_loop(benchmark::State& state) {
  auto ctx = spu_fake_context(-1);
  const u32 loop[] = {as::rr(0x2C4, 6, 5, 7), as::rr(0x2C6, 8, 5, 7), as::rrr(0xE, 9, 5, 7, 8), as::ai(3, 3, -1),
                      as::brnz(3, -16), as::stop(0x100)};
  for (u32 i = 0; i < 6; i++) spu_fake_ls_word(ctx.get(), 0x100 + 4 * i, loop[i]);
  constexpr u32 k_iterations = 200000;
  u64 steps = 0;
  for (auto _ : state) {
    ctx->gpr[3] = {{k_iterations, 0, 0, 0}};
    ctx->gpr[5] = {{0x3FC00000, 0x40200000, 0x3E800000, 0x42C80000}};  // 1.5, 2.5, 0.25, 100
    ctx->gpr[7] = {{0x3F400000, 0x3F800000, 0x41200000, 0x3DCCCCCD}};  // 0.75, 1, 10, 0.1
    benchmark::DoNotOptimize(spu_interp_run(ctx.get(), 0x100, 0));
    steps += spu_interp_last_steps();
  }
  state.counters["steps_per_s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_spu_interp_float_loop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
