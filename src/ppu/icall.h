// Computed calls (bctr, bctrl, blrl): the gate that resolves a guest target through
// the per-thread cache and the function table, its policies for bad targets, and the
// diagnostics of the call path.
#pragma once
#include "guest_program.h"
#include "ppu/ppu_limits.h"

// The resolver and caller that ppu_icall_gate runs (same contract as the gate).
void ppu_icall_dispatch(ppu_context* ctx);

// What the call path asks of other subsystems. Null slots answer as documented.
struct icall_hooks {
  // Rows in the firmware main registry; called once, for the first unresolved call's
  // hint. Null: the registry is taken as empty.
  u32 (*hle_main_registry_rows)();
};
extern icall_hooks g_icall_hooks;

// Dumps of the call recorders (BCTRL_RING, PS3_BREADCRUMB).
void ppu_bctrl_ring_dump(u64 thread_id, const char* tag);
void ppu_breadcrumb_dump(const char* tag);

// Re-reads the switches of the call path and forgets the unresolved-call state, the
// call recorders and the report budgets. For tests only: no computed call may be in progress.
void ppu_icall_reset();
