// The demo's entry: what the translator makes of its start-up code. It calls main with
// the runtime's argc/argv/envp in r3-r5; a non-zero result ends the process with it
// (the process-exit call), while 0 returns to ppu_run.
#include "demo.h"
#include "demo_functions.h"

void func_00010000(ppu_context* ctx) {
  host_thread_state* s = host_thread();
  u64 saved_lr = ctx->lr;
  ctx->gpr[1] -= 0x80;  // stack frame
  ctx->lr = 0x00010008;  // return address of the bl
  func_00010100(ctx);
  ppu_drain_tail_calls(ctx, s);
  const u64 result = ctx->gpr[3];
  if (result != 0) {
    ctx->gpr[3] = result;
    ctx->gpr[11] = DEMO_SYSCALL_PROCESS_EXIT;
    lv2_syscall(ctx);
  }
  ctx->gpr[1] += 0x80;
  ctx->lr = saved_lr;
  ctx->gpr[3] = 0;
}
