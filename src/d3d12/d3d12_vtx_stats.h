// Vertex statistics (VTX_STATS): what the draw callbacks' vertex path does, as per-second
// rates printed to standard error at most every few seconds. They size and tune the CPU
// vertex path and change nothing else. Render thread only.
#pragma once
#include "gcm/rsx_state.h"
#include "guest_types.h"
#include "ppu/env_switch.h"

// Primitive numbers counted per primitive (0-10; others are counted nowhere by primitive).
inline constexpr u32 VTX_STATS_PRIMITIVES = 11;
// Attribute cells: type & 7 by size column (1-3, and 4 for any other size).
inline constexpr u32 VTX_STATS_TYPES = 8;
inline constexpr u32 VTX_STATS_SIZES = 5;
// Guest vertex indices told apart by the distinct count: 2^20 tags (4 MiB) cover every
// index a draw of the game reaches; higher ones are counted on their own.
inline constexpr u32 VTX_STATS_DISTINCT_TAGS = 1u << 20;
// Seconds between two reports at the least.
inline constexpr u64 VTX_STATS_PERIOD_S = 5;

// The counters, cleared after each report.
struct vtx_stats_block {
  u64 indexed_draws[VTX_STATS_PRIMITIVES];
  u64 array_draws[VTX_STATS_PRIMITIVES];
  u64 index_refs;
  u64 array_verts;
  u64 distinct;
  u64 index_range;
  u64 conversions;
  u64 vertices_written;
  u64 attributes[VTX_STATS_TYPES][VTX_STATS_SIZES];
  u64 draws_by_enabled[RSX_VERTEX_ATTRIBS + 1];
  u64 freq_divided;
  u64 indices_high;  // indices (with base) above 0xFFFFF
  u64 upload_ticks;  // performance-counter ticks in indexed uploads
};
extern vtx_stats_block g_vtx_stats;

// VTX_STATS is present in the environment (read once). Inline: the CPU vertex fetch
// asks it for every vertex it converts.
extern env_switch_table<bool> g_vtx_stats_switch;
bool vtx_stats_read_switch();
inline bool vtx_stats_enabled() { return g_vtx_stats_switch.get(vtx_stats_read_switch); }
// Called at the start of every counted draw: reports and clears the counters once at
// least VTX_STATS_PERIOD_S seconds have passed since the last report (the first call
// only starts the clock).
void vtx_stats_tick();
// The same at a given performance-counter reading and frequency (tests).
void vtx_stats_tick_at(u64 now, u64 frequency);

// The attribute counts of one draw: every enabled attribute with a non-zero stride.
void vtx_stats_count_attributes(const rsx_state* state);
// A non-indexed draw of `count` vertices (with its attributes).
void vtx_stats_count_array_draw(const rsx_state* state, u32 primitive, u32 count);
// An indexed draw: `indices` (host order, `count` of them) plus `base` are guest vertex
// indices; counts the distinct ones and their range (with its attributes).
void vtx_stats_count_indexed_draw(const rsx_state* state, u32 primitive, const u32* indices, u32 count, u32 base);

// Clears the counters, the report clock and the switch (tests).
void vtx_stats_test_reset();
