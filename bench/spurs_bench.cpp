// The SPURS kernel's hot paths: the poll answer, the line-written hook with nothing to
// wake, a guest store into a watched instance line, a reused policy-module run, and
// with real kernel threads: store-to-run latency, the idle cost of an instance and
// cellSpursReadyCountStore under a storm of wake-ups on the instance line.
#include <atomic>
#include <thread>

#include "bench_guest.h"
#include "guest_endian.h"
#include "ppu/store_protocol.h"
#include "spu/spu_workload.h"
#include "spu_entry.h"
#include "spurs/cellSpurs.h"
#include "spurs/spurs_kernel.h"

namespace {

constexpr u32 SPURS = BENCH_DATA + 0x10000;
constexpr u32 PM = BENCH_DATA + 0x20000;
constexpr u32 PM_SIZE = 0x100;
constexpr u32 OUT = BENCH_DATA;

std::atomic<u64> g_entered{0};

// A policy module that takes its ready count back (as a real one does with an atomic
// update) and exits to the kernel.
void bench_pm(spu_context* ctx) {
  g_entered.store(host_perf_counter(), std::memory_order_release);
  const u32 spurs = be_load32(ctx->ls_ptr + 0x1C4);
  if (spurs != 0) {
    spu_lockline_lock();
    vm_base[spurs] = 0;
    spurs_line_notify_unlock(spurs);
  }
  ctx->pc = 0x9C0;
  spu_dispatch(ctx);
}

void no_thread(void*) {}
host_thread_handle* start_idle(host_thread_fn, void*, std::size_t, const char* name) {
  return host_thread_start(no_thread, nullptr, 0, name);
}

ppu_context& setup(bool real_threads) {
  static ppu_context c = [] {
    ppu_context ctx = bench_context(1, BENCH_STACK, 0x40000);
    ppu_hle_init();
    cellSpurs_register_ctx_handlers();
    lv2_init();
    std::vector<u8> bytes(PM_SIZE, 0x5A);
    std::memcpy(vm_base + PM, bytes.data(), PM_SIZE);
    spu_workload_register(spu_image_fingerprint(bytes.data(), PM_SIZE), bench_pm, 0x601, "bench pm");
    return ctx;
  }();
  spurs_reset_for_tests();
  host_env_set("HALYARD_SPURS_STORE_WAKE", "1");
  spurs_kernel_reset();
  g_spurs_thread_start = real_threads ? host_thread_start : start_idle;
  cellSpursInitialize(SPURS, 2, 100, 1000, 0);
  g_spurs_thread_start = host_thread_start;
  bench_fw(c, ppu_hle_nid_from_name("cellSpursAddWorkload"), {SPURS, OUT, PM, PM_SIZE, 0x55, 0, 1, 1});
  bench_fw(c, ppu_hle_nid_from_name("cellSpursAddWorkload"), {SPURS, OUT, PM, PM_SIZE, 0x66, 0, 1, 1});
  return c;
}

void BM_KernelChoice(benchmark::State& state) {
  setup(false);
  spurs_instance* in = spurs_find(SPURS);
  spurs_lock(in);
  spurs_kernel_pass(in, true);  // resolves both policy modules
  spurs_unlock(in);
  vm_base[SPURS + 1] = 1;  // wid 1 wanted
  for (auto _ : state) benchmark::DoNotOptimize(spurs_kernel_choice(SPURS, 0, 0));
  spurs_reset_for_tests();
}
BENCHMARK(BM_KernelChoice);

void BM_LineWrittenNothingToWake(benchmark::State& state) {
  setup(false);
  for (auto _ : state) spurs_line_written(SPURS + 0x1000);
  spurs_reset_for_tests();
}
BENCHMARK(BM_LineWrittenNothingToWake);

void BM_StoreIntoWatchedInstanceLine(benchmark::State& state) {
  setup(false);
  u32 v = 0;
  for (auto _ : state) vm_store32_hle(SPURS + 0x7C, v++);
  spurs_reset_for_tests();
}
BENCHMARK(BM_StoreIntoWatchedInstanceLine);

void BM_ReusedPmRun(benchmark::State& state) {
  setup(false);
  i32 image = 0;
  std::vector<u8> bytes(PM_SIZE, 0x5A);
  const spu_fn entry = spu_workload_lookup(spu_image_fingerprint(bytes.data(), PM_SIZE), &image);
  for (auto _ : state) spurs_pm_run(entry, image, vm_base + PM, PM_SIZE, 0x55, 0, 0, 0);
  spurs_reset_for_tests();
}
BENCHMARK(BM_ReusedPmRun);

// A guest store of a ready count to the start of the policy module it makes wanted.
void BM_StoreToPmStart(benchmark::State& state) {
  setup(true);
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < 100; i++) {
      g_entered = 0;
      const u64 t0 = host_perf_counter();
      vm_store32_hle(SPURS, 0x01000000);  // wid 0 ready 1
      u64 t1;
      while ((t1 = g_entered.load(std::memory_order_acquire)) == 0) cpu_pause();
      us.push_back(bench_us_between(t0, t1));
      host_sleep_ms(2);  // the run ends and the kernel goes back to sleep
    }
  }
  bench_report_percentiles(state, us);
  spurs_reset_for_tests();
}
BENCHMARK(BM_StoreToPmStart)->Iterations(1)->Unit(benchmark::kMillisecond);

// The processor time of an idle instance's kernel and workers over 2 s, in percent of one core.
void BM_IdleInstanceCost(benchmark::State& state) {
  setup(true);
  spurs_instance* in = spurs_find(SPURS);
  auto cpu = [&] {
    u64 t = host_thread_cpu_time_us(in->kernel);
    for (u32 j = 0; j < 2; j++) t += host_thread_cpu_time_us(in->workers[j].thread);
    return t;
  };
  double percent = 0;
  for (auto _ : state) {
    const u64 before = cpu();
    host_sleep_ms(2000);
    percent = static_cast<double>(cpu() - before) / 2e6 * 100.0;
  }
  state.counters["cpu_percent"] = percent;
  spurs_reset_for_tests();
}
BENCHMARK(BM_IdleInstanceCost)->Iterations(1)->Unit(benchmark::kMillisecond);

// cellSpursReadyCountStore while another thread keeps waking the kernel through the
// instance line (guest stores and the line-written hook of SPU atomic puts).
void BM_ReadyCountStoreUnderStorm(benchmark::State& state) {
  ppu_context& c = setup(true);
  std::atomic<bool> stop{false};
  std::thread storm([&] {
    u32 v = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      vm_store32_hle(SPURS + 0x7C, v++);
      spurs_line_written(SPURS);
    }
  });
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < 1000; i++) {
      const u64 t0 = host_perf_counter();
      bench_fw(c, ppu_hle_nid_from_name("cellSpursReadyCountStore"), {SPURS, 1, 0});
      us.push_back(bench_us_between(t0, host_perf_counter()));
    }
  }
  stop = true;
  storm.join();
  bench_report_percentiles(state, us);
  spurs_reset_for_tests();
}
BENCHMARK(BM_ReadyCountStoreUnderStorm)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
