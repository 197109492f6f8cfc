// The frame replay, in this order (steps the capture does not feed yet find nothing to do):
//   present_serial starts at 1; frame begin (this back buffer's last work and the ring
//   half's last reader waited for, their deferred objects released, this parity's 1x1 readbacks written, the dump readback
//   made, the vertex-program pipelines built once a program was loaded, allocator and list
//   reset, the atlas uploaded, the render targets' frame begin and pre-pass); pass 1 (each
//   guest-shader draw's pipeline); the staging copies of the rings the draws read from
//   GPU-local memory, then the pending copies into the static geometry buffers; the on-screen
//   target bound (and cleared when presenting); the basic pass; pass 2 (the guest-shader draws);
//   the frame-end statistics; the end of the records; the scanned-out image on a frame without
//   records; the dump copy or the back buffer to PRESENT; the readback copies; Close and Execute; the main readback written; the dump
//   written; Present; frame-end fencing; a requested reset of the static geometry
//   buffers; the counters and the window title.
// Each back buffer's allocator and each upload-ring half is reused only after the fence
// passed the value signalled after the work that used it; every Signal takes a new value.
#include "d3d12/d3d12_basic_pass.h"
#include "d3d12/d3d12_fp_pipeline.h"
#include "d3d12/d3d12_frame_report.h"
#include "d3d12/d3d12_geometry_cache.h"
#include "d3d12/d3d12_pass2.h"
#include "d3d12/d3d12_readback.h"
#include "d3d12/d3d12_shader_services.h"
#include "d3d12/d3d12_staging.h"
#include "d3d12/d3d12_state.h"
#include "d3d12/d3d12_target_prepass.h"

namespace {

void frame_begin(d3d12_backend_state& s) {
  const u32 fb = s.frame_index & 1;
  d3d12_wait_for_value("move_to_next_frame", s.fence_values[fb]);
  d3d12_wait_for_value("vp_parity", s.parity_fence_value[s.ring_parity & 1]);
  d3d12_release_deferred_parity(fb);
  d3d12_vp_pipelines_frame_begin();
  d3d12_dump_begin(s);
  g_d3d12_device->reset_allocator(s.allocators[fb]);
  g_d3d12_device->reset_list(s.list, s.allocators[fb]);
  d3d12_atlas_upload(s);
  d3d12_readback_frame_begin(s);
  d3d12_targets_frame_begin(s);
}

// The records are consumed: their count is kept for the gate, the dumps and the title.
void end_of_records(d3d12_backend_state& s) {
  s.last_record_count = s.record_count < D3D12_RECORDS_MAX ? s.record_count : D3D12_RECORDS_MAX;
  d3d12_geometry_frame_end(s);
  s.record_count = 0;
  d3d12_capture_frame_reset();
}

void frame_end_fencing(d3d12_backend_state& s) {
  const u32 fb = s.frame_index & 1;
  const u64 v = d3d12_signal_next();
  s.fence_values[fb] = v;
  s.parity_fence_value[s.ring_parity & 1] = v;
  s.frame_fence_value = v;
  s.ring_parity ^= 1;
}

}  // namespace

void render_frame() {
  d3d12_backend_state& s = g_d3d12;
  const u64 entry = d3d12_report_ticks();
  if (s.present_serial == 0) s.present_serial = 1;
  frame_begin(s);
  const u64 prepass = d3d12_report_ticks();
  d3d12_fp_pipelines_pass1();
  d3d12_staging_copies(s);
  d3d12_static_copies(s);
  d3d12_report_add_since(prepass, &g_d3d12_frame_times.prepass_seconds);
  d3d12_bind_screen(s);
  d3d12_basic_pass(s);
  d3d12_pass2(s);
  d3d12_report_add_since(entry, &g_d3d12_frame_times.render_frame_seconds);
  d3d12_frame_report(s);
  end_of_records(s);
  d3d12_dump_count_frame(s);
  d3d12_scanout(s);
  d3d12_dump_copy_or_present(s);
  d3d12_readback_copies(s);
  d3d12_close_and_execute(s);
  d3d12_readback_main_write(s);
  d3d12_dump_write(s);
  d3d12_capture_triggers(s.frame_index & 1, s.last_record_count);
  if (s.present_enable) {
    d3d12_present(s);
    s.capture.screen_cleared = false;
  }
  frame_end_fencing(s);
  d3d12_static_reset_pending(s);
  ++s.render_count;
  if (s.present_enable) {
    ++s.present_serial;
    s.frame_index = g_d3d12_device->current_back_buffer(s.swap_chain);
  }
  d3d12_title_tick(s, s.last_record_count);
}
