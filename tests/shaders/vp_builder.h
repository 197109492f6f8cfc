// A microcode builder for vertex-program fixtures, written from the instruction field
// table: fixtures read as instructions (vector and scalar operation, masks, operands,
// destinations, conditions, branch targets) instead of words.
#pragma once
#include <cstring>
#include <vector>

#include "guest_types.h"

namespace vpb {

// Vector opcodes.
enum : u32 {
  VNOP = 0, VMOV = 1, VMUL = 2, VADD = 3, VMAD = 4, VDP3 = 5, VDPH = 6, VDP4 = 7, VDST = 8, VMIN = 9, VMAX = 10,
  VSLT = 11, VSGE = 12, VARL = 13, VFRC = 14, VFLR = 15, VSEQ = 16, VSFL = 17, VSGT = 18, VSLE = 19, VSNE = 20,
  VSTR = 21, VSSG = 22, VTXL = 25,
};
// Scalar opcodes.
enum : u32 {
  SNOP = 0, SMOV = 1, SRCP = 2, SRCC = 3, SRSQ = 4, SEXP = 5, SLOG = 6, SLIT = 7, SBRA = 8, SBRI = 9, SCAL = 10,
  SCLI = 11, SRET = 12, SLG2 = 13, SEX2 = 14, SSIN = 15, SCOS = 16, SBRB = 17, SCLB = 18,
};
// Condition masks: bit 0 less, bit 1 equal, bit 2 greater than zero.
enum : u32 { C_NEVER = 0, C_LT = 1, C_EQ = 2, C_LE = 3, C_GT = 4, C_NE = 5, C_GE = 6, C_ALWAYS = 7 };
// Output registers.
enum : u32 { O_POS = 0, O_COL0 = 1, O_COL1 = 2, O_FOG = 5, O_TC0 = 7 };

inline u32 component(char c) {
  const char* p = std::strchr("xyzw", c);
  return c && p ? static_cast<u32>(p - "xyzw") : 0;
}
// Write mask letters to the 4-bit field (x = 8, y = 4, z = 2, w = 1).
inline u32 mask_bits(const char* m) {
  u32 bits = 0;
  for (; *m; ++m) bits |= 8u >> component(*m);
  return bits;
}

struct src {
  u32 type = 1, reg = 0;
  char swz[5] = "xyzw";
  bool neg = false;
  src& swizzle(const char* s) {
    // A short text repeats its last letter ("y" is "yyyy").
    u32 n = 0;
    while (n < 4 && s[n]) ++n;
    for (u32 i = 0; i < 4; ++i) swz[i] = n == 0 ? 'x' : s[i < n ? i : n - 1];
    swz[4] = 0;
    return *this;
  }
  src& negate() { neg = true; return *this; }
  // The 17-bit field: type, temp index, swizzle x y z w at bits 14, 12, 10, 8, negate.
  u32 field() const {
    u32 f = type | (reg << 2) | (u32(neg) << 16);
    for (u32 c = 0; c < 4; ++c) f |= component(swz[c]) << (14 - 2 * c);
    return f;
  }
};
inline src r(u32 n) { src s; s.type = 1; s.reg = n; return s; }
inline src in() { src s; s.type = 2; return s; }
inline src c() { src s; s.type = 3; return s; }

struct insn {
  u32 w[4] = {0, 0, 0, 0};
  insn() {
    w[0] |= 63u << 15;  // no vector temporary
    w[3] |= 31u << 2;   // no output
    w[3] |= 63u << 7;   // no scalar temporary
    src0(r(0)).src1(r(0)).src2(r(0));
  }
  insn& vec(u32 op, const char* mask = "xyzw") {
    w[1] = (w[1] & ~(31u << 22)) | (op << 22);
    w[3] = (w[3] & ~(15u << 13)) | (mask_bits(mask) << 13);
    return *this;
  }
  insn& sca(u32 op, const char* mask = "xyzw") {
    w[1] = (w[1] & ~(31u << 27)) | (op << 27);
    w[3] = (w[3] & ~(15u << 17)) | (mask_bits(mask) << 17);
    return *this;
  }
  insn& src0(const src& s) {
    const u32 f = s.field();
    w[2] = (w[2] & 0x007FFFFFu) | ((f & 0x1FFu) << 23);
    w[1] = (w[1] & ~0xFFu) | (f >> 9);
    return *this;
  }
  insn& src1(const src& s) {
    w[2] = (w[2] & ~(0x1FFFFu << 6)) | (s.field() << 6);
    return *this;
  }
  insn& src2(const src& s) {
    const u32 f = s.field();
    w[3] = (w[3] & 0x001FFFFFu) | ((f & 0x7FFu) << 21);
    w[2] = (w[2] & ~0x3Fu) | (f >> 11);
    return *this;
  }
  insn& abs(u32 operand) { w[0] |= 1u << (21 + operand); return *this; }
  insn& input(u32 n) { w[1] = (w[1] & ~(15u << 8)) | ((n & 15u) << 8); return *this; }
  insn& constant(u32 n) { w[1] = (w[1] & ~(1023u << 12)) | ((n & 1023u) << 12); return *this; }
  insn& relative(u32 address_register, char comp) {
    w[3] |= 2u;
    w[0] = (w[0] & ~(1u << 24) & ~3u) | (address_register << 24) | component(comp);
    return *this;
  }
  insn& address_register(u32 n) { w[0] = (w[0] & ~(1u << 24)) | (n << 24); return *this; }
  // The output register; vector_result picks which result it takes.
  insn& out(u32 n, bool vector_result = true) {
    w[3] = (w[3] & ~(31u << 2)) | (n << 2);
    w[0] = vector_result ? (w[0] | (1u << 30)) : (w[0] & ~(1u << 30));
    return *this;
  }
  insn& vtemp(u32 n) { w[0] = (w[0] & ~(63u << 15)) | (n << 15); return *this; }
  insn& stemp(u32 n) { w[3] = (w[3] & ~(63u << 7)) | (n << 7); return *this; }
  insn& saturate() { w[0] |= 1u << 26; return *this; }
  // The condition: mask, register and swizzle (letters for x, y, z, w).
  insn& cond(u32 mask, u32 reg = 0, const char* swizzle = "xyzw") {
    w[0] = (w[0] & ~(7u << 10) & ~(1u << 25) & ~0x3FCu) | (mask << 10) | (reg << 25);
    for (u32 c = 0; c < 4; ++c) w[0] |= component(swizzle[c]) << (8 - 2 * c);
    return *this;
  }
  insn& conditional() { w[0] |= 1u << 13; return *this; }
  insn& cc_write(u32 reg = 0) { w[0] |= (1u << 29) | (1u << 14); w[0] = (w[0] & ~(1u << 25)) | (reg << 25); return *this; }
  insn& target(u32 t) {
    w[0] = (w[0] & ~(1u << 23)) | (((t >> 9) & 1u) << 23);
    w[2] = (w[2] & ~0x3Fu) | ((t >> 3) & 0x3Fu);
    w[3] = (w[3] & 0x1FFFFFFFu) | ((t & 7u) << 29);
    return *this;
  }
  insn& bool_bit(u32 index, u32 sense) {
    w[3] = (w[3] & ~(63u << 23)) | ((index & 31u) << 23) | ((sense & 1u) << 28);
    return *this;
  }
  // A flow-control operation: no write mask, and source 2 (whose bits the target and
  // the branch bit share) cleared.
  insn& flow(u32 op) {
    sca(op, "");
    w[3] &= 0x001FFFFFu;
    w[2] &= ~0x3Fu;
    w[0] &= ~(1u << 23);
    return *this;
  }
  insn& end() { w[3] |= 1u; return *this; }
};

struct program {
  std::vector<u32> words;
  program& add(const insn& i) {
    words.insert(words.end(), i.w, i.w + 4);
    return *this;
  }
  // Sets the end bit of the last instruction.
  program& finish() {
    if (!words.empty()) words[words.size() - 1] |= 1u;
    return *this;
  }
  u32 bytes() const { return static_cast<u32>(words.size() * 4); }
  u32 count() const { return static_cast<u32>(words.size() / 4); }
};

}  // namespace vpb
