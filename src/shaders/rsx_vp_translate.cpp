// The vertex-program translator: one RSX vertex program to the text of a Shader Model 5
// vertex shader. Straight-line programs become straight-line code; a program with
// branches, calls or returns becomes a program-counter loop whose blocks start at the
// branch targets and after every flow-control instruction.
//
// Steps, in order:
//  1. checks; empty the body buffer and the block table;
//  2. block starts over the first 544 instructions (flow mode when any flow op);
//  3. per instruction: open its block, operand texts, the vector operation, the flow
//     comment and program-counter text, the scalar operation, the block's close;
//  4. close the last block; any overflow of the body fails the translation;
//  5. assembly: input structure, common block, entry (fetch lines), registers, loop
//     or body, epilogue.
#include <cstring>

#include "shaders/rsx_fp_tables.h"
#include "shaders/rsx_vp_microcode.h"
#include "shaders/rsx_vp_tables.h"
#include "shaders/rsx_vp_texts.h"

namespace {

// Process-wide, render thread only (see rsx_vp.h).
char g_body[RSX_VP_BODY_BYTES];
bool g_block_start[RSX_VP_BLOCK_INSTRUCTIONS + 1];

const char k_components[] = "xyzw";

// Letters of a 4-bit write mask (x = 8, y = 4, z = 2, w = 1), in x y z w order.
void mask_letters(u32 mask, char out[5]) {
  u32 n = 0;
  for (u32 c = 0; c < 4; ++c)
    if ((mask >> (3 - c)) & 1u) out[n++] = k_components[c];
  out[n] = 0;
}

rsx_vp_condition condition_of(const rsx_vp_insn& i) {
  rsx_vp_condition c{};
  c.mask = rsx_vp_bits(i.w[0], 10, 3);
  c.enabled = ((i.w[0] >> 13) & 1u) && c.mask != 7;
  c.reg = (i.w[0] >> 25) & 1u;
  for (u32 k = 0; k < 4; ++k) c.swizzle[k] = k_components[rsx_vp_bits(i.w[0], 8 - 2 * k, 2)];
  return c;
}

struct vp_walk {
  text_appender body{g_body, RSX_VP_BODY_BYTES};
  bool flow = false;
  u32 visited = 0;  // instructions the walk will visit (through the end bit)
  bool block_open = false;
};

// The index a branch may set _pc to: a block start, else -1 (the loop ends there
// instead of spinning through its iterations without matching a block).
int block_index(const vp_walk& st, u32 index) {
  return index < RSX_VP_BLOCK_INSTRUCTIONS && index < st.visited && g_block_start[index] ? static_cast<int>(index) : -1;
}

void expression(char* out, const rsx_vp_op_row& row, const char* const operands[3]) {
  const char* args[5];
  u32 n = 0;
  for (const u8* a = row.args; *a != VP_ARG_END && n < 5; ++a) args[n++] = operands[*a];
  if (rsx_fp_substitute(out, RSX_VP_EXPRESSION_CHARS, row.format, args, n) < 0) out[0] = 0;
}

void open_result(vp_walk& st, const char* expr, const rsx_vp_insn& i) {
  st.body.appendf("    { float4 _v = (float4)(%s);%s\n", expr, (i.w[0] >> 26) & 1u ? " _v = saturate(_v);" : "");
}

void vector_operation(vp_walk& st, const rsx_vp_insn& i, const char* const s[3]) {
  const u32 op = rsx_vp_vector_op(i), mask = rsx_vp_vector_mask(i);
  if (mask == 0 || op == 0) return;
  const rsx_vp_op_row& row = rsx_vp_vector_row(op);
  char letters[5];
  mask_letters(mask, letters);
  if (row.flags & VP_ROW_UNKNOWN) {
    st.body.append("    /* TODO: unhandled VP vec op */\n");
    return;
  }
  if (row.flags & VP_ROW_ARL) {
    st.body.appendf("    { int4 _a = (int4)floor(%s); a%u.%s = _a.%s; }\n", s[0], (i.w[0] >> 24) & 1u, letters, letters);
    return;
  }
  char expr[RSX_VP_EXPRESSION_CHARS];
  expression(expr, row, s);
  if (!expr[0]) {
    st.body.ok = false;
    return;
  }
  open_result(st, expr, i);
  const rsx_vp_condition cond = condition_of(i);
  const u32 output = rsx_vp_bits(i.w[3], 2, 5), temp = rsx_vp_bits(i.w[0], 15, 6);
  if ((i.w[0] >> 30) & 1u && output != 31) rsx_vp_cond_write(st.body, "o[%u]", output & 15u, letters, cond);
  if (temp != 63) rsx_vp_cond_write(st.body, "r[%u]", temp & 31u, letters, cond);
  if ((i.w[0] >> 29) & 1u && (i.w[0] >> 14) & 1u) rsx_vp_cond_write(st.body, "cc[%u]", cond.reg, letters, cond);
  st.body.append("    }\n");
}

// The flow comment (appended now) and the program-counter text (into pc_text, appended
// when the block closes).
void flow_control(vp_walk& st, const rsx_vp_insn& i, u32 pc, char* pc_text, size_t pc_size) {
  const u32 op = rsx_vp_scalar_op(i), target = rsx_vp_branch_target(i);
  const rsx_vp_condition c = condition_of(i);
  st.body.appendf("    /* FLOW %s @%u -> %u cond=%u test=%u swz=%c%c%c%c */\n", rsx_vp_scalar_name(op), pc, target, c.mask,
                  (i.w[0] >> 13) & 1u, c.swizzle[0], c.swizzle[1], c.swizzle[2], c.swizzle[3]);
  char cond[40];
  if (c.mask == 0)
    std::strcpy(cond, "false");
  else if (c.mask == 7)
    std::strcpy(cond, "true");
  else
    text_format(cond, sizeof cond, "(cc[%u].%c %s 0.0)", c.reg, c.swizzle[0], rsx_vp_compare(c.mask));
  const int next = block_index(st, pc + 1), to = block_index(st, target);
  switch (op) {
    case 8:
    case 9:  // BRA, BRI
      text_format(pc_text, pc_size, "        _pc = %s ? %d : %d;\n", cond, to, next);
      break;
    case 10:
    case 11:  // CAL, CLI
      text_format(pc_text, pc_size,
                  "        if (%s) { _cs[_csp] = %d; _csp = min(_csp + 1, 7); _pc = %d; } else _pc = %d;\n", cond, next,
                  to, next);
      break;
    case 12:  // RET
      text_format(pc_text, pc_size,
                  "        if (%s) { if (_csp > 0) { _csp--; _pc = _cs[_csp]; } else _pc = -1; } else _pc = %d;\n", cond,
                  next);
      break;
    default: {  // BRB, CLB: decided by the branch bits now
      const u32 taken = ((rsx_vp_branch_bits >> rsx_vp_bits(i.w[3], 23, 5)) ^ rsx_vp_bits(i.w[3], 28, 1)) & 1u;
      if (taken)
        text_format(pc_text, pc_size, "        _pc = %d;\n", next);
      else if (op == RSX_VP_SCALAR_BRB)
        text_format(pc_text, pc_size, "        _pc = %d;\n", to);
      else
        text_format(pc_text, pc_size, "        _cs[_csp] = %d; _csp = min(_csp + 1, 7); _pc = %d;\n", next, to);
      break;
    }
  }
}

void scalar_operation(vp_walk& st, const rsx_vp_insn& i, const char* const s[3]) {
  const u32 op = rsx_vp_scalar_op(i), mask = rsx_vp_scalar_mask(i);
  if (mask == 0 || op == 0) return;
  const rsx_vp_op_row& row = rsx_vp_scalar_row(op);
  if (row.flags & VP_ROW_UNKNOWN) {
    st.body.append("    /* TODO: VP flow-control op skipped */\n");
    return;
  }
  char expr[RSX_VP_EXPRESSION_CHARS], letters[5];
  expression(expr, row, s);
  if (!expr[0]) {
    st.body.ok = false;
    return;
  }
  mask_letters(mask, letters);
  open_result(st, expr, i);
  const rsx_vp_condition cond = condition_of(i);
  const u32 output = rsx_vp_bits(i.w[3], 2, 5), temp = rsx_vp_bits(i.w[3], 7, 6);
  if (!((i.w[0] >> 30) & 1u) && output != 31) rsx_vp_cond_write(st.body, "o[%u]", output & 15u, letters, cond);
  if (temp != 63) rsx_vp_cond_write(st.body, "r[%u]", temp & 31u, letters, cond);
  st.body.append("    }\n");
}

}  // namespace

int rsx_vp_translate(const u32* program, u32 length, u32 attribute_mask, u32 gpu_fetch, char* out, u32 capacity) {
  if (!program || !out || capacity < RSX_VP_MIN_CAPACITY) return -1;
  vp_walk st;
  std::memset(g_block_start, 0, sizeof g_block_start);
  const u32 n = rsx_vp_capacity(length);

  // Block starts, and how many instructions the walk visits.
  g_block_start[0] = true;
  for (u32 i = 0; i < n; ++i) {
    const rsx_vp_insn insn = rsx_vp_at(program, i);
    if (i < RSX_VP_BLOCK_INSTRUCTIONS && rsx_vp_is_flow(rsx_vp_scalar_op(insn))) {
      const u32 target = rsx_vp_branch_target(insn);
      if (target < RSX_VP_BLOCK_INSTRUCTIONS) g_block_start[target] = true;
      g_block_start[i + 1] = true;
      st.flow = true;
    }
    st.visited = i + 1;
    if (rsx_vp_end(insn)) break;
  }

  for (u32 pc = 0; pc < st.visited; ++pc) {
    const rsx_vp_insn insn = rsx_vp_at(program, pc);
    if (st.flow && pc < RSX_VP_BLOCK_INSTRUCTIONS && g_block_start[pc]) {
      if (st.block_open) st.body.appendf("        _pc = %u;\n    }\n", pc);
      st.body.appendf("    if (_pc == %u) {\n", pc);
      st.block_open = true;
    }
    char s0[RSX_VP_OPERAND_CHARS], s1[RSX_VP_OPERAND_CHARS], s2[RSX_VP_OPERAND_CHARS];
    const u32 input = rsx_vp_input_index(insn), constant = rsx_vp_constant_index(insn);
    const u32 relative = (insn.w[3] >> 1) & 1u, areg = (insn.w[0] >> 24) & 1u, acomp = insn.w[0] & 3u;
    rsx_vp_operand(rsx_vp_source0(insn), (insn.w[0] >> 21) & 1u, input, constant, relative, areg, acomp, s0);
    rsx_vp_operand(rsx_vp_source1(insn), (insn.w[0] >> 22) & 1u, input, constant, relative, areg, acomp, s1);
    rsx_vp_operand(rsx_vp_source2(insn), (insn.w[0] >> 23) & 1u, input, constant, relative, areg, acomp, s2);
    const char* const sources[3] = {s0, s1, s2};

    vector_operation(st, insn, sources);
    char pc_text[160] = "";
    if (rsx_vp_is_flow(rsx_vp_scalar_op(insn))) flow_control(st, insn, pc, pc_text, sizeof pc_text);
    scalar_operation(st, insn, sources);
    if (st.flow && pc_text[0]) {
      st.body.append(pc_text);
      st.body.append("    }\n");
      st.block_open = false;
    }
  }
  if (st.flow && st.block_open) st.body.append("        _pc = -1;\n    }\n");
  if (!st.body.ok) return -1;

  text_appender text(out, capacity);
  if (!gpu_fetch) text.append(RSX_VP_INPUT_STRUCT);
  text.append(RSX_VP_COMMON_BLOCK);
  if (gpu_fetch) {
    text.append(RSX_VP_FETCH_BLOCK);
    for (u32 a = 0; a < RSX_VP_ATTRIBUTES; ++a)
      if ((attribute_mask >> a) & 1u) text.appendf("    v[%u] = gf_fetch(%uu, sv_vid);\n", a, a);
  } else {
    text.append(RSX_VP_PLAIN_ENTRY);
  }
  text.append(RSX_VP_REGISTERS);
  if (st.flow) text.append(RSX_VP_LOOP_OPEN);
  text.append(g_body, st.body.length);
  if (st.flow) text.append("    }\n");
  text.append(RSX_VP_EPILOGUE);
  if (!text.ok) {
    out[0] = 0;
    return -1;
  }
  return static_cast<int>(st.visited);
}

int rsx_vp_to_hlsl(const u32* program, u32 length, char* out, u32 capacity) {
  return rsx_vp_translate(program, length, 0xFFFFu, 0, out, capacity);
}

int rsx_vp_to_hlsl_gpu_fetch(const u32* program, u32 length, u32 available_mask, char* out, u32 capacity) {
  rsx_vp_scan_result scan{};
  u32 mask = 0xFFFFu;
  if (rsx_vp_scan(program, length, &scan) >= 0 && scan.simple)
    mask = (scan.attribute_mask & ~available_mask) ? 0xFFFFu : scan.attribute_mask;
  return rsx_vp_translate(program, length, mask, 1, out, capacity);
}
