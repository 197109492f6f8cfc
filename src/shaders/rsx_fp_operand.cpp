// The text of one source operand: register, input attribute or constant, then
// swizzle, absolute value, clamp and negate.
#include "shaders/rsx_fp_microcode.h"
#include "shaders/text_appender.h"

namespace {

// Builds an operand from the inside out: a base text is chosen by the low two bits of the word,
// then swizzled, then wrapped in abs, clamp and negation. The order is fixed, so a negated,
// clamped absolute value is clamped before its sign changes. Each stage writes into a buffer of
// the same bound, and a text that does not fit ends the call with -1.
const char* const k_input_names[16] = {
    "_rsx_wpos(input.position)", "saturate(input.col0)", "saturate(input.col1)", "input.fog",
    "input.tc0", "input.tc1", "input.tc2", "input.tc3", "input.tc4", "input.tc5", "input.tc6",
    "input.tc7", "input.tc8", "input.tc9",
    "(input._rsx_front ? float4(1,1,1,1) : float4(-1,-1,-1,-1))", "float4(0,0,0,0)",
};

// Clamp selectors 1-4; 0, 5, 6 and 7 do not clamp.
const char* const k_clamp_ranges[8] = {
    nullptr, "-65504.0, 65504.0", "-2.0, 2.0", "-1.0, 1.0", "0.0, 1.0", nullptr, nullptr, nullptr,
};

const char k_components[4] = {'x', 'y', 'z', 'w'};

}  // namespace

int rsx_fp_operand(const rsx_fp_source& op, u32 input_index, bool perspective,
                   const float constant[4], bool has_constant, bool constants_in_buffer,
                   u32 constant_index, char* out) {
  constexpr size_t size = RSX_FP_OPERAND_CHARS + 1;
  char base[size];
  // 0 is a register (bit 8 picks the h file, bits 2-7 the index), 1 an input; 2 and 3 both take
  // the constant branches.
  u32 type = op.word & 3u;
  int n;
  if (type == 0) {
    n = text_format(base, size, "%s[%u]", (op.word >> 8) & 1u ? "h" : "r", rsx_fp_bits(op.word, 2, 6));
  } else if (type == 1) {
    u32 index = input_index & 15u;
    // Indices 4-13 are the texture coordinates; colours, fog, position and facing are not
    // multiplied.
    if (perspective && index >= 4 && index <= 13)
      n = text_format(base, size, "(%s * _rsx_inv_w(input.position))", k_input_names[index]);
    else
      n = text_format(base, size, "%s", k_input_names[index]);
  } else if (!has_constant) {
    n = text_format(base, size, "float4(0,0,0,0)");
  } else if (constants_in_buffer) {
    n = text_format(base, size, "fp_constants[%u]", constant_index);
  } else {
    // "%g" writes the C locale's decimal point: a comma would change the argument count
    // of float4(), so nothing in the runtime may change LC_NUMERIC.
    n = text_format(base, size, "float4(%g,%g,%g,%g)", constant[0], constant[1], constant[2], constant[3]);
  }
  if (n < 0) return -1;

  char swizzle[5];
  // Two bits per component from bit 9 up, x first: a field of 0xE4 gives "xyzw", 0 gives "xxxx".
  for (u32 i = 0; i < 4; ++i) swizzle[i] = k_components[rsx_fp_bits(op.word, 9 + 2 * i, 2)];
  swizzle[4] = 0;
  char swizzled[size];
  if (text_format(swizzled, size, "(%s).%s", base, swizzle) < 0) return -1;

  const char* abs_open = op.abs ? "abs(" : "";
  const char* abs_close = op.abs ? ")" : "";
  const char* range = k_clamp_ranges[op.clamp & 7u];
  bool negate = (op.word >> 17) & 1u;
  // The minus stays outside the clamp: with range 0 to 1 an input of 3 gives -1, whereas negating
  // first would give 0.
  if (range && negate)
    return text_format(out, size, "-(clamp(%s%s%s, %s))", abs_open, swizzled, abs_close, range);
  if (range) return text_format(out, size, "clamp(%s%s%s, %s)", abs_open, swizzled, abs_close, range);
  if (negate) return text_format(out, size, "-(%s%s%s)", abs_open, swizzled, abs_close);
  return text_format(out, size, "%s%s%s", abs_open, swizzled, abs_close);
}
