// The demo's entry: what the translator makes of its start-up code. It calls main with
// the runtime's argc/argv/envp in r3-r5 and ends the process with main's result through
// the process-exit call, as a game's start-up code does: the exit code is 0 only when
// every step succeeded. The entry returns to ppu_run only if that call comes back.
#include "demo.h"
#include "demo_functions.h"

void func_00010000(ppu_context* ctx) {
  host_thread_state* s = host_thread();
  u64 saved_lr = ctx->lr;
  ctx->gpr[1] -= 0x80;  // stack frame
  ctx->lr = 0x00010008;  // return address of the bl
  func_00010100(ctx);
  ppu_drain_tail_calls(ctx, s);
  ctx->gpr[11] = DEMO_SYSCALL_PROCESS_EXIT;  // r3: main's result
  lv2_syscall(ctx);
  ctx->gpr[1] += 0x80;
  ctx->lr = saved_lr;
  ctx->gpr[3] = 0;
}
