// The micro-stepper: a few load, store, immediate, add and branch forms run straight
// from the LS words, at most SPU_MICROSTEP_MAX of them, so small stubs that the
// translator never saw (trampolines, return thunks) keep working. Anything else goes
// to the interpreter. The link register forms set {PC + 4, 0, 0, 0}, as the ISA and
// the interpreter do, so code gives the same result whichever path runs it.
#include "spu/spu_microstep.h"

#include <atomic>
#include <cstdio>

#include "guest_endian.h"
#include "ppu/ppu_diag.h"
#include "spu/spu_diag.h"
#include "spu/spu_interp.h"
#include "spu/spu_limits.h"
#include "spu/spu_lookup.h"
#include "spu/spu_run_internal.h"

namespace {

diag_budget g_unknown_lines, g_runaway_lines;

i32 sext(u32 v, int bits) { return static_cast<i32>(v << (32 - bits)) >> (32 - bits); }

void load_quad(spu_context* ctx, u32 rt, u32 a) {
  if (VM_UNLIKELY(spu_ls_read_hooks_active())) spu_ls_read_hook(ctx, a & 0x3FFF0);
  const u8* p = ctx->ls_ptr + (a & 0x3FFF0);
  for (int i = 0; i < 4; ++i) ctx->gpr[rt].w[i] = be_load32(p + 4 * i);
}
void store_quad(spu_context* ctx, u32 rt, u32 a) {
  u8* p = ctx->ls_ptr + (a & 0x3FFF0);
  for (int i = 0; i < 4; ++i) be_store32(p + 4 * i, ctx->gpr[rt].w[i]);
  if (VM_UNLIKELY(spu_ls_write_hooks_active())) spu_ls_write_hook(ctx, a & 0x3FFF0, &ctx->gpr[rt]);
}
void set_all(spu_reg& r, u32 v) { r.w[0] = r.w[1] = r.w[2] = r.w[3] = v; }
void set_link(spu_reg& r, u32 pc) { r = {{(pc + 4) & SPU_LS_MASK, 0, 0, 0}}; }

// Word bit 0x00040000 (E) enables interrupts, else 0x00080000 (D) disables them.
void interrupt_bits(spu_context* ctx, u32 w) {
  if (w & 0x00040000) ctx->irq_enabled = 1;
  else if (w & 0x00080000) ctx->irq_enabled = 0;
}

enum class step { next, branch, unknown };

step execute(spu_context* ctx, u32 pc, u32 w, u32* target) {
  u32 rt = w & 0x7F, ra = (w >> 7) & 0x7F, rb = (w >> 14) & 0x7F;
  u32 i16 = (w >> 7) & 0xFFFF;
  i32 s16 = sext(i16, 16);
  i32 i10 = sext((w >> 14) & 0x3FF, 10);
  spu_reg& T = ctx->gpr[rt];
  const spu_reg& A = ctx->gpr[ra];
  const spu_reg& B = ctx->gpr[rb];
  // Eight-bit opcodes (RI10).
  switch (w >> 24) {
    case 0x34: load_quad(ctx, rt, A.w[0] + static_cast<u32>(i10) * 16); return step::next;   // lqd
    case 0x24: store_quad(ctx, rt, A.w[0] + static_cast<u32>(i10) * 16); return step::next;  // stqd
    case 0x1C: for (int i = 0; i < 4; ++i) T.w[i] = A.w[i] + static_cast<u32>(i10); return step::next;  // ai
    case 0x44: for (int i = 0; i < 4; ++i) T.w[i] = A.w[i] ^ static_cast<u32>(i10); return step::next;  // xori
    default: break;
  }
  // Seven-bit opcodes (RI18).
  switch (w >> 25) {
    case 0x21: set_all(T, (w >> 7) & 0x3FFFF); return step::next;  // ila
    case 0x08: case 0x09: return step::next;                       // hbra, hbrr
    default: break;
  }
  // Nine-bit opcodes (RI16).
  switch (w >> 23) {
    case 0x061: load_quad(ctx, rt, static_cast<u32>(s16) * 4); return step::next;         // lqa
    case 0x041: store_quad(ctx, rt, static_cast<u32>(s16) * 4); return step::next;        // stqa
    case 0x067: load_quad(ctx, rt, pc + static_cast<u32>(s16) * 4); return step::next;    // lqr
    case 0x047: store_quad(ctx, rt, pc + static_cast<u32>(s16) * 4); return step::next;   // stqr
    case 0x081: set_all(T, static_cast<u32>(s16)); return step::next;                     // il
    case 0x082: set_all(T, i16 << 16); return step::next;                                 // ilhu
    case 0x0C1: for (int i = 0; i < 4; ++i) T.w[i] |= i16; return step::next;             // iohl
    case 0x064: *target = pc + static_cast<u32>(s16) * 4; return step::branch;            // br
    case 0x060: *target = static_cast<u32>(s16) * 4; return step::branch;                 // bra
    case 0x066: *target = pc + static_cast<u32>(s16) * 4; set_link(T, pc); return step::branch;  // brsl
    case 0x062: *target = static_cast<u32>(s16) * 4; set_link(T, pc); return step::branch;       // brasl
    case 0x040: case 0x042: case 0x044: case 0x046: {  // brz, brnz, brhz, brhnz
      u32 op = w >> 23;
      u32 v = (op == 0x040 || op == 0x042) ? T.w[0] : (T.w[0] & 0xFFFF);
      bool zero_wanted = op == 0x040 || op == 0x044;
      if ((v == 0) != zero_wanted) return step::next;
      *target = pc + static_cast<u32>(s16) * 4;
      return step::branch;
    }
    default: break;
  }
  // Eleven-bit opcodes (RR).
  switch (w >> 21) {
    case 0x0C0: for (int i = 0; i < 4; ++i) T.w[i] = A.w[i] + B.w[i]; return step::next;  // a
    case 0x040: for (int i = 0; i < 4; ++i) T.w[i] = B.w[i] - A.w[i]; return step::next;  // sf
    case 0x201: case 0x001: case 0x002: case 0x003: case 0x1AC: return step::next;      // nop, lnop, sync, dsync, hbr
    case 0x1A8: case 0x1AA: {  // bi, iret
      *target = (w >> 21) == 0x1AA ? ctx->srr0 : A.w[0];
      interrupt_bits(ctx, w);
      return step::branch;
    }
    case 0x1A9: {  // bisl
      *target = A.w[0];
      interrupt_bits(ctx, w);
      set_link(T, pc);
      return step::branch;
    }
    case 0x1AB: {  // bisled: only with an enabled event pending
      if ((ctx->event_mask & std::atomic_ref<u32>(ctx->resv.event_status).load()) == 0) return step::next;
      *target = A.w[0];
      interrupt_bits(ctx, w);
      set_link(T, pc);
      return step::branch;
    }
    case 0x128: case 0x129: case 0x12A: case 0x12B: {  // biz, binz, bihz, bihnz
      u32 op = w >> 21;
      u32 v = op <= 0x129 ? T.w[0] : (T.w[0] & 0xFFFF);
      bool zero_wanted = op == 0x128 || op == 0x12A;
      if ((v == 0) != zero_wanted) return step::next;
      interrupt_bits(ctx, w);
      *target = A.w[0];
      return step::branch;
    }
    default: break;
  }
  return step::unknown;
}

}  // namespace

int spu_microstep(spu_context* ctx, host_thread_state* t) {
  u32 start = ctx->pc & SPU_LS_MASK;
  u32 pc = start;
  u32 steps = 0;
  for (; steps < SPU_MICROSTEP_MAX; ++steps) {
    u32 w = spu_ls_word(ctx, pc);
    u32 target = 0;
    step s = execute(ctx, pc, w, &target);
    if (s == step::next) {
      pc = (pc + 4) & SPU_LS_MASK;
      continue;
    }
    if (s == step::branch) {
      ctx->pc = target & 0x3FFFC;
      t->spu_pending = spu_dispatch;
      return 1;
    }
    if (g_unknown_lines.take(8))
      std::fprintf(stderr,
                   "[spu-smc] microstep img=%d pc=0x%05X word 0x%08X not in the microstep set -- handing to the "
                   "interpreter (steps=%d)\n",
                   ctx->resv.image_id, pc, w, static_cast<int>(steps));
    ctx->pc = pc;
    const u32 resolved = spu_interp_run(ctx, pc, ctx->drain_return_pc);
    u32 now = ctx->pc & SPU_LS_MASK;
    if (ctx->resv.image_id >= 0 && ctx->run_state == 1 && ctx->drain_return_pc != 0 && now != ctx->drain_return_pc &&
        spu_lookup_full(ctx, now)) {
      t->spu_pending = spu_dispatch;
      return 1;
    }
    return resolved != 0 || ctx->run_state != 1 ? 1 : 0;  // a stop with code 0 is resolved too
  }
  ctx->pc = pc;
  if (g_runaway_lines.take(4))
    std::fprintf(stderr, "[spu-smc] microstep img=%d runaway (%u steps from 0x%05X)\n", ctx->resv.image_id,
                 SPU_MICROSTEP_MAX, start);
  return 0;
}
