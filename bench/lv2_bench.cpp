// Guest time and events: the clock reads translated code makes (mftb, the microsecond
// clock, the firmware's system time through the dispatcher), the wake-up latency from
// a port send to a blocked receiver, the overshoot of the kernel's sleeps, and the
// ticks of a 1500 us timer. Latencies are reported as counters (us): median and p99.
#include <benchmark/benchmark.h>

#include "bench_guest.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "guest_endian.h"
#include "host/host.h"
#include "hle/hle.h"
#include "lv2/event.h"
#include "lv2/lv2.h"
#include "lv2/lv2_overrides.h"
#include "lv2/lv2_time.h"
#include "ppu/vm.h"

namespace {

constexpr u32 BENCH_OUT = BENCH_DATA;





void BM_ppu_mftb(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ppu_mftb());
}
BENCHMARK(BM_ppu_mftb);

void BM_time_now_us(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(time_now_us());
}
BENCHMARK(BM_time_now_us);

void BM_sys_time_get_system_time(benchmark::State& state) {
  ppu_hle_reset();
  ppu_hle_init();
  ppu_hle_register_overrides();
  ppu_hle_register_stubs();
  ppu_context c = bench_context();
  const u32 nid = ppu_hle_nid_from_name("sys_time_get_system_time");
  for (auto _ : state) {
    ppu_hle_call(nid, &c);
    benchmark::DoNotOptimize(c.gpr[3]);
  }
}
BENCHMARK(BM_sys_time_get_system_time);

// A receiver blocked in an unlimited receive; each iteration sends through a port and
// waits for the receiver to have taken the event; the latency is send to wake-up.
void BM_port_send_to_receive_wakeup(benchmark::State& state) {
  ppu_hle_reset();
  lv2_init();
  ppu_context c = bench_context();
  bench_sc(c, 128, {BENCH_OUT, 0, 0, 127});
  const u32 q = be_load32(vm_ptr(BENCH_OUT));
  bench_sc(c, 134, {BENCH_OUT, 1, 0});
  const u32 p = be_load32(vm_ptr(BENCH_OUT));
  bench_sc(c, 136, {p, q});
  struct shared {
    u32 q;
    std::atomic<u64> woke{0};  // counter value when the receive returned
    std::atomic<u64> seq{0};
  } s{q};
  host_thread_handle* t = host_thread_start(
      [](void* arg) {
        auto* s = static_cast<shared*>(arg);
        ppu_context rc = bench_context(1, BENCH_STACK - 0x4000);
        for (;;) {
          if (bench_sc(rc, 130, {s->q, 0, 0}) != 0) return;  // the queue was destroyed
          s->woke.store(host_perf_counter(), std::memory_order_release);
          s->seq.fetch_add(1, std::memory_order_release);
        }
      },
      &s, 0, "receiver");
  std::vector<double> latencies;
  u64 expected = 0;
  for (auto _ : state) {
    host_sleep_us(200);  // let the receiver block again
    const u64 sent = host_perf_counter();
    bench_sc(c, 138, {p, 1, 2, 3});
    expected++;
    while (s.seq.load(std::memory_order_acquire) < expected) cpu_pause();
    latencies.push_back(static_cast<double>(s.woke.load() - sent) * 1e6 / static_cast<double>(host_perf_frequency()));
  }
  bench_sc(c, 129, {q, 1});
  host_thread_join(t);
  bench_report_percentiles(state, latencies);
}
BENCHMARK(BM_port_send_to_receive_wakeup)->Iterations(2000)->UseRealTime();

// usleep(t): how much longer than t it took (spin below 1000 us, a timer from 1000 us).
void BM_usleep_overshoot(benchmark::State& state) {
  ppu_hle_reset();
  lv2_init();
  ppu_context c = bench_context();
  const u64 t = static_cast<u64>(state.range(0));
  std::vector<double> over;
  for (auto _ : state) {
    const u64 start = host_perf_counter();
    bench_sc(c, 141, {t});
    over.push_back(bench_us_between(start, host_perf_counter()) - static_cast<double>(t));
  }
  bench_report_percentiles(state, over);
}
BENCHMARK(BM_usleep_overshoot)->Arg(100)->Arg(500)->Arg(999)->Arg(1000)->Arg(2000)->Arg(16667)->Iterations(60)->UseRealTime();

// A 1500 us timer on a queue: the time 200 ticks take (300 ms nominal).
void BM_timer_200_ticks_of_1500us(benchmark::State& state) {
  ppu_hle_reset();
  lv2_init();
  ppu_context c = bench_context();
  std::vector<double> ms;
  for (auto _ : state) {
    bench_sc(c, 128, {BENCH_OUT, 0, 0, 127});
    const u32 q = be_load32(vm_ptr(BENCH_OUT));
    bench_sc(c, 70, {BENCH_OUT});
    const u32 t = be_load32(vm_ptr(BENCH_OUT));
    bench_sc(c, 75, {t, q, 0, 0, 0});
    const u64 start = host_perf_counter();
    bench_sc(c, 73, {t, 0, 1500});
    for (int i = 0; i < 200; i++) bench_sc(c, 130, {q, 0, 1000000});
    ms.push_back(bench_us_between(start, host_perf_counter()) / 1000.0);
    bench_sc(c, 71, {t});
    bench_sc(c, 129, {q, 1});
  }
  bench_report_percentiles(state, ms);
  state.counters["median_ms"] = state.counters["median_us"];
  state.counters.erase("median_us");
  state.counters.erase("p99_us");
}
BENCHMARK(BM_timer_200_ticks_of_1500us)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
