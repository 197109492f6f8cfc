// A test-side SPU assembler for the handful of instruction forms the tests hand-write,
// from the public SPU instruction set (Debian ships no SPU binutils). Kept apart from
// the runtime's decoder on purpose: a fault in one does not hide in the other.
// Fields are numbered from bit 0, the most significant: RT bits 25-31, RA 18-24, RB 11-17.
#pragma once
#include "guest_types.h"

namespace spu_asm {

// Packs SPU instructions into 32-bit words at compile time, so a test can build a small program as
// constants. A packer per field layout puts the opcode at the top of the word and the operands
// below it, and nearly every mnemonic function just picks a packer, an opcode and the operand
// order. Registers and immediates are masked to their fields, so a value out of range is cut down
// without a report, while opcodes are not masked and must fit. The results are host-order numbers,
// and the SPU reads instructions big-endian, so a store into local store has to convert them.
constexpr u32 rr(u32 op11, u32 rt, u32 ra, u32 rb) { return op11 << 21 | (rb & 0x7F) << 14 | (ra & 0x7F) << 7 | (rt & 0x7F); }
// The cast to unsigned keeps the two's complement bits, so -1 becomes 0x3FF after the mask. The
// field spans -512 to 511, and 512 would come out as -512.
constexpr u32 ri10(u32 op8, u32 rt, u32 ra, i32 i10) {
  return op8 << 24 | (static_cast<u32>(i10) & 0x3FF) << 14 | (ra & 0x7F) << 7 | (rt & 0x7F);
}
// Serves signed and unsigned callers alike, since just the low 16 bits are kept: -1 and 0xFFFF
// encode the same.
constexpr u32 ri16(u32 op9, u32 rt, i32 i16) { return op9 << 23 | (static_cast<u32>(i16) & 0xFFFF) << 7 | (rt & 0x7F); }
constexpr u32 ri18(u32 op7, u32 rt, u32 i18) { return op7 << 25 | (i18 & 0x3FFFF) << 7 | (rt & 0x7F); }
// The immediate takes the place rr gives to rb, so -1 is stored there as 0x7F.
constexpr u32 ri7(u32 op11, u32 rt, u32 ra, i32 i7) { return op11 << 21 | (static_cast<u32>(i7) & 0x7F) << 14 | (ra & 0x7F) << 7 | (rt & 0x7F); }
// RRR: the target sits in bits 4-10 and rc in the low 7 bits.
constexpr u32 rrr(u32 op4, u32 rt, u32 ra, u32 rb, u32 rc) {
  // Example: shufb(1, 2, 3, 4) gives 0xB0000000 | 0x200000 | 0xC000 | 0x100 | 4 = 0xB020C104.
  return op4 << 28 | (rt & 0x7F) << 21 | (rb & 0x7F) << 14 | (ra & 0x7F) << 7 | (rc & 0x7F);
}

// Interrupt enable (E) and disable (D) bits of the indirect branches.
constexpr u32 BR_E = 1u << 18;
// Both flags fall inside the rb field, which the branch forms pass as 0, so they can be ORed into
// the finished word.
constexpr u32 BR_D = 1u << 19;

// The opcode is 0, so the word is nothing but the 14-bit code.
constexpr u32 stop(u32 code) { return code & 0x3FFF; }
constexpr u32 nop() { return rr(0x201, 0, 0, 0); }
constexpr u32 lnop() { return rr(0x001, 0, 0, 0); }
constexpr u32 sync() { return rr(0x002, 0, 0, 0); }
constexpr u32 dsync() { return rr(0x003, 0, 0, 0); }
constexpr u32 a(u32 rt, u32 ra, u32 rb) { return rr(0x0C0, rt, ra, rb); }
constexpr u32 sf(u32 rt, u32 ra, u32 rb) { return rr(0x040, rt, ra, rb); }
constexpr u32 ai(u32 rt, u32 ra, i32 v) { return ri10(0x1C, rt, ra, v); }
constexpr u32 xori(u32 rt, u32 ra, i32 v) { return ri10(0x44, rt, ra, v); }
// The offset counts quadwords, not bytes: 1 means 16 bytes past ra.
constexpr u32 lqd(u32 rt, u32 ra, i32 quads) { return ri10(0x34, rt, ra, quads); }
constexpr u32 stqd(u32 rt, u32 ra, i32 quads) { return ri10(0x24, rt, ra, quads); }
// The field holds a word address, hence the shift by 2; the last quadword, 0x3FFF0, becomes 0xFFFC
// and still fits 16 bits.
constexpr u32 lqa(u32 rt, u32 addr) { return ri16(0x061, rt, static_cast<i32>(addr >> 2)); }
constexpr u32 stqa(u32 rt, u32 addr) { return ri16(0x041, rt, static_cast<i32>(addr >> 2)); }
// rel is a byte distance from this instruction and should be a multiple of 4, as the division
// rounds towards zero: -8 gives -2, but so does -11.
constexpr u32 lqr(u32 rt, i32 rel) { return ri16(0x067, rt, rel / 4); }
constexpr u32 stqr(u32 rt, i32 rel) { return ri16(0x047, rt, rel / 4); }
constexpr u32 il(u32 rt, i32 v) { return ri16(0x081, rt, v); }
constexpr u32 ilhu(u32 rt, u32 v) { return ri16(0x082, rt, static_cast<i32>(v)); }
// ORs into the low half, so it must follow ilhu: 0x1234 there and 0x5678 here leave 0x12345678 in
// each word.
constexpr u32 iohl(u32 rt, u32 v) { return ri16(0x0C1, rt, static_cast<i32>(v)); }
constexpr u32 ila(u32 rt, u32 v) { return ri18(0x21, rt, v); }
constexpr u32 hbra() { return ri18(0x08, 0, 0); }
constexpr u32 hbrr() { return ri18(0x09, 0, 0); }
constexpr u32 hbr(u32 ra) { return rr(0x1AC, 0, ra, 0); }
constexpr u32 br(i32 rel) { return ri16(0x064, 0, rel / 4); }
constexpr u32 bra(u32 addr) { return ri16(0x060, 0, static_cast<i32>(addr >> 2)); }
constexpr u32 brsl(u32 rt, i32 rel) { return ri16(0x066, rt, rel / 4); }
constexpr u32 brasl(u32 rt, u32 addr) { return ri16(0x062, rt, static_cast<i32>(addr >> 2)); }
// rt is the register tested, not a target, although it sits in the target field.
constexpr u32 brz(u32 rt, i32 rel) { return ri16(0x040, rt, rel / 4); }
constexpr u32 brnz(u32 rt, i32 rel) { return ri16(0x042, rt, rel / 4); }
constexpr u32 brhz(u32 rt, i32 rel) { return ri16(0x044, rt, rel / 4); }
constexpr u32 brhnz(u32 rt, i32 rel) { return ri16(0x046, rt, rel / 4); }
constexpr u32 bi(u32 ra, u32 bits = 0) { return rr(0x1A8, 0, ra, 0) | bits; }
constexpr u32 bisl(u32 rt, u32 ra, u32 bits = 0) { return rr(0x1A9, rt, ra, 0) | bits; }
constexpr u32 iret(u32 bits = 0) { return rr(0x1AA, 0, 0, 0) | bits; }
constexpr u32 bisled(u32 rt, u32 ra) { return rr(0x1AB, rt, ra, 0); }
constexpr u32 biz(u32 rt, u32 ra) { return rr(0x128, rt, ra, 0); }
constexpr u32 binz(u32 rt, u32 ra) { return rr(0x129, rt, ra, 0); }
constexpr u32 bihz(u32 rt, u32 ra) { return rr(0x12A, rt, ra, 0); }
constexpr u32 bihnz(u32 rt, u32 ra) { return rr(0x12B, rt, ra, 0); }

// Integer, logical, shift and channel forms the interpreter tests use.
constexpr u32 stopd() { return rr(0x140, 0, 0, 0); }
constexpr u32 cg(u32 rt, u32 ra, u32 rb) { return rr(0x0C2, rt, ra, rb); }
// rt is a source as well: it must already hold the carry-in, which the result then overwrites.
constexpr u32 addx(u32 rt, u32 ra, u32 rb) { return rr(0x340, rt, ra, rb); }
constexpr u32 bg(u32 rt, u32 ra, u32 rb) { return rr(0x042, rt, ra, rb); }
constexpr u32 sfx(u32 rt, u32 ra, u32 rb) { return rr(0x341, rt, ra, rb); }
constexpr u32 mpy(u32 rt, u32 ra, u32 rb) { return rr(0x3C4, rt, ra, rb); }
constexpr u32 mpyu(u32 rt, u32 ra, u32 rb) { return rr(0x3CC, rt, ra, rb); }
constexpr u32 mpyh(u32 rt, u32 ra, u32 rb) { return rr(0x3C5, rt, ra, rb); }
constexpr u32 clz(u32 rt, u32 ra) { return rr(0x2A5, rt, ra, 0); }
constexpr u32 cntb(u32 rt, u32 ra) { return rr(0x2B4, rt, ra, 0); }
constexpr u32 gb(u32 rt, u32 ra) { return rr(0x1B0, rt, ra, 0); }
constexpr u32 gbh(u32 rt, u32 ra) { return rr(0x1B1, rt, ra, 0); }
constexpr u32 gbb(u32 rt, u32 ra) { return rr(0x1B2, rt, ra, 0); }
constexpr u32 fsmb(u32 rt, u32 ra) { return rr(0x1B6, rt, ra, 0); }
constexpr u32 fsmbi(u32 rt, u32 v) { return ri16(0x065, rt, static_cast<i32>(v)); }
constexpr u32 shufb(u32 rt, u32 ra, u32 rb, u32 rc) { return rrr(0xB, rt, ra, rb, rc); }
constexpr u32 selb(u32 rt, u32 ra, u32 rb, u32 rc) { return rrr(0x8, rt, ra, rb, rc); }
constexpr u32 rotqby(u32 rt, u32 ra, u32 rb) { return rr(0x1DC, rt, ra, rb); }
constexpr u32 rotqbyi(u32 rt, u32 ra, i32 n) { return ri7(0x1FC, rt, ra, n); }
// The count in rb is negated: a right shift by 3 needs -3 there.
constexpr u32 rotm(u32 rt, u32 ra, u32 rb) { return rr(0x059, rt, ra, rb); }
constexpr u32 rotma(u32 rt, u32 ra, u32 rb) { return rr(0x05A, rt, ra, rb); }
constexpr u32 ceq(u32 rt, u32 ra, u32 rb) { return rr(0x3C0, rt, ra, rb); }
constexpr u32 heq(u32 ra, u32 rb) { return rr(0x3D8, 0, ra, rb); }
constexpr u32 lqx(u32 rt, u32 ra, u32 rb) { return rr(0x1C4, rt, ra, rb); }
constexpr u32 stqx(u32 rt, u32 ra, u32 rb) { return rr(0x144, rt, ra, rb); }
// Channel instructions: the channel number sits in the ra field.
constexpr u32 rdch(u32 rt, u32 ch) { return rr(0x00D, rt, ch, 0); }
// The channel comes first here, the reverse of rdch, yet rt still lands in the low field.
constexpr u32 wrch(u32 ch, u32 rt) { return rr(0x10D, rt, ch, 0); }
constexpr u32 rchcnt(u32 rt, u32 ch) { return rr(0x00F, rt, ch, 0); }

}  // namespace spu_asm
