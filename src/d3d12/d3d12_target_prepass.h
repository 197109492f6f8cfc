// The replay's frame begin for render targets: the used-in-this-replay marks cleared,
// the GCM layer's surface invalidations drained (targets over an unmapped range are
// dropped), then the target pre-pass, which creates every colour and depth target the
// records need before the first draw so that pass 2 creates nothing. Render thread only.
#pragma once
#include "d3d12/d3d12_state.h"

// A record writes colour: a clear with a colour bit, or a draw with a colour write mask.
bool d3d12_record_writes_colour(const rsx_draw_record& r);
// Every step above, on the frame's records.
void d3d12_targets_frame_begin(d3d12_backend_state& s);
// The steps one by one (tests).
void d3d12_targets_clear_used();
void d3d12_drain_surface_invalidations();
void d3d12_target_prepass(d3d12_backend_state& s);
// The depth target of a record's zeta surface (created, found or resized; -1: none).
i32 d3d12_depth_target_prepare(const rsx_draw_record& r);
