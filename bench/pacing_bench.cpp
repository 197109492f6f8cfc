// Frame pacing's hot and idle paths: the handler pump with nothing due (every firmware
// call runs it), a game's poll of the reference word with the queue idle, a store of
// the put word with its kick while a render thread waits for it, and the processor
// time of the handler thread and of the render loop's kick wait while the game is idle.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "gcm/gcm_internal.h"
#include "gcm/gcm_pacing.h"
#include "host/host.h"
#include "ppu/guest_call.h"
#include "ppu/vm.h"

namespace {

u32 put_word() { return gcm_driver_area_base + GCM_PUT_OFFSET; }
u32 ref_word() { return gcm_driver_area_base + GCM_REF_OFFSET; }

// The driver area's pages and the OPD page, committed up front (Windows has no fault
// handler here to commit them on first touch).
void fresh(const char* handler_thread) {
  if (!vm_reserve() || !host_vm_commit(vm_ptr(gcm_driver_area_base), 0x300000) ||
      !host_vm_commit(vm_ptr(0x00220000), 0x10000)) {
    std::fprintf(stderr, "pacing_bench: no guest space\n");
    std::abort();
  }
  host_env_set("GCM_HANDLER_THREAD", handler_thread);
  host_env_set("HALYARD_GCM_PPU_PUT_KICK", "1");
  host_env_set("HALYARD_GCM_FLIP_PACING", "adaptive");
  gcm_test_reset();
  cellGcmInit(0x10000, 0x100000, 0x30000000);
  g_vm_side_hooks.gcm_put_on_store = cellGcm_put_on_store;
  g_vm_side_hooks.gcm_ref_on_poll = cellGcm_ref_on_poll;
  cellGcm_fifo_kick_event();
}

void BM_pump_idle(benchmark::State& state) {
  fresh("1");
  for (auto _ : state) cellGcm_pump_handlers();
}
BENCHMARK(BM_pump_idle);

// 10 M polls of the reference word with nothing queued: each would kick the walker, but
// only the first after the render thread's wait sets the event (no system call after).
void BM_ref_poll_idle(benchmark::State& state) {
  fresh("1");
  const u64 before = g_gcm_pacing.kick_signals.load();
  for (auto _ : state) benchmark::DoNotOptimize(vm_read32(ref_word()));
  state.counters["kick_signals"] = static_cast<double>(g_gcm_pacing.kick_signals.load() - before);
  cellGcm_fifo_kick_wait(0);
}
BENCHMARK(BM_ref_poll_idle)->Iterations(10'000'000);

// A render thread waits for the kick in a loop, as the render loop does.
std::atomic<bool> g_waiting{false};
void render_waiter(void*) {
  while (g_waiting.load(std::memory_order_acquire)) cellGcm_fifo_kick_wait(1);
}

void BM_put_store_with_kick(benchmark::State& state) {
  fresh("1");
  g_waiting.store(true);
  host_thread_handle* t = host_thread_start(render_waiter, nullptr, 0, "bench render");
  const u64 before = g_gcm_pacing.kick_signals.load();
  u32 put = 0;
  for (auto _ : state) vm_write32(put_word(), put += 4);
  state.counters["kick_signals"] = static_cast<double>(g_gcm_pacing.kick_signals.load() - before);
  g_waiting.store(false);
  host_thread_join(t);
}
BENCHMARK(BM_put_store_with_kick);

// The idle game: vblank and flip ticks at 60 Hz on a render thread that waits for kicks
// in 1 ms steps, a vblank handler, and the handler thread. Reports each thread's share
// of one core over 5 s.
u64 idle_handler(u32, u64, u64, u64, u64, u64, u64, u64, u64) { return 0; }
std::atomic<bool> g_rendering{false};
void render_loop(void*) {
  const u64 f = host_perf_frequency(), start = host_perf_counter();
  u64 ticks = 0;
  while (g_rendering.load(std::memory_order_acquire)) {
    cellGcm_fifo_kick_wait(1);
    while ((host_perf_counter() - start) * 60 / f > ticks) {
      cellGcmTickVBlank();
      cellGcmTickFlip();
      ++ticks;
    }
  }
}

void BM_idle_threads_5s(benchmark::State& state) {
  fresh("1");
  const guest_caller_fn saved = g_guest_caller;
  g_guest_caller = idle_handler;
  cellGcmSetVBlankHandler(0x00220000);
  for (auto _ : state) {
    cellGcmTickVBlank();
    cellGcm_pump_handlers();  // starts the handler thread
    g_rendering.store(true);
    host_thread_handle* render = host_thread_start(render_loop, nullptr, 0, "bench render");
    host_sleep_ms(5000);
    const u64 handler_us = cellGcm_handler_thread_cpu_us();
    const u64 render_us = host_thread_cpu_time_us(render);
    g_rendering.store(false);
    host_thread_join(render);
    state.counters["handler_thread_pct"] = static_cast<double>(handler_us) / 5e6 * 100.0;
    state.counters["kick_wait_thread_pct"] = static_cast<double>(render_us) / 5e6 * 100.0;
  }
  gcm_test_reset();
  g_guest_caller = saved;
}
BENCHMARK(BM_idle_threads_5s)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
