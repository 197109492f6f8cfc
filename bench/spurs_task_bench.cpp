// Tasks and event flags: a task's creation to its first instruction on its own thread
// (beside a bare host thread's start, the floor under it),
// a PPU event-flag set to the return of a PPU thread waiting on it, and the SPU-store
// hook over 32 tasksets when nothing waits.
#include <atomic>
#include <thread>

#include "bench_guest.h"
#include "guest_endian.h"
#include "ppu/store_protocol.h"
#include "spu/spu_hooks.h"
#include "spu/spu_workload.h"
#include "spu_entry.h"
#include "spurs/cellSpurs.h"
#include "spurs/spurs.h"
#include "spurs/spurs_event_flag.h"
#include "spurs/spurs_internal.h"
#include "spurs/spurs_taskset.h"

namespace {

constexpr u32 SPURS = BENCH_DATA + 0x10000;
constexpr u32 TASKSET = BENCH_DATA + 0x20000;  // 32 tasksets, 0x2000 apart
constexpr u32 ELF = BENCH_DATA + 0x80000;
constexpr u32 FLAG = BENCH_DATA + 0x90000;
constexpr u32 OUT = BENCH_DATA;

std::atomic<u64> g_entered{0};

// The task: notes when it began and exits through the taskset call.
void bench_task(spu_context* ctx) {
  g_entered.store(host_perf_counter(), std::memory_order_release);
  ctx->gpr[3].w[0] = 0;
  spurs_taskset_syscall(ctx);
}

// A 32-bit big-endian SPU ELF with one loadable segment of 64 bytes.
u32 write_elf(u32 ea) {
  u8* p = vm_base + ea;
  std::memset(p, 0, 148);
  const u8 ident[8] = {0x7F, 'E', 'L', 'F', 1, 2, 1, 0};
  std::memcpy(p, ident, 8);
  be_store16(p + 16, 2);
  be_store16(p + 18, 23);
  be_store32(p + 20, 1);
  be_store32(p + 28, 52);
  be_store16(p + 40, 52);
  be_store16(p + 42, 32);
  be_store16(p + 44, 1);
  be_store16(p + 46, 40);
  u8* ph = p + 52;
  be_store32(ph, 1);
  be_store32(ph + 4, 84);
  be_store32(ph + 16, 64);
  be_store32(ph + 20, 64);
  be_store32(ph + 24, 5);
  for (u32 i = 0; i < 64; i++) p[84 + i] = static_cast<u8>(i * 7 + 1);
  return spu_elf_image_size(p, 148);
}

ppu_context& setup() {
  static ppu_context c = [] {
    ppu_context ctx = bench_context(1, BENCH_STACK, 0xA0000);
    ppu_hle_init();
    cellSpurs_register_ctx_handlers();
    lv2_init();
    const u32 size = write_elf(ELF);
    spu_workload_register(spu_image_fingerprint(vm_base + ELF, size), bench_task, 0x702, "bench task");
    return ctx;
  }();
  spurs_reset_for_tests();
  g_spu_spurs_hooks.taskset_syscall = spurs_taskset_syscall;
  cellSpursInitialize(SPURS, 1, 100, 1000, 0);
  return c;
}

// From cellSpursCreateTask to the task's first instruction on its new thread.
void BM_TaskCreateToFirstInstruction(benchmark::State& state) {
  ppu_context& c = setup();
  bench_fw(c, ppu_hle_nid_from_name("cellSpursCreateTaskset"), {SPURS, TASKSET, 0});
  std::vector<double> us, call_us;
  for (auto _ : state) {
    for (int i = 0; i < 200; i++) {
      g_entered = 0;
      const u64 t0 = host_perf_counter();
      bench_fw(c, ppu_hle_nid_from_name("cellSpursCreateTask"), {TASKSET, OUT, ELF, 0, 0, 0, 0});
      call_us.push_back(bench_us_between(t0, host_perf_counter()));
      // Waiting by yielding, not spinning: a spinning creator can keep the new thread
      // off the processor it was placed on for a whole time slice.
      u64 t1;
      while ((t1 = g_entered.load(std::memory_order_acquire)) == 0) host_thread_yield();
      us.push_back(bench_us_between(t0, t1));
      while (spurs_task_threads_running() != 0) host_thread_yield();
    }
  }
  // The create call alone: the rest is the new thread being scheduled.
  std::sort(call_us.begin(), call_us.end());
  state.counters["create_call_median_us"] = call_us[call_us.size() / 2];
  bench_report_percentiles(state, us);
  spurs_reset_for_tests();
}
BENCHMARK(BM_TaskCreateToFirstInstruction)->Iterations(1)->Unit(benchmark::kMillisecond);

// The floor under the figure above: a bare host thread with the same stack, from its
// start to its first instruction.
void BM_HostThreadStartBaseline(benchmark::State& state) {
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < 200; i++) {
      g_entered = 0;
      const u64 t0 = host_perf_counter();
      host_thread_handle* t = host_thread_start(
          [](void*) { g_entered.store(host_perf_counter(), std::memory_order_release); }, nullptr, SPURS_TASK_STACK,
          "bench thread");
      u64 t1;
      while ((t1 = g_entered.load(std::memory_order_acquire)) == 0) host_thread_yield();
      us.push_back(bench_us_between(t0, t1));
      host_thread_join(t);
    }
  }
  bench_report_percentiles(state, us);
}
BENCHMARK(BM_HostThreadStartBaseline)->Iterations(1)->Unit(benchmark::kMillisecond);

// From cellSpursEventFlagSet on one PPU thread to the return of another's Wait.
void BM_EventFlagSetToWaiterReturn(benchmark::State& state) {
  ppu_context& c = setup();
  bench_fw(c, ppu_hle_nid_from_name("cellSpursEventFlagInitialize"), {TASKSET, FLAG, 0, 0});
  constexpr int rounds = 1000;
  std::atomic<u64> returned{0};
  std::atomic<int> armed{0};
  std::thread waiter([&] {
    ppu_context w = c;
    w.gpr[1] = BENCH_STACK - 0x4000;
    for (int i = 0; i < rounds; i++) {
      be_store16(vm_base + OUT + 0x100, 0x0001);
      armed.store(i + 1, std::memory_order_release);
      bench_fw(w, ppu_hle_nid_from_name("cellSpursEventFlagWait"), {FLAG, OUT + 0x100, 1});
      returned.store(host_perf_counter(), std::memory_order_release);
    }
  });
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < rounds; i++) {
      while (armed.load(std::memory_order_acquire) != i + 1 || spurs_ef_waiter_count() == 0) cpu_pause();
      returned = 0;
      const u64 t0 = host_perf_counter();
      bench_fw(c, ppu_hle_nid_from_name("cellSpursEventFlagSet"), {FLAG, 1});
      u64 t1;
      while ((t1 = returned.load(std::memory_order_acquire)) == 0) cpu_pause();
      us.push_back(bench_us_between(t0, t1));
    }
  }
  waiter.join();
  bench_report_percentiles(state, us);
  spurs_reset_for_tests();
}
BENCHMARK(BM_EventFlagSetToWaiterReturn)->Iterations(1)->Unit(benchmark::kMillisecond);

// The hook after an SPU's atomic put, over 32 listed tasksets, for a line none of them
// owns and no task parked.
void BM_WakeTasksetWaitersNothingToDo(benchmark::State& state) {
  setup();
  for (u32 k = 0; k < SPURS_TASKSETS; k++) cellSpursCreateTaskset(SPURS, TASKSET + 0x2000 * k, 0);
  for (auto _ : state) spurs_wake_taskset_waiters(FLAG);
  spurs_reset_for_tests();
}
BENCHMARK(BM_WakeTasksetWaitersNothingToDo);

}  // namespace

BENCHMARK_MAIN();
