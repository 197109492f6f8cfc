// The renderer's frame replay on the headless stand-in device: the CPU cost of one
// replay that has no records (frame begin, on-screen bind and clear, Close, Execute,
// Present and the frame-end fencing), presenting and not presenting, and the present
// gate in front of it. The stand-in completes every fence on its signal, so no wait
// blocks, and it records its clears without filling the 1280x720 target (a GPU's work,
// which the real device does not do on the CPU either); what is measured is the
// renderer's own work plus the stand-in's bookkeeping (its call trace stops growing at
// its cap, the formatting of each call remains).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "d3d12/d3d12.h"
#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"

namespace {

u32 zero() { return 0; }
bool no_scanout(u32*, u32*, u32*, u32*) { return false; }
void no_local(u32* address, u32* size) { *address = *size = 0; }
bool open_headless(u32, u32, const char*, u64* window) {
  *window = 1;
  return true;
}
void no_destroy() {}
void no_title(const char*) {}

// The renderer brought up on a fresh stand-in (its bring-up lines print once).
bool bring_up() {
  d3d12_state_reset();
  d3d12_standin_control control;
  control.fill_clears = false;
  d3d12_standin_install(control);
  d3d12_switches_test_reset();
  g_d3d12_window = {open_headless, no_destroy, no_title};
  g_d3d12_gcm = {zero, zero, nullptr, no_scanout, no_local};
  const bool ok = rsx_backend_init(1280, 720, "bench") == 0;
  std::fflush(stdout);
  return ok && g_d3d12.backend_ready;
}

void BM_EmptyReplay(benchmark::State& state) {
  if (!bring_up()) {
    state.SkipWithError("bring-up on the stand-in failed");
    return;
  }
  const bool present = state.range(0) != 0;
  for (auto _ : state) {
    g_d3d12.present_enable = present;
    render_frame();
    benchmark::DoNotOptimize(g_d3d12.render_count);
  }
  g_d3d12.present_enable = true;
  state.SetLabel(present ? "presenting" : "without present");
}
BENCHMARK(BM_EmptyReplay)->Arg(1)->Arg(0);

// The gate on a flip with no records before content was seen: it replays and presents.
void BM_PresentGateEmptyFrame(benchmark::State& state) {
  if (!bring_up()) {
    state.SkipWithError("bring-up on the stand-in failed");
    return;
  }
  for (auto _ : state) {
    d3d12_present_gate();
    benchmark::DoNotOptimize(g_d3d12.stats.rendered);
  }
}
BENCHMARK(BM_PresentGateEmptyFrame);

}  // namespace

BENCHMARK_MAIN();
