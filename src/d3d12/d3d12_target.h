// The renderer's host targets keyed by guest surface address: offscreen colour targets,
// depth targets, cube composites (six colour targets in the faces of one cube texture)
// and mip-chain composites (consecutive colour targets in the levels of one texture),
// with the rule that decides whether a host target still matches guest memory. Render
// thread only, inside the replay and its target pre-pass; nothing is locked.
#pragma once
#include "d3d12/d3d12_state.h"

// Offscreen colour targets; each owns offscreen RTV slot n and view-heap slot n + 5.
inline constexpr u32 D3D12_COLOUR_TARGETS = 1024;
inline constexpr u32 D3D12_COLOUR_TARGET_SRV_BASE = 5;
inline constexpr u32 D3D12_COLOUR_HINTS = 4096;
inline constexpr u32 D3D12_COLOUR_FILTER_WORDS = 32;  // 2,048 bits
// Depth targets; each owns DSV slot n of their own heap and view-heap slots 1,040 + 2n
// (depth) and 1,041 + 2n (stencil).
inline constexpr u32 D3D12_DEPTH_TARGETS = 64;
inline constexpr u32 D3D12_DEPTH_TARGET_SRV_BASE = 1040;
inline constexpr u32 D3D12_DEPTH_FILTER_WORDS = 4;  // 256 bits
// Composites built from colour targets, and the levels a mip chain holds.
inline constexpr u32 D3D12_CUBE_COMPOSITES = 128;
inline constexpr u32 D3D12_MIP_CHAINS = 64;
inline constexpr u32 D3D12_MIP_CHAIN_LEVELS = 10;
// Offscreen creations logged: the first few show that render to texture happens.
inline constexpr u32 D3D12_RT_CREATE_REPORTS = 8;

// Surface locations.
inline constexpr u8 D3D12_LOC_LOCAL = 1;
inline constexpr u8 D3D12_LOC_MAIN = 2;

struct colour_target_entry {
  d3d12_handle resource;  // 0: a free slot
  u32 offset;
  u32 guest_width, guest_height;
  u32 host_width, host_height;
  u32 format;  // DXGI 10, 2, 41 or 28
  u32 state;
  u32 content_version;  // never 0; new at creation and whenever the target is written
  u32 used;             // used in this replay
  u8 location;
  u8 depth_view;  // receives a depth target's content; never filled from guest memory
  u8 swizzled;
  u8 write_back;
  u32 pitch;
  u64 last_use;   // render_count
  u32 byte_size;  // guest width x height x bytes per pixel, 0xFFFFFFFF past 32 bits
  u64 hash_serial, validation_serial;
  u32 write_gen;
  u32 hashed_address, content_hash, hashed_length;
};

struct depth_target_entry {
  d3d12_handle resource;  // 0: free
  u32 offset;
  u32 guest_width, guest_height;
  u32 host_width, host_height;
  u32 state;
  u32 cleared;          // 1 once cleared in full
  u32 write_count;      // +1 per clear and per draw with depth writes or the stencil test
  u32 converted_count;  // write_count at the last depth-to-colour conversion
  u64 last_use;
  u8 location;
  u32 byte_size;
  u64 write_serial, validation_serial;
  u32 write_gen;
  u32 hashed_address, content_hash, hashed_length;
};

struct cube_composite_entry {
  d3d12_handle resource;
  u32 offset, face_width, face_height, format, state;
  u32 face_versions[6];  // 0xFFFFFFFF: must be copied
  u8 location;
  u64 last_use;
  u32 used;
};

struct mip_chain_entry {
  d3d12_handle resource;
  u32 offset, host_width, host_height, guest_width, guest_height, format, levels, state;
  u32 level_versions[D3D12_MIP_CHAIN_LEVELS];
  u8 location;
  u64 last_use;
  u32 used;
};

struct d3d12_target_tables {
  colour_target_entry colour[D3D12_COLOUR_TARGETS];
  u64 colour_filter[D3D12_COLOUR_FILTER_WORDS];
  u32 colour_hint[D3D12_COLOUR_HINTS];
  u32 colour_count;  // highest live index + 1
  depth_target_entry depth[D3D12_DEPTH_TARGETS];
  u64 depth_filter[D3D12_DEPTH_FILTER_WORDS];
  u32 depth_count;
  cube_composite_entry cubes[D3D12_CUBE_COMPOSITES];
  mip_chain_entry mips[D3D12_MIP_CHAINS];
  u32 version_counter;
  u32 srv_generation;  // bumped by every release; cached views of another generation are rewritten
  u32 created_reports;
  d3d12_handle depth_dsv_heap;  // 64 DSVs, created on first need
  bool frame_needs_main_readback;  // a record wrote colour into a main-memory target above 63 pixels
};
extern d3d12_target_tables g_d3d12_targets;
void d3d12_targets_reset();  // forgets every entry (tests and bring-up; releases nothing)

// The offset hash w = (offset >> 8) x 0x9E3779B1.
inline u32 d3d12_target_offset_hash(u32 offset) { return (offset >> 8) * 0x9E3779B1u; }
// Bytes per pixel of a colour target's DXGI format.
u32 d3d12_target_bytes_per_pixel(u32 format);
// DXGI format of a surface format word (RT_FORCE_RGBA8 forces 28).
u32 d3d12_target_format_of(u32 surface_format);
// A new content_version (never 0).
u32 d3d12_next_content_version();

// Lookups by (offset, location): the filter, the hint (colour), then a scan; -1: none.
i32 d3d12_colour_target_find(u32 offset, u8 location);
i32 d3d12_depth_target_find(u32 offset, u8 location);
void d3d12_colour_filter_rebuild();
void d3d12_depth_filter_rebuild();
// Sets the filter bit of a live slot and raises the count.
void d3d12_depth_filter_add(u32 index);

// Find or create a colour target; -1 when it cannot exist (see the steps in the source).
i32 d3d12_offscreen_rt_create(u32 offset, u32 width, u32 height, u32 surface_format, u8 location, bool depth_view);
// The pre-pass's colour target of a record: created or found, with its swizzle, pitch and
// write-back flag; large is set when the target asks for the main readback.
i32 d3d12_colour_target_prepare(u32 offset, u32 width, u32 height, u32 surface_format, u8 location, u32 pitch,
                                bool colour_written, bool* large);
// The depth target a texture unit of the record samples, or -1 (stale ones released).
i32 d3d12_depth_target_for_unit(const rsx_draw_record& record, u32 unit);
// Consecutive colour targets forming a mip chain from offset: their indices; the count.
u32 d3d12_colour_target_mip_chain(u32 offset, u32 guest_width, u32 guest_height, u32 format, u32 mip_count, u8 location,
                                  i32 out[D3D12_MIP_CHAIN_LEVELS]);
// Validation of a target as a texture source: true when it still matches guest memory.
// unit_address: the texture unit's guest address (0: unknown); main: a main-memory unit.
bool d3d12_colour_target_current(u32 index, u32 unit_address, bool main);
bool d3d12_depth_target_current(u32 index, u32 unit_address, bool main);

// Releases (out-of-range or free indices are ignored); composites over the target are
// invalidated, and a depth target takes its depth-view colour target with it.
void d3d12_colour_target_release(u32 index);
void d3d12_depth_target_release(u32 index);
// A host object the GPU may still use: srv_generation bumped, deferred release.
void d3d12_target_release_object(d3d12_handle object);
void d3d12_cube_composite_invalidate(u32 offset, u8 location, u32 byte_size);
void d3d12_mip_chain_invalidate(u32 offset, u8 location, u32 byte_size);
// Composite find-or-create: the entry index, or -1.
i32 d3d12_cube_composite_get(u32 offset, u8 location, u32 face_width, u32 face_height, u32 format);
i32 d3d12_mip_chain_get(u32 offset, u8 location, u32 host_width, u32 host_height, u32 guest_width, u32 guest_height,
                        u32 format, u32 levels);

// The guest range behind a target and its sampled hash; all 0 when there is none.
void d3d12_target_content_hash(u8 location, u32 offset, u32 byte_size, u32* address, u32* length, u32* hash);
// Re-reads RT_FORCE_RGBA8 (tests).
void d3d12_target_switches_test_reset();
