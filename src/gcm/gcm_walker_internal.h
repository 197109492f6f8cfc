// What the walker's own files share: its switches, read once, and the report budgets
// that more than one of them prints under.
#pragma once
#include "gcm/gcm_internal.h"
#include "gcm/gcm_walker.h"

struct gcm_walker_switches {
  u64 park_grace_ms;        // GCM_PARK_GRACE_MS (atoll), default 50
  bool get_eq_put;          // GCM_GET_EQ_PUT non-zero: get is published as put, never mid-drain
  bool sema_acquire;        // GCM_SEMA_ACQUIRE non-zero: unmet acquires wait
  u32 sema_acquire_ms;      // GCM_SEMA_ACQUIRE_MS, 0: no limit
  u32 report_hold_ms;       // GCM_REPORT_SPU_HOLD_MS, 0: no hold
  bool subch1_2d;           // GCM_SUBCH1_2D non-zero: subchannel 1 goes to the 2D engines
  u32 circle_passes;        // GCM_FIFO_CIRCLE_PASSES, default 4, 0: no circling rule
  bool recdbg;              // GCM_RECDBG set: jump and recycle traces
  bool rtt_dump;            // RTT_DUMP set: unrecognised words printed
  bool rsx_trace;           // RSX_TRACE set
  bool verbose;             // every method through the per-word path (diagnostic switches)
};
const gcm_walker_switches& gcm_walker_sw();

// Budgets shared by the drain and the resync.
extern diag_budget g_gcm_unmapped_branch_reports;  // "to unmapped IO" (jumps and calls)

// Counts one executed flip marker, never past the written count.
inline void gcm_walker_count_marker() {
  const u32 written = g_gcm_flip.written_markers.load(std::memory_order_acquire);
  const u32 executed = g_gcm_flip.executed_markers.load(std::memory_order_relaxed);
  if (executed != written) g_gcm_flip.executed_markers.store(executed + 1, std::memory_order_release);
}

// Milliseconds of the pacing clock (injectable by tests).
u64 gcm_walker_now_ms();

// Test resets of the walker's files.
void gcm_report_method_test_reset();
void gcm_fifo_resync_test_reset();
void gcm_fifo_recycle_test_reset();
