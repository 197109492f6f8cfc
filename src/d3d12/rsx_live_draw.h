// The renderer's live-draw side: the hooks the RSX command processing offers its blits,
// resolves, display buffers and executed methods to while RSX_LIVE_DRAW is on. This
// renderer never creates a live-draw device context, so the blit and resolve hooks answer
// "not handled" (the RSX side then does the work on the CPU) and the method hook forwards
// nothing; what remains is the display-buffer bookkeeping and the traces. Everything runs
// on the thread that processes the RSX command stream.
#pragma once
#include "gcm/gcm.h"
#include "gcm/gcm_limits.h"
#include "guest_types.h"

// Methods listed under RSX_VERTEX_STATE_TRACE: enough to see a few frames' vertex set-up
// without flooding standard error.
inline constexpr u32 RSX_LIVE_VSTATE_TRACES = 512;

struct rsx_live_display_entry {
  u32 location;
  u32 offset;
  u32 pitch;
  u32 width;
  u32 height;
  u32 valid;           // width and height both non-zero
  u32 source_surface;  // surface + 1 that was resolved into it (0 none)
};

struct rsx_live_state {
  bool context_ready;  // no live-draw context is ever created: stays false
  u32 frame;           // live-draw frame number: stays 0 without a context
  rsx_live_display_entry display[GCM_DISPLAY_BUFFERS];
};
extern rsx_live_state g_rsx_live;

// An unscaled blit between guest surfaces: never performed here (the CPU copy runs).
void rsx_live_blit(bool src_main, u32 src_offset, u32 src_pitch, bool dst_main, u32 dst_offset, u32 dst_pitch,
                   u32 width, u32 height);
// A scaled blit as a resolve: 0, not handled.
i32 rsx_live_resolve(bool src_main, u32 src_offset, u32 src_pitch, u32 ds_dx, u32 dt_dy, bool dst_main,
                     u32 dst_offset, u32 dst_pitch, u32 x, u32 y, u32 width, u32 height);
// A refused resolve offered as a display-buffer resolve: nothing without a context.
void rsx_live_display_resolve(bool src_main, u32 src_offset, bool display_main, u32 display_offset);
// Records display buffer `id` (ids above 7 are ignored) and clears its source surface.
void rsx_live_set_display_buffer(u32 id, u32 location, u32 offset, u32 pitch, u32 width, u32 height);
// Every method the walker executes (method | subchannel << 13, argument): vertex-state
// methods are traced under RSX_VERTEX_STATE_TRACE.
void rsx_live_vertex_state(u32 raw, u32 arg);
// The GCM library's display-buffer hook: forwards to rsx_live_set_display_buffer (display
// buffers live in local memory) while live drawing is on.
void rsx_live_display_buffer_hook(u32 id, const gcm_display_buffer& buffer);

// The live-draw switches, read once.
struct rsx_live_switches {
  bool vertex_state_trace;  // RSX_VERTEX_STATE_TRACE set
  bool movie_composite_ui;  // RSX_MOVIE_COMPOSITE_UI: needs a context, so changes nothing
  bool movie_track;         // RSX_MOVIE_TRACK: likewise
};
const rsx_live_switches& rsx_live_switch_values();

// Clears the table and the trace count and makes the switches read again (tests).
void rsx_live_test_reset();
