// The fragment-program translator: one RSX fragment program to the text of a
// Shader Model 5 pixel shader, a header followed by a body that runs the program
// instruction by instruction on register arrays.
//
// Steps, in order:
//  1. checks (arguments, depth-compare layouts of the units read, constant scan) and
//     the body prologue, written straight into `out`;
//  2. the walk: per instruction, close the flow-control blocks that end here, decode,
//     read the inline constant, build the three operand texts, then
//  3. flow control, or the opcode's expression (table) or fetch (table) with its gamma
//     and sign-expand wrapping, and
//  4. the result write (scale, saturate, write mask, execute mask, set condition);
//  5. the outputs (register file, count, depth from r[1].z, NaN to 0);
//  6. the header, built apart, and the final assembly header + body.
// Every text goes through a bounded appender: any overflow fails the whole translation.
#include <cstdio>
#include <cstring>

#include "shaders/rsx_fp_internal.h"
#include "shaders/rsx_fp_microcode.h"
#include "shaders/rsx_fp_tables.h"
#include "shaders/text_appender.h"

namespace {

// Builds the shader body in the caller's buffer while fp_state gathers what the header will need:
// shadow units, support functions and output slots written. That is why the header is made last
// and the body is then moved up to make room for it. rsx_fp_to_hlsl drives the walk and hands each
// slot to flow_control or to translate_opcode followed by write_result. An error is either a text
// that overflowed, seen in body.ok, or st.failed; both end in -1. Static tables and buffers mean
// one translation at a time.
constexpr u32 k_expr_size = RSX_FP_EXPRESSION_CHARS + 1;
constexpr u32 k_operand_size = RSX_FP_OPERAND_CHARS + 1;
const char k_components[4] = {'x', 'y', 'z', 'w'};

// Clearing both files and the condition registers makes a register that is read before it is
// written yield 0.
const char k_prologue[] =
    "    float4 r[48]; float4 h[48];\n"
    "    [unroll] for (int _i = 0; _i < 48; _i++) { r[_i] = (float4)0; h[_i] = (float4)0; }\n"
    "    float4 cc0 = (float4)0; float4 cc1 = (float4)0;\n";

// Comparison of an execute mask (bit 0 less, bit 1 equal, bit 2 greater).
const char* const k_compare_ops[8] = {"", "<", "==", "<=", ">", "!=", ">=", ""};
// Indexed by a 3-bit field, so the eight entries cover each value without a range check; entries 0
// and 4 leave the result unscaled.
const char* const k_scales[8] = {"", " * 2.0", " * 4.0", " * 8.0", "", " / 2.0", " / 4.0", " / 8.0"};
// Output slot registers of each file, slot 0-3.
const u32 k_full_slots[4] = {0, 2, 3, 4};
// write_result marks slots with these tables and write_outputs reads registers through them, so
// both must use the same file's row. Slot 1 is r[2] in the full file and h[4] in the half file.
const u32 k_half_slots[4] = {0, 4, 6, 8};

// Both offsets are byte positions in the program. An else_offset of 0 means there is no else part,
// or that it has already been opened.
struct fp_block {
  u32 end, else_offset;
  bool loop;
};

// Lives for one translation. The body writes into the caller's buffer, and the depth, gamma, sign
// and switch pointers are borrowed, so they must outlast the call.
struct fp_state {
  text_appender body;
  bool failed = false;  // a failure that is not an overflow of the body
  u32 cube_mask, volume_mask;
  bool in_buffer;
  const rsx_fp_depth_compare* depth;
  const u8* gamma;
  const u8* sign;
  const rsx_fp_switches* sw;
  bool debug_this = false;
  long debug_seen = 0;   // result-producing instructions so far
  bool debug_reached = false;
  fp_block blocks[RSX_FP_BLOCK_DEPTH];
  u32 depth_count = 0, open_loops = 0, loops = 0;
  u32 written[2] = {0, 0};  // output slots written, full and half file
  bool pack = false, reflect = false, expand = false;
  u32 shadow_units = 0;

  fp_state(char* out, u32 cap) : body(out, cap) {}
};

bool compare_unit(const fp_state& st, u32 unit) { return st.depth && st.depth[unit].enable != 0; }
// A missing table reads as 0 for each unit, which means no gamma decoding and no sign expansion.
u8 byte_of(const u8* table, u32 unit) { return table ? table[unit] : 0; }

// Two bits per component from bit low upward: a field of 0xE4 gives "xyzw" and a field of 0 gives
// "xxxx".
void swizzle_letters(u32 word, u32 low, char out[5]) {
  for (u32 i = 0; i < 4; ++i) out[i] = k_components[rsx_fp_bits(word, low + 2 * i, 2)];
  out[4] = 0;
}

// Bits 9 to 12 stand for x to w, so bits 9 and 11 give "xz". An empty mask becomes "xyzw", because
// a register followed by a bare dot would not compile.
void mask_letters(u32 w0, char out[5]) {
  u32 n = 0;
  for (u32 i = 0; i < 4; ++i)
    if ((w0 >> (9 + i)) & 1u) out[n++] = k_components[i];
  if (n == 0) {
    std::memcpy(out, "xyzw", 5);
    return;
  }
  out[n] = 0;
}

// The condition of a flow-control instruction.
void condition_text(u32 w1, char out[32]) {
  u32 exec = rsx_fp_bits(w1, 18, 3);
  if (exec == 7) {
    std::strcpy(out, "true");
  } else if (exec == 0) {
    std::strcpy(out, "false");
  } else {
    // Only the first swizzle component is tested, as an if needs a scalar. An execute mask of 4 on
    // cc0 with component x gives "cc0.x > 0.0".
    text_format(out, 32, "cc%u.%c %s 0.0", (w1 >> 31) & 1u, k_components[rsx_fp_bits(w1, 21, 2)],
                k_compare_ops[exec]);
  }
}

// Step 6 of the walk order: blocks that end or switch to their else part here.
void close_blocks(fp_state& st, u32 offset) {
  // Several blocks can end at one offset, so closing repeats from the innermost outward. Only an
  // exact match counts; a block whose end is not reached stays open until the walk is over.
  while (st.depth_count > 0) {
    fp_block& top = st.blocks[st.depth_count - 1];
    if (offset == top.end) {
      st.body.append("    }\n");
      // Keeps open_loops right, which flow_control consults before it writes a break.
      if (top.loop) --st.open_loops;
      --st.depth_count;
    } else if (top.else_offset != 0 && offset == top.else_offset) {
      st.body.append("    } else {\n");
      // Cleared so that the else is opened once; the block itself stays on the stack until its end
      // offset.
      top.else_offset = 0;
      return;
    } else {
      return;
    }
  }
}

void flow_control(fp_state& st, const rsx_fp_slot& s) {
  u32 op = rsx_fp_opcode(s.w[0]);
  char cond[32];
  condition_text(s.w[1], cond);
  if (op == 0) {
    // A break outside a loop would not compile, so there it is dropped.
    if (st.open_loops > 0) st.body.appendf("    if (%s) break;\n", cond);
    return;
  }
  if (op == 2 || op == 3 || op == 4) {
    // Words 2 and 3 count in units of 4 bytes: a value of 20 means byte 80. An else offset equal
    // to the end describes an empty else part and is treated as none.
    u32 end = s.w[3] * 4u;
    u32 else_offset = s.w[2] * 4u;
    if (else_offset == end) else_offset = 0;
    // The walk only moves forward, so an end at or before this slot could not be met again, and
    // one at the very next slot would enclose nothing.
    if (end <= s.offset + 16) {
      st.body.append("    /* TODO: malformed flow-control op skipped */\n");
      return;
    }
    if (st.depth_count == RSX_FP_BLOCK_DEPTH) {
      // Skipping the block would run its body (and its else part) unconditionally.
      st.failed = true;
      return;
    }
    if (op == 2) {
      st.blocks[st.depth_count++] = {end, else_offset, false};
      st.body.appendf("    if (%s) {\n", cond);
      return;
    }
    st.blocks[st.depth_count++] = {end, 0, true};
    ++st.open_loops;
    // Numbered across the whole shader, so nested loops get distinct counter names.
    u32 n = st.loops++;
    // An increment of 0 would never reach the limit, so 1 is used. Start 0, end 4 and increment 0
    // give "for (int _l0 = 0; _l0 < 4; _l0 += 1)". The if in front opens no brace of its own, so
    // close_blocks needs just one to end the loop.
    u32 increment = rsx_fp_bits(s.w[2], 19, 8);
    st.body.appendf("    if (%s) [loop] for (int _l%u = %u; _l%u < %u; _l%u += %u) {\n", cond, n,
                    rsx_fp_bits(s.w[2], 10, 8), n, rsx_fp_bits(s.w[2], 2, 8), n, increment ? increment : 1u);
    return;
  }
  st.body.append("    /* TODO: CAL/RET flow-control op skipped */\n");
}

// The expression of a fetch opcode into expr; false fails the translation.
bool fetch_expression(fp_state& st, const rsx_fp_slot& s, const rsx_fp_fetch_row& row,
                      const char* const operands[3], char* expr) {
  u32 op = rsx_fp_opcode(s.w[0]);
  u32 unit = rsx_fp_unit(s.w[0]);
  bool compare = compare_unit(st, unit);
  // The order decides: comparison wins over cube, and cube over volume. With cube_mask = 4, unit 2
  // is a cube and unit 0 becomes single, named rsx_tex0. With both masks 0, unit 0 belongs to the
  // array and is named rsx_tex[0].
  rsx_fp_unit_class cls = compare ? FP_UNIT_COMPARE
                          : (st.cube_mask >> unit) & 1u   ? FP_UNIT_CUBE
                          : (st.volume_mask >> unit) & 1u ? FP_UNIT_VOLUME
                          : (st.cube_mask | st.volume_mask) ? FP_UNIT_SINGLE
                                                            : FP_UNIT_ARRAY;
  // The budget limits only the message; the translation fails with or without it.
  if (!row.format[cls]) {
    if (g_fp_warn_compare_fetch.take(RSX_FP_WARNING_REPORTS))
      std::fprintf(stderr, "[RSX fp] unsupported depth comparison fetch on texture unit %u\n", unit);
    return false;
  }
  // Recorded for the header, because the expression calls this unit's shadow function.
  if (compare) st.shadow_units |= 1u << unit;
  char unit_text[4], texture[16];
  text_format(unit_text, sizeof unit_text, "%u", unit);
  if (st.cube_mask | st.volume_mask)
    text_format(texture, sizeof texture, "rsx_tex%u", unit);
  else
    text_format(texture, sizeof texture, "rsx_tex[%u]", unit);
  bool spatial = cls == FP_UNIT_CUBE || cls == FP_UNIT_VOLUME;
  const char* args[7];
  u32 count = 0;
  for (const u8* a = row.args[cls]; *a != FP_ARG_END; ++a) {
    switch (*a) {
      case FP_FA_UNIT: args[count++] = unit_text; break;
      case FP_FA_TEXTURE: args[count++] = texture; break;
      case FP_FA_METHOD: args[count++] = op == 0x2F ? "SampleLevel" : "SampleBias"; break;
      case FP_FA_COORDS: args[count++] = spatial ? "xyz" : "xy"; break;
      // The remaining kinds are the operand numbers 0 to 2, which index the operand texts
      // directly.
      default: args[count++] = operands[*a]; break;
    }
  }
  if (rsx_fp_substitute(expr, k_expr_size, row.format[cls], args, count) < 0) return false;

  // Gamma decode, then sign expansion (not of a compared depth).
  u8 gamma = byte_of(st.gamma, unit);
  bool bx2 = rsx_fp_bx2(s.w[0]);
  // The new text contains expr itself, so it is built apart and then copied back.
  char wrapped[k_expr_size];
  // A bx2 fetch skips gamma. rsx_fp_flagged_texture_units applies the same rule when the header
  // decides on the gamma function, so the two must change together.
  if (gamma != 0 && !bx2) {
    if (text_format(wrapped, k_expr_size, "_rsx_gamma_input(%s, %uu)", expr, gamma & 0xFu) < 0) return false;
    std::memcpy(expr, wrapped, std::strlen(wrapped) + 1);
  }
  if (!compare) {
    u8 sign = byte_of(st.sign, unit);
    u32 mask = sign & 0x1Fu;
    // Components already gamma-decoded are not expanded as well, while 0xF0 preserves bit 4, the
    // 16-bit selector. A sign value of 0x1F with gamma 0x07 leaves 0x18: only w is expanded, in
    // the 16-bit form.
    mask &= ~u32(gamma) | 0xF0u;
    // A bx2 fetch expands all four components whatever the table says. Otherwise the call is left
    // out when no component remains.
    if (bx2 || (sign != 0 && (mask & 0xFu) != 0)) {
      if (text_format(wrapped, k_expr_size, "_rsx_expand_input(%s, %uu, %s)", expr, bx2 ? 15u : mask,
                      bx2 ? "true" : "false") < 0)
        return false;
      std::memcpy(expr, wrapped, std::strlen(wrapped) + 1);
    }
  }
  // The expand function is declared for sign-expand units and bx2 fetches of TEX, TXP,
  // TXL and TXB (TXD's wrapped text declares it through the body search).
  if (op != 0x19 && (bx2 || byte_of(st.sign, unit) != 0)) st.expand = true;
  return true;
}

// Fetch opcodes 0x33 and 0x34: counted as fetches, translated as unhandled. False
// fails the translation.
bool odd_fetch(fp_state& st, u32 op, u32 w0) {
  u32 unit = rsx_fp_unit(w0);
  if (compare_unit(st, unit)) {
    if (g_fp_warn_compare_fetch.take(RSX_FP_WARNING_REPORTS))
      std::fprintf(stderr, "[RSX fp] unsupported depth comparison fetch on texture unit %u\n", unit);
    return false;
  }
  // Comparison and gamma fail the translation, whereas sign expansion below is only reported. On
  // success the opcode finds no expression row, so it ends as a comment in the shader.
  if (byte_of(st.gamma, unit) != 0 && !rsx_fp_bx2(w0)) {
    if (g_fp_warn_gamma_fetch.take(RSX_FP_WARNING_REPORTS))
      std::fprintf(stderr, "[RSX fp] gamma fetch opcode %u unsupported on unit %u\n", op, unit);
    return false;
  }
  if (rsx_fp_bx2(w0) || byte_of(st.sign, unit) != 0) {
    if (g_fp_warn_sign_fetch.take(RSX_FP_WARNING_REPORTS))
      std::fprintf(stderr, "[RSX fp] sign-expand fetch opcode %u unsupported on unit %u (read unexpanded)\n", op, unit);
  }
  return true;
}

// Step 5: writes `expr` to the destination and condition registers.
void write_result(fp_state& st, const rsx_fp_slot& s, const char* expr) {
  u32 w0 = s.w[0], w1 = s.w[1], w2 = s.w[2];
  bool has_dest = !((w0 >> 30) & 1u);
  bool set_cc = (w0 >> 8) & 1u;
  // With neither a destination nor a condition update, the expression has no effect and is
  // dropped.
  if (!has_dest && !set_cc) return;
  const char* scale = k_scales[rsx_fp_bits(w2, 28, 3)];
  // Applied after the scale: 0.75 with a scale of 2 becomes 1.5 and is then clamped to 1.
  const char* sat = (w0 >> 31) & 1u ? " _v = saturate(_v);" : "";
  char mask[5];
  mask_letters(w0, mask);
  bool half = (w0 >> 7) & 1u;
  const char* file = half ? "h" : "r";
  u32 index = rsx_fp_bits(w0, 1, 6);
  u32 exec = rsx_fp_bits(w1, 18, 3);
  // The value is computed into _v before the register is touched, so an instruction may read the
  // register it writes. The cast to float4 also spreads scalar expressions.
  if (has_dest && exec == 7 && !set_cc) {
    st.body.appendf("    { float4 _v = (float4)(%s)%s;%s %s[%u].%s = _v.%s; }\n", expr, scale, sat, file,
                    index, mask, mask);
  } else {
    st.body.appendf("    { float4 _v = (float4)(%s)%s;%s\n", expr, scale, sat);
    if (!has_dest) {
      st.body.appendf("      cc%u.%s = _v.%s;\n", (w1 >> 30) & 1u, mask, mask);
    } else {
      if (exec == 7) {
        st.body.appendf("      %s[%u].%s = _v.%s;\n", file, index, mask, mask);
      } else if (exec == 0) {
        st.body.append("      /* exec_if=none: write suppressed */\n");
      } else {
        char cc_swizzle[5];
        swizzle_letters(w1, 21, cc_swizzle);
        // The test is made per component, and a component that fails it is assigned its own old
        // value. _p is taken before the condition register is updated, so an instruction can test
        // and set the same one.
        st.body.appendf("      float4 _p = (float4)((cc%u).%s %s (float4)0.0);\n"
                        "      %s[%u].%s = (_p.%s != 0.0) ? _v.%s : %s[%u].%s;\n",
                        (w1 >> 31) & 1u, cc_swizzle, k_compare_ops[exec], file, index, mask, mask, mask,
                        file, index, mask);
      }
      // Copied from the register after the write, so a component held back by the execute mask
      // sets the condition from its old value, not from _v.
      if (set_cc) st.body.appendf("      cc%u.%s = %s[%u].%s;\n", (w1 >> 30) & 1u, mask, file, index, mask);
    }
    st.body.append("    }\n");
  }
  // Slots count as written even when the execute mask suppresses or limits the write. A write to
  // r[3] sets bit 2 of written[0], which leads to at least three outputs.
  if (has_dest) {
    const u32* slots = half ? k_half_slots : k_full_slots;
    for (u32 k = 0; k < 4; ++k)
      if (slots[k] == index) st.written[half ? 1 : 0] |= 1u << k;
  }
}

// Discards if any of the four swizzled components passes, unlike condition_text, which looks at
// one. Mask 0 can never pass and writes nothing.
void kill(fp_state& st, u32 w1) {
  u32 exec = rsx_fp_bits(w1, 18, 3);
  if (exec == 0) return;
  if (exec == 7) {
    st.body.append("    discard;\n");
    return;
  }
  char cc_swizzle[5];
  swizzle_letters(w1, 21, cc_swizzle);
  st.body.appendf("    if (any(cc%u.%s %s (float4)0)) discard;\n", (w1 >> 31) & 1u, cc_swizzle,
                  k_compare_ops[exec]);
}

// Step 3: the instruction's expression into expr (empty: none); false fails.
bool translate_opcode(fp_state& st, const rsx_fp_slot& s, const char* const operands[3], char* expr) {
  // Empty text tells the caller there is no result. Kill, no-write rows and unhandled opcodes
  // leave it so, and they are not counted towards the debug instruction either.
  expr[0] = 0;
  u32 op = rsx_fp_opcode(s.w[0]);
  if (op == 0x12) {
    kill(st, s.w[1]);
    return true;
  }
  if (const rsx_fp_fetch_row* fetch = rsx_fp_fetch_row_of(op)) return fetch_expression(st, s, *fetch, operands, expr);
  // Has to run before the expression lookup, which would otherwise turn these opcodes into a mere
  // comment without the unit checks.
  if ((op == 0x33 || op == 0x34) && !odd_fetch(st, op, s.w[0])) return false;
  const rsx_fp_expr_row* row = rsx_fp_expr_row_of(op);
  if (!row) {
    st.body.appendf("    /* TODO: unhandled FP opcode 0x%02X (%s) words %08X %08X %08X %08X */\n", op,
                    rsx_fp_opcode_name(op), s.w[0], s.w[1], s.w[2], s.w[3]);
    return true;
  }
  if (row->flags & FP_ROW_NO_WRITE) return true;
  if (row->flags & FP_ROW_PACK) st.pack = true;
  if (row->flags & FP_ROW_REFLECT) st.reflect = true;
  // Both the switch and a second format in the row are needed; the other rows keep their normal
  // form. The argument list must come from the same form as the format.
  bool safe = st.sw->safe_div && row->safe_format;
  const char* format = safe ? row->safe_format : row->format;
  const u8* order = safe ? row->safe_args : row->args;
  const char* args[6];
  u32 count = 0;
  for (; order[count] != FP_ARG_END; ++count) args[count] = operands[order[count]];
  return rsx_fp_substitute(expr, k_expr_size, format, args, count) >= 0;
}

void write_outputs(fp_state& st, bool half, u32 outputs, bool depth_output) {
  const char* file = half ? "h" : "r";
  const u32* slots = half ? k_half_slots : k_full_slots;
  // A lone colour is returned directly, without the output structure. A value compared with itself
  // is false only for NaN, so the test turns NaN components into 0.
  if (outputs == 1 && !depth_output) {
    st.body.appendf("    float4 _o = %s[0];\n    return (_o == _o) ? _o : (float4)0;\n}\n", file);
    return;
  }
  st.body.append("    PSOutput _out;\n");
  // Slots below the highest written one are output too, even if the program did not write them;
  // they then hold the 0 from the prologue.
  for (u32 k = 0; k < outputs; ++k)
    st.body.appendf("    float4 _o%u = %s[%u];\n    _out.t%u = (_o%u == _o%u) ? _o%u : (float4)0;\n", k, file,
                    slots[k], k, k, k, k);
  // Depth comes from the full file even when the colours come from the half file.
  if (depth_output) st.body.append("    float _d = r[1].z;\n    _out.depth = (_d == _d) ? saturate(_d) : 0.0;\n");
  st.body.append("    return _out;\n}\n");
}

// Checks only the units the program fetches from, so a bad record on an unused unit does no harm.
// Any nonzero enable switches comparison on, but only 1 is accepted. Running before any text is
// written, it also rules out comparison on cube and volume units.
bool check_depth_layouts(const u8* program, u32 max_len, u32 cube_mask, u32 volume_mask,
                         const rsx_fp_depth_compare* depth) {
  if (!depth) return true;
  u32 units = rsx_fp_texture_units(program, max_len);
  for (u32 n = 0; n < RSX_FP_TEXTURE_UNITS; ++n) {
    if (!((units >> n) & 1u) || depth[n].enable == 0) continue;
    const rsx_fp_depth_compare& d = depth[n];
    if (d.enable != 1 || d.function > 7 || d.pcf > 1 || d.unnormalized > 1 || (((cube_mask | volume_mask) >> n) & 1u)) {
      if (g_fp_warn_compare_layout.take(RSX_FP_WARNING_REPORTS))
        std::fprintf(stderr, "[RSX fp] unsupported depth comparison layout on texture unit %u\n", n);
      return false;
    }
  }
  return true;
}

}  // namespace

// Returns the number of instructions walked, or -1, in which case the buffer may hold partial
// text. With constants from the buffer, a program without an end instruction is rejected by the
// constant scan; with inline constants the walk simply stops at max_len.
int rsx_fp_to_hlsl(const u8* program, u32 max_len, u32 shader_control, u32 cube_mask, u32 volume_mask,
                   u32 constants_in_buffer, const rsx_fp_depth_compare* depth_compare, const u8* gamma,
                   const u8* sign_expand, char* out, u32 capacity, u32* constant_count) {
  // 1. Checks and preparation.
  if (!program || !out || capacity == 0) return -1;
  if (!check_depth_layouts(program, max_len, cube_mask, volume_mask, depth_compare)) return -1;
  u32 constants = 0;
  if (constants_in_buffer) {
    static rsx_fp_constant_table table;  // render thread only; 32 KiB kept off the stack
    int n = rsx_fp_scan_constants(program, max_len, &table);
    if (n < 0) return -1;
    constants = static_cast<u32>(n);
  }
  // Set before the translation, so it can hold a count even if a later step fails; it is 0 when
  // constants are written inline.
  if (constant_count) *constant_count = constants;

  fp_state st(out, capacity);
  st.cube_mask = cube_mask;
  st.volume_mask = volume_mask;
  st.in_buffer = constants_in_buffer != 0;
  st.depth = depth_compare;
  st.gamma = gamma;
  st.sign = sign_expand;
  st.sw = &rsx_fp_switch_values();
  if (st.sw->debug_on) st.debug_this = rsx_fp_hash64(program, max_len, RSX_FP_HASH_SEED) == st.sw->debug_hash;
  st.body.append(k_prologue);
  if (st.debug_this) st.body.append("    float4 _rsx_dbg = (float4)0;\n");

  // 2. The walk.
  int instructions = 0;
  u32 constant_index = 0;
  u64 offset = 0;
  while (offset + 16 <= max_len && st.body.ok && !st.failed) {
    rsx_fp_slot s;
    rsx_fp_decode(program, static_cast<u32>(offset), &s);
    // Comes before the slot's own text, so that closing braces and else parts land in front of the
    // instruction they precede.
    close_blocks(st, s.offset);
    ++instructions;
    // Stays zero if the constant does not fit in the program.
    float constant[4] = {0, 0, 0, 0};
    if (s.has_const && rsx_fp_const_fits(s, max_len)) {
      for (u32 i = 0; i < 4; ++i) {
        u32 bits = rsx_fp_sanitize_constant(rsx_fp_word(program + s.offset + 16 + 4 * i));
        std::memcpy(&constant[i], &bits, 4);
      }
    }
    u32 input = rsx_fp_bits(s.w[0], 13, 4);
    // In a flow-control slot word 3 holds the end offset, so its upper bits must not be taken for
    // operand modifiers.
    bool perspective = !s.flow && ((s.w[3] >> 31) & 1u);
    const rsx_fp_source sources[3] = {
        {s.w[1], ((s.w[1] >> 29) & 1u) != 0, rsx_fp_bits(s.w[2], 19, 3)},
        {s.w[2], ((s.w[2] >> 18) & 1u) != 0, rsx_fp_bits(s.w[2], 22, 3)},
        {s.w[3], !s.flow && ((s.w[3] >> 18) & 1u) != 0, rsx_fp_bits(s.w[2], 25, 3)},
    };
    char operand_text[3][k_operand_size];
    const char* operands[3];
    for (u32 i = 0; i < 3; ++i) {
      if (rsx_fp_operand(sources[i], input, perspective, constant, s.has_const, st.in_buffer, constant_index,
                         operand_text[i]) < 0)
        st.failed = true;
      operands[i] = operand_text[i];
    }
    // Advanced after the operands, which still need this slot's index, and once per slot with a
    // constant, flow control included. That matches the order in which rsx_fp_scan_constants fills
    // its table.
    if (s.has_const) ++constant_index;
    if (st.failed) break;

    if (s.flow) {
      flow_control(st, s);
    } else {
      char expr[k_expr_size];
      if (!translate_opcode(st, s, operands, expr)) {
        st.failed = true;
        break;
      }
      if (expr[0]) {
        // The capture precedes write_result, so instruction 2 shows the register after two results
        // and before the third is written.
        if (st.debug_this && st.debug_seen++ == st.sw->debug_instruction) {
          st.body.appendf("    _rsx_dbg = (float4)((%c[%u])%s);\n", st.sw->debug_file, st.sw->debug_register,
                          st.sw->debug_swizzle);
          st.debug_reached = true;
        }
        write_result(st, s, expr);
      }
    }
    // Tested after translation, because the end instruction can carry a result of its own.
    if (s.is_end) break;
    offset = s.next;
  }
  if (st.failed || !st.body.ok) return -1;
  // Blocks that end beyond the last slot visited are closed here, or the braces would not balance.
  while (st.depth_count > 0) {
    st.body.append("    }\n");
    --st.depth_count;
  }

  // Outputs.
  bool half;
  // With 0xFFFFFFFF as control the file is inferred: half only if h[0] was written and r[0] was
  // not. Otherwise bit 0x40 selects the full file.
  if (shader_control == 0xFFFFFFFFu)
    half = !(st.written[0] & 1u) && (st.written[1] & 1u);
  else
    half = !(shader_control & 0x40u);
  u32 written = st.written[half ? 1 : 0];
  // The highest slot written sets the count: 0b0100 gives 3 even though slot 1 was not written.
  u32 outputs = (written & 8u) ? 4 : (written & 4u) ? 3 : (written & 2u) ? 2 : 1;
  bool depth_output = shader_control != 0xFFFFFFFFu && (shader_control & 0x0Eu) != 0;
  if (st.debug_this) {
    // Placed in both files so that write_outputs shows it whichever one it reads; w is set to 1
    // after the capture.
    st.body.append("    { float4 _d = _rsx_dbg; _d.w = 1.0; r[0] = _d; h[0] = _d; }\n");
    if (g_fp_debug_notice.take(RSX_FP_DEBUG_REPORTS))
      std::fprintf(stderr, "[RSX fp] RSX_FP_DEBUG %016llx: %s after instruction %ld%s\n",
                   static_cast<unsigned long long>(st.sw->debug_hash), st.sw->debug_spec, st.sw->debug_instruction,
                   st.debug_reached ? "" : " not reached (program is shorter)");
  }
  write_outputs(st, half, outputs, depth_output);
  if (!st.body.ok) return -1;

  // Header, then the final assembly.
  static char header[RSX_FP_HEADER_CHARS + 1];  // render thread only
  rsx_fp_header_facts facts{};
  // The header is built while the body still starts at out, so this must precede the move below.
  facts.body = out;
  facts.constants_in_buffer = st.in_buffer;
  facts.constant_count = constants;
  facts.cube_mask = cube_mask;
  facts.volume_mask = volume_mask;
  facts.shadow_units = st.shadow_units;
  facts.depth_compare = depth_compare;
  facts.gamma_support = gamma && rsx_fp_flagged_texture_units(program, max_len, gamma) != 0;
  facts.expand_support = st.expand;
  facts.pack_support = st.pack;
  facts.reflect_support = st.reflect;
  facts.outputs = outputs;
  facts.depth_output = depth_output;
  facts.safe_div = st.sw->safe_div;
  int header_len = rsx_fp_build_header(facts, header, sizeof header);
  if (header_len < 0) return -1;
  u32 body_len = st.body.length;
  // Summed in 64 bits so it cannot wrap. A header of 1000 and a body of 5000 characters need a
  // capacity of 6001.
  if (u64(header_len) + body_len + 1 > capacity) return -1;
  // The ranges can overlap, hence memmove; the extra byte carries the terminating zero along.
  std::memmove(out + header_len, out, body_len + 1);
  std::memcpy(out, header, static_cast<size_t>(header_len));
  return instructions;
}

// Fixes the volume mask to 0 and takes constants from the buffer, so a program lacking its end
// instruction gives -1.
int rsx_fp_translate(const u8* program, u32 max_len, u32 shader_control, u32 cube_mask,
                     const rsx_fp_depth_compare* depth_compare, const u8* gamma, const u8* sign_expand,
                     char* out, u32 capacity, u32* constant_count) {
  return rsx_fp_to_hlsl(program, max_len, shader_control, cube_mask, 0, 1, depth_compare, gamma, sign_expand, out,
                        capacity, constant_count);
}
