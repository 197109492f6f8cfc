// The live-draw hooks: display-buffer bookkeeping and the vertex-state trace; no blit or
// resolve is ever taken over, since no live-draw context exists.
#include "d3d12/rsx_live_draw.h"

#include <cstdio>

#include "gcm/rsx_backend.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"

rsx_live_state g_rsx_live;

namespace {

env_switch_table<rsx_live_switches> g_switches;
diag_budget g_vstate_traces;

// The methods the trace watches: the vertex texture block (0x0900), the vertex array
// format block (0x1740) and method 0x1FC0, on any subchannel.
bool is_vertex_state_method(u32 raw) {
  return (raw & 0x1FFC) == 0x1FC0 || (raw & 0x1F80) == 0x900 || (raw & 0x1FC0) == 0x1740;
}

}  // namespace

const rsx_live_switches& rsx_live_switch_values() {
  return g_switches.get([] {
    rsx_live_switches s{};
    s.vertex_state_trace = env_present("RSX_VERTEX_STATE_TRACE");
    s.movie_composite_ui = env_present("RSX_MOVIE_COMPOSITE_UI");
    s.movie_track = env_present("RSX_MOVIE_TRACK");
    return s;
  });
}

void rsx_live_blit(bool, u32, u32, bool, u32, u32, u32, u32) {}

i32 rsx_live_resolve(bool, u32, u32, u32, u32, bool, u32, u32, u32, u32, u32, u32) { return 0; }

void rsx_live_display_resolve(bool, u32, bool, u32) {
  // The movie compositing and tracking switches act only on a ready context.
  (void)rsx_live_switch_values();
}

void rsx_live_set_display_buffer(u32 id, u32 location, u32 offset, u32 pitch, u32 width, u32 height) {
  if (id >= GCM_DISPLAY_BUFFERS) return;
  g_rsx_live.display[id] = {location, offset, pitch, width, height, width != 0 && height != 0 ? 1u : 0u, 0};
  std::fprintf(stderr, "[live-draw] display buffer %u = loc%u:0x%08X pitch=%u %ux%u\n", id, location, offset, pitch,
               width, height);
}

void rsx_live_vertex_state(u32 raw, u32 arg) {
  if (!rsx_live_switch_values().vertex_state_trace || !is_vertex_state_method(raw)) return;
  if (!g_vstate_traces.take(RSX_LIVE_VSTATE_TRACES)) return;
  std::fprintf(stderr, "[rsx-vstate] frame=%u raw=0x%04X sub=%u canonical=0x%04X arg=0x%08X\n", g_rsx_live.frame,
               raw & 0xFFFF, (raw >> 13) & 7, raw & 0x1FFC, arg);
  std::fflush(stderr);
}

void rsx_live_display_buffer_hook(u32 id, const gcm_display_buffer& buffer) {
  if (!rsx_live_draw_enabled()) return;
  rsx_live_set_display_buffer(id, 0, buffer.offset, buffer.pitch, buffer.width, buffer.height);
}

void rsx_live_test_reset() {
  g_rsx_live = rsx_live_state{};
  g_vstate_traces.seen.store(0, std::memory_order_relaxed);
  g_switches.reset();
}
