// What the 2D engine's files share: the switches, the location resolution, the tiled
// copy's accessor and the reused row buffer.
#pragma once
#include "gcm/gcm2d.h"
#include "gcm/rsx_tile.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"

struct gcm2d_switches {
  u32 trace;           // GCM2D_TRACE (atoi): first use of each (subchannel, method) pair
  u32 unhandled_lines; // GCM2D_DBG (atoi, default 8): lines for methods of subchannels 0 and 1
  u32 blit_lines;      // NV3089_DBG (atoi): blit lines
  bool swizzle_blit;   // NV309E_BLIT (atoi, default 1)
  bool row_copy;       // NV3089_ROWCOPY (atoi, default 1)
  const char* gate;    // NV3089_GATE: a file whose presence turns the per-blit line on
};
extern env_switch_table<gcm2d_switches> g_gcm2d_switches;
gcm2d_switches gcm2d_read_switches();
inline const gcm2d_switches& gcm2d_sw() { return g_gcm2d_switches.get(gcm2d_read_switches); }

// The guest address of offset in main memory (an IO offset; local when its page is not
// mapped) or local memory.
u32 gcm2d_resolve(bool main, u32 offset);
// The upper bound of guest addresses the engines reach (vm_bound, or 4 GiB).
u64 gcm2d_guest_bound();
// The accessor of the tiled copy: location 1 is main memory, writes are line-coherent.
extern const rsx_tile_accessor k_gcm2d_accessor;
// The row buffer, grown to at least `size` bytes and kept; null when it cannot grow.
u8* gcm2d_row_buffer(u64 size);
void gcm2d_blit_test_reset();
