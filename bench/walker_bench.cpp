// The command-buffer walker over 1 M-word rings with a back end of empty slots: a ring
// of zero words, a mix of jumps, channel semaphores and state methods through the
// per-word router, and a frame mix of render state, textures, vertex arrays, constants
// and draws. One iteration is one drain of the whole ring; the rate is words per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "gcm/gcm_internal.h"
#include "gcm/gcm_walker.h"
#include "gcm/rsx_state.h"
#include "guest_endian.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"
#include "support/gcm_harness.h"

namespace {

constexpr u32 IO_EA = 0x30000000;
constexpr u32 IO_SIZE = 0x800000;             // IO pages 0-7
constexpr u32 RING_WORDS = 0x100000 - 64;     // one drain's budget holds the whole ring
constexpr u32 CONTEXT_VAR = 0x00210000;

const rsx_backend_ops k_null_ops = rsx_empty_ops();

bool set_up() {
  static const bool ok = [] {
    if (!vm_reserve()) return false;
    gcm_test_reset();
    u32 result = 0;
    if (cellGcmSetupContext(CONTEXT_VAR, 0x100000, IO_SIZE, IO_EA, gt_alloc, vm_store32_hle, &result) == 0) return false;
    rsx_set_backend(&k_null_ops);
    return true;
  }();
  return ok;
}

u32 hdr(u32 method, u32 count) { return count << 18 | method; }

// Writes the ring at IO 0 (zero-filled past its words) and returns its length in words.
u32 place(const std::vector<u32>& words) {
  std::memset(vm_base + IO_EA, 0, IO_SIZE);
  for (size_t i = 0; i < words.size(); i++) be_store32(vm_base + IO_EA + 4 * i, words[i]);
  return static_cast<u32>(words.size());
}

void drain_ring(benchmark::State& state, u32 words) {
  for (auto _ : state) {
    cellGcm_syscall_set_fifo(4 * words, 0);
    cellGcm_rsx_process_fifo();
  }
  if (g_gcm_walker.get.load() != 4 * words) state.SkipWithError("the drain did not reach put");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * words);
}

// Zero words only: skipped in runs inside each IO page.
void BM_walker_zero_runs(benchmark::State& state) {
  if (!set_up()) return state.SkipWithError("no guest space");
  drain_ring(state, place(std::vector<u32>(RING_WORDS, 0)));
}
BENCHMARK(BM_walker_zero_runs)->Unit(benchmark::kMillisecond);

// Per 16 words: three state methods, a semaphore offset and release, a forward jump and
// a non-incrementing pair, all word by word through the router.
void BM_walker_router_mix(benchmark::State& state) {
  if (!set_up()) return state.SkipWithError("no guest space");
  std::vector<u32> w;
  while (w.size() + 16 <= RING_WORDS) {
    const u32 i = static_cast<u32>(w.size());
    for (u32 v : {hdr(0x0310, 1), i & 1, hdr(0x0A6C, 1), 0x203u, hdr(0x0324, 1), 0x01010101u}) w.push_back(v);
    for (u32 v : {hdr(0x0064, 1), 0x40u, hdr(0x006C, 1), i}) w.push_back(v);
    w.push_back(0x20000000 | 4 * (i + 11));  // a jump to the next word
    for (u32 v : {0x40000000 | hdr(0x0A70, 2), 1u, 0u}) w.push_back(v);
    for (u32 v : {hdr(0x1D78, 1), 1u}) w.push_back(v);
  }
  drain_ring(state, place(w));
}
BENCHMARK(BM_walker_router_mix)->Unit(benchmark::kMillisecond);

// A frame: per object render state, two textures, three vertex arrays, a 64-word
// constant run (prefiltered) and a primitive of four contiguous draws.
void BM_walker_frame_mix(benchmark::State& state) {
  if (!set_up()) return state.SkipWithError("no guest space");
  std::vector<u32> w;
  auto m = [&](u32 method, u32 data) {
    w.push_back(hdr(method, 1));
    w.push_back(data);
  };
  for (u32 i = 0; w.size() + 256 <= RING_WORDS; i++) {
    m(0x0310, i & 1);
    m(0x0314, 0x03020302);
    m(0x0A6C, 0x203);
    m(0x0A74, 1);
    m(0x08E4, 0x1000 + (i & 0xFF) * 0x100 + 1);
    for (u32 t = 0; t < 2; t++) {
      m(0x1A00 + 32 * t, 0x100000 * t + (i & 0xFF) * 0x1000);
      m(0x1A04 + 32 * t, 0x00018529);
      m(0x1A18 + 32 * t, 0x01000100);
    }
    for (u32 a = 0; a < 3; a++) {
      m(0x1680 + 4 * a, 0x80000000 | ((i & 0xFF) * 0x1000 + a * 16));
      m(0x1740 + 4 * a, 0x00002022 + a);
    }
    m(0x1EFC, (i * 16) & 511);
    w.push_back(hdr(0x1F00, 32));
    for (u32 k = 0; k < 32; k++) w.push_back(0x3F800000 + k);
    m(0x1808, 5);
    for (u32 d = 0; d < 4; d++) m(0x1814, 2u << 24 | (3 * d));
    m(0x1808, 0);
  }
  drain_ring(state, place(w));
}
BENCHMARK(BM_walker_frame_mix)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
