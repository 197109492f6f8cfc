// Decoding of fragment-program slots, shared by the reader and the translator.
#pragma once
#include "shaders/rsx_fp.h"

struct rsx_fp_slot {
  u32 offset;      // byte offset of the instruction
  u32 w[4];        // decoded words
  bool flow;       // flow-control instruction (word2 bit 31)
  bool has_const;  // an inline constant follows in the next slot
  bool is_end;     // end of program (word0 bit 0)
  u32 next;        // offset of the next instruction
};

inline u32 rsx_fp_bits(u32 value, u32 low, u32 count) {
  return (value >> low) & ((1u << count) - 1u);
}
inline u32 rsx_fp_opcode(u32 w0) { return rsx_fp_bits(w0, 24, 6); }
inline u32 rsx_fp_unit(u32 w0) { return rsx_fp_bits(w0, 17, 4); }
inline bool rsx_fp_bx2(u32 w0) { return (w0 >> 21) & 1u; }

// Decodes the instruction at `offset`; the caller has checked offset + 16 <= max_len.
inline void rsx_fp_decode(const u8* program, u32 offset, rsx_fp_slot* slot) {
  slot->offset = offset;
  for (u32 i = 0; i < 4; ++i) slot->w[i] = rsx_fp_word(program + offset + 4 * i);
  slot->flow = (slot->w[2] >> 31) & 1u;
  slot->has_const = !slot->flow && ((slot->w[1] & 3u) == 2u || (slot->w[2] & 3u) == 2u ||
                                    (slot->w[3] & 3u) == 2u);
  slot->is_end = slot->w[0] & 1u;
  slot->next = offset + (slot->has_const ? 32u : 16u);
}

// The constant slot of `slot` lies wholly inside max_len.
inline bool rsx_fp_const_fits(const rsx_fp_slot& slot, u32 max_len) {
  return u64(slot.offset) + 32u <= max_len;
}

// Any fetch, and the fetches a depth compare may serve.
inline bool rsx_fp_is_fetch(u32 op) {
  return op == 0x17 || op == 0x18 || op == 0x19 || op == 0x2F || op == 0x31 || op == 0x33 ||
         op == 0x34;
}
inline bool rsx_fp_is_compare_fetch(u32 op) {
  return op == 0x17 || op == 0x18 || op == 0x2F || op == 0x31;
}
