// Hot paths of the execution core: slow-path stores, store-conditionals, function
// table lookups and computed calls (cache hit against a direct call, and misses).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "host/host.h"
#include "guest_endian.h"
#include "ppu/ftab.h"
#include "ppu/icall.h"
#include "ppu/resv.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"

namespace {

constexpr u32 k_plain = 0x00500000;    // an unwatched line
constexpr u32 k_watched = 0x00510000;  // a line marked as watched
constexpr int k_contexts = 65;         // registered contexts the kills scan

ppu_context* g_contexts = nullptr;

void setup_once() {
  static bool done = [] {
    host_fault_handler_install(vm_fault_handler);
    if (!vm_reserve()) {
      std::fprintf(stderr, "[bench] cannot reserve the guest space\n");
      std::exit(1);
    }
    host_vm_commit(vm_ptr(k_plain), 0x20000);
    g_contexts = new ppu_context[k_contexts]();
    for (int i = 0; i < k_contexts; ++i) {
      g_contexts[i].thread_id = static_cast<u64>(i + 1);
      g_contexts[i].resv_addr = 0x00600000 + 0x1000u * static_cast<u32>(i);  // held elsewhere
      ppu_resv_register_ctx(&g_contexts[i]);
    }
    spu_lockline_lock();
    spu_resv_holder_add(nullptr, k_watched);
    spu_lockline_unlock();
    host_thread()->current_ctx = &g_contexts[0];
    return true;
  }();
  (void)done;
}

void BM_SlowStore32Unwatched(benchmark::State& state) {
  setup_once();
  u32 v = 0;
  for (auto _ : state) vm_write32(k_plain + 0x40, ++v);
}
BENCHMARK(BM_SlowStore32Unwatched);

// Slow reads with every memory diagnostic unset: the watches cost one flag test.
void BM_SlowRead32Unwatched(benchmark::State& state) {
  setup_once();
  u32 a = k_plain + 0x40;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vm_read32(a));
    a ^= 4;  // two addresses: the spin detector's count restarts on each
  }
}
BENCHMARK(BM_SlowRead32Unwatched);

void BM_SlowRead64Unwatched(benchmark::State& state) {
  setup_once();
  u32 a = k_plain + 0x80;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vm_read64(a));
    a ^= 8;
  }
}
BENCHMARK(BM_SlowRead64Unwatched);

void BM_SlowStore32Watched(benchmark::State& state) {
  setup_once();
  u32 v = 0;
  for (auto _ : state) vm_write32(k_watched + 0x40, ++v);
}
BENCHMARK(BM_SlowStore32Watched);

void BM_HostStore32Watched(benchmark::State& state) {
  setup_once();
  u32 v = 0;
  for (auto _ : state) vm_store32_hle(k_watched + 0x44, ++v);
}
BENCHMARK(BM_HostStore32Watched);

void BM_StwcxSuccess(benchmark::State& state) {
  setup_once();
  ppu_context* c = &g_contexts[0];
  const u32 ea = k_plain + 0x80;
  for (auto _ : state) {
    u32 v = be_load32(vm_ptr(ea));
    c->resv_addr = ea;
    c->resv_value = v;
    benchmark::DoNotOptimize(ppu_stwcx(ea, v, v + 1));
    c->resv_addr = 0;
  }
}
BENCHMARK(BM_StwcxSuccess);

void BM_StwcxFailure(benchmark::State& state) {
  setup_once();
  ppu_context* c = &g_contexts[0];
  const u32 ea = k_plain + 0x100;
  for (auto _ : state) {
    u32 v = be_load32(vm_ptr(ea));
    c->resv_addr = ea;
    c->resv_value = v;
    benchmark::DoNotOptimize(ppu_stwcx(ea, v + 1, v + 2));  // the word no longer holds the reserved value
    c->resv_addr = 0;
  }
}
BENCHMARK(BM_StwcxFailure);

// Contended: 1, 2, 4 and 8 threads, each with its own registered context doing
// store-conditionals on its own 128-byte line (words 128 bytes apart share no stripe
// lock), so the cost is the success scan over every registered context while the
// owners keep writing their reservations.
constexpr u32 k_contended = 0x00520000;
constexpr int k_contended_threads = 8;
ppu_context g_contended[k_contended_threads];

void BM_StwcxContended(benchmark::State& state) {
  setup_once();
  static bool registered = [] {
    host_vm_commit(vm_ptr(k_contended), 0x80u * k_contended_threads);
    for (int i = 0; i < k_contended_threads; ++i) {
      g_contended[i].thread_id = static_cast<u64>(100 + i);
      ppu_resv_register_ctx(&g_contended[i]);
    }
    return true;
  }();
  (void)registered;
  ppu_context* c = &g_contended[state.thread_index()];
  host_thread()->current_ctx = c;
  const u32 ea = k_contended + 0x80u * static_cast<u32>(state.thread_index());
  for (auto _ : state) {
    u32 v = be_load32(vm_ptr(ea));
    c->resv_addr = ea;
    c->resv_value = v;
    benchmark::DoNotOptimize(ppu_stwcx(ea, v, v + 1));
  }
  c->resv_addr = 0;
  host_thread()->current_ctx = &g_contexts[0];
}
BENCHMARK(BM_StwcxContended)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void fn_leaf(ppu_context* c) { c->gpr[3] += 1; }

void BM_FtabLookup(benchmark::State& state) {
  setup_once();
  for (u32 i = 0; i < 47827; ++i) ppu_ftab_insert(0x10200 + 0x100 * i, fn_leaf);
  u32 i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ppu_ftab_lookup(0x10200 + 0x100 * (i % 47827)));
    ++i;
  }
}
BENCHMARK(BM_FtabLookup);

void BM_DirectCall(benchmark::State& state) {
  setup_once();
  ppu_context* c = &g_contexts[1];
  ppu_host_fn volatile target = fn_leaf;
  host_thread_state* s = host_thread();
  for (auto _ : state) {
    target(c);
    ppu_drain_tail_calls(c, s);
  }
}
BENCHMARK(BM_DirectCall);

void BM_ICallHit(benchmark::State& state) {
  setup_once();
  ppu_ftab_insert(0x10200, fn_leaf);
  ppu_context* c = &g_contexts[1];
  host_thread_state* s = host_thread();
  c->ctr = 0x10200;
  for (auto _ : state) {
    ppu_icall_gate(c);
    ppu_drain_tail_calls(c, s);
  }
}
BENCHMARK(BM_ICallHit);

void BM_ICallMiss(benchmark::State& state) {
  setup_once();
  // Targets 0x800 apart share a cache entry, so alternating them misses every time.
  ppu_ftab_insert(0x10200, fn_leaf);
  ppu_ftab_insert(0x10A00, fn_leaf);
  ppu_context* c = &g_contexts[1];
  host_thread_state* s = host_thread();
  u32 flip = 0;
  for (auto _ : state) {
    c->ctr = (flip ^= 1) ? 0x10200 : 0x10A00;
    ppu_icall_gate(c);
    ppu_drain_tail_calls(c, s);
  }
}
BENCHMARK(BM_ICallMiss);

}  // namespace

BENCHMARK_MAIN();
