// Fields of one vertex-program instruction, shared by the reader and the translator.
#pragma once
#include "shaders/rsx_vp.h"

struct rsx_vp_insn {
  u32 w[4];
};

inline u32 rsx_vp_bits(u32 value, u32 low, u32 count) { return (value >> low) & ((1u << count) - 1u); }
inline rsx_vp_insn rsx_vp_at(const u32* program, u32 index) {
  const u32* p = program + 4 * index;
  return {{p[0], p[1], p[2], p[3]}};
}
// Instructions whose 16 bytes lie wholly inside length bytes.
inline u32 rsx_vp_capacity(u32 length) { return length / RSX_VP_INSTRUCTION_BYTES; }

inline u32 rsx_vp_vector_op(const rsx_vp_insn& i) { return rsx_vp_bits(i.w[1], 22, 5); }
inline u32 rsx_vp_scalar_op(const rsx_vp_insn& i) { return rsx_vp_bits(i.w[1], 27, 5); }
inline bool rsx_vp_end(const rsx_vp_insn& i) { return i.w[3] & 1u; }
inline u32 rsx_vp_input_index(const rsx_vp_insn& i) { return rsx_vp_bits(i.w[1], 8, 4); }
inline u32 rsx_vp_constant_index(const rsx_vp_insn& i) { return rsx_vp_bits(i.w[1], 12, 10); }
// Write masks as bits x = 8, y = 4, z = 2, w = 1.
inline u32 rsx_vp_vector_mask(const rsx_vp_insn& i) { return rsx_vp_bits(i.w[3], 13, 4); }
inline u32 rsx_vp_scalar_mask(const rsx_vp_insn& i) { return rsx_vp_bits(i.w[3], 17, 4); }
// The three 17-bit source fields.
inline u32 rsx_vp_source0(const rsx_vp_insn& i) { return (i.w[2] >> 23) | (rsx_vp_bits(i.w[1], 0, 8) << 9); }
inline u32 rsx_vp_source1(const rsx_vp_insn& i) { return rsx_vp_bits(i.w[2], 6, 17); }
inline u32 rsx_vp_source2(const rsx_vp_insn& i) { return (i.w[3] >> 21) | (rsx_vp_bits(i.w[2], 0, 6) << 11); }
inline u32 rsx_vp_source_type(u32 source) { return source & 3u; }
// The 10-bit branch target of a flow-control instruction.
inline u32 rsx_vp_branch_target(const rsx_vp_insn& i) {
  return (rsx_vp_bits(i.w[0], 23, 1) << 9) | (rsx_vp_bits(i.w[2], 0, 6) << 3) | rsx_vp_bits(i.w[3], 29, 3);
}
// BRA, BRI, CAL, CLI, RET, BRB and CLB.
inline bool rsx_vp_is_flow(u32 scalar_op) { return (scalar_op >= 8 && scalar_op <= 12) || scalar_op == 17 || scalar_op == 18; }

enum : u32 { RSX_VP_SCALAR_BRB = 17, RSX_VP_SCALAR_CLB = 18 };
