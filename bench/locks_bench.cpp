// The locks' hot paths: an uncontended lightweight mutex pair through the dispatcher
// and its pre-hooks, the wake-up of a lightweight waiter by the hand-off, an
// uncontended kernel mutex pair through the system-call entry, the wake-up of a
// semaphore sleeper by a post, and an uncontended spinlock pair. Latencies are
// reported as counters (us): median and p99.
#include <benchmark/benchmark.h>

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

constexpr u32 BENCH_STACK = 0x0FE80000;
constexpr u32 BENCH_OUT = 0x10000000;
constexpr u32 BENCH_LWM = 0x10000100;
constexpr u32 BENCH_SPIN = 0x10000200;

ppu_context bench_context(u64 tid, u32 sp = BENCH_STACK) {
  if (!vm_reserve() || !host_vm_commit(vm_ptr(sp - 0x8000), 0x10000) || !host_vm_commit(vm_ptr(BENCH_OUT), 0x10000)) {
    std::fprintf(stderr, "[bench] guest space unavailable\n");
    std::exit(1);
  }
  ppu_context c;
  std::memset(&c, 0, sizeof c);
  c.gpr[1] = sp;
  c.thread_id = tid;
  return c;
}

void start_runtime() {
  ppu_hle_reset();
  ppu_hle_init();
  ppu_hle_register_overrides();
  ppu_hle_register_stubs();
  lv2_init();
}

u64 sc(ppu_context& c, u64 n, std::initializer_list<u64> args) {
  int r = 3;
  for (u64 a : args) c.gpr[r++] = a;
  c.gpr[11] = n;
  lv2_syscall(&c);
  return c.gpr[3];
}

u64 fw(ppu_context& c, u32 nid, std::initializer_list<u64> args) {
  int r = 3;
  for (u64 a : args) c.gpr[r++] = a;
  ppu_hle_call(nid, &c);
  return c.gpr[3];
}

double us_between(u64 a, u64 b) {
  return static_cast<double>(b - a) * 1e6 / static_cast<double>(host_perf_frequency());
}

void report_percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_lwmutex_pair_uncontended(benchmark::State& state) {
  start_runtime();
  ppu_context c = bench_context(1);
  const u32 create = ppu_hle_nid_from_name("sys_lwmutex_create");
  const u32 lock = ppu_hle_nid_from_name("sys_lwmutex_lock");
  const u32 unlock = ppu_hle_nid_from_name("sys_lwmutex_unlock");
  fw(c, create, {BENCH_LWM, 0});
  for (auto _ : state) {
    fw(c, lock, {BENCH_LWM, 0});
    fw(c, unlock, {BENCH_LWM});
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
  fw(c, ppu_hle_nid_from_name("sys_lwmutex_create"), {BENCH_LWM + 0x40, 0});
  fw(c, lock, {BENCH_LWM + 0x40, 0});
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
          fw(w, s->lock, {BENCH_LWM + 0x40, 0});
          s->woke.store(host_perf_counter(), std::memory_order_release);
          fw(w, s->unlock, {BENCH_LWM + 0x40});
          s->seq.fetch_add(1, std::memory_order_release);
        }
      },
      &s, 0, "lwm waiter");
  std::vector<double> latencies;
  u64 expected = 0;
  for (auto _ : state) {
    host_sleep_us(300);  // let the waiter queue
    const u64 sent = host_perf_counter();
    fw(c, unlock, {BENCH_LWM + 0x40});
    expected++;
    while (s.seq.load(std::memory_order_acquire) < expected) host_thread_yield();  // leaves the processor to the woken thread
    latencies.push_back(us_between(sent, s.woke.load()));
    fw(c, lock, {BENCH_LWM + 0x40, 0});
    s.go.fetch_add(1, std::memory_order_release);
  }
  s.stop = true;
  s.go.fetch_add(1);
  fw(c, unlock, {BENCH_LWM + 0x40});  // a waiter that queued once more takes it and ends
  host_thread_join(t);
  report_percentiles(state, latencies);
}
BENCHMARK(BM_lwmutex_handoff_wakeup)->Iterations(2000)->UseRealTime();

void BM_kernel_mutex_pair_uncontended(benchmark::State& state) {
  start_runtime();
  ppu_context c = bench_context(1);
  sc(c, 100, {BENCH_OUT, 0});
  const u32 id = be_load32(vm_ptr(BENCH_OUT));
  for (auto _ : state) {
    sc(c, 102, {id, 0});
    sc(c, 104, {id});
  }
}
BENCHMARK(BM_kernel_mutex_pair_uncontended);

// A sleeper in an unlimited semaphore wait; each iteration posts and measures the time
// until the wait returned.
void BM_semaphore_post_to_wakeup(benchmark::State& state) {
  start_runtime();
  host_env_set("PS3_VERBOSE", "0");
  ppu_context c = bench_context(1);
  sc(c, 90, {BENCH_OUT, 0, 0, 1000});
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
          sc(w, 92, {s->id, 0});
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
    sc(c, 94, {id, 1});
    expected++;
    while (s.seq.load(std::memory_order_acquire) < expected) host_thread_yield();  // leaves the processor to the woken thread
    latencies.push_back(us_between(sent, s.woke.load()));
  }
  s.stop = true;
  sc(c, 94, {id, 1});
  host_thread_join(t);
  host_env_unset("PS3_VERBOSE");
  report_percentiles(state, latencies);
}
BENCHMARK(BM_semaphore_post_to_wakeup)->Iterations(2000)->UseRealTime();

void BM_spinlock_pair_uncontended(benchmark::State& state) {
  start_runtime();
  ppu_context c = bench_context(1);
  const u32 lock = ppu_hle_nid_from_name("sys_spinlock_lock");
  const u32 unlock = ppu_hle_nid_from_name("sys_spinlock_unlock");
  fw(c, ppu_hle_nid_from_name("sys_spinlock_initialize"), {BENCH_SPIN});
  for (auto _ : state) {
    fw(c, lock, {BENCH_SPIN});
    fw(c, unlock, {BENCH_SPIN});
  }
}
BENCHMARK(BM_spinlock_pair_uncontended);

}  // namespace

BENCHMARK_MAIN();
