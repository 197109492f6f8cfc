// RSX fragment programs: the microcode reader, the translator to Shader Model 5 HLSL
// and the text patches the renderer applies before compiling. Pure byte and text code,
// render thread only. Every reader takes the first stored byte and a byte bound, and
// never reads a 16-byte slot that does not lie wholly inside the bound.
#pragma once
#include "guest_types.h"
#include "shaders/shaders_limits.h"

// ---- Reader --------------------------------------------------------------------------

// A stored word: big-endian with its two 16-bit halves exchanged.
u32 rsx_fp_word(const u8* p);
// Bytes from the start through the end instruction (its inline constant counted when
// it fits); 0 for a null program or no end instruction within max_len.
u32 rsx_fp_length(const u8* program, u32 max_len);

// Replaced constant values since start-up (NaN and infinities).
extern u64 rsx_fp_sanitized_constants;
// NaN gives +0.0, an infinity +-3.0e38; every other value passes unchanged.
u32 rsx_fp_sanitize_constant(u32 bits);

struct rsx_fp_constant_table {
  u32 count;
  float values[RSX_FP_MAX_CONSTANTS][4];
};
// The inline constants in program order, decoded and sanitised; the count, or -1 (null
// argument, no end instruction, a constant past max_len, a 2,049th constant).
int rsx_fp_scan_constants(const u8* program, u32 max_len, rsx_fp_constant_table* table);

// Seeded FNV-1a 64 over "FPS1", every instruction's stored bytes (constants skipped)
// and the instruction and constant counts (u32 little-endian); 0 on a malformed program.
u64 rsx_fp_hash64(const u8* program, u32 max_len, u64 seed);
// The translator's seed of rsx_fp_hash64 (also the one RSX_FP_DEBUG names).
inline constexpr u64 RSX_FP_HASH_SEED = 0x14650FB0739D0383ull;
// FNV-1a 32 over every instruction's stored bytes, constants skipped.
u32 rsx_fp_hash32(const u8* program, u32 max_len);

// Units read by any texture fetch (bit n = unit n), also without an end instruction.
u32 rsx_fp_texture_units(const u8* program, u32 max_len);
// Units fetched without bx2 whose flag byte is non-zero; 0 on a null argument or no end.
u32 rsx_fp_flagged_texture_units(const u8* program, u32 max_len, const u8 flags[16]);
// Units read by TEX, TXP, TXL or TXB whose flag byte is non-zero; 0 on a null argument
// or no end.
u32 rsx_fp_depth_compare_units(const u8* program, u32 max_len, const u8 flags[16]);
// The colour outputs want sRGB encoding.
bool rsx_fp_wants_srgb_output(u32 shader_packer, u32 shader_control, u32 surface_format);
// "?" for opcodes without a name and above 63.
const char* rsx_fp_opcode_name(u32 opcode);

// ---- Translator ----------------------------------------------------------------------

// One source operand: its word (word1, word2 or word3) and the absolute-value bit and
// clamp selector that other words carry for it.
struct rsx_fp_source {
  u32 word;
  bool abs;
  u32 clamp;
};
// The text of one source operand into out (RSX_FP_OPERAND_CHARS + 1 bytes); its length,
// or -1 when it does not fit.
int rsx_fp_operand(const rsx_fp_source& operand, u32 input_index, bool perspective,
                   const float constant[4], bool has_constant, bool constants_in_buffer,
                   u32 constant_index, char* out);

// Per-unit depth-compare record: enable (1), compare function 0-7, PCF 0/1,
// unnormalised coordinates 0/1.
struct rsx_fp_depth_compare {
  u8 enable, function, pcf, unnormalized;
};

// The pixel shader text of one program, header then body, NUL-terminated in out.
// Returns the instructions translated (at least 1), or -1; on -1 out holds no usable
// text. depth_compare, gamma and sign_expand are 16-entry tables or null.
int rsx_fp_to_hlsl(const u8* program, u32 max_len, u32 shader_control, u32 cube_mask,
                   u32 volume_mask, u32 constants_in_buffer,
                   const rsx_fp_depth_compare* depth_compare, const u8* gamma,
                   const u8* sign_expand, char* out, u32 capacity, u32* constant_count);
// The renderer's form: no 3D units, constants from the constant buffer.
int rsx_fp_translate(const u8* program, u32 max_len, u32 shader_control, u32 cube_mask,
                     const rsx_fp_depth_compare* depth_compare, const u8* gamma,
                     const u8* sign_expand, char* out, u32 capacity, u32* constant_count);
// Makes the next translation read RSX_FP_SAFE_DIV and RSX_FP_DEBUG again (tests).
void rsx_fp_reload_switches();

// ---- Text patches --------------------------------------------------------------------

struct rsx_fp_texture_size {
  u32 width, height, depth;
};
// Scales the coordinate of every plain Sample call of the units in unit_mask (not in
// excluded_mask) by 1/size; the number of insertions, or -1 when one did not fit
// (insertions made before stay).
int rsx_fp_patch_texcoord_scale(char* text, u32 capacity, u32 unit_mask,
                                const rsx_fp_texture_size sizes[16], u32 excluded_mask,
                                u32 volume_mask);
// Encodes the colour outputs as sRGB; 1, or -1 with the text unchanged.
int rsx_fp_patch_srgb_output(char* text, u32 capacity);
// Discards pixels whose alpha fails alpha_func (0x200-0x206); 1 patched, 0 nothing to
// do, -1 with the text unchanged.
int rsx_fp_patch_alpha_test(char* text, u32 capacity, u32 alpha_func);
