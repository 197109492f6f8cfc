// Limits of the shader translation, each with what it bounds and what the bound answers.
#pragma once
#include "guest_types.h"

// Inline constants of one fragment program kept by the constant scan; the 2,049th fails
// the scan (the constant buffer of the pixel shader is declared with this many at most).
inline constexpr u32 RSX_FP_MAX_CONSTANTS = 2048;
// Registers of each register file in the generated body (r[48], h[48]).
inline constexpr u32 RSX_FP_REGISTERS = 48;
// Characters of the generated header; one more fails the translation.
inline constexpr u32 RSX_FP_HEADER_CHARS = 32767;
// Characters of one expression (the buffer holds one more for the NUL).
inline constexpr u32 RSX_FP_EXPRESSION_CHARS = 639;
// Characters of one operand text.
inline constexpr u32 RSX_FP_OPERAND_CHARS = 199;
// Nesting depth of flow-control blocks; a deeper block fails the translation.
inline constexpr u32 RSX_FP_BLOCK_DEPTH = 32;
// Texture units of the fragment side.
inline constexpr u32 RSX_FP_TEXTURE_UNITS = 16;
// Prints of each translator warning per process.
inline constexpr u32 RSX_FP_WARNING_REPORTS = 32;
// Prints of the RSX_FP_DEBUG capture notice per process.
inline constexpr u32 RSX_FP_DEBUG_REPORTS = 8;
// Characters of the RSX_FP_DEBUG register spec.
inline constexpr u32 RSX_FP_DEBUG_SPEC_CHARS = 31;
// Expressions the text patches take from a return statement (1 to this many).
inline constexpr u32 RSX_FP_PATCH_EXPRESSION_CHARS = 95;
// Characters of the sRGB patch's new tail and of the alpha patch's replacement.
inline constexpr u32 RSX_FP_SRGB_TAIL_CHARS = 1023;
inline constexpr u32 RSX_FP_ALPHA_TAIL_CHARS = 511;
