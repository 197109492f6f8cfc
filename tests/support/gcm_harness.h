// What the GCM tests, benchmarks and fuzz targets share without the test framework: a
// bump allocator like the runtime's, bounded below the main stack window, and a back
// end whose slots all do nothing (the method state's calls are made and cost what a
// call costs, which a null slot would skip).
#pragma once
#include "gcm/rsx_backend.h"
#include "guest_types.h"

inline constexpr u32 GT_ALLOC = 0x0F800000;  // the allocator's first address
inline constexpr u32 GT_ALLOC_END = 0x0FE00000;

inline u32 g_gt_alloc_cursor = GT_ALLOC;
inline u32 gt_alloc(u32 size, u32 alignment) {
  if (alignment < 17) alignment = 16;
  const u64 at = (u64{g_gt_alloc_cursor} + alignment - 1) / alignment * alignment;
  const u64 next = at + ((u64{size} + 15) & ~u64{15});
  if (next > GT_ALLOC_END) return 0;
  g_gt_alloc_cursor = static_cast<u32>(next);
  return static_cast<u32>(at);
}

inline rsx_backend_ops rsx_empty_ops() {
  rsx_backend_ops o{};
  o.set_render_target = o.viewport = o.set_blend = o.set_depth_stencil = o.colour_mask = o.alpha_test = o.set_shader =
      o.set_vertex_attribs = [](void*, const rsx_state*) {};
  o.clear = [](void*, u32, u32, f32, u32) {};
  o.draw_arrays = o.draw_indexed = [](void*, u32, u32, u32) {};
  o.draw_immediate = [](void*, u32, const void*, u32) {};
  o.bind_texture = [](void*, u32, const rsx_texture_unit*) {};
  o.flush = [](void*) {};
  return o;
}
