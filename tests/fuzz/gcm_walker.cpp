// Fuzz target of the command-buffer walker: the input is a ring in the walker tests'
// fixture form (big-endian words: get, put, a segment count, then per segment its IO
// offset, word count and words; whatever does not parse is placed as raw words at the
// ring's start), over a GCM set up as a game does with IO pages 0-2 mapped. Each input
// is drained a few times through the real method state with an empty back end (the 2D
// engines have their own target). No input may crash, store outside the guest space, or
// walk more words in one drain than its budget.
#include <cstring>

#include "gcm/gcm_internal.h"
#include "gcm/gcm_pacing.h"
#include "gcm/gcm_walker.h"
#include "gcm/rsx_state.h"
#include "guest_endian.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"
#include "support/gcm_harness.h"

namespace {

constexpr u32 IO_EA = 0x30000000;     // the IO block: IO pages 0-2
constexpr u32 IO_SIZE = 0x300000;
constexpr u32 RING = 0x00100000;      // raw words land here
constexpr u32 CONTEXT_VAR = 0x00210000;
constexpr u32 DRAINS = 4;
constexpr u32 MAX_WORDS = 0x40000;    // words one input places at most

u64 fake_now = 1'000'000'000ull;
u64 now_ns() { return fake_now += 1000; }
u64 now_us() { return fake_now / 1000; }
void no_sleep(u32) {}

const rsx_backend_ops k_ops = rsx_empty_ops();

// Stores words at IO offset io, inside the mapped block only.
void place(u32 io, const u8* words, u32 n) {
  for (u32 i = 0; i < n; i++) {
    const u64 at = u64{io} + 4ull * i;
    if (at + 4 > IO_SIZE) return;
    std::memcpy(vm_base + IO_EA + at, words + 4 * i, 4);
  }
}

u32 g_context = 0;
u32 g_context_words[3];

}  // namespace

// GCM is set up once; each input starts from a fresh walker, ring, context and queues.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!vm_reserve()) return 1;
  gcm_test_reset();
  g_gcm_pacing_host.now_ns = now_ns;
  g_gcm_pacing_host.now_us = now_us;
  g_gcm_pacing_host.sleep_ms = no_sleep;
  u32 result = 0;
  g_context = cellGcmSetupContext(CONTEXT_VAR, 0x100000, IO_SIZE, IO_EA, gt_alloc, vm_store32_hle, &result);
  for (u32 i = 0; i < 3; i++) g_context_words[i] = be_load32(vm_base + g_context + 4 * i);
  for (u32 id = 0; id < GCM_DISPLAY_BUFFERS; id++) cellGcmSetDisplayBuffer(id, id * 0x400000, 5120, 1280, 720);
  rsx_set_backend(&k_ops);
  return g_context != 0 ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  gcm_walker_test_reset();
  g_gcm_walker_targets.method_2d = [](u32, u32, u32) {};
  gcm_fence_clear();
  g_gcm_flip.written_markers.store(0);
  g_gcm_flip.executed_markers.store(0);
  std::memset(vm_base + IO_EA, 0, IO_SIZE);
  std::memset(vm_base + gcm_base(), 0, 0x3000);
  for (u32 i = 0; i < 3; i++) vm_store32_hle(g_context + 4 * i, g_context_words[i]);
  vm_store32_hle(CONTEXT_VAR, g_context);

  const u32 words = static_cast<u32>(size / 4 < MAX_WORDS ? size / 4 : MAX_WORDS);
  auto word = [&](u32 i) { return be_load32(data + 4 * i); };
  // get and put in the first 256 KiB of IO pages 0-3 (page 3 is unmapped), so that drains
  // reach the ring and its pages' ends without walking megabytes of zero words.
  auto near = [](u32 v) { return (v & 0x00300000) | (v & 0x0003FFFC); };
  const u32 get = words > 0 ? near(word(0)) : RING;
  const u32 put = words > 1 ? near(word(1)) : RING;
  u32 at = 2;
  if (words > 2) {
    const u32 segments = word(2) < 16 ? word(2) : 0;
    at = 3;
    for (u32 s = 0; s < segments && at + 2 <= words; s++) {
      const u32 io = word(at), n = word(at + 1);
      if (n > words - at - 2) break;
      place(io & 0x002FFFFC, data + 4 * (at + 2), n);
      at += 2 + n;
    }
  }
  if (at < words) place(RING, data + 4 * at, words - at);
  cellGcm_syscall_set_fifo(put, get);
  for (u32 d = 0; d < DRAINS; d++) {
    const u32 before = g_gcm_walk.word_next;
    cellGcm_rsx_process_fifo();
    if (g_gcm_walk.word_next - before > GCM_DRAIN_BUDGET) __builtin_trap();  // a drain past its budget
  }
  return 0;
}
