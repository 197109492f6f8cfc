// Calls from host code into guest functions: guest_call on a fresh context and a
// per-host-thread callback stack, and the global pointer through which other modules
// reach it.
#pragma once
#include <atomic>

#include "guest_program.h"
#include "ppu/ppu_limits.h"

// ---- Entry points -------------------------------------------------------------------------
// Runs the guest function named by the OPD at `opd` with r3..r10 = a1..a8 on a fresh
// context; returns its r3. 0 for an OPD of 0, an unregistered code address, or a call
// refused for want of a callback stack (reported).
u64 guest_call(u32 opd, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0, u64 a5 = 0, u64 a6 = 0, u64 a7 = 0,
               u64 a8 = 0);
// The same, as the value stored in g_guest_caller.
u64 guest_call_thunk(u32 opd, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7, u64 a8);

// The guest-call entry other modules use; null until start-up installs guest_call_thunk.
// Callers test it for null and skip the callback then.
using guest_caller_fn = u64 (*)(u32 opd, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7, u64 a8);
extern guest_caller_fn g_guest_caller;

// The stack pointer for a new callback frame on the calling thread's callback stack
// (claimed on first use); 0 when the call must be refused (all slots owned, or no
// room left below the callbacks already running on this thread).
u32 guest_call_stack_alloc(ppu_context* current);
// Gives the calling thread's slot back. Runs by itself when a host thread that owns a
// slot ends; callable earlier only when no callback of the thread is running.
void guest_call_stack_release();
// Bit k set while slot k is owned.
extern std::atomic<u64> guest_call_stack_slots;
