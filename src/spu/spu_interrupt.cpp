// SPU interrupt entry and return (see spu_interrupt.h). Entry saves the whole register
// file and jumps to the vector that the branch at LS 0 names; the return restores it
// when the handler branches back to the interrupted PC with interrupts enabled.
#include "spu/spu_interrupt.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "guest_endian.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "spu/spu_run_internal.h"
#include "spu_entry.h"

namespace {

struct irq_switches {
  bool trace;      // SPU_IRQTRACE
  u32 sn_defer;    // SPU_SN_DEFER: attempts passed over after a list stall
};
env_switch_table<irq_switches> g_switches;
const irq_switches& switches() {
  return g_switches.get([] { return irq_switches{env_present("SPU_IRQTRACE"), env_u32("SPU_SN_DEFER", 0, 0)}; });
}

// The one deferral in force: its context and the attempts left.
std::atomic<spu_context*> g_defer_ctx{nullptr};
// Counts down by one for each attempt passed over; it is read only while g_defer_ctx names the
// asking context.
std::atomic<u32> g_defer_left{0};

diag_budget g_taken_lines, g_not_taken_lines, g_trace_take, g_trace_ret;

// Compared with the top nine bits of the word at LS 0, which word >> 23 leaves.
constexpr u32 OP_BRA = 0x60, OP_BR = 0x64;  // 9-bit opcodes of the vector branch

}  // namespace

// Arms the deferral for this context, replacing one already in force for another. With a count of
// zero it changes nothing.
void spu_interrupt_defer(spu_context* ctx) {
  u32 n = switches().sn_defer;
  if (n == 0) return;
  g_defer_left.store(n, std::memory_order_relaxed);
  // Stored last with release order, so a thread that sees the context here also sees the count
  // stored before it.
  g_defer_ctx.store(ctx, std::memory_order_release);
}

// Returns the function to run next: f unchanged when the interrupt is put off or LS 0 holds no
// branch, otherwise the dispatcher, with ctx->pc moved to the vector.
spu_fn spu_interrupt_take(spu_context* ctx, spu_fn f) {
  if (VM_UNLIKELY(g_defer_ctx.load(std::memory_order_acquire) == ctx)) {
    // fetch_sub yields the value before the decrement. With a count of 2, the first attempt sees 2
    // and keeps the deferral, the second sees 1 and ends it, so exactly two are passed over.
    if (g_defer_left.fetch_sub(1, std::memory_order_relaxed) <= 1) g_defer_ctx.store(nullptr, std::memory_order_release);
    return f;
  }
  u32 word = be_load32(ctx->ls_ptr);
  u32 op = word >> 23;
  u32 status = std::atomic_ref<u32>(ctx->resv.event_status).load();
  if (op != OP_BRA && op != OP_BR) {
    if (g_not_taken_lines.take(4))
      std::fprintf(stderr, "[spu-int] pending (st=0x%X mask=0x%X) but LS0 word 0x%08X is no branch -- not taken\n", status,
                   ctx->event_mask, word);
    return f;
  }
  u32 pc = ctx->pc & SPU_LS_MASK;
  ctx->srr0 = pc;
  ctx->irq_enabled = 0;
  ctx->in_interrupt = 1;
  ctx->irq_return_pc = pc;
  // One save area per context: a second entry before the return would overwrite these registers.
  std::memcpy(ctx->saved_gpr, ctx->gpr, sizeof(ctx->gpr));
  // The 16-bit word offset sits at bit 7, so shifting by 5 gives it times four. 0x32010000 holds
  // offset 0x200 and yields 0x800. Relative and absolute branches agree because the branch sits at
  // address 0.
  ctx->pc = (word >> 5) & 0x3FFFC;
  if (g_taken_lines.take(16)) {
    const u8* j = ctx->ls_ptr + 0x12A0;
    std::fprintf(stderr, "[spu-int] TAKEN img=%d events=0x%X&0x%X vector->0x%05X (srr0=0x%05X) stallstat=0x%X parked=0x%X "
                 "loadJobState@12A0=%02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X\n",
                 ctx->resv.image_id, status, ctx->event_mask, ctx->pc, pc, ctx->list_stall_status, ctx->parked_mask, j[0],
                 j[1], j[2], j[3], j[4], j[5], j[6], j[7], j[8], j[9], j[10], j[11], j[12], j[13], j[14], j[15]);
  }
  if (switches().trace && g_trace_take.take(200))
    std::fprintf(stderr, "[irq] TAKE srr0=0x%05X depth=%d r13=%08X r15=%08X\n", pc, static_cast<int>(ctx->host_depth),
                 ctx->gpr[13].w[0], ctx->gpr[15].w[0]);
  return spu_dispatch;
}

// Returns 0 with nothing changed unless a handler is active, the PC is back at the interrupted
// address and interrupts are enabled again.
int spu_interrupt_return(spu_context* ctx) {
  if (!ctx->in_interrupt || ((ctx->pc ^ ctx->irq_return_pc) & SPU_LS_MASK) != 0 || !ctx->irq_enabled) return 0;
  std::memcpy(ctx->gpr, ctx->saved_gpr, sizeof(ctx->gpr));
  ctx->in_interrupt = 0;
  bool trace = switches().trace;
  if (trace && g_trace_ret.take(200)) std::fprintf(stderr, "[irq] IRET restore at srr0=0x%05X\n", ctx->srr0);
  auto* frame = static_cast<spu_irq_frame*>(ctx->irq_frame);
  if (frame) {
    // No deeper than the frame that took the interrupt, so there are no host calls to unwind;
    // popping the frame is enough.
    if (ctx->host_depth <= frame->depth) {
      ctx->irq_frame = frame->prev;
      return 1;
    }
    if (trace)
      std::fprintf(stderr, "[irq] IRET at depth %u unwinds to taking frame depth %u (srr0=0x%05X)\n", ctx->host_depth,
                   frame->depth, ctx->srr0);
    VM_LONGJMP(frame->jump);
  }
  if (ctx->host_depth != 0) {
    if (trace)
      std::fprintf(stderr, "[irq] IRET at depth %u unwinds to the driver (srr0=0x%05X)\n", ctx->host_depth, ctx->srr0);
    spu_nonlocal_return(ctx);
  }
  return 1;
}

void spu_interrupt_reset_for_tests() {
  g_switches.reset();
  g_defer_ctx.store(nullptr);
  g_defer_left.store(0);
}
