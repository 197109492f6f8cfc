// The frame replay's synchronisation and frame end: each back buffer's allocator and
// each upload-ring half is reused only after the fence passed the value signalled
// after the work that used it; every Signal takes a new value.
#include "d3d12/d3d12_state.h"

namespace {

// Present flag that allows tearing (DXGI_PRESENT_ALLOW_TEARING).
constexpr u32 k_present_allow_tearing = 0x200;

// Frame begin: wait for this back buffer's last work and for the ring half's last reader.
void frame_begin(d3d12_backend_state& s) {
  const u32 fb = s.frame_index & 1;
  d3d12_wait_for_value("move_to_next_frame", s.fence_values[fb]);
  d3d12_wait_for_value("vp_parity", s.parity_fence_value[s.ring_parity & 1]);
  d3d12_release_deferred_parity(fb);
  g_d3d12_device->reset_allocator(s.allocators[fb]);
  g_d3d12_device->reset_list(s.list, s.allocators[fb]);
}

void frame_end(d3d12_backend_state& s) {
  const d3d12_device_ops& dev = *g_d3d12_device;
  const u32 fb = s.frame_index & 1;
  dev.close_list(s.list);
  dev.execute(s.queue, s.list);
  const u64 v = d3d12_signal_next();
  s.fence_values[fb] = v;
  s.parity_fence_value[s.ring_parity & 1] = v;
  s.frame_fence_value = v;
  s.ring_parity ^= 1;
  s.record_count = 0;
  ++s.render_count;
  if (!s.present_enable) return;
  const bool vsync = d3d12_switch_values().vsync;
  dev.present(s.swap_chain, vsync ? 1 : 0, !vsync && s.tearing_supported ? k_present_allow_tearing : 0);
  ++s.present_serial;
  s.frame_index = dev.current_back_buffer(s.swap_chain);
}

}  // namespace

void render_frame() {
  d3d12_backend_state& s = g_d3d12;
  frame_begin(s);
  frame_end(s);
}
