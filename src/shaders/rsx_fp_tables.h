// The translator's tables as data: the expression of each arithmetic opcode and the
// texture-fetch forms. Formats take their arguments by position: every "%s" or "%u"
// is replaced by the next argument text (operands s0-s2, unit numbers, names).
#pragma once
#include <cstddef>

#include "guest_types.h"

enum : u8 {
  FP_ARG_S0 = 0, FP_ARG_S1 = 1, FP_ARG_S2 = 2,
  FP_ARG_END = 0xFF,
};
enum : u8 {
  FP_ROW_NO_WRITE = 1,  // produces no expression and writes nothing (NOP, fences)
  FP_ROW_PACK = 2,      // needs the pack support functions
  FP_ROW_REFLECT = 4,   // needs the reflect support function
};

struct rsx_fp_expr_row {
  u8 opcode;
  u8 flags;
  const char* format;
  u8 args[6];            // operand numbers, ended by FP_ARG_END
  const char* safe_format;  // the RSX_FP_SAFE_DIV form, or null
  u8 safe_args[6];
};
// The row of an opcode, or null when it has none (the unhandled-opcode comment).
const rsx_fp_expr_row* rsx_fp_expr_row_of(u32 opcode);

// Unit classes of a fetch, in the order of the fetch rows' formats.
enum rsx_fp_unit_class : u8 {
  FP_UNIT_COMPARE,  // depth-compare record on
  FP_UNIT_CUBE,
  FP_UNIT_VOLUME,
  FP_UNIT_SINGLE,   // declared by itself (some unit is a cube or 3D texture)
  FP_UNIT_ARRAY,    // element of the texture array
  FP_UNIT_CLASSES,
};
// Argument kinds of the fetch formats.
enum : u8 {
  FP_FA_UNIT = 10,   // the unit number
  FP_FA_TEXTURE,     // the texture name of the unit
  FP_FA_METHOD,      // "SampleLevel" (TXL) or "SampleBias" (TXB)
  FP_FA_COORDS,      // "xyz" for a cube or 3D unit, else "xy"
};
struct rsx_fp_fetch_row {
  u8 opcode;
  const char* format[FP_UNIT_CLASSES];  // null: the class cannot be served
  u8 args[FP_UNIT_CLASSES][7];          // FP_ARG_S* / FP_FA_*, ended by FP_ARG_END
};
// The row of a fetch opcode (TEX, TXP, TXD, TXL, TXB), or null.
const rsx_fp_fetch_row* rsx_fp_fetch_row_of(u32 opcode);

// Fills `format` with the argument texts; the length, or -1 when it does not fit.
int rsx_fp_substitute(char* out, size_t size, const char* format, const char* const* args, u32 count);
