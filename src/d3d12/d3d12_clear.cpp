// backend_clear: a colour clear of the on-screen target sets the screen clear colour and
// may end the frame (the clear-present: the records drawn so far are presented and the
// frame discarded); every other clear is recorded.
#include <cstdio>
#include <cstring>

#include "d3d12/d3d12.h"
#include "d3d12/d3d12_record.h"
#include "d3d12/d3d12_state.h"
#include "gcm/rsx_state.h"

namespace {

// A clear-present needs this many records before a much smaller frame counts as a
// partial one (a quarter of the largest seen) that waits for two flip requests.
constexpr u32 k_partial_min_records = 17;

// The frame boundary decision: true when the records are to be presented now.
bool clear_present_due(d3d12_backend_state& s) {
  d3d12_capture_state& c = s.capture;
  if (s.record_count > c.largest_count) c.largest_count = s.record_count;
  const u32 f = g_d3d12_gcm.flip_request_count();
  if (f != 0) {
    if (f == c.decision_flip_count) return false;  // this flip's content was already presented
    if (c.largest_count >= k_partial_min_records && s.record_count < c.largest_count / 4) {
      if (f - c.decision_flip_count < 2) return false;
    } else {
      c.largest_count = s.record_count;
    }
    c.decision_flip_count = f;
  }
  return d3d12_capture_switch_values().accum_frame == 0;
}

void discard_frame(d3d12_backend_state& s) {
  const u32 n = s.record_count < D3D12_RECORDS_MAX ? s.record_count : D3D12_RECORDS_MAX;
  for (u32 i = 0; i < n; ++i) {
    s.records[i].indexed = 0;
    s.records[i].static_cached = 0;
    s.records[i].gpu_fetch = 0;
  }
  s.capture.vertex_batch_open = false;
  s.record_count = 0;
  s.basic_vb_offset = 0;
  d3d12_capture_state& c = s.capture;
  c.vp_position = c.index_position = c.raw_position = c.descriptor_count = 0;
}

void screen_clear(d3d12_backend_state& s) {
  const u32 n = s.record_count < D3D12_RECORDS_MAX ? s.record_count : D3D12_RECORDS_MAX;
  bool drew = false;
  for (u32 i = 0; i < n && !drew; ++i) {
    const rsx_draw_record& r = s.records[i];
    drew = r.is_clear == 0 && r.colour_target_offset == 0 && r.depth_only == 0;
  }
  if (!drew) return;
  if (!clear_present_due(s)) return;
  if (s.backend_ready) {
    if (d3d12_switch_values().blink_dbg)
      std::printf("[CLEAR] presenting %u accumulated draws at frame boundary\n", s.record_count);
    render_frame();
    ++s.clear_presents;
    s.clear_present_flip_count = s.capture.decision_flip_count;
  }
  ++s.clears_since_present;
  discard_frame(s);
}

}  // namespace

void backend_clear(void*, u32 mask, u32 colour, f32 depth, u32 depth_stencil) {
  d3d12_log_clear(mask, colour, depth, depth_stencil);
  d3d12_backend_state& s = g_d3d12;
  const d3d12_capture_switches& sw = d3d12_capture_switch_values();
  f32 rgba[4] = {((colour >> 16) & 0xFF) / 255.0f, ((colour >> 8) & 0xFF) / 255.0f, (colour & 0xFF) / 255.0f,
                 (colour >> 24) / 255.0f};
  if (sw.clear_rgb_set) std::memcpy(rgba, sw.clear_rgb, sizeof sw.clear_rgb);
  const u8 stencil = static_cast<u8>(depth_stencil & 0xFF);
  u32 width = 0, height = 0, mrt[3] = {};
  const u32 target = d3d12_resolve_target(&width, &height, mrt);
  const rsx_state* state = s.capture.rsx_state_ptr;
  if (target == 0 && (mask & 0xF0) != 0 && (state == nullptr || state->surface.colour_target != 0)) {
    std::memcpy(s.screen_clear_colour, rgba, sizeof rgba);
    s.capture.screen_cleared = true;
    screen_clear(s);
    return;
  }
  d3d12_ring_pressure_test();
  if (s.record_count > D3D12_RECORDS_MAX - 1) return;
  rsx_draw_record& r = s.records[s.record_count];
  r = {};
  r.guest_shaders = 1;
  r.is_clear = 1;
  r.reserved_index = -1;
  r.colour_target_offset = target;
  std::memcpy(r.mrt_offsets, mrt, sizeof mrt);
  r.clear_mask = mask;
  r.clip_width = width;
  r.clip_height = height;
  d3d12_display_fields(&r);
  r.surface_format = state ? state->surface.format : 0;
  std::memcpy(r.clear_colour, rgba, sizeof rgba);
  r.clear_depth = depth;
  r.clear_stencil = stencil;
  ++s.record_count;
}
