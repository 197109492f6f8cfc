// `backend`: registers a recording back end with the RSX method state; every slot call
// then prints one result line, so a script sees the clears, draws and state pushes its
// command words become.
#include <cstdarg>
#include <cstdio>

#include "gcm/rsx_state.h"
#include "hle_script.h"

namespace {

// Formats one result line and passes it to whatever g_script_emit points at when the slot is
// called, so a replaced emitter is obeyed. Text beyond 159 characters would be cut; the clear
// line, the longest here, stays below that.
void emitf(const char* fmt, ...) {
  char buf[160];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_script_emit(buf);
}

// The lambdas capture nothing, which lets them convert to the plain function pointers of the
// table. Each ignores its context pointer.
rsx_backend_ops make_ops() {
  rsx_backend_ops o{};
  o.set_render_target = [](void*, const rsx_state*) { emitf("backend set_render_target"); };
  o.viewport = [](void*, const rsx_state*) { emitf("backend viewport"); };
  o.set_blend = [](void*, const rsx_state*) { emitf("backend set_blend"); };
  o.set_depth_stencil = [](void*, const rsx_state*) { emitf("backend set_depth_stencil"); };
  o.colour_mask = [](void*, const rsx_state*) { emitf("backend colour_mask"); };
  o.alpha_test = [](void*, const rsx_state*) { emitf("backend alpha_test"); };
  o.set_shader = [](void*, const rsx_state*) { emitf("backend set_shader"); };
  o.set_vertex_attribs = [](void*, const rsx_state*) { emitf("backend set_vertex_attribs"); };
  o.clear = [](void*, u32 mask, u32 colour, f32 depth, u32 stencil) {
    emitf("backend clear mask=0x%X colour=0x%08X depth=%.6f stencil=%u", mask, colour, static_cast<double>(depth),
          stencil);
  };
  o.draw_arrays = [](void*, u32 prim, u32 first, u32 count) {
    emitf("backend draw_arrays prim=%u first=%u count=%u", prim, first, count);
  };
  o.draw_indexed = [](void*, u32 prim, u32 first, u32 count) {
    emitf("backend draw_indexed prim=%u first=%u count=%u", prim, first, count);
  };
  // Only the count is printed; the vertex data pointer is never read.
  o.draw_immediate = [](void*, u32 prim, const void*, u32 count) {
    emitf("backend draw_immediate prim=%u count=%u", prim, count);
  };
  o.bind_texture = [](void*, u32 unit, const rsx_texture_unit* t) {
    emitf("backend bind_texture unit=%u offset=0x%08X", unit, t->offset);
  };
  o.flush = [](void*) { emitf("backend flush"); };
  return o;
}
// Registration passes a pointer to this table, so it has static storage and outlives every script
// line.
const rsx_backend_ops k_recording_ops = make_ops();

}  // namespace

// The recorder stays registered after the line has run, until another rsx_set_backend call
// replaces it; repeating the line passes the same table again.
void script_backend_register() { rsx_set_backend(&k_recording_ops); }
