// The SPURS entries the SPU runtime reaches, as stand-ins until the SPURS kernel and
// the taskset runtime exist (see spurs.h for each answer).
#include "spu_entry.h"
#include "spurs/spurs.h"

void spurs_taskset_syscall(spu_context* ctx) {
  if ((ctx->gpr[3].w[0] & 0xF) == 0) {
    ctx->run_state = 2;
    spu_halt(ctx);
    return;  // no driver on this thread
  }
  ctx->gpr[3].w[0] = 0;
}

spu_context* spurs_pm_context_find(spu_context*, u32) { return nullptr; }

void spurs_wake_taskset_waiters(u32) {}
