// A microcode builder for fragment-program fixtures, written from the instruction field
// table: fixtures read as instructions (opcode, destination, mask, operands, swizzles,
// flags, inline constants, flow control) instead of byte strings.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "guest_types.h"

namespace fpb {

// Operand types.
enum : u32 { TEMP = 0, INPUT = 1, CONST = 2 };
// Input attributes.
enum : u32 { WPOS = 0, COL0 = 1, COL1 = 2, FOG = 3, TC0 = 4, FACE = 14 };
// Opcodes used by the fixtures.
enum : u32 {
  NOP = 0x00, MOV = 0x01, MUL = 0x02, ADD = 0x03, MAD = 0x04, DP3 = 0x05, DP4 = 0x06, DST = 0x07,
  MIN = 0x08, MAX = 0x09, SLT = 0x0A, SGE = 0x0B, SLE = 0x0C, SGT = 0x0D, SNE = 0x0E, SEQ = 0x0F,
  FRC = 0x10, FLR = 0x11, KIL = 0x12, PK4B = 0x13, UP4B = 0x14, DDX = 0x15, DDY = 0x16, TEX = 0x17,
  TXP = 0x18, TXD = 0x19, RCP = 0x1A, RSQ = 0x1B, EX2 = 0x1C, LG2 = 0x1D, LIT = 0x1E, LRP = 0x1F,
  STR = 0x20, SFL = 0x21, COS = 0x22, SIN = 0x23, PK2H = 0x24, UP2H = 0x25, POW = 0x26,
  PK4UB = 0x27, UP4UB = 0x28, PK2US = 0x29, UP2US = 0x2A, PKG = 0x2C, UPG = 0x2D, DP2A = 0x2E,
  TXL = 0x2F, TXB = 0x31, RFL = 0x36, DP2 = 0x38, NRM = 0x39, DIV = 0x3A, DIVSQ = 0x3B, LIF = 0x3C,
  FENCT = 0x3D, FENCB = 0x3E,
};
// Flow-control opcodes.
enum : u32 { FLOW_BREAK = 0, FLOW_IF = 2, FLOW_LOOP = 3, FLOW_REP = 4, FLOW_CALL = 5 };
// Execute masks: bit 0 less, bit 1 equal, bit 2 greater than zero.
enum : u32 { EXEC_NONE = 0, EXEC_LT = 1, EXEC_EQ = 2, EXEC_LE = 3, EXEC_GT = 4, EXEC_NE = 5, EXEC_GE = 6, EXEC_ALL = 7 };

// Swizzle text ("xyzw", "wzyx", "x") to four 2-bit selectors; a short text repeats its last.
inline u32 swizzle_bits(const char* s) {
  u32 bits = 0, last = 0;
  for (u32 i = 0; i < 4; ++i) {
    if (s[i] == 0) {
      for (; i < 4; ++i) bits |= last << (2 * i);
      break;
    }
    const char* p = std::strchr("xyzw", s[i]);
    last = p ? static_cast<u32>(p - "xyzw") : 0;
    bits |= last << (2 * i);
  }
  return bits;
}

struct src {
  u32 type = TEMP, reg = 0;
  bool half = false, neg = false, abs = false;
  u32 swz = swizzle_bits("xyzw");
  u32 clamp = 0;
  src& swizzle(const char* s) { swz = swizzle_bits(s); return *this; }
  src& negate() { neg = true; return *this; }
  src& absolute() { abs = true; return *this; }
  src& clamped(u32 selector) { clamp = selector; return *this; }
  // Bits 0-17 of the operand word.
  u32 word() const {
    return type | (reg << 2) | (u32(half) << 8) | (swz << 9) | (u32(neg) << 17);
  }
};
inline src r(u32 reg) { src s; s.reg = reg; return s; }
inline src h(u32 reg) { src s; s.reg = reg; s.half = true; return s; }
inline src in() { src s; s.type = INPUT; return s; }   // the instruction's input attribute
inline src c() { src s; s.type = CONST; return s; }    // the instruction's inline constant

struct insn {
  u32 op = NOP;
  u32 dest = 0;
  bool half_dest = false, no_dest = false, set_cc = false, sat = false, bx2 = false, persp = false;
  std::string mask;           // "" writes all four
  u32 input = 0, unit = 0;
  u32 exec = EXEC_ALL, cc_swz = swizzle_bits("xyzw"), cc_test = 0, cc_write = 0;
  u32 scale = 0;
  src s[3];
  bool has_const = false;
  float k[4] = {0, 0, 0, 0};
  u32 raw_const[4] = {0, 0, 0, 0};
  bool raw = false;           // use raw_const bits instead of k

  insn& to(u32 reg, const char* m = "") { dest = reg; mask = m; return *this; }
  insn& to_h(u32 reg, const char* m = "") { dest = reg; half_dest = true; mask = m; return *this; }
  insn& src0(src v) { s[0] = v; return *this; }
  insn& src1(src v) { s[1] = v; return *this; }
  insn& src2(src v) { s[2] = v; return *this; }
  insn& input_attr(u32 a) { input = a; return *this; }
  insn& tex(u32 u) { unit = u; return *this; }
  insn& constant(float x, float y, float z, float w) {
    has_const = true; k[0] = x; k[1] = y; k[2] = z; k[3] = w; return *this;
  }
  insn& constant_bits(u32 x, u32 y, u32 z, u32 w) {
    has_const = true; raw = true; raw_const[0] = x; raw_const[1] = y; raw_const[2] = z; raw_const[3] = w;
    return *this;
  }
  insn& exec_if(u32 mask_bits, const char* swz = "xyzw", u32 reg = 0) {
    exec = mask_bits; cc_swz = swizzle_bits(swz); cc_test = reg; return *this;
  }
  insn& write_cc(u32 reg = 0) { set_cc = true; cc_write = reg; return *this; }
  insn& cc_only(u32 reg = 0) { no_dest = true; set_cc = true; cc_write = reg; return *this; }

  u32 mask_bits() const {
    u32 m = 0;
    for (char ch : mask) {
      const char* p = std::strchr("xyzw", ch);
      if (p) m |= 1u << (p - "xyzw");
    }
    return m;
  }
  void words(u32 w[4], bool end) const {
    w[0] = u32(end) | (dest << 1) | (u32(half_dest) << 7) | (u32(set_cc) << 8) | (mask_bits() << 9) |
           (input << 13) | (unit << 17) | (u32(bx2) << 21) | (op << 24) | (u32(no_dest) << 30) |
           (u32(sat) << 31);
    w[1] = s[0].word() | (exec << 18) | (cc_swz << 21) | (u32(s[0].abs) << 29) | (cc_write << 30) |
           (cc_test << 31);
    w[2] = s[1].word() | (u32(s[1].abs) << 18) | (s[0].clamp << 19) | (s[1].clamp << 22) |
           (s[2].clamp << 25) | (scale << 28);
    w[3] = s[2].word() | (u32(s[2].abs) << 18) | (u32(persp) << 31);
  }
};
inline insn op(u32 opcode) { insn i; i.op = opcode; return i; }

// Stores a word: big-endian with the two 16-bit halves exchanged.
inline void store_word(u8* p, u32 v) {
  p[0] = u8(v >> 8); p[1] = u8(v); p[2] = u8(v >> 24); p[3] = u8(v >> 16);
}

struct program {
  std::vector<u8> bytes;
  size_t last = ~size_t(0);  // offset of the last instruction

  u32 pos() const { return static_cast<u32>(bytes.size()); }
  void put(const u32 w[4]) {
    size_t at = bytes.size();
    bytes.resize(at + 16);
    for (u32 i = 0; i < 4; ++i) store_word(&bytes[at + 4 * i], w[i]);
  }
  program& add(const insn& i) {
    // The builder writes a constant slot whenever it has one; a real constant
    // operand is what makes the reader expect it.
    last = bytes.size();
    u32 w[4];
    i.words(w, false);
    put(w);
    if (i.has_const) {
      u32 cw[4];
      for (u32 n = 0; n < 4; ++n) {
        if (i.raw) cw[n] = i.raw_const[n];
        else std::memcpy(&cw[n], &i.k[n], 4);
      }
      put(cw);
    }
    return *this;
  }
  // A flow-control instruction; returns its offset for patching.
  u32 flow(u32 flow_op, u32 exec, const char* cc_swz = "xyzw", u32 cc_reg = 0, u32 w2_low = 0, u32 w3 = 0) {
    u32 at = pos();
    last = at;
    u32 w[4] = {flow_op << 24, (exec << 18) | (swizzle_bits(cc_swz) << 21) | (cc_reg << 31),
                0x80000000u | w2_low, w3};
    put(w);
    return at;
  }
  u32 word_at(u32 at, u32 i) const {
    const u8* p = &bytes[at + 4 * i];
    return (u32(p[2]) << 24) | (u32(p[3]) << 16) | (u32(p[0]) << 8) | p[1];
  }
  void set_word(u32 at, u32 i, u32 v) { store_word(&bytes[at + 4 * i], v); }

  // if (condition) { ... } [else { ... }]: begin_if, the body, optionally else_here, end_here.
  u32 begin_if(u32 exec, const char* cc_swz = "x", u32 cc_reg = 0) { return flow(FLOW_IF, exec, cc_swz, cc_reg); }
  void else_here(u32 at) { set_word(at, 2, 0x80000000u | (pos() / 4)); }
  void end_here(u32 at) {
    set_word(at, 3, pos() / 4);
    if ((word_at(at, 2) & 0x7FFFFFFFu) == 0) set_word(at, 2, 0x80000000u | (pos() / 4));
  }
  // A counted loop: for (i = init; i < end; i += increment).
  u32 begin_loop(u32 init, u32 end, u32 increment, u32 exec = EXEC_ALL) {
    return flow(FLOW_REP, exec, "x", 0, (end << 2) | (init << 10) | (increment << 19));
  }
  void end_loop(u32 at) { set_word(at, 3, pos() / 4); }

  // Sets the end bit on the last instruction; returns the bytes.
  const std::vector<u8>& end() {
    if (last != ~size_t(0)) {
      u32 w0 = word_at(static_cast<u32>(last), 0);
      set_word(static_cast<u32>(last), 0, w0 | 1u);
    }
    return bytes;
  }
};

}  // namespace fpb
