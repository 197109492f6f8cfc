// Firmware calls and system calls as translated code makes them: a NID answered from
// the per-thread cache with an empty handler (every switch off), and a system call
// through the table next to the same handler called directly.
#include <benchmark/benchmark.h>

#include "bench_guest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "hle/hle.h"
#include "lv2/lv2.h"
#include "ppu/vm.h"

namespace {

constexpr u32 BENCH_NID = 0x0BE4C400;

u64 empty_handler(u64, u64, u64, u64, u64, u64, u64, u64) { return 0; }
i64 empty_syscall(ppu_context*) { return 0; }


void BM_hle_call_cached(benchmark::State& state) {
  ppu_hle_reset();
  ppu_hle_init();  // a full registry, as after start-up
  ppu_hle_register_stubs();
  ppu_hle_register(BENCH_NID, "bench", empty_handler);
  ppu_context c = bench_context();
  ppu_hle_call(BENCH_NID, &c);  // fills the cache entry
  for (auto _ : state) {
    ppu_hle_call(BENCH_NID, &c);
    benchmark::DoNotOptimize(c.gpr[3]);
  }
}
BENCHMARK(BM_hle_call_cached);

void BM_syscall_through_table(benchmark::State& state) {
  lv2_init();
  lv2_syscall_table[42] = empty_syscall;
  ppu_context c = bench_context();
  for (auto _ : state) {
    c.gpr[11] = 42;
    lv2_syscall(&c);
    benchmark::DoNotOptimize(c.gpr[3]);
  }
}
BENCHMARK(BM_syscall_through_table);

void BM_syscall_handler_direct(benchmark::State& state) {
  ppu_context c = bench_context();
  lv2_syscall_fn volatile h = empty_syscall;
  for (auto _ : state) {
    c.gpr[3] = static_cast<u64>(h(&c));
    benchmark::DoNotOptimize(c.gpr[3]);
  }
}
BENCHMARK(BM_syscall_handler_direct);

}  // namespace

BENCHMARK_MAIN();
