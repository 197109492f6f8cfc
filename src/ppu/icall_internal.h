// What the computed-call gate (icall.cpp) and its switch-driven recorders and traces
// (icall_diag.cpp) share: the switches, read once, and the recorders' entry points.
// The entry points are out of line so that the gate's plain path carries none of
// their frame.
#pragma once
#include "guest_program.h"
#include "host/host.h"

struct icall_switches {
  bool null_call;       // PS3_NULL_CALL (default on)
  bool opd_recover;     // PPU_OPD_RECOVER
  bool noop_bad_vcall;  // PPU_NOOP_BAD_VCALL
  bool vcall_bt;        // PPU_VCALL_BT
  bool tocfix;          // PPU_TOCFIX
  bool bctrl_ring;      // BCTRL_RING
  bool breadcrumb;      // PS3_BREADCRUMB
  bool tocwatch_on;     // PPU_TOCWATCH
  u32 tocwatch;
  u32 calltrace;        // PS3_CALLTRACE count (0: off)
  bool trace_to_on, trace_from_on, trace_r5_on, trace_lr_on;
  u32 trace_to, trace_from, trace_lr;
  u64 trace_r5;
  bool spurs_trace;     // SPURS_TRACE
  bool prx_calltrace;   // PS3_PRX_CALLTRACE
  bool retwatch_on;     // PPU_RETWATCH
  u32 retwatch;
  bool cscheck;         // PPU_CSCHECK
  bool gate_on;         // PS3_ICALL_GATE
  char gate_file[260];  // its control file
  bool ict_on;          // PS3_ICALL_TRACE
  u64 ict_tid;
  bool rtcfg_on;        // FLOW_FORCE_RTCFG
  bool rtcfg_supplied_on;
  u32 rtcfg_supplied;   // its "0x..." value
  bool diag;            // any switch that needs the diagnostic dispatch
};

// The switches, resolved on first use.
const icall_switches& icall_switches_get();

// "func_%08X+0x%llX" for a host address (or "?" when it lies below every function).
void icall_host_name(char* out, std::size_t size, const void* ra);

// Before the target is resolved: the call recorders and the call trace (which may
// change r4 for FLOW_FORCE_RTCFG).
void icall_diag_before(ppu_context* ctx, u32 target, const void* ra);
// After a null target was fixed up: the library traces.
void icall_diag_library(ppu_context* ctx, u32 target);
// Runs the resolved function and its tail calls with the checks around it
// (PPU_TOCFIX, PPU_CSCHECK, PPU_RETWATCH).
void icall_diag_run(ppu_context* ctx, host_thread_state* s, ppu_host_fn fn, u32 target);

// PS3_ICALL_GATE: polls the control file before a call and answers whether the call
// is counted; `icall_gate_count` counts it after it returned.
bool icall_gate_poll();
void icall_gate_count(ppu_context* ctx, u32 target);

// Forgets the recorders' state and report budgets (ppu_icall_reset's half).
void icall_diag_reset();
