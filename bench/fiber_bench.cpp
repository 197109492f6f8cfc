// Fiber switches: a bare host fiber round trip (thread to fiber and back), and a guest
// fiber's yield round trip through the dispatcher (cellFiberPpuYield by NID, the
// scheduler loop choosing the fiber again, and the switch back into it).
#include <benchmark/benchmark.h>

#include "bench_guest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hle/hle.h"
#include "host/host.h"
#include "lv2/fiber.h"
#include "ppu/ftab.h"
#include "ppu/ppu_run.h"
#include "ppu/vm.h"

namespace {

constexpr u32 SCHED = 0x10000400;
constexpr u32 FIBER = 0x10000800;
constexpr u32 OPD = 0x10000080;
constexpr u32 CODE = 0x00180000;
constexpr u32 FIBER_STACK = 0x10100000;


host_fiber* g_thread_fiber;
void bounce(void*) {
  for (;;) host_fiber_switch(g_thread_fiber);
}

void BM_HostFiberRoundTrip(benchmark::State& state) {
  g_thread_fiber = host_fiber_of_thread();
  host_fiber* f = host_fiber_create(FIBER_HOST_STACK, bounce, nullptr);
  if (f == nullptr) {
    state.SkipWithError("no host fiber");
    return;
  }
  for (auto _ : state) host_fiber_switch(f);
  host_fiber_delete(f);
}
BENCHMARK(BM_HostFiberRoundTrip);

benchmark::State* g_state;
u32 g_yield_nid;

// The fiber runs the benchmark's loop: each iteration is one yield and the way back.
void yielder(ppu_context* c) {
  for (auto _ : *g_state) {
    ppu_hle_call(g_yield_nid, c);
    benchmark::DoNotOptimize(c->gpr[3]);
  }
  c->gpr[3] = 0;
}

void BM_FiberYieldRoundTrip(benchmark::State& state) {
  ppu_context c = bench_context(1, BENCH_STACK, 0x200000);
  ppu_hle_reset();
  ppu_hle_init();
  g_ppu_thread_entry_trampoline = ppu_thread_entry_trampoline;
  fiber_reset_for_tests();
  ppu_ftab_insert(CODE, yielder);
  vm_write32(OPD, CODE);
  vm_write32(OPD + 4, 0);
  g_state = &state;
  g_yield_nid = ppu_hle_nid_from_name("cellFiberPpuYield");
  auto fw = [&](const char* name, std::initializer_list<u64> args) {
    int r = 3;
    for (u64 a : args) c.gpr[r++] = a;
    ppu_hle_call(ppu_hle_nid_from_name(name), &c);
    return c.gpr[3];
  };
  if (fw("cellFiberPpuInitializeScheduler", {SCHED}) != 0 ||
      fw("cellFiberPpuCreateFiber", {SCHED, FIBER, OPD, 0, 1, FIBER_STACK, 0x10000}) != 0) {
    state.SkipWithError("fiber set-up refused");
    return;
  }
  fw("cellFiberPpuRunFibers", {SCHED});
  fw("cellFiberPpuFinalizeScheduler", {SCHED});
}
BENCHMARK(BM_FiberYieldRoundTrip);

}  // namespace

BENCHMARK_MAIN();
