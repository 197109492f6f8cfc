// One step of the SPU interpreter: fetch, decode through the table, execute per the SPU
// ISA with the conventions the interpreter settles (register lanes in host order with
// lane 0 the preferred slot, 18-bit LS addresses with quadword accesses at & 0x3FFF0,
// link registers {next PC, 0, 0, 0}, halts with stop code 0x1000).
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>

#include "guest_endian.h"
#include "spu/spu_diag.h"
#include "spu/spu_interp.h"
#include "spu/spu_interp_ops.h"
#include "spu_entry.h"

namespace {

using u128 = unsigned __int128;

constexpr u32 STOP_HALT = 0x1000;
// The largest value that stop's 14-bit code can hold, so a stop with code 0x3FFF leaves the same
// stop_code as stopd.
constexpr u32 STOP_STOPD = 0x3FFF;
// Both bits lie inside the rb field (bits 14 to 20), which the indirect branches do not use as a
// register number.
constexpr u32 BIT_E = 0x00040000;  // interrupt enable bit of the indirect branches
constexpr u32 BIT_D = 0x00080000;  // interrupt disable bit

// Moves the field's sign bit up to bit 31 and shifts back arithmetically: sext(0x3FF, 10) is -1
// and sext(0x1FF, 10) is 511. Bits above the field fall out on the way. The width must be 1 to 32,
// as a width of 0 would shift by 32.
i32 sext(u32 v, int bits) { return static_cast<i32>(v << (32 - bits)) >> (32 - bits); }

// Byte i (big-endian numbering, 0-15) and halfword j (0-7) of a register.
u32 byte_of(const spu_reg& r, u32 i) { return (r.w[i >> 2] >> (8 * (3 - (i & 3)))) & 0xFF; }
// Replaces one byte and keeps the other three of its word: byte 5 is in word 1 at shift 16. Only
// the low 8 bits of v count, so callers may pass a wider result.
void set_byte(spu_reg& r, u32 i, u32 v) {
  const u32 shift = 8 * (3 - (i & 3));
  r.w[i >> 2] = (r.w[i >> 2] & ~(0xFFu << shift)) | ((v & 0xFF) << shift);
}
// The halfword comes back zero-extended, so signed users cast it to i16 first.
u32 half_of(const spu_reg& r, u32 j) { return (r.w[j >> 1] >> (16 * (1 - (j & 1)))) & 0xFFFF; }
// The halfword twin of set_byte: halfword 3 is the low half of word 1. The cut to 16 bits is what
// makes halfword arithmetic wrap.
void set_half(spu_reg& r, u32 j, u32 v) {
  const u32 shift = 16 * (1 - (j & 1));
  r.w[j >> 1] = (r.w[j >> 1] & ~(0xFFFFu << shift)) | ((v & 0xFFFF) << shift);
}
// Word 0 becomes the top 32 bits, so a left shift of the result moves bytes toward byte 0, as the
// quadword shifts need.
u128 quad_of(const spu_reg& r) {
  return static_cast<u128>(r.w[0]) << 96 | static_cast<u128>(r.w[1]) << 64 | static_cast<u128>(r.w[2]) << 32 | r.w[3];
}
spu_reg reg_of(u128 q) {
  return {{static_cast<u32>(q >> 96), static_cast<u32>(q >> 64), static_cast<u32>(q >> 32), static_cast<u32>(q)}};
}
// A count of 0 is handled apart because the right shift would then be by 128, which C++ leaves
// undefined.
u128 rotl128(u128 q, u32 n) { n &= 127; return n == 0 ? q : (q << n | q >> (128 - n)); }

// The result is built in a local, so the caller may assign it to a register that is also a or b.
// Instructions with a single source pass ra twice and ignore the second argument.
template <typename F>
spu_reg words(const spu_reg& a, const spu_reg& b, F f) {
  spu_reg r;
  for (int i = 0; i < 4; i++) r.w[i] = f(a.w[i], b.w[i]);
  return r;
}
// f gets zero-extended halfwords and may return more than 16 bits, since set_half drops the
// excess: 0xFFFF + 1 gives 0x10000 and is stored as 0.
template <typename F>
spu_reg halves(const spu_reg& a, const spu_reg& b, F f) {
  // Zeroed because set_half reads the word it changes.
  spu_reg r{};
  for (u32 j = 0; j < 8; j++) set_half(r, j, f(half_of(a, j), half_of(b, j)));
  return r;
}
// The same scheme for sixteen bytes, with results cut to 8 bits by set_byte.
template <typename F>
spu_reg bytes(const spu_reg& a, const spu_reg& b, F f) {
  spu_reg r{};
  for (u32 i = 0; i < 16; i++) set_byte(r, i, f(byte_of(a, i), byte_of(b, i)));
  return r;
}
spu_reg splat(u32 v) { return {{v, v, v, v}}; }
// A negative immediate arrives with its upper bits set and must be cut before it is doubled:
// 0xFFFFFF80 has to give 0xFF80FF80, but without the mask the OR would give 0xFFFFFF80.
spu_reg splat_half(u32 v) { v &= 0xFFFF; return splat(v << 16 | v); }
// Multiplying by 0x01010101 copies the byte into all four positions; with v at most 0xFF no copy
// carries into the next.
spu_reg splat_byte(u32 v) { v &= 0xFF; return splat(v * 0x01010101u); }
u32 mask_of(bool c) { return c ? 0xFFFFFFFFu : 0; }

// The mask wraps the address into 18 bits and drops the offset within the quadword, so an
// unaligned address loads the quadword around it. The hook gets the masked address and runs before
// the bytes are read. The address is passed by value, so rt may be the register it came from.
void load_quad(spu_context* ctx, spu_reg& rt, u32 a) {
  a &= 0x3FFF0;
  if (VM_UNLIKELY(spu_ls_read_hooks_active())) spu_ls_read_hook(ctx, a);
  const u8* p = ctx->ls_ptr + a;
  for (int i = 0; i < 4; ++i) rt.w[i] = be_load32(p + 4 * i);
}
// Masks the address as load_quad does, but here the hook runs after the bytes are in the local
// store, with the stored register as its argument.
void store_quad(spu_context* ctx, const spu_reg& rt, u32 a) {
  a &= 0x3FFF0;
  u8* p = ctx->ls_ptr + a;
  for (int i = 0; i < 4; ++i) be_store32(p + 4 * i, rt.w[i]);
  if (VM_UNLIKELY(spu_ls_write_hooks_active())) spu_ls_write_hook(ctx, a, &rt);
}

// The insertion controls of cbd/chd/cwd/cdd and their x forms: the identity pattern for
// a shuffle that takes rb, with the insertion bytes at offset t.
spu_reg insertion_control(u32 t, u32 size) {
  // Byte i holds 0x10 + i, which shufb reads as byte i of rb.
  spu_reg r{{0x10111213, 0x14151617, 0x18191A1B, 0x1C1D1E1F}};
  const u32 first = size == 1 ? 3 : size == 2 ? 2 : 0;  // the bytes a preferred-slot value of this size fills
  // With size 2 and t = 6, bytes 6 and 7 become 0x02 and 0x03, so shufb puts the preferred
  // halfword of ra there and keeps the rest of rb. Callers align t to the size, which keeps t + k
  // within 15.
  for (u32 k = 0; k < size; k++) set_byte(r, t + k, first + k);
  return r;
}

// With neither bit set the interrupt state stays as it is; with both set, enable wins.
void interrupt_bits(spu_context* ctx, u32 w) {
  if (w & (BIT_E | BIT_D)) ctx->irq_enabled = (w & BIT_E) ? 1 : 0;
}

// The true it returns becomes the step's result 1. The step returns before it stores the next PC,
// so ctx->pc still points at the halting instruction, unlike after stop.
bool halt(spu_context* ctx) {
  ctx->stop_code = STOP_HALT;
  ctx->run_state = 4;
  spu_interp_halt_report(ctx);
  return true;
}

}  // namespace

// Executes the instruction at ctx->pc. It returns 0 once the PC has moved on, and 1 when the run
// has to end: a stop, a halt, an undecodable word or a floating-point operation that failed.
int spu_interp(spu_context* ctx) {
  const u32 pc = ctx->pc & 0x3FFFC;
  const u32 w = be_load32(ctx->ls_ptr + pc);
  const spu_decoded d = spu_decode(w);
  const u32 rt_i = w & 0x7F, ra_i = (w >> 7) & 0x7F, rb_i = (w >> 14) & 0x7F;
  spu_reg* g = ctx->gpr;
  // ra, rb and rt are references into the register file and may name the same register. A handler
  // must therefore finish reading its sources before it writes rt, or write lane i only after the
  // last read of lane i; those that mix lanes build the result in a local.
  const spu_reg& ra = g[ra_i];
  const spu_reg& rb = g[rb_i];
  spu_reg& rt = g[rt_i];
  // Wraps at the end of the local store: after 0x3FFFC comes 0.
  u32 next = (pc + 4) & 0x3FFFC;

  // The immediate of the entry's form.
  i32 imm = 0;
  switch (d.form) {
    case SPU_F_I18: imm = static_cast<i32>((w >> 7) & 0x3FFFF); break;
    case SPU_F_I16U: imm = static_cast<i32>((w >> 7) & 0xFFFF); break;
    case SPU_F_I16S: imm = sext((w >> 7) & 0xFFFF, 16); break;
    case SPU_F_QABS: imm = static_cast<i32>((((w >> 7) & 0xFFFF) << 2) & 0x3FFF0); break;
    // The displacement is shifted and added as unsigned, so a negative one wraps and the mask
    // brings it back in range: PC 0 with a field of 0xFFFF gives 0xFFFFFFFC and then 0x3FFF0.
    case SPU_F_QREL: imm = static_cast<i32>((pc + (static_cast<u32>(sext((w >> 7) & 0xFFFF, 16)) << 2)) & 0x3FFF0); break;
    case SPU_F_BREL: imm = static_cast<i32>((pc + (static_cast<u32>(sext((w >> 7) & 0xFFFF, 16)) << 2)) & 0x3FFFF); break;
    case SPU_F_BABS: imm = static_cast<i32>((((w >> 7) & 0xFFFF) << 2) & 0x3FFFF); break;
    case SPU_F_I10: imm = sext((w >> 14) & 0x3FF, 10); break;
    case SPU_F_I10X16: imm = sext((w >> 14) & 0x3FF, 10) * 16; break;
    case SPU_F_I8: imm = static_cast<i32>((w >> 14) & 0xFF); break;
    case SPU_F_CODE14: imm = static_cast<i32>(w & 0x3FFF); break;
    case SPU_F_I7S: imm = sext((w >> 14) & 0x7F, 7); break;
    case SPU_F_I7U: imm = static_cast<i32>((w >> 14) & 0x7F); break;
    case SPU_F_NONE: break;
  }
  // The same bits as imm. Handlers take u where arithmetic wraps or compares unsigned, and imm
  // where the sign matters.
  const u32 u = static_cast<u32>(imm);

  switch (d.op) {
    // Returns without moving the PC, which stays on the word that could not be decoded.
    case SPU_OP_word:
      spu_interp_unimplemented(ctx, "word", w);
      return 1;

    // ---- Loads, stores and immediates ----
    case SPU_OP_lqd: load_quad(ctx, rt, ra.w[0] + u); break;
    case SPU_OP_lqx: load_quad(ctx, rt, ra.w[0] + rb.w[0]); break;
    // The form has already turned the field into an address, absolute for lqa and PC-relative for
    // lqr, so one handler serves both.
    case SPU_OP_lqa: case SPU_OP_lqr: load_quad(ctx, rt, u); break;
    case SPU_OP_stqd: store_quad(ctx, rt, ra.w[0] + u); break;
    case SPU_OP_stqx: store_quad(ctx, rt, ra.w[0] + rb.w[0]); break;
    case SPU_OP_stqa: case SPU_OP_stqr: store_quad(ctx, rt, u); break;
    case SPU_OP_il: rt = splat(u); break;
    case SPU_OP_ilh: rt = splat_half(u); break;
    // Clears the low halves, which iohl then fills: ilhu 0x1234 followed by iohl 0x5678 leaves
    // 0x12345678 in every word.
    case SPU_OP_ilhu: rt = splat(u << 16); break;
    case SPU_OP_iohl: for (u32& x : rt.w) x |= u; break;
    case SPU_OP_ila: rt = splat(u); break;
    // The highest mask bit belongs to byte 0, so 0x8001 sets bytes 0 and 15 to 0xFF and clears the
    // others.
    case SPU_OP_fsmbi: {
      spu_reg r{};
      for (u32 i = 0; i < 16; i++) set_byte(r, i, (u >> (15 - i)) & 1 ? 0xFF : 0);
      rt = r;
      break;
    }
    // Only the offset within the quadword matters: ra = 0x103 and an immediate of 5 give t = 8.
    // The larger sizes also clear the low bits, which aligns the insertion point.
    case SPU_OP_cbd: rt = insertion_control((ra.w[0] + u) & 0xF, 1); break;
    case SPU_OP_chd: rt = insertion_control((ra.w[0] + u) & 0xE, 2); break;
    case SPU_OP_cwd: rt = insertion_control((ra.w[0] + u) & 0xC, 4); break;
    case SPU_OP_cdd: rt = insertion_control((ra.w[0] + u) & 0x8, 8); break;
    case SPU_OP_cbx: rt = insertion_control((ra.w[0] + rb.w[0]) & 0xF, 1); break;
    case SPU_OP_chx: rt = insertion_control((ra.w[0] + rb.w[0]) & 0xE, 2); break;
    case SPU_OP_cwx: rt = insertion_control((ra.w[0] + rb.w[0]) & 0xC, 4); break;
    case SPU_OP_cdx: rt = insertion_control((ra.w[0] + rb.w[0]) & 0x8, 8); break;

    // ---- Integer and logical ----
    case SPU_OP_a: rt = words(ra, rb, [](u32 x, u32 y) { return x + y; }); break;
    case SPU_OP_ah: rt = halves(ra, rb, [](u32 x, u32 y) { return x + y; }); break;
    case SPU_OP_ai: rt = words(ra, ra, [u](u32 x, u32) { return x + u; }); break;
    case SPU_OP_ahi: rt = halves(ra, ra, [u](u32 x, u32) { return x + u; }); break;
    // The subtract-from family computes rb - ra, so the operands are reversed with respect to
    // their order in the word.
    case SPU_OP_sf: rt = words(ra, rb, [](u32 x, u32 y) { return y - x; }); break;
    case SPU_OP_sfh: rt = halves(ra, rb, [](u32 x, u32 y) { return y - x; }); break;
    case SPU_OP_sfi: rt = words(ra, ra, [u](u32 x, u32) { return u - x; }); break;
    case SPU_OP_sfhi: rt = halves(ra, ra, [u](u32 x, u32) { return u - x; }); break;
    // The old rt is a third source, its low bit being the carry into each lane. The lanes do not
    // feed each other; cg and cgx produce the carries as separate results.
    case SPU_OP_addx: for (int i = 0; i < 4; i++) rt.w[i] = ra.w[i] + rb.w[i] + (rt.w[i] & 1); break;
    // rb + ~ra is rb - ra - 1, so a low bit of 1 in rt means no borrow: 5 - 3 gives 2 with the bit
    // set and 1 with it clear.
    case SPU_OP_sfx: for (int i = 0; i < 4; i++) rt.w[i] = rb.w[i] + ~ra.w[i] + (rt.w[i] & 1); break;
    // The sum is formed in 64 bits, and its upper half is the carry: 0xFFFFFFFF + 1 gives 1.
    case SPU_OP_cg: rt = words(ra, rb, [](u32 x, u32 y) { return static_cast<u32>((u64{x} + y) >> 32); }); break;
    case SPU_OP_cgx:
      for (int i = 0; i < 4; i++) rt.w[i] = static_cast<u32>((u64{ra.w[i]} + rb.w[i] + (rt.w[i] & 1)) >> 32);
      break;
    // Gives 1 when rb - ra needs no borrow, the sense that sfx and bgx expect in rt.
    case SPU_OP_bg: rt = words(ra, rb, [](u32 x, u32 y) { return y >= x ? 1u : 0u; }); break;
    // If the lower part already borrowed (low bit 0), equal operands borrow too, hence the strict
    // compare: 5 and 5 give 1 with the bit set and 0 with it clear.
    case SPU_OP_bgx:
      for (int i = 0; i < 4; i++) rt.w[i] = (rt.w[i] & 1) ? (rb.w[i] >= ra.w[i] ? 1u : 0u) : (rb.w[i] > ra.w[i] ? 1u : 0u);
      break;
    case SPU_OP_mpy: rt = words(ra, rb, [](u32 x, u32 y) { return static_cast<u32>(i32{static_cast<i16>(x)} * static_cast<i16>(y)); }); break;
    case SPU_OP_mpyu: rt = words(ra, rb, [](u32 x, u32 y) { return (x & 0xFFFF) * (y & 0xFFFF); }); break;
    // One cross term of a 32-bit multiply: mpyh(a, b) + mpyh(b, a) + mpyu(a, b) is a times b
    // modulo 2^32. For 0x00010002 and 0x00030004 the terms are 0x00040000, 0x00060000 and 8, which
    // add up to 0x000A0008.
    case SPU_OP_mpyh: rt = words(ra, rb, [](u32 x, u32 y) { return ((x >> 16) * (y & 0xFFFF)) << 16; }); break;
    // The shift is arithmetic, so the upper half of the product arrives sign-extended: -1 times 1
    // gives -1, not 0xFFFF.
    case SPU_OP_mpys:
      rt = words(ra, rb, [](u32 x, u32 y) { return static_cast<u32>((i32{static_cast<i16>(x)} * static_cast<i16>(y)) >> 16); });
      break;
    case SPU_OP_mpyhh: rt = words(ra, rb, [](u32 x, u32 y) { return static_cast<u32>(i32{static_cast<i16>(x >> 16)} * static_cast<i16>(y >> 16)); }); break;
    case SPU_OP_mpyhha:
      for (int i = 0; i < 4; i++) rt.w[i] += static_cast<u32>(i32{static_cast<i16>(ra.w[i] >> 16)} * static_cast<i16>(rb.w[i] >> 16));
      break;
    case SPU_OP_mpyhhu: rt = words(ra, rb, [](u32 x, u32 y) { return (x >> 16) * (y >> 16); }); break;
    case SPU_OP_mpyhhau: for (int i = 0; i < 4; i++) rt.w[i] += (ra.w[i] >> 16) * (rb.w[i] >> 16); break;
    case SPU_OP_mpyi: rt = words(ra, ra, [imm](u32 x, u32) { return static_cast<u32>(i32{static_cast<i16>(x)} * imm); }); break;
    // The immediate was sign-extended to 32 bits and is then cut to an unsigned halfword, so -1
    // multiplies by 0xFFFF.
    case SPU_OP_mpyui: rt = words(ra, ra, [u](u32 x, u32) { return (x & 0xFFFF) * (u & 0xFFFF); }); break;
    // In the four-register form the target number sits in bits 21 to 27, and bits 0 to 6,
    // elsewhere rt, name the third source. selb and shufb decode the same way.
    case SPU_OP_mpya: {
      const spu_reg& rc = g[w & 0x7F];
      spu_reg& dst = g[(w >> 21) & 0x7F];
      spu_reg r;
      for (int i = 0; i < 4; i++) r.w[i] = static_cast<u32>(i32{static_cast<i16>(ra.w[i])} * static_cast<i16>(rb.w[i])) + rc.w[i];
      dst = r;
      break;
    }
    // std::countl_zero is defined for 0 and gives 32, so a zero word needs no case of its own.
    case SPU_OP_clz: rt = words(ra, ra, [](u32 x, u32) { return static_cast<u32>(std::countl_zero(x)); }); break;
    case SPU_OP_cntb: rt = bytes(ra, ra, [](u32 x, u32) { return static_cast<u32>(std::popcount(x)); }); break;
    case SPU_OP_fsmb: {
      const u32 m = ra.w[0] & 0xFFFF;
      spu_reg r{};
      for (u32 i = 0; i < 16; i++) set_byte(r, i, (m >> (15 - i)) & 1 ? 0xFF : 0);
      rt = r;
      break;
    }
    case SPU_OP_fsmh: {
      const u32 m = ra.w[0] & 0xFF;
      spu_reg r{};
      for (u32 j = 0; j < 8; j++) set_half(r, j, (m >> (7 - j)) & 1 ? 0xFFFF : 0);
      rt = r;
      break;
    }
    case SPU_OP_fsm: {
      const u32 m = ra.w[0] & 0xF;
      rt = {{mask_of(m & 8), mask_of(m & 4), mask_of(m & 2), mask_of(m & 1)}};
      break;
    }
    // The reverse of fsm: lane 0 is shifted in first and ends as the highest bit, so low bits of
    // 1, 0, 1, 1 give 0xB.
    case SPU_OP_gb: {
      u32 m = 0;
      for (int i = 0; i < 4; i++) m = m << 1 | (ra.w[i] & 1);
      rt = {{m, 0, 0, 0}};
      break;
    }
    case SPU_OP_gbh: {
      u32 m = 0;
      for (u32 j = 0; j < 8; j++) m = m << 1 | (half_of(ra, j) & 1);
      rt = {{m, 0, 0, 0}};
      break;
    }
    case SPU_OP_gbb: {
      u32 m = 0;
      for (u32 i = 0; i < 16; i++) m = m << 1 | (byte_of(ra, i) & 1);
      rt = {{m, 0, 0, 0}};
      break;
    }
    // The added 1 rounds halves up, so 1 and 2 average to 2. The sum is 32 bits wide and cannot
    // overflow.
    case SPU_OP_avgb: rt = bytes(ra, rb, [](u32 x, u32 y) { return (x + y + 1) >> 1; }); break;
    case SPU_OP_absdb: rt = bytes(ra, rb, [](u32 x, u32 y) { return y > x ? y - x : x - y; }); break;
    // Each word gets the byte sum of rb in its upper half and that of ra in its lower half. Four
    // bytes add up to at most 1020, so the halves never run into each other.
    case SPU_OP_sumb: {
      spu_reg r;
      for (u32 i = 0; i < 4; i++) {
        u32 sa = 0, sb = 0;
        for (u32 k = 0; k < 4; k++) sa += byte_of(ra, 4 * i + k), sb += byte_of(rb, 4 * i + k);
        r.w[i] = sb << 16 | sa;
      }
      rt = r;
      break;
    }
    // The i8 cast takes the low byte and ignores the upper one: 0x1280 becomes 0xFF80.
    case SPU_OP_xsbh: rt = halves(ra, ra, [](u32 x, u32) { return static_cast<u32>(static_cast<i32>(static_cast<i8>(x))); }); break;
    case SPU_OP_xshw: rt = words(ra, ra, [](u32 x, u32) { return static_cast<u32>(static_cast<i32>(static_cast<i16>(x))); }); break;
    case SPU_OP_xswd: {
      const u32 hi0 = ra.w[1] & 0x80000000u ? 0xFFFFFFFFu : 0, hi1 = ra.w[3] & 0x80000000u ? 0xFFFFFFFFu : 0;
      rt = {{hi0, ra.w[1], hi1, ra.w[3]}};
      break;
    }
    case SPU_OP_and: rt = words(ra, rb, [](u32 x, u32 y) { return x & y; }); break;
    case SPU_OP_andc: rt = words(ra, rb, [](u32 x, u32 y) { return x & ~y; }); break;
    case SPU_OP_or: rt = words(ra, rb, [](u32 x, u32 y) { return x | y; }); break;
    case SPU_OP_orc: rt = words(ra, rb, [](u32 x, u32 y) { return x | ~y; }); break;
    case SPU_OP_xor: rt = words(ra, rb, [](u32 x, u32 y) { return x ^ y; }); break;
    case SPU_OP_nand: rt = words(ra, rb, [](u32 x, u32 y) { return ~(x & y); }); break;
    case SPU_OP_nor: rt = words(ra, rb, [](u32 x, u32 y) { return ~(x | y); }); break;
    case SPU_OP_eqv: rt = words(ra, rb, [](u32 x, u32 y) { return ~(x ^ y); }); break;
    case SPU_OP_orx: rt = {{ra.w[0] | ra.w[1] | ra.w[2] | ra.w[3], 0, 0, 0}}; break;
    // Bitwise operations do not care about lane borders, so the halfword and byte forms also run
    // on words, with the immediate repeated at their own size.
    case SPU_OP_andi: rt = words(ra, splat(u), [](u32 x, u32 y) { return x & y; }); break;
    case SPU_OP_andhi: rt = words(ra, splat_half(u), [](u32 x, u32 y) { return x & y; }); break;
    case SPU_OP_andbi: rt = words(ra, splat_byte(u), [](u32 x, u32 y) { return x & y; }); break;
    case SPU_OP_ori: rt = words(ra, splat(u), [](u32 x, u32 y) { return x | y; }); break;
    case SPU_OP_orhi: rt = words(ra, splat_half(u), [](u32 x, u32 y) { return x | y; }); break;
    case SPU_OP_orbi: rt = words(ra, splat_byte(u), [](u32 x, u32 y) { return x | y; }); break;
    case SPU_OP_xori: rt = words(ra, splat(u), [](u32 x, u32 y) { return x ^ y; }); break;
    case SPU_OP_xorhi: rt = words(ra, splat_half(u), [](u32 x, u32 y) { return x ^ y; }); break;
    case SPU_OP_xorbi: rt = words(ra, splat_byte(u), [](u32 x, u32 y) { return x ^ y; }); break;
    // A mask bit of 1 takes the bit from rb, and 0 takes it from ra.
    case SPU_OP_selb: {
      const spu_reg& rc = g[w & 0x7F];
      spu_reg& dst = g[(w >> 21) & 0x7F];
      spu_reg r;
      for (int i = 0; i < 4; i++) r.w[i] = (rc.w[i] & rb.w[i]) | (~rc.w[i] & ra.w[i]);
      dst = r;
      break;
    }
    // Each control byte picks one result byte. 0x13 takes byte 3 of rb and 0x03 byte 3 of ra,
    // while the patterns with the top bit set give constants: 0x80 gives 0x00, 0xC0 gives 0xFF and
    // 0xE0 gives 0x80. Bit 0x20 has no effect below 0x80. The local result is essential, because
    // any byte may be read again after an earlier one is written and dst may be a source.
    case SPU_OP_shufb: {
      const spu_reg& rc = g[w & 0x7F];
      spu_reg& dst = g[(w >> 21) & 0x7F];
      spu_reg r{};
      for (u32 i = 0; i < 16; i++) {
        const u32 c = byte_of(rc, i);
        u32 v;
        if ((c & 0xC0) == 0x80) v = 0x00;
        else if ((c & 0xE0) == 0xC0) v = 0xFF;
        else if ((c & 0xE0) == 0xE0) v = 0x80;
        else v = (c & 0x10) ? byte_of(rb, c & 0xF) : byte_of(ra, c & 0xF);
        set_byte(r, i, v);
      }
      dst = r;
      break;
    }

    // ---- Compares and halts ----
    case SPU_OP_ceq: rt = words(ra, rb, [](u32 x, u32 y) { return mask_of(x == y); }); break;
    case SPU_OP_ceqh: rt = halves(ra, rb, [](u32 x, u32 y) { return x == y ? 0xFFFFu : 0u; }); break;
    case SPU_OP_ceqb: rt = bytes(ra, rb, [](u32 x, u32 y) { return x == y ? 0xFFu : 0u; }); break;
    case SPU_OP_cgt: rt = words(ra, rb, [](u32 x, u32 y) { return mask_of(static_cast<i32>(x) > static_cast<i32>(y)); }); break;
    case SPU_OP_cgth: rt = halves(ra, rb, [](u32 x, u32 y) { return static_cast<i16>(x) > static_cast<i16>(y) ? 0xFFFFu : 0u; }); break;
    case SPU_OP_cgtb: rt = bytes(ra, rb, [](u32 x, u32 y) { return static_cast<i8>(x) > static_cast<i8>(y) ? 0xFFu : 0u; }); break;
    case SPU_OP_clgt: rt = words(ra, rb, [](u32 x, u32 y) { return mask_of(x > y); }); break;
    case SPU_OP_clgth: rt = halves(ra, rb, [](u32 x, u32 y) { return x > y ? 0xFFFFu : 0u; }); break;
    case SPU_OP_clgtb: rt = bytes(ra, rb, [](u32 x, u32 y) { return x > y ? 0xFFu : 0u; }); break;
    case SPU_OP_ceqi: rt = words(ra, splat(u), [](u32 x, u32 y) { return mask_of(x == y); }); break;
    case SPU_OP_ceqhi: rt = halves(ra, splat_half(u), [](u32 x, u32 y) { return x == y ? 0xFFFFu : 0u; }); break;
    case SPU_OP_ceqbi: rt = bytes(ra, splat_byte(u), [](u32 x, u32 y) { return x == y ? 0xFFu : 0u; }); break;
    case SPU_OP_cgti: rt = words(ra, splat(u), [](u32 x, u32 y) { return mask_of(static_cast<i32>(x) > static_cast<i32>(y)); }); break;
    case SPU_OP_cgthi: rt = halves(ra, splat_half(u), [](u32 x, u32 y) { return static_cast<i16>(x) > static_cast<i16>(y) ? 0xFFFFu : 0u; }); break;
    case SPU_OP_cgtbi: rt = bytes(ra, splat_byte(u), [](u32 x, u32 y) { return static_cast<i8>(x) > static_cast<i8>(y) ? 0xFFu : 0u; }); break;
    // The immediate is sign-extended even for the unsigned compares: -1 stands for 0xFFFFFFFF, and
    // no word is greater than that.
    case SPU_OP_clgti: rt = words(ra, splat(u), [](u32 x, u32 y) { return mask_of(x > y); }); break;
    case SPU_OP_clgthi: rt = halves(ra, splat_half(u), [](u32 x, u32 y) { return x > y ? 0xFFFFu : 0u; }); break;
    case SPU_OP_clgtbi: rt = bytes(ra, splat_byte(u), [](u32 x, u32 y) { return x > y ? 0xFFu : 0u; }); break;
    // The halts compare only the preferred word and write no register.
    case SPU_OP_heq: if (ra.w[0] == rb.w[0]) return halt(ctx); break;
    case SPU_OP_hgt: if (static_cast<i32>(ra.w[0]) > static_cast<i32>(rb.w[0])) return halt(ctx); break;
    case SPU_OP_hlgt: if (ra.w[0] > rb.w[0]) return halt(ctx); break;
    case SPU_OP_heqi: if (ra.w[0] == u) return halt(ctx); break;
    case SPU_OP_hgti: if (static_cast<i32>(ra.w[0]) > imm) return halt(ctx); break;
    case SPU_OP_hlgti: if (ra.w[0] > u) return halt(ctx); break;

    // ---- Shifts and rotates: words and halfwords ----
    case SPU_OP_shl: rt = words(ra, rb, [](u32 x, u32 y) { y &= 0x3F; return y < 32 ? x << y : 0u; }); break;
    // Six count bits are used, so 32 to 63 are valid and must give 0; the test supplies that, as
    // C++ does not define such shifts.
    case SPU_OP_shli: rt = words(ra, splat(u), [](u32 x, u32 y) { y &= 0x3F; return y < 32 ? x << y : 0u; }); break;
    case SPU_OP_shlh: rt = halves(ra, rb, [](u32 x, u32 y) { y &= 0x1F; return y < 16 ? x << y : 0u; }); break;
    case SPU_OP_shlhi: rt = halves(ra, splat_half(u), [](u32 x, u32 y) { y &= 0x1F; return y < 16 ? x << y : 0u; }); break;
    case SPU_OP_rot: rt = words(ra, rb, [](u32 x, u32 y) { return std::rotl(x, static_cast<int>(y & 0x1F)); }); break;
    case SPU_OP_roti: rt = words(ra, splat(u), [](u32 x, u32 y) { return std::rotl(x, static_cast<int>(y & 0x1F)); }); break;
    case SPU_OP_roth:
      // The cast to u16 makes the bits wrap within the halfword and not within the 32-bit value
      // that carries it.
      rt = halves(ra, rb, [](u32 x, u32 y) { return static_cast<u32>(std::rotl(static_cast<u16>(x), static_cast<int>(y & 0xF))); });
      break;
    case SPU_OP_rothi:
      rt = halves(ra, splat_half(u), [](u32 x, u32 y) { return static_cast<u32>(std::rotl(static_cast<u16>(x), static_cast<int>(y & 0xF))); });
      break;
    // The count is negated first: -4 shifts right by 4, while +1 becomes 63 and clears the word.
    case SPU_OP_rotm: rt = words(ra, rb, [](u32 x, u32 y) { y = (0 - y) & 0x3F; return y < 32 ? x >> y : 0u; }); break;
    case SPU_OP_rotmi: rt = words(ra, splat(u), [](u32 x, u32 y) { y = (0 - y) & 0x3F; return y < 32 ? x >> y : 0u; }); break;
    case SPU_OP_rothm: rt = halves(ra, rb, [](u32 x, u32 y) { y = (0 - y) & 0x1F; return y < 16 ? x >> y : 0u; }); break;
    case SPU_OP_rothmi: rt = halves(ra, splat_half(u), [](u32 x, u32 y) { y = (0 - y) & 0x1F; return y < 16 ? x >> y : 0u; }); break;
    case SPU_OP_rotma:
      // Counts of 32 and more are held at 31, which fills the word with its sign, so a negative
      // value ends as -1 and not 0.
      rt = words(ra, rb, [](u32 x, u32 y) { y = (0 - y) & 0x3F; return static_cast<u32>(static_cast<i32>(x) >> (y < 32 ? y : 31)); });
      break;
    case SPU_OP_rotmai:
      rt = words(ra, splat(u), [](u32 x, u32 y) { y = (0 - y) & 0x3F; return static_cast<u32>(static_cast<i32>(x) >> (y < 32 ? y : 31)); });
      break;
    case SPU_OP_rotmah:
      rt = halves(ra, rb, [](u32 x, u32 y) { y = (0 - y) & 0x1F; return static_cast<u32>(static_cast<i16>(x) >> (y < 16 ? y : 15)); });
      break;
    case SPU_OP_rotmahi:
      rt = halves(ra, splat_half(u), [](u32 x, u32 y) { y = (0 - y) & 0x1F; return static_cast<u32>(static_cast<i16>(x) >> (y < 16 ? y : 15)); });
      break;

    // ---- Shifts and rotates: the whole quadword ----
    case SPU_OP_shlqbi: rt = reg_of(quad_of(ra) << (rb.w[0] & 7)); break;
    case SPU_OP_shlqbii: rt = reg_of(quad_of(ra) << (u & 7)); break;
    // Counts of 16 to 31 push every byte out. They are tested for because a 128-bit value cannot
    // be shifted by 128 or more.
    case SPU_OP_shlqby: { const u32 n = rb.w[0] & 0x1F; rt = reg_of(n < 16 ? quad_of(ra) << (8 * n) : 0); break; }
    case SPU_OP_shlqbyi: { const u32 n = u & 0x1F; rt = reg_of(n < 16 ? quad_of(ra) << (8 * n) : 0); break; }
    // Takes a count in bits and uses its whole bytes, leaving the rest to shlqbi. For rb = 19 this
    // one shifts by 2 bytes and shlqbi by 3 bits, 19 in total.
    case SPU_OP_shlqbybi: { const u32 n = (rb.w[0] >> 3) & 0x1F; rt = reg_of(n < 16 ? quad_of(ra) << (8 * n) : 0); break; }
    case SPU_OP_rotqbi: rt = reg_of(rotl128(quad_of(ra), rb.w[0] & 7)); break;
    case SPU_OP_rotqbii: rt = reg_of(rotl128(quad_of(ra), u & 7)); break;
    // A rotation repeats after 16 bytes, so four count bits are enough and no result is ever
    // cleared.
    case SPU_OP_rotqby: rt = reg_of(rotl128(quad_of(ra), 8 * (rb.w[0] & 0xF))); break;
    case SPU_OP_rotqbyi: rt = reg_of(rotl128(quad_of(ra), 8 * (u & 0xF))); break;
    case SPU_OP_rotqbybi: rt = reg_of(rotl128(quad_of(ra), 8 * ((rb.w[0] >> 3) & 0xF))); break;
    case SPU_OP_rotqmbi: rt = reg_of(quad_of(ra) >> ((0 - rb.w[0]) & 7)); break;
    case SPU_OP_rotqmbii: rt = reg_of(quad_of(ra) >> ((0 - u) & 7)); break;
    case SPU_OP_rotqmby: { const u32 n = (0 - rb.w[0]) & 0x1F; rt = reg_of(n < 16 ? quad_of(ra) >> (8 * n) : 0); break; }
    case SPU_OP_rotqmbyi: { const u32 n = (0 - u) & 0x1F; rt = reg_of(n < 16 ? quad_of(ra) >> (8 * n) : 0); break; }
    // The count is divided by 8 before it is negated, and that order shows when it is not a
    // multiple of 8: both -8 and -3 shift right by one byte.
    case SPU_OP_rotqmbybi: { const u32 n = (0 - (rb.w[0] >> 3)) & 0x1F; rt = reg_of(n < 16 ? quad_of(ra) >> (8 * n) : 0); break; }

    // ---- Branches ----
    case SPU_OP_br: case SPU_OP_bra: next = u & 0x3FFFC; break;
    case SPU_OP_brsl: case SPU_OP_brasl:
      // next still holds the address after the branch here, so the link must be written before
      // next is replaced. u was computed earlier and cannot change with rt.
      rt = {{next, 0, 0, 0}};
      spu_interp_call_ring_add(pc, u & 0x3FFFC);
      next = u & 0x3FFFC;
      break;
    // For the conditional branches rt is the value tested, not a target. The halfword versions
    // look at the low half of word 0.
    case SPU_OP_brz: if (rt.w[0] == 0) next = u & 0x3FFFC; break;
    case SPU_OP_brnz: if (rt.w[0] != 0) next = u & 0x3FFFC; break;
    case SPU_OP_brhz: if ((rt.w[0] & 0xFFFF) == 0) next = u & 0x3FFFC; break;
    case SPU_OP_brhnz: if ((rt.w[0] & 0xFFFF) != 0) next = u & 0x3FFFC; break;
    case SPU_OP_bi: interrupt_bits(ctx, w); next = ra.w[0] & 0x3FFFC; break;
    case SPU_OP_bisl: {
      // Copied before the link is written, since rt may be the same register as ra.
      const u32 target = ra.w[0] & 0x3FFFC;
      interrupt_bits(ctx, w);
      rt = {{next, 0, 0, 0}};
      next = target;
      break;
    }
    // The link is written whether or not the branch is taken. It is taken only if a pending event
    // is also enabled in event_mask.
    case SPU_OP_bisled: {
      const u32 target = ra.w[0] & 0x3FFFC;
      rt = {{next, 0, 0, 0}};
      if (std::atomic_ref<u32>(ctx->resv.event_status).load(std::memory_order_acquire) & ctx->event_mask) next = target;
      break;
    }
    // The interrupt bits take effect even when the branch falls through.
    case SPU_OP_biz: { const u32 t = ra.w[0] & 0x3FFFC; interrupt_bits(ctx, w); if (rt.w[0] == 0) next = t; break; }
    case SPU_OP_binz: { const u32 t = ra.w[0] & 0x3FFFC; interrupt_bits(ctx, w); if (rt.w[0] != 0) next = t; break; }
    case SPU_OP_bihz: { const u32 t = ra.w[0] & 0x3FFFC; interrupt_bits(ctx, w); if ((rt.w[0] & 0xFFFF) == 0) next = t; break; }
    case SPU_OP_bihnz: { const u32 t = ra.w[0] & 0x3FFFC; interrupt_bits(ctx, w); if ((rt.w[0] & 0xFFFF) != 0) next = t; break; }
    // Returns to srr0. The saved registers are copied back only when an interrupt is marked as
    // active and srr0 still holds its return address; an iret to anywhere else leaves the
    // registers and the flag alone.
    case SPU_OP_iret: {
      interrupt_bits(ctx, w);
      next = ctx->srr0 & 0x3FFFC;
      if (ctx->in_interrupt && (ctx->irq_return_pc & 0x3FFFC) == next) {
        std::memcpy(ctx->gpr, ctx->saved_gpr, sizeof ctx->gpr);
        ctx->in_interrupt = 0;
      }
      break;
    }

    // ---- Stops, channels, no-ops ----
    case SPU_OP_stop:
      // The PC moves past the stop before the return, so a later step continues with the following
      // instruction.
      ctx->pc = next;
      ctx->stop_code = u;
      ctx->run_state = 2;
      return 1;
    case SPU_OP_stopd:
      ctx->pc = next;
      ctx->stop_code = STOP_STOPD;
      ctx->run_state = 2;
      return 1;
    // For the channel operations the ra field is a channel number, not a register.
    case SPU_OP_rdch: {
      spu_reg v;
      spu_rdch(&v, ctx, ra_i);
      g[rt_i] = v;
      break;
    }
    case SPU_OP_wrch: spu_wrch(ctx, ra_i, &rt); break;
    case SPU_OP_rchcnt: { const u32 n = spu_rchcnt(ctx, ra_i); g[rt_i] = {{n, 0, 0, 0}}; break; }
    // Special registers and the floating-point status register read as zero, whatever mtspr or
    // fscrwr was given, because those writes are dropped below.
    case SPU_OP_mfspr: case SPU_OP_fscrrd: rt = {{0, 0, 0, 0}}; break;
    case SPU_OP_mtspr: case SPU_OP_fscrwr: case SPU_OP_nop: case SPU_OP_lnop: case SPU_OP_sync: case SPU_OP_dsync:
    case SPU_OP_hbr: case SPU_OP_hbra: case SPU_OP_hbrr:
      break;

    // The other half gets the raw word and extracts the operand fields itself. On a non-zero
    // result the PC stays on the instruction that failed.
    default:  // the floating-point operations
      if (spu_interp_float(ctx, d.op, w) != 0) return 1;
      break;
  }
  // Cases that end with break get their new PC here, so a handler that returns early must set
  // ctx->pc itself if it should move on.
  ctx->pc = next;
  return 0;
}
