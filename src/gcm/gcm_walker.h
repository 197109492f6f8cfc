// The command-buffer walker: one drain of the game's command ring per render-loop pass
// (cellGcm_rsx_process_fifo), the method router of subchannel 0 with its reference,
// report and semaphore side effects, and the operations that keep the ring moving when
// the ordinary walk cannot: the ring-full callback, the segment recycler and the resync
// with its rescue of skipped side effects.
//
// Threads: only the render thread drains, under the walker lock, for a whole drain.
// The ring-full callback and the segment recycler run on the game's threads without
// that lock; they poll get, the back-jump count and the recycle flag, which are atomics
// for that reason (relaxed: each is one word read on its own).
#pragma once
#include <atomic>

#include "gcm/gcm.h"

struct rsx_state;

// ---- Stop reasons ---------------------------------------------------------------------------
enum gcm_stop : u32 {
  GCM_STOP_NONE = 0,        // no drain ran (GCM not set up)
  GCM_STOP_CAUGHT_UP,       // get reached put
  GCM_STOP_BUDGET,          // the word budget was spent
  GCM_STOP_FLIP,            // a flip marker with little behind it
  GCM_STOP_PARKED,          // a jump to itself
  GCM_STOP_NO_IO_MAPPING,   // get had no IO mapping (skipped to put)
  GCM_STOP_UNMAPPED_JUMP,   // a jump to an unmapped offset (resynced to put)
  GCM_STOP_UNMAPPED_CALL,   // a call to an unmapped offset (resynced to put)
  GCM_STOP_SEMAPHORE,       // an unmet semaphore acquire (retried by the next drain)
  GCM_STOP_REPORT_HOLD,     // a GET_REPORT held while an SPU task is signalled
  GCM_STOP_REASONS
};
// "caught-up", "budget", "flip", "parked", "no-io-mapping", "unmapped-JUMP",
// "unmapped-CALL", "semaphore", "report-hold" ("none" before any drain).
const char* gcm_stop_name(u32 reason);

// ---- Walker state -----------------------------------------------------------------------------
// get and the return slot are g_gcm_walker's (the kernel's FIFO call sets them too).
// Everything else belongs to the render thread under the walker lock, except the
// atomics, which the game's threads read (and the recycle flag, which they write).
struct gcm_history_entry {
  u32 io;
  u32 word;
};
struct gcm_walker_state {
  std::atomic<u32> back_jumps;           // jumps below get and recycles that moved get back
  std::atomic<u32> recycle_in_progress;  // the ring-full callback waits (game's thread)
  std::atomic<u32> drained_address;      // guest address of get after the last drain (0: unmapped)
  u32 ahead;                             // just past the last word read while get was below put
  // Park record: a jump to itself at park_get seen while put was park_put.
  u32 park_valid, park_get, park_put, park_word;
  u64 park_start_ms;
  // Flags the last drain set (cleared by the epilogue's stuck-get rule).
  u32 parked, semaphore_wait, report_hold;
  u32 stuck_count, last_end_get, circle_count;
  u32 semaphore_offset;                  // the last value of method 0x0064
  struct {
    u32 valid, offset, value;
    u64 start_ms, start_ns;
  } acquire;                             // an unmet acquire being waited on
  struct {
    u32 active, get;
    u64 start_ms;
    u32 counted, given_up;
  } hold;                                // the GET_REPORT hold
  u32 state_reset_done;
  u32 title_ring_latch;                  // once set, stays set
  u32 header_get;                        // IO offset of the header being routed
  u32 last_stop;                         // gcm_stop of the last drain
  // Report timing.
  double busy_scale;
  u32 busy_scale_read;
  u64 total_drain_ns;
  u64 drain_start_ns;
  u32 drain_start_valid;
  u64 last_report_ns;
  // Diagnostic history for the step log.
  gcm_history_entry words[GCM_HISTORY_WORDS];
  u32 word_next;
  gcm_history_entry jumps[GCM_HISTORY_JUMPS];
  u32 jump_next;
};
extern gcm_walker_state g_gcm_walk;

// ---- What the walker feeds ---------------------------------------------------------------------
// The method state, the prefilter, the 2D engines and the reference value the walker
// passes methods to. The product uses the real ones (the defaults); the walker's tests
// put recorders in, so that a drain's trace can be compared whole.
struct gcm_walker_targets {
  i32 (*method)(rsx_state* state, u32 method, u32 data);
  i32 (*prefilter)(rsx_state* state, u32 method, const u32* words_be, u32 count);
  void (*method_2d)(u32 subchannel, u32 method, u32 data);
  u32 (*reference_value)();  // SET_REFERENCE's value as the method state keeps it
};
extern gcm_walker_targets g_gcm_walker_targets;
// The real targets (what g_gcm_walker_targets starts with).
gcm_walker_targets gcm_walker_real_targets();

// ---- Interfaces ---------------------------------------------------------------------------------
// One walker step on the render thread: the walker lock, the busy scale, one drain,
// then adaptive flip pacing; PERF counts the drain for cellGcm_gprof_take.
void cellGcm_rsx_process_fifo();
// The drain itself; the walker lock is held. Returns its stop reason.
u32 cellGcm_fifo_drain();
// Reads HALYARD_GCM_REPORT_BUSY_SCALE once: a value in [0, 1) scales report times.
void cellGcm_report_busy_scale();
// The router of subchannel 0 (and 1 without GCM_SUBCH1_2D): next_get is the IO offset
// just past the whole command.
void cellGcm_report_method(u32 method, u32 data, bool deliver_all, u32 next_get);

// The ring-full callback, on the game's thread: context is the guest address of a
// gcm_context {begin, end, current, callback}.
void cellGcm_fifo_recycle(u32 context);
// Moves the runtime's default context to the next ring segment (segment mode).
void cellGcm_fifo_recycle_segment(u32 context);
// Moves get to target, performing what the skipped commands carried (references,
// labels, user commands, flips). Render thread, walker lock held.
void cellGcm_fifo_resync(const char* reason, u32 target);
// Dumps the last words read and the words around io (first few uses only).
void cellGcm_fifo_step_log(u32 io);
// Stores the hook the first resyncs call with (reason, get, target); null: none.
void cellGcm_set_resync_hook(void (*hook)(const char* reason, u32 get, u32 put));

// The guest address of an IO offset through the io-to-ea table; 0 without a mapping.
inline u32 gcm_walker_translate(u32 io) {
  const u16 page = gcm_page_get(g_gcm_io.io_to_ea, io >> GCM_PAGE_SHIFT);
  if (page == GCM_PAGE_UNMAPPED) return 0;
  return (u32{page} << GCM_PAGE_SHIFT) | (io & (GCM_PAGE_SIZE - 1));
}
// The IO offset of a guest address through the ea-to-io table; false without one.
inline bool gcm_walker_ea_to_io(u32 ea, u32* io) {
  const u16 page = gcm_page_get(g_gcm_io.ea_to_io, ea >> GCM_PAGE_SHIFT);
  if (page == GCM_PAGE_UNMAPPED) return false;
  *io = (u32{page} << GCM_PAGE_SHIFT) | (ea & (GCM_PAGE_SIZE - 1));
  return true;
}

// ---- Wiring and tests -----------------------------------------------------------------------
// Registry form of cellGcm_fifo_recycle (r3 = context).
u64 cellGcm_fifo_recycle_row(u64 context, u64, u64, u64, u64, u64, u64, u64);
u64 cellGcm_rsx_process_fifo_row(u64, u64, u64, u64, u64, u64, u64, u64);
// Fills the ring-full and segment recycler slots of g_gcm_hooks.
void gcm_walker_wire();
// Forgets the walker's state, report budgets, switches and resync hook, and puts the
// real targets back. Tests only (gcm_test_reset runs it).
void gcm_walker_test_reset();
