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

// ---- Vertex programs -------------------------------------------------------------------

// Bytes of one vertex-program instruction (four host-order words).
inline constexpr u32 RSX_VP_INSTRUCTION_BYTES = 16;
// Instructions the search for branch targets looks at: an instruction past index 543
// never starts a block of the program-counter loop.
inline constexpr u32 RSX_VP_BLOCK_INSTRUCTIONS = 544;
// Bytes of the translator's body buffer; an append past it fails the translation.
inline constexpr u32 RSX_VP_BODY_BYTES = 196608;
// Iterations of the program-counter loop; a program still running after them ends.
inline constexpr u32 RSX_VP_LOOP_ITERATIONS = 16384;
// Entries of the generated call stack; a deeper call overwrites the top entry.
inline constexpr u32 RSX_VP_CALL_DEPTH = 8;
// Smallest output capacity the translator accepts (a smaller one fails at once).
inline constexpr u32 RSX_VP_MIN_CAPACITY = 256;
// Characters of one operand text, its NUL included.
inline constexpr u32 RSX_VP_OPERAND_CHARS = 96;
// Characters of one expression, its NUL included.
inline constexpr u32 RSX_VP_EXPRESSION_CHARS = 1024;
// Vertex attributes and outputs of the generated shaders.
inline constexpr u32 RSX_VP_ATTRIBUTES = 16;

// ---- Compiled-shader cache --------------------------------------------------------------

// Bytes of a cache file's header (source hash, blob hash, blob size, profile).
inline constexpr u32 RSX_SHADER_CACHE_HEADER_BYTES = 76;
// Blob sizes a cache file may hold; a compiled blob outside them is used but never
// written, a file claiming one is a miss. Real bytecode is never below its own header.
inline constexpr u32 RSX_SHADER_BLOB_MIN = 32;
inline constexpr u32 RSX_SHADER_BLOB_MAX = 4194304;
// Characters of the cache folder and of a file's whole path (the Win32 path limit);
// a longer folder leaves the cache off, a longer file path only compiles.
inline constexpr u32 RSX_SHADER_CACHE_PATH_UNITS = 259;
// Characters of a compile profile in the cache file ("vs_5_0"), its NUL padding after.
inline constexpr u32 RSX_SHADER_PROFILE_BYTES = 8;

// ---- Per-draw vertex shaders ----------------------------------------------------------

// Compiled per-draw vertex shaders kept; a new program past it evicts the least
// recently used entry.
inline constexpr u32 RSX_VS_CACHE_ENTRIES = 2048;
// Start slots the memo remembers (indexed by start slot & 63).
inline constexpr u32 RSX_VP_MEMO_ENTRIES = 64;
// Bytes of each per-draw translation buffer, and of the whole-buffer pipeline text.
inline constexpr u32 RSX_VP_DRAW_TEXT_BYTES = 256 * 1024;
inline constexpr u32 RSX_VP_PIPELINE_TEXT_BYTES = 64 * 1024;
// Prints of each per-draw message per process.
inline constexpr u32 RSX_VP_FAIL_REPORTS = 4;
inline constexpr u32 RSX_VP_CACHED_REPORTS = 6;
// Per-draw shaders VP_DUMP writes to vp2_dump.hlsl, and instructions of its [VPRAW] list.
inline constexpr u32 RSX_VP_DUMP_SHADERS = 4;
inline constexpr u32 RSX_VP_DUMP_RAW_INSTRUCTIONS = 3;
