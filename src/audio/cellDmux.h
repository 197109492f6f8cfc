// The demultiplexer library: eight demultiplexers and sixteen elementary streams (ESs).
// Nothing is parsed: every stream buffer the game sets becomes one AU covering the whole
// buffer for every ES enabled on that demultiplexer, with pts = dts = n x 3003. Callbacks
// run at once on the calling thread. GetAu and PeekAu hand the AU over as the guest
// record of guest/abi/dmux_au_record.h.
#pragma once
#include "guest_types.h"

// ---- Limits -------------------------------------------------------------------------
inline constexpr u32 DMUX_HANDLES = 8;      // demultiplexers 0..7; a ninth Open answers CELL_DMUX_ERROR_BUSY
inline constexpr u32 DMUX_ES_MAX = 16;      // ESs 0..15 over all demultiplexers; a seventeenth EnableEs: ..._BUSY

// ---- Values -------------------------------------------------------------------------
inline constexpr u64 DMUX_PTS_STEP = 3003;  // 90 kHz ticks per AU (29.97 frames a second)
inline constexpr u32 DMUX_MSG_AU_FOUND = 0;
inline constexpr u32 DMUX_MSG_FLUSH_DONE = 1;

// ---- Results ------------------------------------------------------------------------
inline constexpr u32 CELL_DMUX_ERROR_ARG = 0x80610201;    // null argument, bad or closed handle or ES
inline constexpr u32 CELL_DMUX_ERROR_BUSY = 0x80610203;   // no free demultiplexer or ES record
inline constexpr u32 CELL_DMUX_ERROR_EMPTY = 0x80610204;  // no AU present

// ---- State ----------------------------------------------------------------------------
struct cellDmux_handle {
  u32 in_use;
  u64 callback;       // guest function descriptor, 0 for none
  u64 callback_arg;
  u32 stream_type;
  u32 stream_addr;    // of the last SetStream
  u32 stream_size;
  u64 user_data;
  u32 au_counter;     // AUs since open, the last discontinuity or reset
};
extern cellDmux_handle cellDmux_handles[DMUX_HANDLES];

struct cellDmux_es {
  u32 in_use;
  u32 dmux;           // owning demultiplexer
  u32 filter_major;
  u64 callback;
  u64 callback_arg;
  u32 au_addr;
  u32 au_size;
  u64 pts;
  u64 dts;
  u64 user_data;
  u32 random_access;
  u32 au_present;
};
extern cellDmux_es cellDmux_ess[DMUX_ES_MAX];

// Clears every record (tests; nothing may be using the library).
void cellDmux_reset();

// ---- Firmware functions ---------------------------------------------------------------
u32 cellDmuxOpen(u32 type, u32 resource, u64 callback, u64 callback_arg, u32 handle_out);
u32 cellDmuxClose(u32 handle);
u32 cellDmuxEnableEs(u32 handle, u32 filter_id, u32 resource, u64 callback, u64 callback_arg, u32 es_out);
u32 cellDmuxDisableEs(u32 es);
u32 cellDmuxSetStream(u32 handle, u32 addr, u32 size, u32 discontinuity, u64 user_data);
u32 cellDmuxResetStream(u32 handle);
u32 cellDmuxGetAu(u32 es, u32 au_out, u32 specific_out);
u32 cellDmuxPeekAu(u32 es, u32 au_out, u32 specific_out);
u32 cellDmuxReleaseAu(u32 es);
u32 cellDmuxFlushEs(u32 es);
