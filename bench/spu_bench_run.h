// Runs a benchmark's timed loop inside spu_run, as translated SPU code runs: the
// context then carries its thread's block, as it does for every block and channel
// operation of a real run.
#pragma once
#include <benchmark/benchmark.h>

#include <cstring>

#include "spu_entry.h"

using spu_bench_loop = void (*)(spu_context* ctx, benchmark::State& state);

// The loop and its State travel in r126, which the benchmarks' code leaves alone.
struct spu_bench_loop_args {
  spu_bench_loop loop;
  benchmark::State* state;
};
static_assert(sizeof(spu_bench_loop_args) <= sizeof(spu_reg));

inline void spu_bench_loop_entry(spu_context* ctx) {
  spu_bench_loop_args a;
  std::memcpy(&a, &ctx->gpr[126], sizeof a);
  a.loop(ctx, *a.state);
}

inline void spu_bench_run(spu_context* ctx, benchmark::State& state, spu_bench_loop loop) {
  const spu_bench_loop_args a{loop, &state};
  std::memcpy(&ctx->gpr[126], &a, sizeof a);
  spu_run(spu_bench_loop_entry, ctx);
}
