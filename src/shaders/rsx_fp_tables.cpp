// Expression and fetch tables of the fragment-program translator.
#include "shaders/rsx_fp_tables.h"

#include <cstring>

#include "shaders/rsx_fp_texts.h"

namespace {

// Maps opcodes to shader text by data instead of code. The translator looks an opcode up among the
// fetch rows and then the expression rows, turns the row's argument list into texts, and lets
// rsx_fp_substitute fill the format with them. A format and its argument list are tied by position
// alone, so they have to be edited together. E ends each list.
constexpr u8 E = FP_ARG_END;

// Operand numbers may repeat or be reordered to suit the format. The lerp row takes {2, 1, 0}, so
// s0 = 0.25, s1 = 8 and s2 = 4 give 4 + 0.25 * (8 - 4) = 5. The 0x1E row has five operands, which
// with E fill args completely. Some formats give a scalar, such as dot; write_result casts it to
// float4, which spreads it over the four components. The second format is used when the
// safe-division switch is on.
const rsx_fp_expr_row k_expr_rows[] = {
    {0x00, FP_ROW_NO_WRITE, nullptr, {E}, nullptr, {E}},
    {0x01, 0, "%s", {0, E}, nullptr, {E}},
    {0x02, 0, "(%s) * (%s)", {0, 1, E}, nullptr, {E}},
    {0x03, 0, "(%s) + (%s)", {0, 1, E}, nullptr, {E}},
    {0x04, 0, "(%s) * (%s) + (%s)", {0, 1, 2, E}, nullptr, {E}},
    {0x05, 0, "dot((%s).xyz, (%s).xyz)", {0, 1, E}, nullptr, {E}},
    {0x06, 0, "dot((%s), (%s))", {0, 1, E}, nullptr, {E}},
    {0x07, 0, "float4(1.0, (%s).y * (%s).y, (%s).z, (%s).w)", {0, 1, 0, 1, E}, nullptr, {E}},
    {0x08, 0, "min((%s), (%s))", {0, 1, E}, nullptr, {E}},
    {0x09, 0, "max((%s), (%s))", {0, 1, E}, nullptr, {E}},
    {0x0A, 0, "(float4)((%s) <  (%s))", {0, 1, E}, nullptr, {E}},
    {0x0B, 0, "(float4)((%s) >= (%s))", {0, 1, E}, nullptr, {E}},
    {0x0C, 0, "(float4)((%s) <= (%s))", {0, 1, E}, nullptr, {E}},
    {0x0D, 0, "(float4)((%s) >  (%s))", {0, 1, E}, nullptr, {E}},
    {0x0E, 0, "(float4)((%s) != (%s))", {0, 1, E}, nullptr, {E}},
    {0x0F, 0, "(float4)((%s) == (%s))", {0, 1, E}, nullptr, {E}},
    {0x10, 0, "frac(%s)", {0, E}, nullptr, {E}},
    {0x11, 0, "floor(%s)", {0, E}, nullptr, {E}},
    {0x13, FP_ROW_PACK, "asfloat(_rsx_pk4b(%s))", {0, E}, nullptr, {E}},
    {0x14, FP_ROW_PACK, "_rsx_up4b((%s).x)", {0, E}, nullptr, {E}},
    {0x15, 0, "ddx(%s)", {0, E}, nullptr, {E}},
    {0x16, 0, "ddy(%s)", {0, E}, nullptr, {E}},
    {0x1A, 0, "(1.0 / (%s).x)", {0, E}, "((%s).x != 0.0 ? 1.0 / (%s).x : 0.0)", {0, 0, E}},
    {0x1B, 0, "rsqrt(abs((%s).x))", {0, E}, nullptr, {E}},
    {0x1C, 0, "exp2((%s).x)", {0, E}, nullptr, {E}},
    {0x1D, 0, "log2(max(abs((%s).x), 1e-10))", {0, E}, nullptr, {E}},
    {0x1E, 0,
     "float4(1.0, max((%s).x, 0.0), ((%s).x > 0.0 && (%s).y > 0.0 ? pow((%s).y, clamp((%s).w, -128.0, 128.0)) : 0.0), 1.0)",
     {0, 0, 0, 0, 0, E}, nullptr, {E}},
    {0x1F, 0, "lerp((%s), (%s), (%s))", {2, 1, 0, E}, nullptr, {E}},
    {0x20, 0, "float4(1.0, 1.0, 1.0, 1.0)", {E}, nullptr, {E}},
    {0x21, 0, "float4(0.0, 0.0, 0.0, 0.0)", {E}, nullptr, {E}},
    {0x22, 0, "cos((%s).x)", {0, E}, nullptr, {E}},
    {0x23, 0, "sin((%s).x)", {0, E}, nullptr, {E}},
    {0x24, FP_ROW_PACK, "asfloat(_rsx_pk2h(%s))", {0, E}, nullptr, {E}},
    {0x25, FP_ROW_PACK, "_rsx_up2h((%s).x)", {0, E}, nullptr, {E}},
    {0x26, 0, "((%s).x > 0.0 ? pow((%s).x, (%s).x) : ((%s).x == 0.0 ? 1.0 : 0.0))", {0, 0, 1, 1, E}, nullptr, {E}},
    {0x27, FP_ROW_PACK, "asfloat(_rsx_pk4ub(%s))", {0, E}, nullptr, {E}},
    {0x28, FP_ROW_PACK, "_rsx_up4ub((%s).x)", {0, E}, nullptr, {E}},
    {0x29, FP_ROW_PACK, "asfloat(_rsx_pk2us(%s))", {0, E}, nullptr, {E}},
    {0x2A, FP_ROW_PACK, "_rsx_up2us((%s).x)", {0, E}, nullptr, {E}},
    {0x2C, FP_ROW_PACK, "asfloat(_rsx_pk4ub(_rsx_lin2srgb(%s)))", {0, E}, nullptr, {E}},
    {0x2D, FP_ROW_PACK, "_rsx_srgb2lin(_rsx_up4ub((%s).x))", {0, E}, nullptr, {E}},
    {0x2E, 0, "(dot((%s).xy, (%s).xy) + (%s).x)", {0, 1, 2, E}, nullptr, {E}},
    {0x36, FP_ROW_REFLECT, "float4(_rsx_rfl((%s).xyz, (%s).xyz), 1.0)", {0, 1, E}, nullptr, {E}},
    {0x38, 0, "dot((%s).xy, (%s).xy)", {0, 1, E}, nullptr, {E}},
    {0x39, 0,
     "(dot((%s).xyz, (%s).xyz) > 0.0 ? float4(normalize((%s).xyz), 1.0) : float4(0.0, 0.0, 0.0, 1.0))",
     {0, 0, 0, E}, nullptr, {E}},
    {0x3A, 0, "(%s) / (%s).x", {0, 1, E}, "((%s).x != 0.0 ? (%s) / (%s).x : (float4)0.0)", {1, 0, 1, E}},
    {0x3B, 0, "(abs(%s) > 0.0 ? (%s) / sqrt(abs((%s).x)) : (float4)0.0)", {0, 0, 1, E}, nullptr, {E}},
    {0x3C, 0, "float4(1.0, (%s).y, (%s).y > 0.0 ? exp2((%s).w) : 0.0, 1.0)", {0, 0, 0, E}, nullptr, {E}},
    {0x3D, FP_ROW_NO_WRITE, nullptr, {E}, nullptr, {E}},
    {0x3E, FP_ROW_NO_WRITE, nullptr, {E}, nullptr, {E}},
};

constexpr u8 U = FP_FA_UNIT, T = FP_FA_TEXTURE, M = FP_FA_METHOD, C = FP_FA_COORDS;

// The coordinate text is joined in as a literal, so its own "%s" become part of the format. The
// unit appears twice, in the texture name and in the sampler index, which is why these argument
// lists start with U, U.
#define SAMPLE_SINGLE(coords) "rsx_tex%u.Sample(rsx_samp[%u], " coords ")"
// The five columns follow rsx_fp_unit_class: compare, cube, volume, single, array. A null format
// makes fetch_expression fail the translation, as for a depth-compared unit read by TXD, TXL or
// TXB. For TXL on unit 2 of the array, the list T, M, U, 0, C, 1 gives
// "rsx_tex[2].SampleLevel(rsx_samp[2], (s0).xy, (s1).x)", with s0 and s1 standing for the operand
// texts. Those six arguments and E fill the seven places of a list.
const rsx_fp_fetch_row k_fetch_rows[] = {
    {0x17,  // TEX
     {"_rsx_shadow%u((%s).xyz)", SAMPLE_SINGLE("(%s).xyz"), SAMPLE_SINGLE("(%s).xyz"),
      SAMPLE_SINGLE("(%s).xy"), RSX_FP_SAMPLE_ARRAY " (%s).xy)"},
     {{U, 0, E}, {U, U, 0, E}, {U, U, 0, E}, {U, U, 0, E}, {U, U, 0, E}}},
    {0x18,  // TXP: a cube coordinate is a direction, so it is not divided
     {"_rsx_shadow%u((%s).xyz / (%s).w)", SAMPLE_SINGLE("(%s).xyz"), SAMPLE_SINGLE("(%s).xyz / (%s).w"),
      SAMPLE_SINGLE("(%s).xy / (%s).w"), RSX_FP_SAMPLE_ARRAY " (%s).xy / (%s).w)"},
     {{U, 0, 0, E}, {U, U, 0, E}, {U, U, 0, 0, E}, {U, U, 0, 0, E}, {U, U, 0, 0, E}}},
    {0x19,  // TXD
     {nullptr, "rsx_tex%u.SampleGrad(rsx_samp[%u], (%s).xyz, (%s).xyz, (%s).xyz)",
      "rsx_tex%u.SampleGrad(rsx_samp[%u], (%s).xyz, (%s).xyz, (%s).xyz)",
      "rsx_tex%u.SampleGrad(rsx_samp[%u], (%s).xy, (%s).xy, (%s).xy)",
      "rsx_tex[%u].SampleGrad(rsx_samp[%u], (%s).xy, (%s).xy, (%s).xy)"},
     {{E}, {U, U, 0, 1, 2, E}, {U, U, 0, 1, 2, E}, {U, U, 0, 1, 2, E}, {U, U, 0, 1, 2, E}}},
    {0x2F,  // TXL
     {nullptr, "%s.%s(rsx_samp[%u], (%s).%s, (%s).x)", "%s.%s(rsx_samp[%u], (%s).%s, (%s).x)",
      "%s.%s(rsx_samp[%u], (%s).%s, (%s).x)", "%s.%s(rsx_samp[%u], (%s).%s, (%s).x)"},
     {{E}, {T, M, U, 0, C, 1, E}, {T, M, U, 0, C, 1, E}, {T, M, U, 0, C, 1, E}, {T, M, U, 0, C, 1, E}}},
    {0x31,  // TXB
     {nullptr, "%s.%s(rsx_samp[%u], (%s).%s, (%s).x)", "%s.%s(rsx_samp[%u], (%s).%s, (%s).x)",
      "%s.%s(rsx_samp[%u], (%s).%s, (%s).x)", "%s.%s(rsx_samp[%u], (%s).%s, (%s).x)"},
     {{E}, {T, M, U, 0, C, 1, E}, {T, M, U, 0, C, 1, E}, {T, M, U, 0, C, 1, E}, {T, M, U, 0, C, 1, E}}},
};
#undef SAMPLE_SINGLE

}  // namespace

// The row is static data, so the pointer stays valid and is not to be freed. Null makes
// translate_opcode write a comment into the shader and carry on.
const rsx_fp_expr_row* rsx_fp_expr_row_of(u32 opcode) {
  for (const rsx_fp_expr_row& row : k_expr_rows)
    if (row.opcode == opcode) return &row;
  return nullptr;
}

// Null here is the normal answer for arithmetic opcodes and sends translate_opcode on to the
// expression table.
const rsx_fp_fetch_row* rsx_fp_fetch_row_of(u32 opcode) {
  for (const rsx_fp_fetch_row& row : k_fetch_rows)
    if (row.opcode == opcode) return &row;
  return nullptr;
}

// "(%s) + (%s)" with "a" and "b" gives "(a) + (b)" and returns 9. Both markers take text, so unit
// numbers have to be formatted beforehand. Inserted text is not scanned again.
int rsx_fp_substitute(char* out, size_t size, const char* format, const char* const* args, u32 count) {
  size_t length = 0;
  u32 next = 0;
  auto put = [&](const char* text, size_t n) {
    // The extra 1 keeps a byte free for the terminating zero.
    if (length + n + 1 > size) return false;
    std::memcpy(out + length, text, n);
    length += n;
    return true;
  };
  for (const char* p = format; *p; ++p) {
    bool ok;
    if (p[0] == '%' && (p[1] == 's' || p[1] == 'u')) {
      // A marker beyond the supplied arguments becomes empty text rather than reading past the
      // array.
      const char* arg = next < count ? args[next] : "";
      ++next;
      ok = put(arg, std::strlen(arg));
      ++p;
    } else {
      // Any other character is copied as it stands, including a percent sign not followed by s or
      // u.
      ok = put(p, 1);
    }
    if (!ok) {
      // On overflow the caller is left with an empty string, not a cut-off expression.
      if (size) out[0] = 0;
      return -1;
    }
  }
  out[length] = 0;
  return static_cast<int>(length);
}
