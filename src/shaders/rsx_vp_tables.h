// The vertex-program translator's tables as data: the expression and the operands read
// of each vector and scalar opcode, the opcode names and the condition comparisons.
// Formats take their arguments by position (rsx_fp_substitute): every "%s" is the next
// operand text of `args`.
#pragma once
#include "guest_types.h"

enum : u8 { VP_ARG_END = 0xFF };
enum : u8 {
  VP_ROW_ARL = 1,      // written to the address register, no _v block
  VP_ROW_UNKNOWN = 2,  // unrecognised: a comment, no write, the program is not simple
};
struct rsx_vp_op_row {
  u8 opcode;
  u8 flags;
  const char* format;  // null for ARL and unknown opcodes
  u8 args[5];          // operand numbers 0-2, ended by VP_ARG_END
  u8 reads;            // operands the attribute scan takes: bit 0 s0, bit 1 s1, bit 2 s2
};
// Rows of vector opcodes 0-31 and scalar opcodes 0-31, indexed by opcode.
const rsx_vp_op_row& rsx_vp_vector_row(u32 opcode);
const rsx_vp_op_row& rsx_vp_scalar_row(u32 opcode);
// "NOP", "MOV", ... "POP" for scalar opcodes 0-20, "?" above.
const char* rsx_vp_scalar_name(u32 opcode);
// Comparison of a condition mask 1-6 ("<", "==", "<=", ">", "!=", ">="); "" for 0 and 7.
const char* rsx_vp_compare(u32 mask);
