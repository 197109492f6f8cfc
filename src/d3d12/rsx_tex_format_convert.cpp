// rsx_tex_convert: one level of guest texels into host layout, in this order: 4x4 blocks
// copied row by row; 8- and 16-bit linear rows copied unchanged; the linear 32-bit
// colour fast path (A, R, G, B to R, G, B, A unless the texels are already in RGBA
// order; 0x9E's alpha forced to one); else texel by texel, swizzled textures read in
// Morton order.
#include <cstring>

#include "d3d12/rsx_tex_format.h"
#include "d3d12/rsx_tex_swizzle.h"

void rsx_tex_convert(u8* destination, u32 destination_pitch, const u8* source, u32 width, u32 height,
                     const rsx_tex_layout& layout, bool rgba_order) {
  if (width == 0 || height == 0 || destination == nullptr || source == nullptr) return;
  const u64 pitch = layout.source_pitch;
  // 1.
  if (layout.compressed != 0) {
    for (u32 y = 0; y < layout.rows; ++y)
      std::memcpy(destination + u64{y} * destination_pitch, source + y * pitch, layout.source_pitch);
    return;
  }
  // 2.
  if ((layout.format_class == 0 || layout.format_class == 1) && layout.swizzled == 0) {
    const u64 row = u64{width} * layout.source_bytes;
    for (u32 y = 0; y < height; ++y) std::memcpy(destination + u64{y} * destination_pitch, source + y * pitch, row);
    return;
  }
  // 3.
  if (layout.swizzled == 0 && layout.source_bytes == 4 && layout.host_bytes == 4 &&
      (layout.base_format == 0x85 || layout.base_format == 0x9E)) {
    const bool opaque = layout.base_format == 0x9E;
    for (u32 y = 0; y < height; ++y) {
      const u8* s = source + y * pitch;
      u8* d = destination + u64{y} * destination_pitch;
      if (rgba_order) std::memcpy(d, s, u64{width} * 4);
      for (u32 x = 0; x < width; ++x, s += 4, d += 4) {
        if (!rgba_order) {
          d[0] = s[1];
          d[1] = s[2];
          d[2] = s[3];
          d[3] = s[0];
        }
        if (opaque) d[3] = 0xFF;
      }
    }
    return;
  }
  // 4.
  const u32 log2_w = rsx_tex_log2_ceil(width), log2_h = rsx_tex_log2_ceil(height);
  for (u32 y = 0; y < height; ++y) {
    u8* d = destination + u64{y} * destination_pitch;
    for (u32 x = 0; x < width; ++x, d += layout.host_bytes) {
      const u8* s = layout.swizzled != 0 ? source + u64{layout.source_bytes} * rsx_tex_morton(x, y, log2_w, log2_h)
                                         : source + y * pitch + u64{x} * layout.source_bytes;
      rsx_tex_convert_texel(layout, s, d, rgba_order);
    }
  }
}
