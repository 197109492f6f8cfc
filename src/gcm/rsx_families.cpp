// The method families of texture units and vertex arrays.
#include "gcm/rsx_method_internal.h"

namespace {

void store_unit_word(rsx_state* s, rsx_texture_unit& unit, u32 k, u32 data) {
  u32* words = &unit.offset;
  words[k] = k == 0 ? data & 0x7FFFFFFF : data;
  unit.dirty = 1;
  s->dirty.textures = 1;
}

}  // namespace

i32 rsx_texture_method(rsx_state* s, u32 m, u32 data) {
  if (m >= 0x1A00 && m < 0x1C00) {  // eight words per unit: offset .. border colour
    store_unit_word(s, s->textures[(m - 0x1A00) / 32], (m & 0x1F) / 4, data);
    return 0;
  }
  if (m >= 0x1840 && m < 0x1880) {
    store_unit_word(s, s->textures[(m - 0x1840) / 4], 8, data);  // control3
    return 0;
  }
  return -1;
}

i32 rsx_vertex_texture_method(rsx_state* s, u32 m, u32 data) {
  if (m < 0x0900 || m >= 0x0980) return -1;
  // Word k of the unit's 32 bytes: offset, format, address, control0, control3,
  // filter, image rect, border colour (control1 stays 0).
  static constexpr u32 k_word[8] = {0, 1, 2, 3, 8, 5, 6, 7};
  store_unit_word(s, s->vertex_textures[(m - 0x0900) / 32], k_word[(m & 0x1F) / 4], data);
  return 0;
}

i32 rsx_vertex_array_method(rsx_state* s, u32 m, u32 data) {
  if (m >= 0x1680 && m < 0x16C0) {
    s->arrays[(m - 0x1680) / 4].offset = data;
  } else if (m >= 0x1740 && m < 0x1780) {
    rsx_vertex_array& a = s->arrays[(m - 0x1740) / 4];
    a.format = data;
    a.type = data & 0xF;
    a.size = (data >> 4) & 0xF;
    a.stride = (data >> 8) & 0xFF;
    a.frequency = data >> 16;
    a.enabled = a.size != 0;
  } else {
    return -1;
  }
  s->dirty.vertex_arrays = 1;
  return 0;
}
