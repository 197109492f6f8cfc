// The render thread's side of frame pacing: the vblank and flip ticks, adaptive
// pacing on the 1/60 s grid, the combined tick, the flip-pending flag and the clocks.
#include <cstdio>

#include "gcm/gcm_internal.h"
#include "gcm/gcm_pacing.h"
#include "host/host.h"

namespace {

// The performance counter's frequency, read once.
u64 frequency() {
  // Initialised on first use, and a reported 0 becomes 1 so that the divisions by it stay defined.
  static const u64 f = [] {
    const u64 v = host_perf_frequency();
    return v != 0 ? v : 1;
  }();
  return f;
}

}  // namespace

u64 cellGcm_now_us() {
  // Whole ticks per microsecond: 10 at 10 MHz. Below 1 MHz the divisor is 1, which avoids a
  // division by zero and returns raw ticks.
  static const u64 per_us = frequency() >= 1000000 ? frequency() / 1000000 : 1;
  return host_perf_counter() / per_us;
}

u64 cellGcm_now_ns() {
  const u64 c = host_perf_counter(), f = frequency();
  // Split at whole seconds so the product cannot overflow.
  return (c / f) * 1000000000ull + (c % f) * 1000000000ull / f;
}

// The caller must hold the flip guard, since seen_markers and immediate are plain fields. Several
// executed markers fold into one completion: with seen 3 and executed 5 the first call answers
// true and sets seen to 5.
bool gcm_flip_take_completion_locked() {
  const u32 executed = g_gcm_flip.executed_markers.load(std::memory_order_acquire);
  if (executed != g_gcm_flip.seen_markers) {
    g_gcm_flip.seen_markers = executed;
    return true;
  }
  // Looked at only when no marker is new, so an immediate flip that coincides with a marker is
  // left for the next call.
  if (g_gcm_flip.immediate != 0) {
    g_gcm_flip.immediate = 0;
    return true;
  }
  return false;
}

void gcm_flip_completed() {
  if (gcm_sw().perf) g_gcm_pacing.completed_flips.fetch_add(1, std::memory_order_relaxed);
  // Bit 2 stands for a flip, bit 1 for a vblank. The bit is set before the signal so that a woken
  // handler finds it.
  g_gcm_flip.pending_bits.fetch_or(2, std::memory_order_acq_rel);
  gcm_signal_handler_events();
}

void cellGcmTickVBlank() {
  g_gcm_flip.vblank_count.fetch_add(1, std::memory_order_relaxed);
  g_gcm_flip.pending_bits.fetch_or(1, std::memory_order_acq_rel);
  gcm_signal_handler_events();
}

void cellGcmTickFlip() {
  if (gcm_sw().adaptive_pacing) {
    cellGcm_flip_pacing();
    return;
  }
  bool completed = false;
  {
    gcm_flip_guard hold;
    // Leaves before taking a completion, so a marker that arrives while no flip is waiting is not
    // used up.
    if (g_gcm_flip.flip_status.load(std::memory_order_relaxed) != 1) return;
    completed = gcm_flip_take_completion_locked();
    if (completed) {
      // One completion settles all requests made so far, not just the oldest.
      g_gcm_flip.completed = g_gcm_flip.requested;
      g_gcm_flip.last_flip_time.store(g_gcm_pacing_host.now_us(), std::memory_order_relaxed);
    }
  }
  // Runs after the guard's scope has ended, so the handler is signalled without the flip lock
  // held.
  if (completed) gcm_flip_completed();
}

void cellGcm_flip_pacing() {
  if (!gcm_sw().adaptive_pacing) return;
  const u64 now = g_gcm_pacing_host.now_ns();
  bool completed = false, deferred = false;
  {
    gcm_flip_guard hold;
    gcm_pacing_records& p = g_gcm_pacing;
    // A clock reading before the last completion counts as 0 elapsed; the unsigned subtraction
    // would wrap to a huge value and look due.
    const u64 since = now >= p.last_completion_ns ? now - p.last_completion_ns : 0;
    const bool due = p.have_last == 0 || since >= GCM_FLIP_PERIOD_NS;
    const bool waiting = g_gcm_flip.flip_status.load(std::memory_order_relaxed) == 1;
    // Taking a completion consumes it, so it is tried only when the period is over; a deferred
    // flip keeps its marker for a later tick.
    if (due && waiting) completed = gcm_flip_take_completion_locked();
    deferred = waiting && !due;
    // With a period of about 16.7 ms, a last completion at 100 ms and now at 118 ms, the new stamp
    // is 116.7 ms, not 118, so late ticks do not add up to drift.
    if (completed) {
      g_gcm_flip.completed = g_gcm_flip.requested;
      // On the grid one period after the last, unless that lies two periods back.
      p.last_completion_ns = p.have_last != 0 && since < GCM_FLIP_RESTART_NS ? p.last_completion_ns + GCM_FLIP_PERIOD_NS
                                                                             : now;
      p.have_last = 1;
    }
  }
  if (deferred && gcm_sw().perf) g_gcm_pacing.deferred_flips.fetch_add(1, std::memory_order_relaxed);
  if (!completed) return;
  gcm_flip_completed();
  const u64 n = g_gcm_pacing.completions.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n % GCM_PACING_REPORT_EVERY == 0)
    std::fprintf(stderr, "[flip pacing] adaptive completions=%llu\n", static_cast<unsigned long long>(n));
}

void cellGcm_request_tick() {
  g_gcm_flip.vblank_count.fetch_add(1, std::memory_order_relaxed);
  if (gcm_sw().adaptive_pacing) {
    g_gcm_flip.pending_bits.fetch_or(1, std::memory_order_acq_rel);
    gcm_signal_handler_events();
    cellGcm_flip_pacing();
    return;
  }
  bool completed = false;
  {
    gcm_flip_guard hold;
    if (gcm_sw().flip_needs_fifo) {
      // Here the flip is complete when the walker's get has reached the put word; markers are not
      // consulted.
      completed = gcm_load32(gcm_base() + GCM_PUT_OFFSET) == g_gcm_walker.get.load(std::memory_order_acquire);
    } else {
      completed = gcm_flip_take_completion_locked();
    }
    if (completed) {
      g_gcm_flip.completed = g_gcm_flip.requested;
      g_gcm_flip.last_flip_time.store(g_gcm_pacing_host.now_us(), std::memory_order_relaxed);
    }
  }
  // Both bits go up in one operation, 3 being vblank plus flip, so the handler can take them
  // together.
  g_gcm_flip.pending_bits.fetch_or(completed ? 3 : 1, std::memory_order_acq_rel);
  gcm_signal_handler_events();
}

// The exchange reads and clears in one step, so of several callers just one gets a raised flag.
u32 cellGcm_take_flip_pending() { return g_gcm_flip.flip_pending.exchange(0, std::memory_order_acq_rel); }

u32 cellGcm_take_flip_pending_synced() {
  if (g_gcm_flip.flip_pending.load(std::memory_order_acquire) == 0) return 0;
  // While the FIFO still has words to walk the flag stays raised, and a later call can claim it.
  if (gcm_load32(gcm_base() + GCM_GET_OFFSET) != gcm_load32(gcm_base() + GCM_PUT_OFFSET)) return 0;
  g_gcm_flip.flip_pending.store(0, std::memory_order_release);
  return 1;
}

u32 cellGcm_flip_request_count() { return g_gcm_flip.flip_request_count.load(std::memory_order_acquire); }
