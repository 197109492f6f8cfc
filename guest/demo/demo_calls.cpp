// System calls and firmware calls as the demo's translated code makes them.
#include "demo.h"

namespace {

void put_args(ppu_context* ctx, std::initializer_list<u64> args) {
  int r = 3;
  for (u64 a : args) ctx->gpr[r++] = a;
}

}  // namespace

u64 demo_syscall(ppu_context* ctx, u32 number, std::initializer_list<u64> args) {
  put_args(ctx, args);
  ctx->gpr[11] = number;
  lv2_syscall(ctx);
  return ctx->gpr[3];
}

u64 demo_firmware(ppu_context* ctx, u32 nid, std::initializer_list<u64> args) {
  put_args(ctx, args);
  ppu_hle_call(nid, ctx);
  return ctx->gpr[3];
}
