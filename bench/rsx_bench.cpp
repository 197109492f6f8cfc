// The RSX method state and the 2D engines: a frame mix of state methods, constants and
// draws through rsx_method into a back end of empty slots, prefiltered program and
// constant runs, and NV3089 blits (unscaled row copy, 2x scaled per pixel, swizzled).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gcm/gcm2d.h"
#include "gcm/rsx_state.h"
#include "guest_endian.h"
#include "host/host.h"
#include "ppu/vm.h"
#include "support/gcm_harness.h"

namespace {

// The data word of method 0x0184 on both engines in set_blit, so source and destination are both
// in local memory.
constexpr u32 LOCAL = 0xFEED0000;

const rsx_backend_ops k_null_ops = rsx_empty_ops();

// One object's worth of methods: render state, two textures, vertex arrays, 16 constant
// slots (64 words one by one), a primitive of four contiguous draws.
void append_object(std::vector<u32>& w, u32 i) {
  // Every call pushes a method and its data word, so the vector's length stays even and the replay
  // loop can step by two.
  auto m = [&](u32 method, u32 data) {
    w.push_back(method);
    w.push_back(data);
  };
  m(0x0310, i & 1);
  m(0x0314, 0x03020302);
  m(0x0318, 0x03030303);
  m(0x0A6C, 0x203);
  m(0x0A74, 1);
  m(0x0324, 0x01010101);
  m(0x08E4, 0x1000 + i * 0x100 + 1);
  for (u32 t = 0; t < 2; t++) {
    m(0x1A00 + 32 * t, 0x100000 * t + i * 0x1000);
    m(0x1A04 + 32 * t, 0x00018529);
    m(0x1A18 + 32 * t, 0x01000100);
    m(0x1840 + 4 * t, 0x400);
  }
  for (u32 a = 0; a < 3; a++) {
    m(0x1680 + 4 * a, 0x80000000 | (i * 0x1000 + a * 16));
    m(0x1740 + 4 * a, 0x00002022 + a);
  }
  // The start slot moves on by 16 per object and wraps at 512: object 31 starts at 496, object 32
  // at 0 again.
  m(0x1EFC, (i * 16) & 511);
  // The constant window is 32 words wide, so the 64 words pass through it twice: k = 32 goes to
  // 0x1F00 again.
  for (u32 k = 0; k < 64; k++) m(0x1F00 + 4 * (k & 31), 0x3F800000 + k);
  m(0x1808, 5);
  // The top byte is the vertex count less one: 0x5F + 1 = 96, the same as the step of the first
  // index (0, 96, 192, 288), which makes the draws contiguous.
  for (u32 d = 0; d < 4; d++) m(0x1814, 0x5F000000 | (d * 96));
  m(0x1808, 0);
}

// Here `words` counts method and data pairs. Whole objects of 92 pairs are appended until there
// are enough, then the surplus is cut, so the last object may be incomplete: 1 << 20 pairs are
// 11397 objects and 52 pairs, which ends among the constants.
std::vector<u32> frame_mix(u32 words) {
  std::vector<u32> w;
  for (u32 i = 0; w.size() < u64{words} * 2; i++) append_object(w, i);
  w.resize(u64{words} * 2);
  return w;
}

void BM_rsx_method_frame_mix(benchmark::State& state) {
  rsx_state_reset(&g_rsx_state);
  rsx_set_backend(&k_null_ops);
  const std::vector<u32> w = frame_mix(1u << 20);
  for (auto _ : state) {
    for (std::size_t i = 0; i < w.size(); i += 2) rsx_method(&g_rsx_state, w[i], w[i + 1]);
    // Ends a primitive that a cut-off last object could leave open, before the next pass starts;
    // it is not counted in the items.
    rsx_method(&g_rsx_state, 0x1808, 0);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(w.size() / 2));
  rsx_set_backend(nullptr);
}

void prefiltered(benchmark::State& state, u32 method) {
  rsx_state_reset(&g_rsx_state);
  std::vector<u32> be(32);
  // Stored big-endian, as guest memory holds them, while rsx_method above takes its data in host
  // order.
  for (u32 i = 0; i < 32; i++) be_store32(&be[i], 0x3F800000 + i);
  constexpr u32 runs = 4096;
  for (auto _ : state) {
    for (u32 r = 0; r < runs; r++) {
      // A run of 32 words fills 8 slots of four words, so the load index advances by 8 per run. It
      // wraps at 1024 for the program (r = 128 gives 0) and at 512 for constants (r = 64 gives 0).
      if (method == 0x0B80) rsx_method(&g_rsx_state, 0x1E9C, (r * 8) & 1023);
      else rsx_method(&g_rsx_state, 0x1EFC, (r * 8) & 511);
      benchmark::DoNotOptimize(rsx_method_prefilter(&g_rsx_state, method, be.data(), 32));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * runs * 32);
}
void BM_rsx_prefilter_program(benchmark::State& state) { prefiltered(state, 0x0B80); }
void BM_rsx_prefilter_constants(benchmark::State& state) { prefiltered(state, 0x1F00); }

// Blits in local memory (the local base is 0 while GCM is not initialised).
constexpr u32 SRC = 0x10000000, DST = 0x20000000;

// Sets everything except method 0x040C, which run_blits sends to start the copy. Pixels are 4
// bytes, and `step` is source pixels per destination pixel with 20 fraction bits, so 0x100000 is
// 1.0.
void set_blit(u32 w, u32 h, u32 in_w, u32 in_h, u32 step, u32 dst_pitch) {
  gcm2d_method(2, 0x0184, LOCAL);
  gcm2d_method(2, 0x0300, 0xA);
  gcm2d_method(2, 0x0304, dst_pitch << 16 | (in_w * 4));
  gcm2d_method(2, 0x030C, DST);
  gcm2d_method(6, 0x0184, LOCAL);
  gcm2d_method(6, 0x0300, 3);
  gcm2d_method(6, 0x0308, 0);
  gcm2d_method(6, 0x030C, 0);
  gcm2d_method(6, 0x0310, 0);
  gcm2d_method(6, 0x0314, h << 16 | w);
  gcm2d_method(6, 0x0318, step);
  gcm2d_method(6, 0x031C, step);
  gcm2d_method(6, 0x0400, in_h << 16 | in_w);
  gcm2d_method(6, 0x0404, in_w * 4);
  gcm2d_method(6, 0x0408, SRC);
}

// The blit state persists between iterations, so each one sends only the trigger. `pixels` counts
// destination pixels.
void run_blits(benchmark::State& state, u64 pixels) {
  for (auto _ : state) gcm2d_method(6, 0x040C, 0);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pixels));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pixels * 4));
}

void BM_nv3089_row_copy_1920x1080(benchmark::State& state) {
  gcm2d_test_reset();
  set_blit(1920, 1080, 1920, 1080, 0x100000, 1920 * 4);
  run_blits(state, 1920ull * 1080);
}
void BM_nv3089_scaled_2x_1280x720(benchmark::State& state) {
  // 0x80000 is a step of 0.5: 1280 destination pixels cover 640 source pixels.
  gcm2d_test_reset();
  set_blit(1280, 720, 640, 360, 0x80000, 1280 * 4);
  run_blits(state, 1280ull * 720);
}
void BM_nv3089_swizzled_1024x1024(benchmark::State& state) {
  gcm2d_test_reset();
  // The swizzled size is given as base-2 logarithms: 10 and 10 for 1024 x 1024.
  gcm2d_method(4, 0x0300, 10u << 24 | 10u << 16 | 0xA);
  gcm2d_method(4, 0x0304, DST);
  set_blit(1024, 1024, 1024, 1024, 0x100000, 4096);
  run_blits(state, 1024ull * 1024);
}

BENCHMARK(BM_rsx_method_frame_mix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rsx_prefilter_program)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rsx_prefilter_constants)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_nv3089_row_copy_1920x1080)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nv3089_scaled_2x_1280x720)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nv3089_swizzled_1024x1024)->Unit(benchmark::kMillisecond);

}  // namespace

// A main of its own, because the blits don't commit guest memory themselves. The 16 MiB at each
// end hold the largest image, 1920 * 1080 * 4 = 8,294,400 bytes.
int main(int argc, char** argv) {
  if (!vm_reserve() || !host_vm_commit(vm_ptr(SRC), 0x01000000) || !host_vm_commit(vm_ptr(DST), 0x01000000)) {
    std::fprintf(stderr, "rsx_bench: no guest space\n");
    return 1;
  }
  std::memset(vm_ptr(SRC), 0x5A, 0x01000000);  // real pages, not the shared zero page
  std::memset(vm_ptr(DST), 0xA5, 0x01000000);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
