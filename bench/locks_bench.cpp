// The locks' hot paths: an uncontended lightweight mutex pair through the dispatcher
// and its pre-hooks, the wake-up of a lightweight waiter by the hand-off, an
// uncontended kernel mutex pair through the system-call entry, the wake-up of a
// semaphore sleeper by a post, and an uncontended spinlock pair. Latencies are
// reported as counters (us): median and p99.
#include <benchmark/benchmark.h>

#include "bench_guest.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "guest_endian.h"
#include "hle/hle.h"
#include "host/host.h"
#include "lv2/lv2.h"
#include "lv2/lv2_overrides.h"
#include "ppu/vm.h"

namespace {

constexpr u32 BENCH_OUT = BENCH_DATA;
constexpr u32 BENCH_LWM = 0x10000100;
constexpr u32 BENCH_SPIN = 0x10000200;


void start_runtime() {
  ppu_hle_reset();
  ppu_hle_init();
  ppu_hle_register_overrides();
  ppu_hle_register_stubs();
  lv2_init();
}





void BM_lwmutex_pair_uncontended(benchmark::State& state) {
  start_runtime();
  ppu_context c = bench_context(1);
  const u32 create = ppu_hle_nid_from_name("sys_lwmutex_create");
  const u32 lock = ppu_hle_nid_from_name("sys_lwmutex_lock");
  const u32 unlock = ppu_hle_nid_from_name("sys_lwmutex_unlock");
  bench_fw(c, create, {BENCH_LWM, 0});
  for (auto _ : state) {
    bench_fw(c, lock, {BENCH_LWM, 0});
    bench_fw(c, unlock, {BENCH_LWM});
  }
}
BENCHMARK(BM_lwmutex_pair_uncontended);

// A waiter blocked on a held lightweight mutex; each iteration unlocks and measures the
// time until the waiter's lock returned.
void BM_lwmutex_handoff_wakeup(benchmark::State& state) {
  start_runtime();
  ppu_context c = bench_context(1);
  const u32 lock = ppu_hle_nid_from_name("sys_lwmutex_lock");
  const u32 unlock = ppu_hle_nid_from_name("sys_lwmutex_unlock");
  bench_fw(c, ppu_hle_nid_from_name("sys_lwmutex_create"), {BENCH_LWM + 0x40, 0});
  bench_fw(c, lock, {BENCH_LWM + 0x40, 0});
  struct shared {
    u32 lock, unlock;
    std::atomic<u64> woke{0}, seq{0}, go{1};
    std::atomic<bool> stop{false};
  } s{lock, unlock};
  host_thread_handle* t = host_thread_start(
      [](void* arg) {
        auto* s = static_cast<shared*>(arg);
        ppu_context w = bench_context(2, BENCH_STACK - 0x4000);
        for (u64 round = 1;; round++) {
          while (s->go.load(std::memory_order_acquire) < round) cpu_pause();
          if (s->stop.load()) return;
          bench_fw(w, s->lock, {BENCH_LWM + 0x40, 0});
          s->woke.store(host_perf_counter(), std::memory_order_release);
          bench_fw(w, s->unlock, {BENCH_LWM + 0x40});
          s->seq.fetch_add(1, std::memory_order_release);
        }
      },
      &s, 0, "lwm waiter");
  std::vector<double> latencies;
  u64 expected = 0;
  for (auto _ : state) {
    host_sleep_us(300);  // let the waiter queue
    const u64 sent = host_perf_counter();
    bench_fw(c, unlock, {BENCH_LWM + 0x40});
    expected++;
    while (s.seq.load(std::memory_order_acquire) < expected) host_thread_yield();  // leaves the processor to the woken thread
    latencies.push_back(bench_us_between(sent, s.woke.load()));
    bench_fw(c, lock, {BENCH_LWM + 0x40, 0});
    s.go.fetch_add(1, std::memory_order_release);
  }
  s.stop = true;
  s.go.fetch_add(1);
  bench_fw(c, unlock, {BENCH_LWM + 0x40});  // a waiter that queued once more takes it and ends
  host_thread_join(t);
  bench_report_percentiles(state, latencies);
}
BENCHMARK(BM_lwmutex_handoff_wakeup)->Iterations(2000)->UseRealTime();

void BM_kernel_mutex_pair_uncontended(benchmark::State& state) {
  start_runtime();
  ppu_context c = bench_context(1);
  bench_sc(c, 100, {BENCH_OUT, 0});
  const u32 id = be_load32(vm_ptr(BENCH_OUT));
  for (auto _ : state) {
    bench_sc(c, 102, {id, 0});
    bench_sc(c, 104, {id});
  }
}
BENCHMARK(BM_kernel_mutex_pair_uncontended);

// A sleeper in an unlimited semaphore wait; each iteration posts and measures the time
// until the wait returned.
void BM_semaphore_post_to_wakeup(benchmark::State& state) {
  start_runtime();
  host_env_set("PS3_VERBOSE", "0");
  ppu_context c = bench_context(1);
  bench_sc(c, 90, {BENCH_OUT, 0, 0, 1000});
  const u32 id = be_load32(vm_ptr(BENCH_OUT));
  struct shared {
    u32 id;
    std::atomic<u64> woke{0}, seq{0};
    std::atomic<bool> stop{false};
  } s{id};
  host_thread_handle* t = host_thread_start(
      [](void* arg) {
        auto* s = static_cast<shared*>(arg);
        ppu_context w = bench_context(2, BENCH_STACK - 0x4000);
        for (;;) {
          bench_sc(w, 92, {s->id, 0});
          s->woke.store(host_perf_counter(), std::memory_order_release);
          if (s->stop.load()) return;
          s->seq.fetch_add(1, std::memory_order_release);
        }
      },
      &s, 0, "sem sleeper");
  std::vector<double> latencies;
  u64 expected = 0;
  for (auto _ : state) {
    host_sleep_us(300);  // let the sleeper block again
    const u64 sent = host_perf_counter();
    bench_sc(c, 94, {id, 1});
    expected++;
    while (s.seq.load(std::memory_order_acquire) < expected) host_thread_yield();  // leaves the processor to the woken thread
    latencies.push_back(bench_us_between(sent, s.woke.load()));
  }
  s.stop = true;
  bench_sc(c, 94, {id, 1});
  host_thread_join(t);
  host_env_unset("PS3_VERBOSE");
  bench_report_percentiles(state, latencies);
}
BENCHMARK(BM_semaphore_post_to_wakeup)->Iterations(2000)->UseRealTime();

void BM_spinlock_pair_uncontended(benchmark::State& state) {
  start_runtime();
  ppu_context c = bench_context(1);
  const u32 lock = ppu_hle_nid_from_name("sys_spinlock_lock");
  const u32 unlock = ppu_hle_nid_from_name("sys_spinlock_unlock");
  bench_fw(c, ppu_hle_nid_from_name("sys_spinlock_initialize"), {BENCH_SPIN});
  for (auto _ : state) {
    bench_fw(c, lock, {BENCH_SPIN});
    bench_fw(c, unlock, {BENCH_SPIN});
  }
}
BENCHMARK(BM_spinlock_pair_uncontended);

}  // namespace

BENCHMARK_MAIN();
