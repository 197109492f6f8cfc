// The SPURS entries the SPU runtime reaches, as stand-ins until the taskset runtime
// exists (see spurs.h for each answer).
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

void spurs_wake_taskset_waiters(u32) {}
