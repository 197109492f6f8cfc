// Per-draw shader constants: the vertex block (b0: the 512 transform constants and the
// position fields) and the fragment block (b1: the program's inline constants and
// fp_alpha) of every guest-shader draw, written at capture time into the current upload
// half, with a memo per block kind so that a draw whose block equals the last one shares
// its slot. And the fragment-program facts (length, hash, unit masks, constant offsets)
// that the block writer and the pipeline cache read. Render thread only.
#pragma once
#include "d3d12/d3d12_limits.h"
#include "d3d12/d3d12_record.h"

// One fragment program in guest memory as last seen.
struct rsx_fp_analysis_entry {
  u32 program_word;  // the SHADER_PROGRAM word it was built for
  u32 address;       // guest effective address of the program
  u32 length;        // bytes (at most D3D12_FP_PROGRAM_MAX, at least 16); 0 = empty entry
  u32 hash;          // rsx_fp_hash32 of the program
  u8 head[16];       // the first 16 raw bytes
  u32 samples[3];    // raw words at 4 (length / 16), 4 (length / 8), 4 ((3 length) / 16)
  u32 tail;          // raw word at length - 16
  u16 units_read;
  u16 flagged_units;        // with every unit flagged
  u16 depth_compare_units;  // with every unit flagged
  u16 constant_count;       // at most D3D12_FP_BLOCK_CONSTANTS
  u16 constant_offsets[D3D12_FP_BLOCK_CONSTANTS];  // byte offsets from the program start
};

// The entry of the program named by a SHADER_PROGRAM word (bits 0-1: 1 local memory,
// else main memory; bits 2-31 the offset), rebuilt when the program changed where the
// hit test looks (head, tail, three sampled words). Null without the guest space or when
// the offset does not resolve. Valid until another program maps to the same index.
const rsx_fp_analysis_entry* rsx_fp_analysis(u32 program_word);

// Writes the record's blocks into slot `slot` of the current half (or points them at the
// last block written when it is byte-for-byte the same) and sets the record's
// constant_slot and fp_constant_slot. Nothing for a slot past the records, without the
// mapped vertex-constant buffer or without an RSX state. vs_slot names the draw's
// per-draw vertex shader (negative: the whole-program one) for the fallback projection.
void d3d12_write_draw_constants(u32 slot, i32 vs_slot, rsx_draw_record* record);
// Forgets both memos: the replay consumed the records and flips the upload half.
void d3d12_constants_frame_reset();

// The centre the zoom follows under DBG_LOCK (set by the vertex tracking diagnostics).
struct d3d12_tracked_centre {
  bool valid;
  double x, y;
};
extern d3d12_tracked_centre g_d3d12_tracked_centre;

// Counted under PERF; the frame report reads and clears them.
struct d3d12_constant_stats {
  u64 vs_block_writes, fp_block_writes;
  double constant_write_seconds;
};
extern d3d12_constant_stats g_d3d12_constant_stats;

// For tests: empties the analysis cache and the memos, forgets the prints and re-reads
// the switches.
void d3d12_constants_test_reset();
void d3d12_fp_analysis_test_reset();  // the analysis cache only
