// The vertex-program reader: program length, the boolean-branch test, the attribute
// scan, the branch bits, operand texts and (conditional) register writes.
#include <cstring>

#include "shaders/rsx_vp_microcode.h"
#include "shaders/rsx_vp_tables.h"

// Walks microcode to find a program's length, its use of boolean branches and the attributes it
// reads, and produces the HLSL pieces for operands and register writes. The walks stop at the
// first end bit or at the last whole instruction within the byte bound. The branch bits are stored
// here only; these functions do not consult them. Both text functions rely on component order x,
// y, z, w as indices 0 to 3.
u32 rsx_vp_branch_bits = 0;

namespace {
const char k_components[] = "xyzw";
}

u32 rsx_vp_length(const u32* program, u32 length) {
  if (!program) return 0;
  // A partial tail is dropped: 40 bytes hold 2 instructions.
  const u32 n = rsx_vp_capacity(length);
  for (u32 i = 0; i < n; ++i)
    if (rsx_vp_end(rsx_vp_at(program, i))) return i + 1;
  return 0;
}

u32 rsx_vp_uses_bool_branch(const u32* program, u32 length) {
  if (!program) return 0;
  const u32 n = rsx_vp_capacity(length);
  for (u32 i = 0; i < n; ++i) {
    const rsx_vp_insn insn = rsx_vp_at(program, i);
    const u32 op = rsx_vp_scalar_op(insn);
    // Tested before the end bit, so a branch in the last instruction counts as well.
    if (op == RSX_VP_SCALAR_BRB || op == RSX_VP_SCALAR_CLB) return 1;
    if (rsx_vp_end(insn)) break;
  }
  return 0;
}

int rsx_vp_scan(const u32* program, u32 length, rsx_vp_scan_result* out) {
  if (!program || !out) return -1;
  u32 mask = 0, simple = 1;
  const u32 n = rsx_vp_capacity(length);
  for (u32 i = 0; i < n; ++i) {
    const rsx_vp_insn insn = rsx_vp_at(program, i);
    const u32 sources[3] = {rsx_vp_source0(insn), rsx_vp_source1(insn), rsx_vp_source2(insn)};
    u32 reads = 0;
    const u32 vop = rsx_vp_vector_op(insn), sop = rsx_vp_scalar_op(insn);
    // An operation with an empty write mask or opcode 0 adds no reads, and its row is not
    // consulted, so it cannot make the program non-simple.
    if (rsx_vp_vector_mask(insn) != 0 && vop != 0) {
      const rsx_vp_op_row& row = rsx_vp_vector_row(vop);
      if (row.flags & VP_ROW_UNKNOWN) simple = 0;
      reads |= row.reads;
    }
    if (rsx_vp_scalar_mask(insn) != 0 && sop != 0) {
      const rsx_vp_op_row& row = rsx_vp_scalar_row(sop);
      if (row.flags & VP_ROW_UNKNOWN) simple = 0;
      // Both operations share the three source fields, so their reads are merged. If bit 1 is set,
      // source 1 has type 2 and the input index is 3, the mask gains 0x8.
      reads |= row.reads;
    }
    // Every input operand of one instruction names word1's attribute.
    for (u32 s = 0; s < 3; ++s)
      if ((reads >> s) & 1u && rsx_vp_source_type(sources[s]) == 2) mask |= 1u << rsx_vp_input_index(insn);
    if (rsx_vp_end(insn)) {
      out->attribute_mask = simple ? mask : 0xFFFFu;
      out->simple = simple;
      return static_cast<int>(i + 1);
    }
  }
  out->attribute_mask = 0xFFFFu;
  out->simple = 0;
  return -1;
}

void rsx_vp_set_branch_bits(u32 bits) { rsx_vp_branch_bits = bits; }

const char* rsx_vp_operand(u32 source, u32 abs, u32 input_index, u32 constant_index, u32 relative,
                           u32 address_register, u32 address_component, char* out) {
  char reg[48];
  switch (rsx_vp_source_type(source)) {
    case 3:
      // A relative index is wrapped to 511 only after the address is added at run time, so all 10
      // bits go into the text. A direct index is wrapped now: 600 becomes vp_c[88].
      if (relative)
        text_format(reg, sizeof reg, "vp_c[(%uu + a%u.%c) & 511u]", constant_index & 1023u, address_register & 1u,
                    k_components[address_component & 3u]);
      else
        text_format(reg, sizeof reg, "vp_c[%u]", constant_index & 511u);
      break;
    case 2:
      text_format(reg, sizeof reg, "v[%u]", input_index & 15u);
      break;
    default:
      text_format(reg, sizeof reg, "r[%u]", rsx_vp_bits(source, 2, 5));
      break;
  }
  char swizzle[5];
  // The x selector sits in the highest two bits, 14 and 15: a swizzle byte of 0x1B in bits 8 to 15
  // gives xyzw, and 0 gives xxxx.
  for (u32 c = 0; c < 4; ++c) swizzle[c] = k_components[rsx_vp_bits(source, 14 - 2 * c, 2)];
  swizzle[4] = 0;
  // The sign is placed outside abs, so a source with both yields the negated absolute value.
  const char* sign = (source >> 16) & 1u ? "-" : "";
  text_format(out, RSX_VP_OPERAND_CHARS, abs ? "%sabs(%s).%s" : "%s(%s).%s", sign, reg, swizzle);
  return out;
}

void rsx_vp_cond_write(text_appender& body, const char* destination_format, u32 index, const char* mask,
                       const rsx_vp_condition& condition) {
  char destination[16];
  text_format(destination, sizeof destination, destination_format, index);
  const u32 cmask = condition.mask & 7u;
  if (!condition.enabled || cmask == 7) {
    if (mask[0]) body.appendf("        %s.%s = _v.%s;\n", destination, mask, mask);
    return;
  }
  if (cmask == 0) return;  // never true
  // One statement per component, as each has its own test: with mask "xz" and swizzle w, z, y, x,
  // x tests cc.w and z tests cc.y.
  for (const char* m = mask; *m; ++m) {
    const char* at = std::strchr(k_components, *m);
    const char letter = at ? condition.swizzle[at - k_components] : 'x';
    body.appendf("        if (cc[%u].%c %s 0.0) %s.%c = _v.%c;\n", condition.reg & 1u, letter, rsx_vp_compare(cmask),
                 destination, *m, *m);
  }
}

float rsx_read_be_float(const u8* p) {
  // Built from single bytes, so host byte order does not matter: 3F 80 00 00 gives 1.0.
  const u32 bits = (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3]);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
