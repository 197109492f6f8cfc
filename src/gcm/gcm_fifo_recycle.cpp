// The ring-full callback and the segment recycler, both on the game's thread without
// the walker lock: they write a jump back into the ring and the put word, then wait in
// 1 ms sleeps for the walker to take it, polling get and the back-jump count. Both
// give up after a bounded wait, so the game is never blocked for good.
#include <cstdio>

#include "gcm/gcm_pacing.h"
#include "gcm/gcm_walker_internal.h"
#include "ppu/store_protocol.h"

namespace {

constexpr u32 CTX_BEGIN = 0, CTX_END = 4, CTX_CURRENT = 8;

diag_budget g_stall_reports;
diag_budget g_segment_stall_reports;

u32 walker_get() { return g_gcm_walker.get.load(std::memory_order_relaxed); }

void recdbg(const char* what, u32 a, u32 b) {
  if (gcm_walker_sw().recdbg) std::fprintf(stderr, "[RECYCLE] %s 0x%08X 0x%08X\n", what, a, b);
}

}  // namespace

// Steps: nothing for context 0; the default context in segment mode goes to the segment
// recycler; nothing when begin is not below current; an unmapped begin only resets
// current; else the jump to begin at current and put = begin, then the wait for the
// walker's back jump (2,000 sleeps without get moving, or 60,000 in all), then current.
void cellGcm_fifo_recycle(u32 context) {
  if (context == 0) return;
  if (g_gcm.segment_size != 0 && context == g_gcm.default_context) {
    cellGcm_fifo_recycle_segment(context);
    return;
  }
  gcm_walker_state& s = g_gcm_walk;
  const u32 begin = gcm_load32(context + CTX_BEGIN);
  const u32 current = gcm_load32(context + CTX_CURRENT);
  if (begin >= current) return;
  const u32 jumps = s.back_jumps.load(std::memory_order_relaxed);
  u32 begin_io = 0;
  s.recycle_in_progress.store(1, std::memory_order_relaxed);
  if (gcm_walker_ea_to_io(begin, &begin_io)) {
    recdbg("ring wrap: current -> begin", current, begin);
    vm_store32_hle(current, GCM_JUMP_NEW_FORM | begin_io);
    vm_store32_hle(gcm_base() + GCM_PUT_OFFSET, begin_io);
    u32 sleeps = 0, still = 0, seen = walker_get();
    bool gave_up = false;
    while (s.back_jumps.load(std::memory_order_relaxed) == jumps) {
      if (still >= GCM_RECYCLE_STALL_SLEEPS || sleeps >= GCM_RECYCLE_MAX_SLEEPS) {
        gave_up = true;
        break;
      }
      g_gcm_pacing_host.sleep_ms(1);
      sleeps += 1;
      const u32 now = walker_get();
      still = now == seen ? still + 1 : 0;
      seen = now;
    }
    if (gave_up && g_stall_reports.take(GCM_RECYCLE_STALL_REPORTS))
      std::fprintf(stderr, "[cellGcmSys] fifo recycle: drain stalled (drained=0x%08X begin=0x%08X, %d ms)\n",
                   s.drained_address.load(std::memory_order_relaxed), begin, static_cast<int>(sleeps));
  }
  vm_store32_hle(context + CTX_CURRENT, begin);
  s.recycle_in_progress.store(0, std::memory_order_relaxed);
}

// Steps: the next segment (just past end, or the ring's start when it would pass the
// ring's end); nothing when end is below current or either end is unmapped; the jump to
// it at current, put = current, a kick; while get lies in the next segment, a wait for
// the walker to leave it (2,000 sleeps without get moving); then the new bounds.
void cellGcm_fifo_recycle_segment(u32 context) {
  const u32 size = g_gcm.segment_size;
  if (context == 0 || size == 0) return;
  const u32 end = gcm_load32(context + CTX_END);
  const u32 current = gcm_load32(context + CTX_CURRENT);
  const u64 after = u64{end} + 4;
  const u32 next = after >= g_gcm.ring_base && after + size <= g_gcm.ring_end ? static_cast<u32>(after) : g_gcm.ring_base;
  u32 current_io = 0, next_io = 0;
  if (end < current || !gcm_walker_ea_to_io(current, &current_io) || !gcm_walker_ea_to_io(next, &next_io)) return;
  recdbg("segment: current -> next", current, next);
  vm_store32_hle(current, GCM_JUMP_NEW_FORM | next_io);
  vm_store32_hle(gcm_base() + GCM_PUT_OFFSET, current_io);
  cellGcm_fifo_kick_signal();
  u32 get = walker_get();
  if (get >= next_io) {
    u32 still = 0;
    while (get >= next_io && u64{get} < u64{next_io} + size) {
      if (still >= GCM_SEGMENT_STALL_SLEEPS) {
        if (g_segment_stall_reports.take(GCM_SEGMENT_STALL_REPORTS))
          std::fprintf(stderr, "[cellGcmSys] fifo segment: walker stalled in the next segment (get=0x%08X)%c", get,
                       '\n');
        break;
      }
      g_gcm_pacing_host.sleep_ms(1);
      const u32 now = walker_get();
      still = now == get ? still + 1 : 0;
      get = now;
    }
  }
  vm_store32_hle(context + CTX_BEGIN, next);
  vm_store32_hle(context + CTX_CURRENT, next);
  vm_store32_hle(context + CTX_END, next + size - 4);
}

u64 cellGcm_fifo_recycle_row(u64 context, u64, u64, u64, u64, u64, u64, u64) {
  cellGcm_fifo_recycle(static_cast<u32>(context));
  return 0;
}

void gcm_fifo_recycle_test_reset() {
  g_stall_reports.seen.store(0);
  g_segment_stall_reports.seen.store(0);
}
