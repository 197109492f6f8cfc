// Fake translated functions: registration, OPDs, and calls as translated code makes them.
#include <cstring>
#include <gtest/gtest.h>
#include "guest_kit.h"
#include "ppu/ftab.h"

// Calls made by tests take one path: kit_run and kit_run_opd both build a zeroed context in
// kit_run_fresh, which hands it to kit_run_on. That function makes it the thread's current
// context, runs the function and drains the tail call left in the thread's pending slot. An OPD's
// code address must be registered before kit_run_opd is called.
void kit_register(u32 guest_addr, ppu_host_fn fn) { ppu_ftab_insert(guest_addr, fn); }

void kit_write_opd(u32 opd_addr, u32 code, u32 toc) {
  kit_write32(opd_addr, code);
  kit_write32(opd_addr + 4, toc);
}

void kit_tail_call(ppu_host_fn next) { host_thread()->pending_tail_call = next; }

void kit_run_on(ppu_context* ctx, ppu_host_fn fn) {
  host_thread_state* s = host_thread();
  ppu_context* saved = s->current_ctx;
  s->current_ctx = ctx;
  fn(ctx);
  ppu_drain_tail_calls(ctx, s);
  // Restored only after the drain, so tail-called functions still find ctx as the current context.
  // Putting back the saved pointer instead of null lets a fake function call the kit itself.
  s->current_ctx = saved;
}

namespace {

u64 kit_run_fresh(ppu_host_fn fn, u32 code, u32 toc, std::initializer_list<u64> args, ppu_context* out) {
  // Arguments start at gpr[3], so a ninth would land in gpr[11]. The call is refused before fn
  // runs, and out is left untouched.
  if (args.size() > static_cast<std::size_t>(KIT_MAX_ARGS)) {
    ADD_FAILURE() << "[kit] " << args.size() << " arguments; registers hold " << KIT_MAX_ARGS;
    return 0;
  }
  ppu_context ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.gpr[2] = toc;
  ctx.cia = code;
  int r = 3;
  for (u64 a : args) ctx.gpr[r++] = a;
  kit_run_on(&ctx, fn);
  if (out) *out = ctx;
  return ctx.gpr[3];
}

}  // namespace

ppu_context kit_stack_context(u32 sp, std::initializer_list<u64> args) {
  kit_write64(sp, 0);
  ppu_context ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.gpr[1] = sp;
  ctx.thread_id = 1;
  int r = 3;
  for (u64 a : args) ctx.gpr[r++] = a;
  return ctx;
}

u64 kit_run(ppu_host_fn fn, std::initializer_list<u64> args, ppu_context* out) {
  return kit_run_fresh(fn, 0, 0, args, out);
}

u64 kit_run_opd(u32 opd_addr, std::initializer_list<u64> args, ppu_context* out) {
  u32 code = kit_read32(opd_addr);
  ppu_host_fn fn = ppu_ftab_lookup(code);
  if (!fn) {
    ADD_FAILURE() << "[kit] OPD 0x" << std::hex << opd_addr << " names code 0x" << code << ", which is not registered";
    return 0;
  }
  return kit_run_fresh(fn, code, kit_read32(opd_addr + 4), args, out);
}
