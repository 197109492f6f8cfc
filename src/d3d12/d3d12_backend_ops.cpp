// The renderer's operations table as registered with the RSX method state. Slots 1-5
// are filled but never called (presents go through the render loop); the null slots
// are skipped by the method state.
#include <cstdio>

#include "d3d12/d3d12.h"
#include "d3d12/d3d12_draw_indexed.h"
#include "d3d12/d3d12_record.h"
#include "d3d12/d3d12_state.h"
#include "gcm/rsx_backend.h"

namespace {

i32 backend_init(void*, u32 width, u32 height) {
  std::printf("[D3D12] Backend init(%ux%u)\n", width, height);
  return 0;
}
void backend_shutdown(void*) { std::printf("[D3D12] Backend shutdown\n"); }
void no_viewport(void*, const rsx_state*) {}

rsx_backend_ops make_ops() {
  rsx_backend_ops o{};
  o.context = &g_d3d12;
  o.init = backend_init;
  o.shutdown = backend_shutdown;
  o.flip = d3d12_backend_flip;
  o.set_render_target = d3d12_set_render_target;
  o.viewport = no_viewport;
  o.set_blend = d3d12_set_blend;
  o.set_depth_stencil = d3d12_set_depth_stencil;
  o.set_shader = d3d12_set_shader;
  o.set_vertex_attribs = d3d12_set_vertex_attribs;
  o.clear = backend_clear;
  o.draw_arrays = draw_arrays;
  o.draw_indexed = draw_indexed;
  o.draw_immediate = draw_immediate;
  o.bind_texture = bind_texture;
  o.flush = backend_flush;
  return o;
}

}  // namespace

const rsx_backend_ops k_d3d12_backend_ops = make_ops();

void d3d12_register_backend() { rsx_set_backend(&k_d3d12_backend_ops); }
