// The geometry reuse caches of indexed draws. A draw is keyed by draw_key (its
// parameters) and checked by geometry_hash (a sample of its index and vertex data):
// - frame_draw_cache: direct-mapped, valid for one replay; a draw that repeats within the
//   frame points its record at the geometry its first occurrence put into the rings;
// - static_geometry_cache: 2-way sets, valid across replays; a draw seen with the same
//   hash in an earlier replay is copied once into the GPU-local static vertex and index
//   buffers and from then on recorded with no upload at all.
// Render thread only.
#pragma once
#include "d3d12/d3d12_state.h"
#include "guest_types.h"

struct rsx_state;

// Entries of the per-frame cache (an index is 15 bits of the key).
inline constexpr u32 D3D12_FRAME_DRAW_ENTRIES = 32768;
// Sets of the static cache (two ways each; an index is 14 bits of the key).
inline constexpr u32 D3D12_STATIC_SETS = 16384;
// Copies one replay performs into the static buffers; later promotions wait a replay.
inline constexpr u32 D3D12_STATIC_COPIES_MAX = 4096;
// 256-byte vertices of the 192 MiB static vertex buffer, 32-bit indices of the 16 MiB
// static index buffer; a promotion that does not fit asks for a reset of both.
inline constexpr u32 D3D12_STATIC_VERTICES_MAX = 0xC0000;
inline constexpr u32 D3D12_STATIC_INDICES_MAX = 0x400000;
// Samples of a draw's geometry hash: index positions, and attribute sources per vertex.
inline constexpr u32 D3D12_HASH_SAMPLES = 8;
inline constexpr u32 D3D12_HASH_SOURCES = 4;

// draw_key and geometry_hash of draw (primitive p, first f, count n); false when the draw
// cannot be keyed (no state or guest memory, attribute 0 off, no attribute source).
bool d3d12_draw_key_hash(const rsx_state* state, u32 p, u32 f, u32 n, u64* key, u64* hash);

struct d3d12_frame_draw_entry {
  u64 key, hash;
  u32 generation;
  u32 first, count;
  u32 mask;
  u32 vertex_offset, vertex_count;
  u32 index_offset, index_count;
  u8 gpu;
  u32 descriptor;
};

struct d3d12_static_way {
  u64 key, hash;
  u32 generation;
  u32 first, count;
  u32 mask;
  u32 vertex_offset, vertex_count;
  u32 index_offset, index_count;
  u64 last_used;
  u8 state;  // 0 empty, 1 seen, 2 resident
};

struct d3d12_static_copy {
  u32 src_vertex_bytes, dst_vertex_bytes, vertex_bytes;
  u32 src_index, dst_index, index_count;
};

struct d3d12_geometry_caches {
  d3d12_frame_draw_entry frame[D3D12_FRAME_DRAW_ENTRIES];
  u32 frame_generation;
  d3d12_static_way ways[D3D12_STATIC_SETS][2];
  u32 static_generation;
  u32 static_vertices_used, static_indices_used;
  d3d12_static_copy copies[D3D12_STATIC_COPIES_MAX];
  u32 copy_count;
  bool static_cache_full;
};
extern d3d12_geometry_caches g_d3d12_geometry;

// The counters of the frame report, reset by it.
struct d3d12_geometry_counters {
  u32 static_hits, static_misses, static_promotions;
  u32 gpu_fetch_fallbacks;
  double draw_key_seconds;
};
extern d3d12_geometry_counters g_d3d12_geometry_counters;

// The frame-cache entry of key K (whether it is valid is the caller's test).
d3d12_frame_draw_entry& d3d12_frame_entry(u64 key);
// The valid entry for (K, H, f, n), or null.
d3d12_frame_draw_entry* d3d12_frame_lookup(u64 key, u64 hash, u32 first, u32 count);

enum class d3d12_static_result { none, miss, promote, hit };
// The static lookup of (K, H, f, n) with the draw's mask; *way is the matching way (or
// null on a miss). A hit refreshes the way and counts; the other outcomes re-arm it.
d3d12_static_result d3d12_static_lookup(u64 key, u64 hash, u32 first, u32 count, u32 mask, d3d12_static_way** way);
// After a miss: the way chosen for the key (written as seen), or null when every way is
// resident and used in this replay.
d3d12_static_way* d3d12_static_choose(u64 key, u64 hash, u32 first, u32 count);
// A promotion of the ring batch (base B, count b) with r indices from index position
// i0: true when queued (the way becomes resident); false when the static buffers are full
// (static_cache_full is set).
bool d3d12_static_promote(d3d12_static_way& way, u32 batch_base, u32 batch_count, u32 i0, u32 r);

// Replay, before the first draw: the pending static copies (and their barriers).
void d3d12_static_copies(d3d12_backend_state& s);
// Replay, end of the records: every record's indexed, static_cached and gpu_fetch
// cleared, the vertex batch closed, the per-frame cache's generation advanced.
void d3d12_geometry_frame_end(d3d12_backend_state& s);
// Replay, after the frame-end fencing: a requested reset of the static caches, once the
// GPU is idle.
void d3d12_static_reset_pending(d3d12_backend_state& s);
void d3d12_geometry_test_reset();
