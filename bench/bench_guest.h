// What the benchmarks that make guest calls share: a context on a committed guest
// stack, system and firmware calls made as translated code makes them, and latency
// percentiles reported as counters.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "hle/hle.h"
#include "host/host.h"
#include "lv2/lv2.h"
#include "ppu/vm.h"

inline constexpr u32 BENCH_STACK = 0x0FE80000;  // r1 of the benchmark contexts
inline constexpr u32 BENCH_DATA = 0x10000000;   // guest scratch for outputs and records

// A context of guest thread `tid` with r1 = `sp`; 32 KiB below and above `sp` and
// `data_size` bytes at BENCH_DATA are committed. Ends the program when the guest space
// cannot be had.
inline ppu_context bench_context(u64 tid = 1, u32 sp = BENCH_STACK, u32 data_size = 0x10000) {
  if (!vm_reserve() || !host_vm_commit(vm_ptr(sp - 0x8000), 0x10000) ||
      !host_vm_commit(vm_ptr(BENCH_DATA), data_size)) {
    std::fprintf(stderr, "[bench] guest space unavailable\n");
    std::exit(1);
  }
  ppu_context c;
  std::memset(&c, 0, sizeof c);
  c.gpr[1] = sp;
  c.thread_id = tid;
  return c;
}

// System call n with r3.. = args; returns r3.
inline u64 bench_sc(ppu_context& c, u64 n, std::initializer_list<u64> args) {
  int r = 3;
  for (u64 a : args) c.gpr[r++] = a;
  c.gpr[11] = n;
  lv2_syscall(&c);
  return c.gpr[3];
}

// Firmware call by NID with r3.. = args; returns r3.
inline u64 bench_fw(ppu_context& c, u32 nid, std::initializer_list<u64> args) {
  int r = 3;
  for (u64 a : args) c.gpr[r++] = a;
  ppu_hle_call(nid, &c);
  return c.gpr[3];
}

// Performance-counter ticks from `from` to `to` in microseconds.
inline double bench_us_between(u64 from, u64 to) {
  return static_cast<double>(to - from) * 1e6 / static_cast<double>(host_perf_frequency());
}

// The median and 99th percentile of `us` as the counters median_us and p99_us.
inline void bench_report_percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
