// Step "hello": a console line, firmware calls by NID and a computed call.
#include <cstdlib>

#include "demo.h"
#include "demo_functions.h"
#include "demo_layout.h"

inline constexpr u32 DEMO_HELLO_MODULE = 0x0E;  // CELL_SYSMODULE_FS

// A firmware call as the translated import stub makes it: the NID and the caller's
// registers, the result in r3.
static u32 firmware_call(ppu_context* ctx, u32 nid, u64 arg) {
  ctx->gpr[3] = arg;
  ppu_hle_call(nid, ctx);
  return lo32(ctx->gpr[3]);
}

// The computed call's target: answers DEMO_ANSWER.
void func_00010200(ppu_context* ctx) { ctx->gpr[3] = DEMO_ANSWER; }

// hello_module=<id> names another module to load (C number syntax); an unknown one
// makes the step fail, which shows a failing step reaching the exit code.
bool demo_hello(ppu_context* ctx, const demo_args& args) {
  demo_print(ctx, "hello", "Hello from the demo title");
  bool ok = true;
  const u32 module = static_cast<u32>(std::strtoul(args.get("hello_module", "0").c_str(), nullptr, 0));
  const u32 id = module != 0 ? module : DEMO_HELLO_MODULE;
  const u32 load = firmware_call(ctx, DEMO_NID_SYSMODULE_LOAD, id);
  demo_print(ctx, "hello", "cellSysmoduleLoadModule(0x%04X) = 0x%08X", id, load);
  ok = ok && load == 0;
  const u32 loaded = firmware_call(ctx, DEMO_NID_SYSMODULE_IS_LOADED, id);
  demo_print(ctx, "hello", "cellSysmoduleIsLoaded(0x%04X) = 0x%08X", id, loaded);
  ok = ok && loaded == 0;

  // bctrl through CTR, as translated code makes a computed call, then the drain.
  host_thread_state* s = host_thread();
  const u64 saved_lr = ctx->lr;
  ctx->ctr = demo_fn_answer;
  ctx->lr = demo_fn_main + 0x40;  // the return address of the bctrl
  ppu_icall_gate(ctx);
  ppu_drain_tail_calls(ctx, s);
  ctx->lr = saved_lr;
  const u32 answer = lo32(ctx->gpr[3]);
  demo_print(ctx, "hello", "computed call to 0x%08X returned %u", demo_fn_answer, answer);
  ok = ok && answer == DEMO_ANSWER;
  demo_print(ctx, "hello", ok ? "ok" : "FAILED");
  return ok;
}
