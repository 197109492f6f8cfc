// The audio mixing thread's costs: one block mix of eight started eight-channel ports,
// a PortStart while the mixing thread runs (its wait for the library lock), and ten
// seconds of no-device pacing on the real clock (blocks consumed and the longest
// interval between two blocks).
#include <benchmark/benchmark.h>

#include "host/host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/audio_internal.h"
#include "audio/audio_out.h"
#include "audio/cellAudio.h"
#include "guest_endian.h"
#include "lv2/lv2.h"
#include "ppu/vm.h"

namespace {

constexpr u32 PARAM = 0x00200000, OUT = 0x00200100;

void setup() {
  if (!vm_reserve() || !host_vm_commit(vm_ptr(PARAM), 0x10000)) {
    std::fprintf(stderr, "[bench] guest space unavailable\n");
    std::exit(1);
  }
  lv2_init();
  g_audio_hooks = audio_hooks_default();
  g_audio_hooks.out_open = [](u32) { return false; };  // no device on either host
}

void open_eight_channel_ports(u32 count) {
  be_store64(vm_ptr(PARAM), 8);
  be_store64(vm_ptr(PARAM + 8), 8);
  for (u32 i = 0; i < count; i++) {
    cellAudioPortOpen(PARAM, OUT);
    cellAudioPortStart(i);
  }
}

void fill_ports(u32 count) {
  for (u32 i = 0; i < count; i++) {
    u8* w = vm_ptr(AUDIO_PORT_BASE + i * AUDIO_PORT_WINDOW);
    for (u32 k = 0; k < 8 * 8 * 256; k++) be_store32(w + 4 * k, 0x3E800000);  // 0.25
  }
}

void BM_mix_one_block(benchmark::State& state) {
  setup();
  cellAudioInit();
  audio_mix_thread_stop();
  open_eight_channel_ports(AUDIO_PORTS);
  fill_ports(AUDIO_PORTS);
  audio_device_view dev;
  u64 mixed = 0;
  for (auto _ : state) {
    audio_mix_one_block(dev, mixed++);
    benchmark::DoNotOptimize(audio_last_mix()[0]);
  }
  cellAudioQuit();
}
BENCHMARK(BM_mix_one_block)->Unit(benchmark::kMicrosecond);

double percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_port_start_while_mixing(benchmark::State& state) {
  setup();
  cellAudioInit();  // the mixing thread runs on the real clock
  open_eight_channel_ports(AUDIO_PORTS - 1);
  be_store64(vm_ptr(PARAM), 8);
  cellAudioPortOpen(PARAM, OUT);
  const u32 port = AUDIO_PORTS - 1;
  const double us_per_count = 1e6 / static_cast<double>(host_perf_frequency());
  std::vector<double> us;
  for (auto _ : state) {
    const u64 t0 = host_perf_counter();
    cellAudioPortStart(port);
    const u64 t1 = host_perf_counter();
    us.push_back(static_cast<double>(t1 - t0) * us_per_count);
    state.PauseTiming();
    cellAudioPortStop(port);
    host_sleep_us(200);  // spread the calls over the mixer's block times
    state.ResumeTiming();
  }
  cellAudioQuit();
  state.counters["p50_us"] = percentile(us, 0.50);
  state.counters["p99_us"] = percentile(us, 0.99);
}
BENCHMARK(BM_port_start_while_mixing)->Iterations(3000)->Unit(benchmark::kMicrosecond);

void BM_no_device_ten_seconds(benchmark::State& state) {
  setup();
  cellAudioInit();
  audio_mix_thread_stop();  // the passes run here, on the real clock and sleeps
  open_eight_channel_ports(1);
  for (auto _ : state) {
    audio_pacing p;
    audio_pacing_begin(&p);
    const u64 end = g_audio_hooks.now_ns() + 10000000000ull;
    u64 last = 0, longest = 0, blocks = 0;
    for (u64 now = g_audio_hooks.now_ns(); now < end; now = g_audio_hooks.now_ns()) {
      if (!audio_mix_pass(&p)) continue;
      const u64 t = g_audio_hooks.now_ns();
      if (last != 0) longest = std::max(longest, t - last);
      last = t;
      blocks++;
    }
    state.counters["blocks"] = static_cast<double>(blocks);
    state.counters["longest_interval_ms"] = static_cast<double>(longest) / 1e6;
  }
  cellAudioQuit();
}
BENCHMARK(BM_no_device_ten_seconds)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
