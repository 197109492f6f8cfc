// The diagnostic switches of the fragment-program pipeline build (d3d12_fp_pipeline_diag.cpp):
// what a miss reports (HASHDBG, PSOMISSDBG, CUBEKEYDBG) and the edits and copies of the
// translated text before it is compiled (FP_ONE, FP_KILL, FP_SHOW, FP_IDCOLOR, FP_TEX,
// FP_FORCE, FP_PICK). Each switch is read once. Render thread only.
#pragma once
#include "d3d12/d3d12_fp_pipeline.h"

// Programs HASHDBG counts builds of, and (program word, cube mask) pairs CUBEKEYDBG lists.
constexpr u32 D3D12_FP_HASHDBG_PROGRAMS = 32;
constexpr u32 D3D12_FP_CUBEKEY_PAIRS = 64;
// PSOMISSDBG lines printed.
constexpr u32 D3D12_FP_PSOMISS_REPORTS = 12;

// A miss of `key` for the program at `program_word`, before it is built: HASHDBG counts
// the build, PSOMISSDBG names the fields in which the first cached entry of the same
// program differs, CUBEKEYDBG lists a new (program, cube mask) pair.
void d3d12_fp_miss_diagnostics(const fp_pipeline_key& key, u32 program_word);

// The edits of the translated text in `text` (NUL-terminated, `capacity` bytes) of the
// program at `program_word` with `instructions` instructions, then FP_PICK's copy. The
// edits act on the text's colour-0 output assignment ("float4 _o = ...;" or, with
// several targets, "float4 _o0 = ...;"); an edit whose result would not fit is skipped.
void d3d12_fp_text_diagnostics(char* text, u32 capacity, u32 program_word, int instructions);

// Tests: the switches read again, the lists and budgets emptied.
void d3d12_fp_diag_test_reset();
