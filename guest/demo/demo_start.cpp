// The demo's entry: what the translator makes of its start-up code. As a crt does, it
// first sets the main thread's TLS up through sys_initialize_tls (from the executable's
// TLS segment), then calls main with the runtime's argc/argv/envp in r3-r5 and ends the
// process with main's result through the process-exit call, as a game's start-up code
// does: the exit code is 0 only when every step succeeded. The entry returns to ppu_run
// only if that call comes back.
#include "demo.h"
#include "demo_functions.h"
#include "demo_layout.h"

namespace {

constexpr u32 NID_INITIALIZE_TLS = 0x744680A2;  // sys_initialize_tls
constexpr u32 PT_TLS = 7;

// sys_initialize_tls(unused, segment address, initialised size, memory size).
void initialize_tls(ppu_context* ctx) {
  for (const elfgen_phdr_row& p : demo_phdrs) {
    if (p.type != PT_TLS) continue;
    demo_firmware(ctx, NID_INITIALIZE_TLS, {0, p.vaddr, p.filesz, p.memsz});
    return;
  }
}

}  // namespace

void func_00010000(ppu_context* ctx) {
  host_thread_state* s = host_thread();
  u64 saved_lr = ctx->lr;
  ctx->gpr[1] -= 0x80;  // stack frame
  const u64 argc = ctx->gpr[3], argv = ctx->gpr[4], envp = ctx->gpr[5];
  initialize_tls(ctx);
  ctx->gpr[3] = argc;
  ctx->gpr[4] = argv;
  ctx->gpr[5] = envp;
  ctx->lr = 0x00010008;  // return address of the bl
  func_00010100(ctx);
  ppu_drain_tail_calls(ctx, s);
  ctx->gpr[11] = DEMO_SYSCALL_PROCESS_EXIT;  // r3: main's result
  lv2_syscall(ctx);
  ctx->gpr[1] += 0x80;
  ctx->lr = saved_lr;
  ctx->gpr[3] = 0;
}
