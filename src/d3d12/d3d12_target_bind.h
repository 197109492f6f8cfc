// Render targets in pass 2: per guest-shader record the depth-to-colour conversions its
// texture units need, the choice of its colour, MRT and depth targets, their binding
// (only on change, with the clears a first bind asks for), clear records, the sizes its
// viewport is scaled by, its write counts, and the back buffer bound again after the
// pass. Render thread only.
#pragma once
#include "d3d12/d3d12_state.h"

// What pass 2 has bound: -1 = the back buffer (colour) or the shared depth buffer.
struct d3d12_target_binding {
  i32 colour;
  i32 mrt[3];
  i32 depth;
  u32 depth_only;
};

// The outcome of a record's target steps for pass 2.
struct d3d12_target_step {
  bool converted;  // a conversion ran: pass 2 restores its bindings and forgets its tracking
  bool bound;      // the targets were bound again, with this default viewport and scissor
  f32 viewport[6];
  i32 scissor[4];
};

// The host and guest size a draw's viewport and scissor are scaled between.
struct d3d12_target_size {
  u32 host_width, host_height, guest_width, guest_height;
};

// Pass 2 starts with the back buffer and the shared depth buffer bound.
void d3d12_target_bind_begin(d3d12_target_binding& b);
// Steps 1 (conversions), 3 (selection), 4 (binding) and, for a clear record, 5 (its clears).
d3d12_target_step d3d12_target_bind_record(d3d12_backend_state& s, const rsx_draw_record& r, d3d12_target_binding& b);
d3d12_target_size d3d12_target_bound_size(const d3d12_backend_state& s, const d3d12_target_binding& b);
// Just before a draw: the targets again when RT_REBIND is set.
void d3d12_target_before_draw(d3d12_backend_state& s, const d3d12_target_binding& b);
// After a draw: the bound depth target's write count, the colour targets' content versions.
void d3d12_target_after_draw(const rsx_draw_record& r, const d3d12_target_binding& b);
// After the pass: the back buffer and the shared depth buffer again when another target
// was left bound.
void d3d12_target_bind_end(d3d12_backend_state& s, const d3d12_target_binding& b);
// Forgets the conversion pipeline and re-reads the switches (tests).
void d3d12_target_bind_test_reset();
