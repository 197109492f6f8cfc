// Tables of the vertex-program reader and translator.
#include "shaders/rsx_vp_tables.h"

namespace {

// Ends the operand list of a row. Unfilled `args` slots are zero, which means source 0, so a list
// without it would run on into false operands.
constexpr u8 E = VP_ARG_END;
// Bits for `reads`, not operand numbers: a row that takes sources 0 and 2 has `args` {0, 2, E} but
// `reads` 1 | 4 = 5.
constexpr u8 S0 = 1, S1 = 2, S2 = 4;
// Rows with this flag have a null format, so callers test the flag before they build an
// expression.
constexpr u8 UNKNOWN = VP_ROW_UNKNOWN;

// Looked up by position, so row n must stay opcode n; the `opcode` field is not compared. `args`
// follows the order of the "%s" marks and may repeat a source: row 6 takes {0, 1, 1} because
// source 1 supplies both a dot-product factor and the added w. Scalar results such as vp_dot3 are
// spread to four components by the (float4) cast in open_result.
const rsx_vp_op_row k_vector[32] = {
    {0, 0, nullptr, {E}, 0},
    {1, 0, "%s", {0, E}, S0},
    {2, 0, "vp_mul((%s),(%s))", {0, 1, E}, S0 | S1},
    {3, 0, "(%s)+(%s)", {0, 2, E}, S0 | S2},
    {4, 0, "vp_mul((%s),(%s))+(%s)", {0, 1, 2, E}, S0 | S1 | S2},
    {5, 0, "vp_dot3((%s),(%s))", {0, 1, E}, S0 | S1},
    {6, 0, "(vp_dot3((%s),(%s))+(%s).w)", {0, 1, 1, E}, S0 | S1},
    {7, 0, "vp_dot4((%s),(%s))", {0, 1, E}, S0 | S1},
    {8, 0, "float4(1,(%s).y*(%s).y,(%s).z,(%s).w)", {0, 1, 0, 1, E}, S0 | S1},
    {9, 0, "min((%s),(%s))", {0, 1, E}, S0 | S1},
    {10, 0, "max((%s),(%s))", {0, 1, E}, S0 | S1},
    {11, 0, "(float4)((%s)<(%s))", {0, 1, E}, S0 | S1},
    {12, 0, "(float4)((%s)>=(%s))", {0, 1, E}, S0 | S1},
    {13, VP_ROW_ARL, nullptr, {0, E}, S0},
    {14, 0, "frac(%s)", {0, E}, S0},
    {15, 0, "floor(%s)", {0, E}, S0},
    {16, 0, "(float4)((%s)==(%s))", {0, 1, E}, S0 | S1},
    {17, 0, "(float4)0", {E}, 0},
    {18, 0, "(float4)((%s)>(%s))", {0, 1, E}, S0 | S1},
    {19, 0, "(float4)((%s)<=(%s))", {0, 1, E}, S0 | S1},
    {20, 0, "(float4)((%s)!=(%s))", {0, 1, E}, S0 | S1},
    {21, 0, "float4(1,1,1,1)", {E}, 0},
    {22, 0, "sign(%s)", {0, E}, S0},
    {23, UNKNOWN, nullptr, {E}, 0},
    {24, UNKNOWN, nullptr, {E}, 0},
    // TXL: no vertex texture is bound, so the fetch reads zero.
    {25, 0, "float4(0,0,0,0)", {E}, S0},
    {26, UNKNOWN, nullptr, {E}, 0},
    {27, UNKNOWN, nullptr, {E}, 0},
    {28, UNKNOWN, nullptr, {E}, 0},
    {29, UNKNOWN, nullptr, {E}, 0},
    {30, UNKNOWN, nullptr, {E}, 0},
    {31, UNKNOWN, nullptr, {E}, 0},
};

// Scalar operations read source 2; flow control (8-12, 17, 18) and 19-31 are no
// arithmetic and count as unrecognised for the scan.
const rsx_vp_op_row k_scalar[32] = {
    {0, 0, nullptr, {E}, 0},
    {1, 0, "%s", {2, E}, S2},
    {2, 0, "(1.0/(%s).x)", {2, E}, S2},
    {3, 0, "clamp(1.0/(%s).x, 5.42101e-20, 1.884467e19)", {2, E}, S2},
    {4, 0, "rsqrt(max(abs((%s).x), 1e-10))", {2, E}, S2},
    {5, 0, "exp2((%s).x)", {2, E}, S2},
    {6, 0, "log2(max(abs((%s).x), 1e-10))", {2, E}, S2},
    {7, 0,
     "float4(1.0, max((%s).x, 0.0), ((%s).x > 0.0) ? exp2(clamp((%s).w, -127.996, 127.996) * log2(max((%s).y, "
     "1e-10))) : 0.0, 1.0)",
     {2, 2, 2, 2, E}, S2},
    {8, UNKNOWN, nullptr, {E}, 0},
    {9, UNKNOWN, nullptr, {E}, 0},
    {10, UNKNOWN, nullptr, {E}, 0},
    {11, UNKNOWN, nullptr, {E}, 0},
    {12, UNKNOWN, nullptr, {E}, 0},
    {13, 0, "log2(max(abs((%s).x), 1e-10))", {2, E}, S2},
    {14, 0, "exp2((%s).x)", {2, E}, S2},
    {15, 0, "sin((%s).x)", {2, E}, S2},
    {16, 0, "cos((%s).x)", {2, E}, S2},
    {17, UNKNOWN, nullptr, {E}, 0},
    {18, UNKNOWN, nullptr, {E}, 0},
    {19, UNKNOWN, nullptr, {E}, 0},
    {20, UNKNOWN, nullptr, {E}, 0},
    {21, UNKNOWN, nullptr, {E}, 0},
    {22, UNKNOWN, nullptr, {E}, 0},
    {23, UNKNOWN, nullptr, {E}, 0},
    {24, UNKNOWN, nullptr, {E}, 0},
    {25, UNKNOWN, nullptr, {E}, 0},
    {26, UNKNOWN, nullptr, {E}, 0},
    {27, UNKNOWN, nullptr, {E}, 0},
    {28, UNKNOWN, nullptr, {E}, 0},
    {29, UNKNOWN, nullptr, {E}, 0},
    {30, UNKNOWN, nullptr, {E}, 0},
    {31, UNKNOWN, nullptr, {E}, 0},
};

// Used for the FLOW comment in the generated text. The length must match the bound in
// rsx_vp_scalar_name.
const char* const k_scalar_names[21] = {"NOP", "MOV", "RCP", "RCC", "RSQ", "EXP", "LOG", "LIT", "BRA", "BRI", "CAL",
                                        "CLI", "RET", "LG2", "EX2", "SIN", "COS", "BRB", "CLB", "PSH", "POP"};
// The index is a set of accepted outcomes: bit 0 less, bit 1 equal, bit 2 greater. Mask 5 = 4 + 1
// accepts greater or less, hence "!=". flow_control writes "false" for 0 and "true" for 7 without
// a lookup.
const char* const k_compare[8] = {"", "<", "==", "<=", ">", "!=", ">=", ""};

}  // namespace

// The mask keeps the index inside the 32 rows: opcode 33 would give row 1.
const rsx_vp_op_row& rsx_vp_vector_row(u32 opcode) { return k_vector[opcode & 31]; }
const rsx_vp_op_row& rsx_vp_scalar_row(u32 opcode) { return k_scalar[opcode & 31]; }
// Range-checked instead of masked, since the name table is shorter than the 32 opcodes.
const char* rsx_vp_scalar_name(u32 opcode) { return opcode < 21 ? k_scalar_names[opcode] : "?"; }
// Bits above the low three are dropped, so 9 reads as 1, "<".
const char* rsx_vp_compare(u32 mask) { return k_compare[mask & 7]; }
