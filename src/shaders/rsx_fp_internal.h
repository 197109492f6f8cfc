// Inside the fragment-program translator: its switches, warning budgets and the header
// builder (apart from the body so that its bound can be tested on its own).
#pragma once
#include "ppu/ppu_diag.h"
#include "shaders/rsx_fp.h"

// RSX_FP_SAFE_DIV and the parsed RSX_FP_DEBUG value, resolved once.
struct rsx_fp_switches {
  bool safe_div;       // RSX_FP_SAFE_DIV set (any value)
  bool debug_on;       // RSX_FP_DEBUG parsed with a register spec starting with r or h
  u64 debug_hash;      // rsx_fp_hash64 with RSX_FP_HASH_SEED of the program to watch
  long debug_instruction;  // the N-th result-producing instruction (from 0)
  char debug_file;     // 'r' or 'h'
  u32 debug_register;  // below 48
  char debug_swizzle[8];   // "" or ".xyzw"-style suffix
  char debug_spec[RSX_FP_DEBUG_SPEC_CHARS + 1];
};
const rsx_fp_switches& rsx_fp_switch_values();
// Parses an RSX_FP_DEBUG value (null: off).
rsx_fp_switches rsx_fp_parse_debug(const char* value, rsx_fp_switches base);

// The translator's warnings, each capped at RSX_FP_WARNING_REPORTS.
extern diag_budget g_fp_warn_compare_layout;
extern diag_budget g_fp_warn_compare_fetch;
extern diag_budget g_fp_warn_gamma_fetch;
extern diag_budget g_fp_warn_sign_fetch;
extern diag_budget g_fp_debug_notice;

// What the header depends on, gathered while the body is written.
struct rsx_fp_header_facts {
  const char* body;            // the finished body (searched for the names it uses)
  bool constants_in_buffer;
  u32 constant_count;
  u32 cube_mask, volume_mask;
  u32 shadow_units;            // units read by a fetch whose depth-compare record is on
  const rsx_fp_depth_compare* depth_compare;
  bool gamma_support;          // a gamma unit fetched without bx2
  bool expand_support;         // a sign-expand unit or a bx2 fetch by TEX/TXP/TXL/TXB
  bool pack_support, reflect_support;
  u32 outputs;                 // 1-4
  bool depth_output;
  bool safe_div;
};
// Writes the header into out (at most `capacity` - 1 characters; the translator gives
// RSX_FP_HEADER_CHARS + 1). Its length, or -1 when it does not fit.
int rsx_fp_build_header(const rsx_fp_header_facts& facts, char* out, u32 capacity);
