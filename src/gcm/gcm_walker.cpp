// The walker step and the drain: get follows the game's command ring up to the put
// word read once at entry, one word at a time, classified by the table below; method
// headers go to the router, the prefilter, the 2D engines or the channel semaphores;
// the epilogue turns circling and stuck drains into resyncs, recycles the title's own
// ring and publishes get.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "gcm/gcm_pacing.h"
#include "gcm/gcm_walker_internal.h"
#include "gcm/gcm2d.h"
#include "gcm/rsx_dispatch.h"
#include "gcm/rsx_state.h"
#include "ppu/ftrace.h"
#include "ppu/store_protocol.h"

// Executes the game's command words on the render thread. cellGcm_rsx_process_fifo takes the
// walker lock, times the drain, and lets flip pacing act on what was just executed.
// cellGcm_fifo_drain works on a local copy of get and hands it to epilogue, which stores it back
// for the next drain. Waits that outlast a drain are kept in g_gcm_walk, so a blocked command is
// met again at the same get. A resync works on the shared get instead, so the local copy is
// written out before it and reloaded after.
gcm_walker_state g_gcm_walk;
// The walker reaches the method state and the 2D engines through this table, so they can be
// replaced; the test reset restores the real ones.
gcm_walker_targets g_gcm_walker_targets = gcm_walker_real_targets();
diag_budget g_gcm_unmapped_branch_reports;

namespace {

std::mutex g_walker_lock;  // held for a whole drain; only the render thread takes it
env_switch_table<gcm_walker_switches> g_switches;

diag_budget g_no_io_reports;
// Remembers the last unmapped get so that repeats of the same address use up fewer of the reports.
u32 g_no_io_last_get = 0;
diag_budget g_sema_release_reports;
diag_budget g_sema_give_up_reports;
diag_budget g_hold_reports;
diag_budget g_circling_reports;
diag_budget g_title_recycle_reports;
diag_budget g_unknown_word_reports;

int env_atoi(const char* name, int fallback) {
  const char* v = env_text(name);
  return v != nullptr ? std::atoi(v) : fallback;
}

gcm_walker_switches read_switches() {
  gcm_walker_switches s{};
  const char* grace = env_text("GCM_PARK_GRACE_MS");
  const long long g = grace != nullptr ? std::atoll(grace) : GCM_PARK_GRACE_MS_DEFAULT;
  // Unset takes the default, while zero, a negative number or plain text gives 0, which ends a
  // park the second time the drain meets it.
  s.park_grace_ms = g > 0 ? static_cast<u64>(g) : 0;
  s.get_eq_put = env_atoi("GCM_GET_EQ_PUT", 0) != 0;
  s.sema_acquire = env_atoi("GCM_SEMA_ACQUIRE", 0) != 0;
  const int limit = env_atoi("GCM_SEMA_ACQUIRE_MS", 0);
  // 0 means an acquire waits without a time limit; it does not turn waiting off, which is the job
  // of sema_acquire.
  s.sema_acquire_ms = limit > 0 ? static_cast<u32>(limit) : 0;
  const int hold = env_atoi("GCM_REPORT_SPU_HOLD_MS", 0);
  // 0 turns the hold before GET_REPORT off altogether.
  s.report_hold_ms = hold > 0 ? static_cast<u32>(hold) : 0;
  s.subch1_2d = env_atoi("GCM_SUBCH1_2D", 0) != 0;
  const int passes = env_atoi("GCM_FIFO_CIRCLE_PASSES", static_cast<int>(GCM_CIRCLE_PASSES_DEFAULT));
  // 0 turns the circling check in the epilogue off.
  s.circle_passes = passes > 0 ? static_cast<u32>(passes) : 0;
  s.recdbg = env_present("GCM_RECDBG");
  s.rtt_dump = env_present("RTT_DUMP");
  s.rsx_trace = env_present("RSX_TRACE");
  static const char* const k_verbose[] = {"GCM_SUBCH7",    "GCM_OBJDBG",      "GCM_SUBCH_GATE",   "GCM_WORD_STATS",
                                          "GCM_VAL_WATCH", "GCM_METHOD_HIST", "RSX_LIVE_FEED_DBG"};
  // Any one of these, or live drawing or the dispatch engine, sets verbose. That disables the
  // zero-run skip and the direct method path, so that each word is seen singly.
  for (const char* name : k_verbose) s.verbose = s.verbose || env_present(name);
  s.verbose = s.verbose || rsx_live_draw_enabled() || rsx_dispatch_engine_enabled() != 0;
  return s;
}

constexpr const char* k_stop_names[GCM_STOP_REASONS] = {
    "none", "caught-up", "budget", "flip", "parked", "no-io-mapping", "unmapped-JUMP", "unmapped-CALL", "semaphore",
    "report-hold"};

// ---- Word classes, tested in this order; the first that matches decides ----
enum word_class : u32 { W_NOP, W_FLIP, W_JUMP, W_CALL, W_RETURN, W_UNKNOWN, W_HEADER };
// A word matches when the bits kept by mask equal value. A mask of 0 matches anything, which makes
// the last row the catch-all.
struct word_test {
  u32 mask;
  u32 value;
  word_class kind;
};
// The order carries meaning. 0xFEAD0102 ends in the bits of a call and has bit 31 set, yet it must
// be a flip marker; 0x20001000 has bit 29 set and must be a jump before the unknown rows can claim
// it.
constexpr word_test k_word_tests[] = {
    {0xFFFFFFFF, 0x00000000, W_NOP},     // no-op
    {0xFFFF0000, 0xFEAD0000, W_FLIP},    // flip marker
    {0xE0000000, 0x20000000, W_JUMP},    // jump, new form
    {0xE0000003, 0x00000001, W_JUMP},    // jump, old form
    {0x00000003, 0x00000002, W_CALL},    // call
    {0xFFFFFFFF, 0x00020000, W_RETURN},  // return
    {0x80000000, 0x80000000, W_UNKNOWN}, // bit 31 set
    {0x20000000, 0x20000000, W_UNKNOWN}, // bit 29 set
    {0x00000000, 0x00000000, W_HEADER},  // everything else: a method header
};

inline word_class classify(u32 w) {
  for (const word_test& t : k_word_tests)
    if ((w & t.mask) == t.value) return t.kind;
  // Not reached, as the last row matches any word; it gives the function a return value on this
  // path.
  return W_HEADER;
}

// Drops the three top bits and the two low ones, so it serves each branch form: 0x20001000,
// 0x00001001 and 0x00001002 all lead to 0x1000.
constexpr u32 TARGET_MASK = 0x1FFFFFFC;
constexpr u32 ZERO_BLOCK_WORDS = 64;
constexpr u32 k_zero_block[ZERO_BLOCK_WORDS] = {};
// Byte offsets of the begin, end and current words in a guest command context.
constexpr u32 CTX_BEGIN = 0, CTX_END = 4, CTX_CURRENT = 8;

// Takes 64 bits so that get plus a header's length cannot wrap before the page is worked out.
inline u32 page_of(u64 io) { return static_cast<u32>(io >> GCM_PAGE_SHIFT); }

// Keeps the last GCM_HISTORY_WORDS words. word_next counts on without wrapping to the ring size,
// so the newest entry is at word_next - 1, modulo that size.
void note_word(u32 io, u32 w) {
  gcm_walker_state& s = g_gcm_walk;
  s.words[s.word_next % GCM_HISTORY_WORDS] = {io, w};
  s.word_next += 1;
}

void note_jump(u32 io, u32 w) {
  gcm_walker_state& s = g_gcm_walk;
  s.jumps[s.jump_next % GCM_HISTORY_JUMPS] = {io, w};
  s.jump_next += 1;
}

void publish_get_word(u32 value) { vm_store32_hle(gcm_base() + GCM_GET_OFFSET, value); }

// The resync runs on the shared get: hand it the drain's get and take the new one back.
u32 resync_from(u32 get, const char* reason, u32 target) {
  // The caller's get lives in a local, so without this store the resync would start from the
  // position of the previous drain.
  g_gcm_walker.get.store(get, std::memory_order_relaxed);
  cellGcm_fifo_resync(reason, target);
  return g_gcm_walker.get.load(std::memory_order_relaxed);
}

// The IO bounds of the ring the bytes-left rule measures: the segment ring in segment
// mode, else the default context's begin and end words. False when they do not hold.
bool ring_bounds(u32* begin_io, u32* end_io) {
  u32 begin = 0, end = 0;
  if (g_gcm.segment_size != 0) {
    begin = g_gcm.ring_base;
    end = g_gcm.ring_end;
  } else {
    begin = gcm_load32(g_gcm.default_context + CTX_BEGIN);
    end = gcm_load32(g_gcm.default_context + CTX_END);
  }
  // Both ends must have an IO address and be in order; the caller then treats the distance as
  // unknown.
  return gcm_walker_ea_to_io(begin, begin_io) && gcm_walker_ea_to_io(end, end_io) && *begin_io < *end_io;
}

// Bytes still to walk after a flip marker: put - get, or around the wrapped ring.
u64 bytes_left(u32 get, u32 put) {
  if (put >= get) return put - get;
  // An unknown distance is reported as 0, which makes the flip marker end the drain.
  if (g_gcm.default_context == 0) return 0;
  u32 begin = 0, end = 0;
  if (!ring_bounds(&begin, &end) || put < begin || get < begin || get > end) return 0;
  // With a ring from 0x1000 to 0x9000, get 0x8000 and put 0x2000, 0x1000 bytes remain at the front
  // and 0x1000 at the tail, 0x2000 in all.
  return u64{put - begin} + (end - get);
}

// The flip marker's work; true when the drain goes on.
bool flip_marker(u32 w, u32 get, u32 put) {
  g_gcm_walker_targets.method(&g_rsx_state, 0x1D8C, 0xFFFFFF00);
  if (VM_UNLIKELY(gcm_walker_sw().verbose)) {
    if (rsx_live_draw_enabled() && g_rsx_live_hooks.vertex_state) g_rsx_live_hooks.vertex_state(0x1D8C, 0xFFFFFF00);
    if (rsx_dispatch_engine_enabled()) rsx_dispatch_write(0x1D8C, 0xFFFFFF00);
  }
  if (VM_UNLIKELY(ps3_ftrace_recording())) {
    const u64 now = ps3_ftrace_now();
    ps3_ftrace_span(FTRACE_GCM_FLIP_WORD, w & 7, 0, now, now);
  }
  // Bits 8 to 15 choose the kind: 0xFEAD0103 reports marker 3 as executed, 0xFEAD0002 executes a
  // flip of buffer 2.
  if ((w & 0xFF00) == 0x0100) {
    cellGcm_flip_marker_executed(w & 7);
  } else {
    cellGcm_flip_execute(w & 0xFF, false);
  }
  // The caller has already moved get past the marker, so this counts only what follows it. A short
  // remainder ends the drain here.
  return bytes_left(get, put) >= GCM_FLIP_REST_BYTES;
}

void unmapped_branch_line(const char* what, u32 target, u32 w) {
  if (g_gcm_unmapped_branch_reports.take(GCM_UNMAPPED_BRANCH_REPORTS))
    std::fprintf(stderr, "[cellGcmSys] FIFO %s to unmapped IO 0x%08X (word 0x%08X) -- not taken, drain stops here\n",
                 what, target, w);
}

// The GET_REPORT hold at get; true while the drain must stop on the header.
bool report_hold(u32 get) {
  gcm_walker_state& s = g_gcm_walk;
  u32 taskset = 0, task = 0;
  const u32 busy = g_gcm_hooks.signalled_task != nullptr ? g_gcm_hooks.signalled_task(&taskset, &task) : 0;
  const u64 now = gcm_walker_now_ms();
  // No hold is running for this header. One starts only if a task is busy, and it keeps the
  // running totals of earlier holds.
  if (s.hold.active == 0 || s.hold.get != get) {
    s.hold.active = 0;
    if (busy == 0) return false;
    s.hold = {1, get, now, s.hold.counted, s.hold.given_up};
  }
  const u64 held = now - s.hold.start_ms;
  // A retry of the same header: start_ms is still that of the first attempt, so the limit covers
  // the whole wait across drains. The flag tells the epilogue that get is standing still on
  // purpose.
  if (busy != 0 && held < gcm_walker_sw().report_hold_ms) {
    s.report_hold = 1;
    return true;
  }
  // The hold ends either because no task is busy any more or because the limit has passed; only
  // the second counts as given up.
  s.hold.counted += 1;
  if (busy != 0) s.hold.given_up += 1;
  if (g_hold_reports.take(GCM_REPORT_HOLD_REPORTS)) {
    std::fprintf(stderr, "[report-hold] #%u get=0x%08X held %llu ms%s (%u given up so far)\n", s.hold.counted, get,
                 static_cast<unsigned long long>(held), busy != 0 ? ", gave up with a task still busy" : "",
                 s.hold.given_up);
    if (busy != 0)
      std::fprintf(stderr, "[report-hold]   busy: %u, first taskset 0x%08X task %u\n", busy, taskset, task);
  }
  s.hold.active = 0;
  return false;
}

// The channel semaphores of one header (methods 0x0064, 0x0068, 0x006C on any
// subchannel); false when an unmet acquire stops the drain on the header.
bool channel_semaphores(u32 get, u32 method, bool ni, u32 count, u32 next) {
  gcm_walker_state& s = g_gcm_walk;
  const gcm_walker_switches& sw = gcm_walker_sw();
  for (u32 i = 0; i < count; i++) {
    const u32 ea = gcm_walker_translate(get + 4 + 4 * i);
    // An argument without a mapping ends the header early; the result is still true, so the caller
    // steps over the rest.
    if (ea == 0) break;
    const u32 v = gcm_load32(ea);
    // A non-incrementing header repeats one method, otherwise each argument moves on by 4: a
    // header at 0x0064 with two arguments sets the offset and then acquires through 0x0068.
    const u32 m = ni ? method : method + 4 * i;
    if (m == 0x0064) {
      s.semaphore_offset = v;
    } else if (m == 0x006C) {
      // Flush and get come before the label is written: once the game sees the label it may take
      // the earlier work as done and reuse that part of the ring.
      if (const rsx_backend_ops* b = rsx_get_backend(); b != nullptr && b->flush != nullptr) b->flush(b->context);
      if (!sw.get_eq_put) publish_get_word(next);
      const u32 off = s.semaphore_offset & 0xFFFF;
      vm_store32_hle(gcm_base() + off, v);
      if (off != 0x400 && g_sema_release_reports.take(GCM_SEMA_RELEASE_REPORTS))
        std::fprintf(stderr, "[SEMA-REL] get=0x%08X off=0x%X val=0x%08X\n", get, off, v);
    } else if (m == 0x0068) {
      const u32 off = s.semaphore_offset & 0xFFFF;
      const u32 label = gcm_load32(gcm_base() + off);
      if (label == v) {
        if (s.acquire.valid != 0 && s.acquire.offset == off && s.acquire.value == v && ps3_ftrace_recording())
          ps3_ftrace_span(FTRACE_GCM_ACQUIRE, off, v, s.acquire.start_ns, ps3_ftrace_now());
        s.acquire.valid = 0;
        continue;
      }
      // With the switch off an unmet acquire is simply passed.
      if (!sw.sema_acquire) continue;
      const u64 now = gcm_walker_now_ms();
      // The clock starts only for a new offset or value. Meeting the same acquire again keeps the
      // first start time, so waits add up over drains.
      if (s.acquire.valid == 0 || s.acquire.offset != off || s.acquire.value != v)
        s.acquire = {1, off, v, now, ps3_ftrace_recording() ? ps3_ftrace_now() : 0};
      const u64 waited = now - s.acquire.start_ms;
      if (sw.sema_acquire_ms == 0 || waited < sw.sema_acquire_ms) {
        s.semaphore_wait = 1;
        // get stays on the header, so the next drain runs the header again from its first
        // argument, not from this one.
        return false;
      }
      if (g_sema_give_up_reports.take(GCM_SEMA_GIVE_UP_REPORTS))
        std::fprintf(stderr, "[SEMA] acquire off=0x%X == 0x%08X gave up after %u ms (label 0x%08X)\n", off, v,
                     static_cast<u32>(waited), label);
      // Giving up counts as met: the remaining arguments are still handled and the walk goes on.
      s.acquire.valid = 0;
    }
  }
  return true;
}

// The per-word path of one header.
void per_word(u32 get, u32 sub, u32 method, bool ni, u32 count, u32 next, bool deliver_all) {
  const gcm_walker_switches& sw = gcm_walker_sw();
  // Subchannel 1 follows the same route as 0 unless the switch gives it to the 2D engines.
  const bool router = sub == 0 || (sub == 1 && !sw.subch1_2d);
  // The router passes this on when a reference method drains the reference queue, so it must be
  // set before the first word is delivered.
  g_gcm_walk.header_get = get;
  for (u32 i = 0; i < count; i++) {
    // Each argument is translated on its own, since a header may run over into an IO page that is
    // mapped elsewhere.
    const u32 ea = gcm_walker_translate(get + 4 + 4 * i);
    if (ea == 0) break;
    const u32 v = gcm_load32(ea);
    const u32 m = ni ? method : method + 4 * i;
    if (VM_UNLIKELY(sw.verbose)) {
      // Puts the subchannel back above the method, in the bit position it has in the header.
      if (rsx_live_draw_enabled() && g_rsx_live_hooks.vertex_state) g_rsx_live_hooks.vertex_state(m | sub << 13, v);
      if (rsx_dispatch_engine_enabled()) rsx_dispatch_write(m | sub << 13, v);
    }
    // These actions come on top of the normal delivery: the same word still goes to the 2D path
    // below.
    if (sub == 7) {
      if (m == 0x0B00) {
        sys_rsx_usercmd_deliver(v);
        // A user command enters the fence ring only when the game has a user handler registered.
        if (g_gcm_handlers.user_opd.load(std::memory_order_relaxed) != 0) cellGcm_fence_push(v);
      } else if (m >= 0x0920 && m <= 0x0927) {
        cellGcm_flip_execute(v & 7, false);
      } else if (m >= 0x0B04 && m <= 0x0B07) {
        cellGcm_fence_push(v);
      }
    }
    if (router) {
      cellGcm_report_method(m, v, deliver_all, next);
    } else {
      g_gcm_walker_targets.method_2d(sub, m, v);
    }
  }
}

// The game's own ring at the end of a drain (see the epilogue's rule).
u32 title_ring(u32 get, u32 put, u32 stop) {
  gcm_walker_state& s = g_gcm_walk;
  if (g_gcm.context_var == 0) return get;
  const u32 context = gcm_load32(g_gcm.context_var);
  // In segment mode the default context is not the title's own ring, so it is left alone.
  if (context == 0 || (g_gcm.segment_size != 0 && context == g_gcm.default_context)) return get;
  const u32 begin = gcm_load32(context + CTX_BEGIN);
  const u32 end = gcm_load32(context + CTX_END);
  const u32 current = gcm_load32(context + CTX_CURRENT);
  const bool recycling = s.recycle_in_progress.load(std::memory_order_relaxed) != 0;
  u32 begin_io = 0;
  const bool mapped = begin != 0 && gcm_walker_ea_to_io(begin, &begin_io);
  // get at put, or far enough past the ring's start (a flip stop needs get at put).
  bool get_ok = get == put || (mapped && u64{get} >= u64{begin_io} + GCM_RING_GET_AHEAD && stop != GCM_STOP_FLIP);
  // A write position beyond the end shows that the title does not wrap by itself. The latch stays
  // set for later drains, and without it no ring is recycled.
  if (!recycling && current > end) {
    s.title_ring_latch = 1;
    get_ok = true;
  }
  // Recycling also needs current to be within GCM_RING_TAIL_ROOM of the end. The sum is taken in
  // 64 bits so that it cannot wrap.
  if (!mapped || begin >= end || current < begin || u64{current} + GCM_RING_TAIL_ROOM < end || recycling || !get_ok ||
      s.title_ring_latch == 0)
    return get;
  // The jump goes at the write position, or at the end if that has been passed, before current and
  // put move to the start. get is returned as the same start, so the next drain begins level with
  // put.
  vm_store32_hle(current < end ? current : end, GCM_JUMP_NEW_FORM | begin_io);
  vm_store32_hle(context + CTX_CURRENT, begin);
  vm_store32_hle(gcm_base() + GCM_PUT_OFFSET, begin_io);
  // Counted like a backward jump taken in the loop, since get returns to the start of the ring.
  s.back_jumps.fetch_add(1, std::memory_order_relaxed);
  if (g_title_recycle_reports.take(GCM_TITLE_RECYCLE_REPORTS))
    std::fprintf(stderr,
                 "[cellGcmSys] recycled the title's own ring (ctx=0x%08X begin=0x%08X end=0x%08X) -- its callback does "
                 "not%c",
                 context, begin, end, '\n');
  return begin_io;
}

// What happens after the loop, in order: circling, stuck get, the title's ring, the
// drained address, get published, one reference publication.
void epilogue(u32 get, u32 put, u32 stop) {
  gcm_walker_state& s = g_gcm_walk;
  const gcm_walker_switches& sw = gcm_walker_sw();
  // Only drains in a row count: with a limit of 3, two exhausted budgets followed by a drain that
  // catches up start again from 0.
  if (sw.circle_passes != 0 && stop == GCM_STOP_BUDGET && get != put) {
    s.circle_count += 1;
    if (s.circle_count >= sw.circle_passes) {
      if (g_circling_reports.take(GCM_CIRCLING_REPORTS))
        std::fprintf(stderr,
                     "[cellGcmSys] FIFO walker circling (get=0x%08X, put=0x%08X, full budget burned x%d) -- following "
                     "the write head\n",
                     get, put, static_cast<int>(s.circle_count));
      get = resync_from(get, "circling", put);
      s.circle_count = 0;
    }
  } else {
    s.circle_count = 0;
  }
  // A deliberate wait leaves get where it was and must not look stuck. The flags serve one drain
  // only and are cleared here.
  if (s.parked != 0 || s.semaphore_wait != 0 || s.report_hold != 0) {
    s.parked = s.semaphore_wait = s.report_hold = 0;
  } else if (get != put && get == s.last_end_get) {
    s.stuck_count += 1;
    if (s.stuck_count >= GCM_STUCK_DRAINS) {
      cellGcm_fifo_step_log(get);
      get = resync_from(get, "stuck-get", put);
      s.stuck_count = 0;
    }
  } else {
    s.stuck_count = 0;
  }
  // Saved before the title's ring is handled, so the stuck test compares where the walk itself
  // ended.
  s.last_end_get = get;
  get = title_ring(get, put, stop);
  g_gcm_walker.get.store(get, std::memory_order_relaxed);
  s.drained_address.store(gcm_walker_translate(get), std::memory_order_relaxed);
  // The put word is read afresh because title_ring may just have moved it.
  publish_get_word(sw.get_eq_put ? gcm_load32(gcm_base() + GCM_PUT_OFFSET) : get);
  cellGcm_ref_publish(false, false);
}

}  // namespace

const gcm_walker_switches& gcm_walker_sw() { return g_switches.get(read_switches); }

u64 gcm_walker_now_ms() { return g_gcm_pacing_host.now_ns() / 1000000; }

// A reason beyond the table gives "?" instead of reading past its end.
const char* gcm_stop_name(u32 reason) { return reason < GCM_STOP_REASONS ? k_stop_names[reason] : "?"; }

gcm_walker_targets gcm_walker_real_targets() {
  return {rsx_method, rsx_method_prefilter, gcm2d_method, rsx_reference_value};
}

// The drain, step by step:
//  1. nothing until GCM is set up (default context or the kernel's bring-up);
//  2. the method state is reset at the first drain;
//  3. put is read once; the loop walks at most GCM_DRAIN_BUDGET words towards it;
//  4. each word: translated (no mapping: skip to put), read, classified and handled;
//     zero runs are skipped inside their IO page; waits, holds and parks stop with get
//     left on the command so that the next drain retries;
//  5. the epilogue.
u32 cellGcm_fifo_drain() {
  gcm_walker_state& s = g_gcm_walk;
  if (g_gcm.default_context == 0 && g_gcm.syscall_bringup == 0) return s.last_stop = GCM_STOP_NONE;
  if (s.state_reset_done == 0) {
    rsx_state_reset(&g_rsx_state);
    s.state_reset_done = 1;
  }
  const gcm_walker_switches& sw = gcm_walker_sw();
  const bool verbose = sw.verbose;
  // False only with no back end, the dispatch engine on and tracing off; the router then lets just
  // a few methods reach the method state.
  const bool deliver_all = rsx_get_backend() != nullptr || rsx_dispatch_engine_enabled() == 0 || sw.rsx_trace;
  const u32 put = gcm_load32(gcm_base() + GCM_PUT_OFFSET);
  u32 get = g_gcm_walker.get.load(std::memory_order_relaxed);
  u32 budget = GCM_DRAIN_BUDGET;
  u32 stop = GCM_STOP_NONE;
  while (stop == GCM_STOP_NONE) {
    if (get == put) {
      stop = GCM_STOP_CAUGHT_UP;
      break;
    }
    // Tested after get == put, so a drain whose last budgeted word reaches put counts as caught
    // up, not as circling.
    if (budget == 0) {
      stop = GCM_STOP_BUDGET;
      break;
    }
    budget -= 1;
    const u32 ea = gcm_walker_translate(get);
    if (VM_UNLIKELY(ea == 0)) {
      const u32 printed = g_no_io_reports.seen.load(std::memory_order_relaxed);
      if (printed < GCM_NO_IO_REPORTS && (get != g_no_io_last_get || printed < GCM_NO_IO_SAME_GET_REPORTS)) {
        g_no_io_reports.next();
        std::fprintf(stderr, "[cellGcmSys] FIFO get=0x%08X has no IO mapping -- resyncing to put=0x%08X\n", get, put);
      }
      g_no_io_last_get = get;
      get = put;
      // The words up to put are dropped, flip markers included. Counting them as executed lets a
      // flip that waits for one of them still complete.
      g_gcm_flip.executed_markers.store(g_gcm_flip.written_markers.load(std::memory_order_acquire),
                                        std::memory_order_release);
      stop = GCM_STOP_NO_IO_MAPPING;
      break;
    }
    const u32 w = gcm_load32(ea);
    // Not updated when put lies behind get, that is, when the ring has wrapped between them.
    if (get < put) s.ahead = get + 4;
    note_word(get, w);
    const word_class kind = classify(w);
    if (kind == W_NOP) {
      const u32 start = get;
      get += 4;
      if (!verbose) {
        // The rest of the run inside this IO page (up to put when put lies above in it).
        const u64 page_end = (u64{page_of(start)} + 1) << GCM_PAGE_SHIFT;
        const u64 end = put > start && page_of(put) == page_of(start) ? u64{put} : page_end;
        const u32* p = reinterpret_cast<const u32*>(vm_base + ea + 4);
        u32 n = static_cast<u32>((end - get) / 4);
        if (n > budget) n = budget;
        // Whole blocks against a zero block first (the library's compare is vectorised),
        // then word by word inside the block that is not all zero.
        u32 k = 0;
        while (k + ZERO_BLOCK_WORDS <= n && std::memcmp(p + k, k_zero_block, sizeof k_zero_block) == 0)
          k += ZERO_BLOCK_WORDS;
        while (k < n && p[k] == 0) k++;
        // Skipped words are paid for like walked ones, which keeps the limit on a drain's length.
        budget -= k;
        get += 4 * k;
      }
      if (start < put) s.ahead = get;
      continue;
    }
    // Anything other than the same self-jump shows that the walker has moved on, so the park's
    // clock is dropped.
    if (s.park_valid != 0 && !(kind == W_JUMP && get == s.park_get && (w & TARGET_MASK) == get)) s.park_valid = 0;
    switch (kind) {
      case W_FLIP:
        // Stepping over the marker first keeps a stopped drain from executing the same flip twice.
        get += 4;
        if (!flip_marker(w, get, put)) stop = GCM_STOP_FLIP;
        break;
      case W_JUMP: {
        const u32 target = w & TARGET_MASK;
        note_jump(get, w);
        if (VM_UNLIKELY(sw.recdbg)) std::fprintf(stderr, "[JMP] %08X -> %08X (put=%08X)\n", get, target, put);
        // Checked before get moves, so the position handed to the resync is that of the jump
        // itself.
        if (gcm_walker_translate(target) == 0) {
          unmapped_branch_line("JUMP", target, w);
          cellGcm_fifo_step_log(get);
          get = resync_from(get, "unmapped-JUMP", put);
          stop = GCM_STOP_UNMAPPED_JUMP;
          break;
        }
        // A jump to itself is a place to wait until the game overwrites the word.
        if (target == get) {
          const u64 now = gcm_walker_now_ms();
          // Any change of put or of the word restarts the grace period, so only a park with no
          // activity at all is resynced.
          if (s.park_valid != 0 && s.park_get == get && s.park_put == put && s.park_word == w) {
            if (now - s.park_start_ms >= sw.park_grace_ms) {
              s.park_valid = 0;
              cellGcm_fifo_step_log(get);
              get = resync_from(get, "jump-park", put);
            }
          } else {
            s.park_valid = 1;
            s.park_get = get;
            s.park_put = put;
            s.park_word = w;
            s.park_start_ms = now;
          }
          // Set on both paths, so the epilogue does not also count this drain as stuck.
          s.parked = 1;
          stop = GCM_STOP_PARKED;
          break;
        }
        if (target < get) s.back_jumps.fetch_add(1, std::memory_order_relaxed);
        get = target;
        // Published at once rather than at the end of the drain, so that a game waiting for the
        // jump to be taken sees it early.
        if (!sw.get_eq_put) publish_get_word(target);
        break;
      }
      case W_CALL: {
        const u32 target = w & TARGET_MASK;
        note_jump(get, w);
        if (gcm_walker_translate(target) == 0) {
          unmapped_branch_line("CALL", target, w);
          cellGcm_fifo_step_log(get);
          get = resync_from(get, "unmapped-CALL", put);
          stop = GCM_STOP_UNMAPPED_CALL;
          break;
        }
        // There is one return slot, so calls do not nest: a second call replaces the address kept
        // here.
        g_gcm_walker.call_return.store(get + 4, std::memory_order_relaxed);
        get = target;
        break;
      }
      case W_RETURN:
        // Taking the address also empties the slot.
        get = g_gcm_walker.call_return.exchange(0, std::memory_order_relaxed);
        break;
      case W_UNKNOWN:
        if (VM_UNLIKELY(sw.rtt_dump) && g_unknown_word_reports.take(GCM_UNKNOWN_WORD_REPORTS))
          std::fprintf(stderr, "[FIFOUW] unknown word 0x%08X at getoff 0x%X\n", w, get);
        get += 4;
        break;
      default: {
        // 0x00081D6C decodes to count 2, subchannel 0 and method 0x1D6C, so its arguments go to
        // 0x1D6C and 0x1D70 and next is get + 12. Bit 30 would send both to 0x1D6C.
        const u32 count = (w >> 18) & 0x7FF;
        if (count == 0) {
          get += 4;
          break;
        }
        const u32 sub = (w >> 13) & 7;
        const u32 method = w & 0x1FFC;
        const bool ni = (w & 0x40000000) != 0;
        const u32 next = get + 4 + 4 * count;
        // Looks at the header's first method only, and before any argument is delivered, so a held
        // header can be retried whole.
        if (method == 0x1800 && sub == 0 && sw.report_hold_ms != 0 && report_hold(get)) {
          stop = GCM_STOP_REPORT_HOLD;
          break;
        }
        if (method == 0x0064 || method == 0x0068 || method == 0x006C) {
          if (!channel_semaphores(get, method, ni, count, next)) {
            stop = GCM_STOP_SEMAPHORE;
            break;
          }
          get = next;
          break;
        }
        const bool router = sub == 0 || (sub == 1 && !sw.subch1_2d);
        // The first argument is at get + 4 and the last at get + 4 * count. If both share an IO
        // page, one translation covers them all and they can be read as an array.
        if (!verbose && router && page_of(u64{get} + 4) == page_of(u64{get} + 4ull * count)) {
          if (const u32 data = gcm_walker_translate(get + 4); data != 0) {
            const u32* words = reinterpret_cast<const u32*>(vm_base + data);
            // A non-zero answer means the whole header is dealt with, and the router does not see
            // it. Non-incrementing headers are not offered.
            if (!ni && g_gcm_walker_targets.prefilter(&g_rsx_state, method, words, count) != 0) {
              get = next;
              break;
            }
            s.header_get = get;
            for (u32 i = 0; i < count; i++)
              cellGcm_report_method(ni ? method : method + 4 * i, be_load32(words + i), deliver_all, next);
            get = next;
            break;
          }
        }
        // Remaining cases come here: 2D subchannels, headers that cross a page or have no mapping,
        // and verbose runs.
        per_word(get, sub, method, ni, count, next, deliver_all);
        get = next;
        break;
      }
    }
  }
  epilogue(get, put, stop);
  return s.last_stop = stop;
}

void cellGcm_report_busy_scale() {
  gcm_walker_state& s = g_gcm_walk;
  // The environment is looked at once; the test reset clears the flag so that it is read again.
  if (s.busy_scale_read != 0) return;
  s.busy_scale_read = 1;
  s.busy_scale = 1.0;
  s.total_drain_ns = 0;
  const char* text = env_text("HALYARD_GCM_REPORT_BUSY_SCALE");
  if (text == nullptr || text[0] == '\0') return;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text) return;
  while (*end == ' ' || *end == '\t') end++;
  // Only a clean number from 0 up to but not including 1 is accepted: "0.5" scales, while "0.5x"
  // and "1" leave 1.0.
  if (*end == '\0' && v >= 0.0 && v < 1.0) s.busy_scale = v;
}

void cellGcm_rsx_process_fifo() {
  gcm_walker_state& s = g_gcm_walk;
  const bool perf = gcm_sw().perf;
  const u64 start = perf ? g_gcm_pacing_host.now_ns() : 0;
  const bool tracing = ps3_ftrace_recording();
  const u64 trace_start = tracing ? ps3_ftrace_now() : 0;
  {
    std::lock_guard<std::mutex> hold(g_walker_lock);
    cellGcm_report_busy_scale();
    const bool scaled = s.busy_scale < 1.0;
    if (scaled) {
      // Marks the drain as running, so that a report written in the middle of it can include the
      // time spent so far.
      s.drain_start_ns = g_gcm_pacing_host.now_ns();
      s.drain_start_valid = 1;
    }
    cellGcm_fifo_drain();
    if (scaled) {
      s.total_drain_ns += g_gcm_pacing_host.now_ns() - s.drain_start_ns;
      // Cleared once the time is in the total; a report would otherwise count this drain twice.
      s.drain_start_valid = 0;
    }
  }
  if (tracing) ps3_ftrace_span(FTRACE_GCM_DRAIN, s.acquire.valid != 0 ? 1 : 0, 0, trace_start, ps3_ftrace_now());
  // After the drain, so that markers it executed can complete a flip now, and outside the walker
  // lock.
  cellGcm_flip_pacing();
  if (perf) {
    g_gcm_pacing.drain_ns.fetch_add(g_gcm_pacing_host.now_ns() - start, std::memory_order_relaxed);
    g_gcm_pacing.drains.fetch_add(1, std::memory_order_relaxed);
  }
}

u64 cellGcm_rsx_process_fifo_row(u64, u64, u64, u64, u64, u64, u64, u64) {
  cellGcm_rsx_process_fifo();
  return 0;
}

void gcm_walker_wire() {
  g_gcm_hooks.fifo_recycle = cellGcm_fifo_recycle;
  g_gcm_hooks.fifo_recycle_segment = cellGcm_fifo_recycle_segment;
}

void gcm_walker_test_reset() {
  // Waits for a running drain to end, so the state is not cleared under it.
  std::lock_guard<std::mutex> hold(g_walker_lock);
  gcm_walker_state& s = g_gcm_walk;
  s.back_jumps.store(0);
  s.recycle_in_progress.store(0);
  s.drained_address.store(0);
  s.ahead = 0;
  s.park_valid = s.park_get = s.park_put = s.park_word = 0;
  s.park_start_ms = 0;
  s.parked = s.semaphore_wait = s.report_hold = 0;
  s.stuck_count = s.last_end_get = s.circle_count = 0;
  s.semaphore_offset = 0;
  s.acquire = {};
  s.hold = {};
  s.state_reset_done = 0;
  s.title_ring_latch = 0;
  s.header_get = 0;
  s.last_stop = GCM_STOP_NONE;
  s.busy_scale = 1.0;
  // Makes the next drain read the scale from the environment again.
  s.busy_scale_read = 0;
  s.total_drain_ns = s.drain_start_ns = 0;
  s.drain_start_valid = 0;
  s.last_report_ns = 0;
  for (gcm_history_entry& e : s.words) e = {};
  for (gcm_history_entry& e : s.jumps) e = {};
  s.word_next = s.jump_next = 0;
  g_gcm_walker_targets = gcm_walker_real_targets();
  g_switches.reset();
  for (diag_budget* b : {&g_no_io_reports, &g_sema_release_reports, &g_sema_give_up_reports, &g_hold_reports,
                         &g_circling_reports, &g_title_recycle_reports, &g_unknown_word_reports,
                         &g_gcm_unmapped_branch_reports})
    b->seen.store(0);
  g_no_io_last_get = 0;
  gcm_report_method_test_reset();
  gcm_fifo_resync_test_reset();
  gcm_fifo_recycle_test_reset();
}
