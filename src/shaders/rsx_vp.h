// RSX vertex programs: the microcode reader and the translator to Shader Model 5 HLSL.
// A program is the transform-program buffer as the method state keeps it: 16-byte
// instructions of four host-order words. Every reader takes the first word and a byte
// bound, and never reads an instruction whose 16 bytes do not lie wholly inside it.
// Render thread only: the branch bits, the body buffer and the block table are
// process-wide and not locked, so translations must not overlap.
#pragma once
#include "guest_types.h"
#include "shaders/shaders_limits.h"
#include "shaders/text_appender.h"

// ---- Reader --------------------------------------------------------------------------

// Instructions through the first end bit; 0 for a null program or no end bit within
// length bytes.
u32 rsx_vp_length(const u32* program, u32 length);
// 1 when an instruction up to the end bit has scalar opcode BRB (17) or CLB (18).
u32 rsx_vp_uses_bool_branch(const u32* program, u32 length);

struct rsx_vp_scan_result {
  u32 attribute_mask;  // input attributes read (bit n = v[n]); 0xFFFF when not simple
  u32 simple;          // 1 when every operation was recognised
};
// The attributes a program reads: the instruction count through the end bit, or -1
// (null argument, no end bit within length: then mask 0xFFFF, simple 0).
int rsx_vp_scan(const u32* program, u32 length, rsx_vp_scan_result* out);

// The boolean branch bits (the transform branch bits) that BRB and CLB are decided on
// at translation time; the per-draw cache sets them before every translation.
extern u32 rsx_vp_branch_bits;
void rsx_vp_set_branch_bits(u32 bits);

// The text of one source operand (17-bit field) into out (RSX_VP_OPERAND_CHARS);
// returns out.
const char* rsx_vp_operand(u32 source, u32 abs, u32 input_index, u32 constant_index, u32 relative,
                           u32 address_register, u32 address_component, char* out);

// The condition of a write: enable (conditional write), mask (bit 0 less, 1 equal,
// 2 greater than zero), the condition register and the swizzle letter of each of the
// components x, y, z, w.
struct rsx_vp_condition {
  u32 enabled;
  u32 mask;
  u32 reg;
  char swizzle[4];
};
// Appends the write of _v into the destination ("o[%u]", "r[%u]" or "cc[%u]" with
// index) for the write mask letters ("xz"); a conditional write tests each component
// through its own condition swizzle. An append that does not fit turns body.ok off.
void rsx_vp_cond_write(text_appender& body, const char* destination_format, u32 index, const char* mask,
                       const rsx_vp_condition& condition);

// The big-endian IEEE-754 single at p.
float rsx_read_be_float(const u8* p);

// ---- Translator ----------------------------------------------------------------------

// The vertex-shader text of one program into out (NUL-terminated): the instructions
// translated (at least 1), or -1 (null argument, capacity below 256, a body or output
// that does not fit). attribute_mask selects the attributes the fetch variant reads.
int rsx_vp_translate(const u32* program, u32 length, u32 attribute_mask, u32 gpu_fetch, char* out, u32 capacity);
// The input-structure variant: attributes ATTR0-ATTR15 of the vertex buffer.
int rsx_vp_to_hlsl(const u32* program, u32 length, char* out, u32 capacity);
// The GPU-fetch variant: attributes decoded from gf_raw (t20) through GPUVtxDesc (b2);
// a simple program fetches only the attributes it reads when all are available.
int rsx_vp_to_hlsl_gpu_fetch(const u32* program, u32 length, u32 available_mask, char* out, u32 capacity);
