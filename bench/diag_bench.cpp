// The diagnostic recorders: a known milestone key, one span record, and the test a
// recording site makes with each recorder off (one load).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/host.h"
#include "ppu/ftrace.h"
#include "ppu/milestone.h"

namespace {

void BM_milestone_known_key(benchmark::State& state) {
  milestone_reset();
  const std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : ".") + "/bench_milestone.txt";
  host_env_set("PS3_MILESTONE_OUT", path.c_str());
  milestone_count("sys:403");
  for (auto _ : state) milestone_count("sys:403");
  milestone_reset();
  host_env_unset("PS3_MILESTONE_OUT");
  std::remove(path.c_str());
}
BENCHMARK(BM_milestone_known_key);

void BM_milestone_off(benchmark::State& state) {
  milestone_reset();
  host_env_unset("PS3_MILESTONE_OUT");
  milestone_open();
  u32 n = 0;
  for (auto _ : state) {
    if (milestone_on()) milestone_hit("sys:%u", n);
    benchmark::DoNotOptimize(++n);
  }
  milestone_reset();
}
BENCHMARK(BM_milestone_off);

void BM_span_record(benchmark::State& state) {
  ps3_ftrace_reset();
  const std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : ".") + "/bench_ftrace.txt";
  const std::string value = "0:100000:" + path;
  host_env_set("PS3_FTRACE", value.c_str());
  host_env_set("PS3_FTRACE_MIN_US", "0");
  host_env_set("PS3_FTRACE_CAP", "1048576");
  ps3_ftrace_setup();
  const u64 t = ps3_ftrace_now();
  u32 i = 0;
  for (auto _ : state) {
    // The index wraps past the capacity: later records count as dropped, as they
    // would in a long run; the store itself is what is timed while it lasts.
    ps3_ftrace_span_slot(FTRACE_SYSCALL, i, 0x1000, 1, t + i, t + i + 10);
    ++i;
  }
  host_env_unset("PS3_FTRACE");
  host_env_unset("PS3_FTRACE_MIN_US");
  host_env_unset("PS3_FTRACE_CAP");
  ps3_ftrace_reset();
}
BENCHMARK(BM_span_record)->Iterations(1000000);

void BM_span_off(benchmark::State& state) {
  ps3_ftrace_reset();
  host_env_unset("PS3_FTRACE");
  ps3_ftrace_setup();
  u32 n = 0;
  for (auto _ : state) {
    if (ps3_ftrace_recording()) ps3_ftrace_span(FTRACE_SYSCALL, n, 0, ps3_ftrace_now(), ps3_ftrace_now());
    benchmark::DoNotOptimize(++n);
  }
  ps3_ftrace_reset();
}
BENCHMARK(BM_span_off);

}  // namespace

BENCHMARK_MAIN();
