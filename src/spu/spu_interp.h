// The SPU interpreter, for SPU code that has no translation: runtime-loaded code the
// dispatcher meets (SPU_INTERP_UNLIFTED), instructions the micro-stepper hands over,
// and whole SPU threads run under it.
#pragma once
#include "spu/spu_interp_ops.h"
#include "spu_entry.h"

// One step at the context's PC: 0 when execution goes on at the (new) PC, 1 when the
// SPU stopped (run state 2 after stop/stopd, 4 after a halt or an operation it does not
// execute).
int spu_interp(spu_context* ctx);

// The driver: interprets from pc until the SPU stops (answers its stop code), the step
// cap of SPU_STEPCAP is reached (0x2000), or, for contexts with an image id of 0 or
// more, the PC reaches a non-zero stop_pc or an address with translated code (answers
// that PC). At PC 0xA70 of a taskset context it makes the SPURS taskset call.
u32 spu_interp_run(spu_context* ctx, u32 pc, u32 stop_pc);
// spu_interp_run(ctx, pc, 0).
u32 spu_interp_enter(spu_context* ctx, u32 pc);

// The floating-point operations of one instruction word: 0 when done, 1 when the SPU
// stopped (an unmodelled conversion lane, or an operation that is not floating point).
// Runs in the run driver's floating-point mode whatever the caller's.
int spu_interp_float(spu_context* ctx, spu_op op, u32 word);
// Tests: the double-precision shortcut of single-precision lanes on (the default) or off.
void spu_interp_float_fast_path(bool on);

// Shared by the step and the driver.
inline constexpr u32 SPU_INTERP_STEPCAP_STOP = 0x2000;  // the driver's answer at the step cap
inline constexpr u32 SPU_INTERP_CALL_RING = 32;         // calls the halt report lists
void spu_interp_call_ring_add(u32 from, u32 to);
// "[spu_interp] unimplemented op ..." and run state 4; the PC stays.
void spu_interp_unimplemented(spu_context* ctx, const char* name, u32 word);
// The halt report of SPU_CALLTRACE (the call ring), when that switch is set.
void spu_interp_halt_report(const spu_context* ctx);
// The last PC interpreted and the step count of the last driver call (for the logs).
u32 spu_interp_last_pc();
u64 spu_interp_last_steps();
// Tests: the switches are read again and the records cleared.
void spu_interp_reset_for_tests();
