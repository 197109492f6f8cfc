// The render side of the tiles: the 15 regions of RSX local memory laid out in the
// RSX's tiled order, and the copy through which the 2D engines, the dispatch engine
// and the renderer read and write tiled guest memory as if it were linear.
#pragma once
#include "gcm/gcm.h"

struct rsx_tile_region {
  u32 offset;  // in local memory (location 1)
  u32 size;    // 0: disabled
  u32 pitch;
  u32 bank;    // 0..3
};

// How the copy reaches guest memory. resolve answers a host pointer to `length` bytes
// of the location's memory at `offset`, or null; write (null: a plain copy) stores
// `length` bytes from `source` at the host destination that resolve gave.
struct rsx_tile_accessor {
  u8* (*resolve)(void* context, u32 location, u32 offset, u32 length);
  void (*write)(void* context, u8* destination, const u8* source, u32 length);
  void* context;
};

// Region index := {offset, size, pitch, bank & 3} when enabled == 1 and size and
// pitch are non-zero, else disabled. Index 15 and above: nothing.
void rsx_tile_set(u32 index, u32 enabled, u32 offset, u32 size, u32 pitch, u32 bank);
// Some region is active (no lock: a quick test before the copy).
bool rsx_tile_any_active();
// The active region with the lowest offset (then the lowest index) that overlaps
// [offset, offset + size) of location 1; false for other locations, size 0 or none.
bool rsx_tile_find(u32 location, u32 offset, u32 size, rsx_tile_region* out);
// The region's tiling: true when its pitch has a tiled layout and tiled(offset)
// stays inside it; then rsx_tile_address maps linear addresses into it.
bool rsx_tile_is_tiled(const rsx_tile_region& r);
u32 rsx_tile_address(const rsx_tile_region& r, u32 linear);
// The copy between a linear buffer and guest memory at location/offset: true when
// every byte was reachable (unreachable bytes read as 0 and are not written).
bool rsx_tile_copy(const rsx_tile_accessor& accessor, u32 location, u32 offset, u8* buffer, u32 length, bool write);
bool rsx_tile_read_rect(const rsx_tile_accessor& accessor, u32 location, u32 offset, u8* buffer, u32 length);
bool rsx_tile_write_rect(const rsx_tile_accessor& accessor, u32 location, u32 offset, const u8* buffer, u32 length);
// Disables every region (Init and Terminate).
void rsx_tile_disable_all();
// Restarts the "has no tiling" report budget. For tests.
void rsx_tile_test_reset();
