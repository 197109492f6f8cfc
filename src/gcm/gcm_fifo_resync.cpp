// The resync: get jumps to a target (usually put) while the side effects that the
// skipped commands carried still happen: reference values, labels, user commands and
// flips. A rescue walk follows the command structure as far as it can, a word scan
// takes over from where it stopped, and the real method state is never touched (the
// label writes of the back-end releases run on the scratch record). Also the step log
// dumped before a resync.
#include <cstdio>

#include "gcm/gcm_pacing.h"
#include "gcm/gcm_walker_internal.h"
#include "gcm/rsx_state.h"
#include "ppu/store_protocol.h"

namespace {

void (*g_resync_hook)(const char* reason, u32 get, u32 put) = nullptr;
diag_budget g_resync_reports;
diag_budget g_landing_reports;
diag_budget g_rescue_reports;
diag_budget g_step_log_reports;

struct rescue_counts {
  u32 fences;
  u32 labels;
  u32 usercmds;
};

bool is_flip_marker(u32 w) { return (w & 0xFFFFFF00) == 0xFEAD0100; }
bool is_jump(u32 w) { return (w & 0xE0000000) == 0x20000000 || (w & 3) == 1; }

// The start of the SPU-written IO range that a target just past its end lands on: the
// range with the greatest end among those that qualify, the later one on ties.
bool spu_landing(u32 target, u32* start) {
  u32 starts[GCM_SPU_RANGES], ends[GCM_SPU_RANGES];
  const u32 n = cellGcm_spu_ranges(starts, ends, GCM_SPU_RANGES);
  bool found = false;
  u32 best_end = 0;
  for (u32 i = 0; i < n; i++) {
    if (!(starts[i] < target && ends[i] <= target && u64{target} <= u64{ends[i]} + GCM_SPU_LANDING_SLACK)) continue;
    if (!found || ends[i] >= best_end) {
      found = true;
      best_end = ends[i];
      *start = starts[i];
    }
  }
  return found;
}

// One data word of a rescued header.
void rescue_word(u32 sub, u32 m, bool ni, u32 v, u32 io, rescue_counts* c) {
  if (sub != 0) {
    if (sub != 7) return;
    if (m == 0x0B00) {
      sys_rsx_usercmd_deliver(v);
      if (g_gcm_handlers.user_opd.load(std::memory_order_relaxed) != 0) cellGcm_fence_push(v);
      c->usercmds += 1;
    } else if (m == 0x0B04) {
      cellGcm_fence_push(v);
      c->usercmds += 1;
    } else if (m >= 0x0920 && m <= 0x0927) {
      cellGcm_flip_execute(v & 7, false);
    }
    return;
  }
  if (m == 0x0050 && !ni) {
    gcm2d_refq_drain(v, io);
    c->fences += 1;
  } else if (m == 0x0064) {
    g_gcm_walk.semaphore_offset = v;
  } else if (m == 0x006C) {
    vm_store32_hle(gcm_base() + (g_gcm_walk.semaphore_offset & 0xFFFF), v);
    c->labels += 1;
  } else if (m == 0x01A4 || (m >= 0x1D6C && m <= 0x1D74)) {
    g_gcm_walker_targets.method(&g_rsx_scratch_state, m, v);
    if (m == 0x1D70 || m == 0x1D74) c->labels += 1;
  }
}

// The rescue walk from `from` towards target; returns where it stopped.
u32 rescue_walk(u32 from, u32 target, rescue_counts* c) {
  u32 p = from;
  while (p < target) {
    const u32 ea = gcm_walker_translate(p);
    if (ea == 0) break;
    const u32 w = gcm_load32(ea);
    if (w == 0) {
      p += 4;
      continue;
    }
    if (is_flip_marker(w)) {
      gcm_walker_count_marker();
      p += 4;
      continue;
    }
    if (is_jump(w)) {
      const u32 t = w & 0x1FFFFFFC;
      if (t == p) {
        p += 4;
        continue;
      }
      if (t > p && t < target) {
        p = t;
        continue;
      }
      break;
    }
    // Bits 29 or 31, calls (which the rescue cannot follow) and count-0 headers end it.
    const u32 count = (w >> 18) & 0x7FF;
    if ((w & 0xA0000000) != 0 || (w & 3) == 2 || count == 0) break;
    if (u64{p} + 4 + 4ull * count > target) break;
    const u32 sub = (w >> 13) & 7, method = w & 0x1FFC;
    const bool ni = (w & 0x40000000) != 0;
    bool mapped = true;
    for (u32 i = 0; i < count && mapped; i++) {
      const u32 d = gcm_walker_translate(p + 4 + 4 * i);
      mapped = d != 0;
      if (mapped) rescue_word(sub, ni ? method : method + 4 * i, ni, gcm_load32(d), p, c);
    }
    if (!mapped) break;
    p += 4 + 4 * count;
  }
  return p;
}

// The scan word by word from `from` while a word and the one after it lie before
// target: flip markers, and SET_REFERENCE headers whose next word is a reference value.
// No scan at all when target < 8 (the bound would wrap). Unmapped pages are skipped.
void scan(u32 from, u32 target, rescue_counts* c) {
  if (target < 8) return;
  const u32 last = target - 8;
  u64 q = from;
  while (q <= last) {
    const u32 io = static_cast<u32>(q);
    const u32 ea = gcm_walker_translate(io);
    if (ea == 0) {
      q = ((q >> GCM_PAGE_SHIFT) + 1) << GCM_PAGE_SHIFT;
      continue;
    }
    const u32 w = gcm_load32(ea);
    if (is_flip_marker(w)) {
      gcm_walker_count_marker();
    } else if ((w & 0xE0000000) == 0 && ((w >> 13) & 7) == 0 && (w & 0x1FFC) == 0x0050) {
      if (const u32 d = gcm_walker_translate(io + 4); d != 0) {
        gcm2d_refq_drain(gcm_load32(d), io);
        c->fences += 1;
      }
    }
    q += 4;
  }
}

}  // namespace

void cellGcm_set_resync_hook(void (*hook)(const char* reason, u32 get, u32 put)) { g_resync_hook = hook; }

void cellGcm_fifo_resync(const char* reason, u32 target) {
  gcm_walker_state& s = g_gcm_walk;
  const u32 get = g_gcm_walker.get.load(std::memory_order_relaxed);
  if (g_resync_reports.take(GCM_RESYNC_REPORTS)) {
    std::fprintf(stderr, "[cellGcmSys] FIFO resync (%s) 0x%08X -> put 0x%08X\n", reason, get, target);
    if (g_resync_hook != nullptr) g_resync_hook(reason, get, target);
  }
  u32 landing = 0;
  if (spu_landing(target, &landing)) {
    if (g_landing_reports.take(GCM_SPU_LANDING_REPORTS))
      std::fprintf(stderr,
                   "[cellGcmSys] resync landing on SPU pushbuffer 0x%08X (put 0x%08X) instead of skipping to put\n",
                   landing, target);
    target = landing;
  }
  rescue_counts c{};
  const u32 from = target < get ? s.ahead : get;
  const u32 stopped = rescue_walk(from, target, &c);
  scan(stopped, target, &c);
  if ((c.fences | c.labels | c.usercmds) != 0 && g_rescue_reports.take(GCM_RESCUE_REPORTS))
    std::fprintf(stderr,
                 "[cellGcmSys] resync rescued %u fence(s), %u label write(s), and %u usercmd(s) from 0x%08X..0x%08X\n",
                 c.fences, c.labels, c.usercmds, from, target);
  g_gcm_walker.call_return.store(0, std::memory_order_relaxed);
  g_gcm_walker.get.store(target, std::memory_order_relaxed);
}

// The step log: the last words read, oldest first, then the words around io.
void cellGcm_fifo_step_log(u32 io) {
  if (!g_step_log_reports.take(GCM_STEP_LOG_REPORTS)) return;
  const gcm_walker_state& s = g_gcm_walk;
  const u32 n = s.word_next < GCM_HISTORY_WORDS ? s.word_next : GCM_HISTORY_WORDS;
  for (u32 k = 0; k < n; k++) {
    const gcm_history_entry& e = s.words[(s.word_next - n + k) % GCM_HISTORY_WORDS];
    const u32 w = e.word;
    const u32 type = w == 0 ? 0 : (w >> 16) == 0xFEAD ? 1 : (w & 3) == 1 || (w >> 29) == 1 ? 2 : (w & 3) == 2 ? 3 : 4;
    std::fprintf(stderr, "[FIFOSTEP] io=%08X w=%08X  type=%u method=0x%04X count=%u\n", e.io, w, type, w & 0x1FFC,
                 (w >> 18) & 0x7FF);
  }
  for (i32 d = -static_cast<i32>(GCM_STEP_LOG_AROUND); d <= static_cast<i32>(GCM_STEP_LOG_AROUND); d += 4) {
    const u32 at = io + static_cast<u32>(d);
    const u32 ea = gcm_walker_translate(at);
    if (ea == 0) continue;
    std::fprintf(stderr, "[FIFODUMP] %+3d io=%08X w=%08X%s\n", d / 4, at, gcm_load32(ea),
                 d == 0 ? "   <-- bad word" : "");
  }
}

void gcm_fifo_resync_test_reset() {
  g_resync_hook = nullptr;
  for (diag_budget* b : {&g_resync_reports, &g_landing_reports, &g_rescue_reports, &g_step_log_reports})
    b->seen.store(0);
}
