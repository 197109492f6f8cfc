// Indexed uploads on the guest-shader path. The ring form converts each distinct guest
// vertex once into the VP vertex ring and writes triangle-list indices (host vertex
// numbers relative to the open vertex batch) into the index ring; the expansion form
// writes every referenced vertex again as a plain triangle list. Render thread only.
#pragma once
#include "guest_types.h"

struct rsx_state;

// The index ring: two halves of 4,194,304 32-bit indices (16 MiB each).
inline constexpr u32 VP_MAX_INDICES = 0x400000;
inline constexpr u64 D3D12_INDEX_RING_HALF_BYTES = 0x1000000;
// Guest vertex indices the reuse cache covers, and the vertices of one half of the VP
// vertex ring: a batch's base + count stays below it.
inline constexpr u32 D3D12_MAX_VERTICES = 0x100000;

// The open group of host vertices that consecutive draws over the same arrays share.
// Its open flag is the capture's vertex_batch_open (closed by every capture that does
// not come from the batch, and by the replay).
struct d3d12_vertex_batch {
  u32 base;   // first host vertex of the batch in the current half
  u32 count;  // host vertices in the batch
  u64 hash;   // layout hash of the draws it serves
  u32 mask;   // attributes its vertices carry
};
extern d3d12_vertex_batch g_d3d12_vertex_batch;

// Ring form: each returns the indices written at the index ring's write position, with
// vertices relative to the batch; 0 on failure (nothing written to the ring). continue:
// the caller found that this draw extends the last indexed record; static: the geometry
// cache needs a batch of its own.
u32 upload_tris_vp_ix(const rsx_state* state, u32 first, u32 count, bool cont, u32 mask, bool is_static);
u32 upload_strip_vp_ix(const rsx_state* state, u32 first, u32 count, bool fan, u32 mask, bool is_static);
u32 upload_quads_vp_ix(const rsx_state* state, u32 first, u32 count, u32 mask, bool is_static);

// Expansion form: each returns the triangle-list vertices written at the VP vertex
// ring's write position (which advances by 256 each); short strips (fewer than 3) and
// quad strips (fewer than 4) write nothing.
u32 expand_tris_vp_ix(const rsx_state* state, u32 first, u32 count, u32 mask);
u32 expand_strip_vp_ix(const rsx_state* state, u32 first, u32 count, bool fan, u32 mask);
u32 expand_quads_vp_ix(const rsx_state* state, u32 first, u32 count, u32 mask);
u32 expand_quadstrip_vp_ix(const rsx_state* state, u32 first, u32 count, u32 mask);

// The guest address of the draw's index array and whether its indices are 16-bit.
u32 d3d12_index_array_address(const rsx_state* state, bool* is16);
// Index value i of the array at address (big-endian, no base index added). The address
// is formed in 32 bits, so it stays inside the guest space and its slack.
u32 d3d12_read_index(u32 address, bool is16, u32 i);

// Closes the batch (the replay's end, and whoever records a draw not from it).
void d3d12_vertex_batch_close();
// The reuse cache's generation (tests of its wrap); 0 before the cache exists.
u32 d3d12_reuse_generation();
void d3d12_reuse_set_generation(u32 generation);
// The tag of guest vertex v (tests); 0 before the cache exists.
u32 d3d12_reuse_tag(u32 v);
void d3d12_index_test_reset();
