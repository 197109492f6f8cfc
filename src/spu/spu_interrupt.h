// SPU interrupts: taking one through the branch at LS 0, the return at SRR0, and the
// call-drain frames that let a return from deeper in the host stack resume the drain
// that took the interrupt.
#pragma once
#include "guest_types.h"
#include "spu_context.h"

// A call drain that took an interrupt: installed as the context's irq_frame while the
// handler runs, so an interrupt return at a deeper host level jumps back to it.
struct spu_irq_frame {
  spu_irq_frame* prev;  // the context's frame before this one
  u32 depth;            // host call depth when the interrupt was taken
  i32 image;            // image id then
  vm_jump_buf jump;     // where the interrupt return lands (non-unwinding)
};

// SPU_SN_DEFER: after a list stall of ctx, the next n attempts to take an interrupt on
// ctx are passed over (0: off).
void spu_interrupt_defer(spu_context* ctx);
// Tests: SPU_IRQTRACE and SPU_SN_DEFER re-read, no deferral pending.
void spu_interrupt_reset_for_tests();
