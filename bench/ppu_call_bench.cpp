// guest_call from host code into an empty translated function: the cost a firmware
// handler or the GCM handler thread pays per callback (OPD read, function-table
// lookup, context set-up on the callback stack, tail-call drain).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "host/host.h"
#include "guest_endian.h"
#include "ppu/ftab.h"
#include "ppu/guest_call.h"
#include "ppu/vm.h"

namespace {

constexpr u32 BENCH_OPD = 0x31000;
constexpr u32 BENCH_CODE = 0x41000;

void empty_fn(ppu_context* c) { c->gpr[3] = c->gpr[4]; }

void setup() {
  static const bool ready = [] {
    if (!vm_reserve()) {
      std::fprintf(stderr, "[bench] the guest space cannot be reserved\n");
      std::exit(1);
    }
    host_vm_commit(vm_ptr(BENCH_OPD & ~0xFFFFu), 0x10000);
    be_store32(vm_ptr(BENCH_OPD), BENCH_CODE);
    be_store32(vm_ptr(BENCH_OPD + 4), 0x28000);
    ppu_ftab_insert(BENCH_CODE, empty_fn);
    return true;
  }();
  (void)ready;
}

void BM_guest_call_empty(benchmark::State& state) {
  setup();
  u64 sum = 0;
  for (auto _ : state) {
    sum += guest_call(BENCH_OPD, 1, 2);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_guest_call_empty);

// Through the global pointer, as other modules call it.
void BM_guest_caller_pointer(benchmark::State& state) {
  setup();
  g_guest_caller = guest_call_thunk;
  u64 sum = 0;
  for (auto _ : state) {
    sum += g_guest_caller(BENCH_OPD, 1, 2, 0, 0, 0, 0, 0, 0);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_guest_caller_pointer);

}  // namespace

BENCHMARK_MAIN();
