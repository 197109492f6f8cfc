// Helpers for fake translated SPU functions in tests. Each follows the contract the
// generated code obeys (see spu_entry.h), so the runtime sees what it would see from
// real translated code.
#pragma once
#include <cstring>
#include <memory>

#include "guest_endian.h"
#include "host_thread_state.h"
#include "spu_entry.h"

// A zeroed context with its LS pointer set, on the heap (it is 262 KiB).
inline std::unique_ptr<spu_context> spu_fake_context(i32 image = 0) {
  auto ctx = std::make_unique<spu_context>();
  std::memset(ctx.get(), 0, sizeof(spu_context));
  ctx->ls_ptr = ctx->ls;
  ctx->resv.image_id = image;
  ctx->run_state = 1;
  return ctx;
}

inline void spu_fake_ls_word(spu_context* ctx, u32 a, u32 w) { be_store32(ctx->ls_ptr + a, w); }

// Rule 2: a call to a computed target, resolved by the dispatcher, then the drain.
inline void spu_fake_call(spu_context* ctx, u32 target, u32 return_ls) {
  i32 image = ctx->resv.image_id;
  ctx->gpr[0] = {{return_ls, 0, 0, 0}};
  u32 saved_drain = ctx->drain_return_pc;
  ctx->drain_return_pc = return_ls;
  ctx->pc = target;
  ctx->host_depth++;
  spu_dispatch(ctx);
  spu_call_drain(ctx, return_ls);
  ctx->host_depth--;
  ctx->drain_return_pc = saved_drain;
  spu_restore_image(ctx, image);
  ctx->pc = return_ls;
}

// Rule 4: return through r0.
inline void spu_fake_return(spu_context* ctx) {
  ctx->pc = ctx->gpr[0].w[0];
  if (ctx->host_depth == 0) spu_set_pending(ctx, spu_dispatch);
}

// Rule 5: leave for a known next block (direct tail call when allowed).
inline void spu_fake_next(spu_context* ctx, u32 pc, spu_fn next) {
  ctx->pc = pc;
  if (spu_direct_tailcalls_on() && ctx->dispatch_count != 0) return next(ctx);
  spu_set_pending(ctx, next);
}

// Rule 6: computed branch.
inline void spu_fake_branch(spu_context* ctx, u32 target) {
  ctx->pc = target;
  spu_set_pending(ctx, spu_dispatch);
}

// Rule 7: stop instruction (run state and stop code in one 64-bit store).
inline void spu_fake_stop(spu_context* ctx, u32 code) {
  u64 both = 2ull | static_cast<u64>(code & 0x3FFF) << 32;
  std::memcpy(&ctx->run_state, &both, 8);
  spu_stop(ctx);
}
