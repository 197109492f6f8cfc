// Immediate vertex attributes: the eight SET_VERTEX_DATA families write the current
// value of one of the 16 attributes; writing the family's last component of attribute
// 0 emits a vertex (all 16 current values) while inside SET_BEGIN_END and while fewer
// than 1,024 are held. The vertices reach the renderer at SET_BEGIN_END(0).
#include <cstring>

#include "gcm/rsx_method_internal.h"

namespace {

f32 as_f32(u32 bits) {
  f32 f;
  std::memcpy(&f, &bits, 4);
  return f;
}
f32 s16_lo(u32 w) { return static_cast<f32>(static_cast<i16>(w & 0xFFFF)); }
f32 s16_hi(u32 w) { return static_cast<f32>(static_cast<i16>(w >> 16)); }

void emit(rsx_state* s) {
  if (s->draw.inside == 0 || g_rsxm.immediate_count >= RSX_IMMEDIATE_VERTICES) return;
  std::memcpy(g_rsx_immediate[g_rsxm.immediate_count++], s->attrib, sizeof(s->attrib));
}

void set4(f32* a, f32 x, f32 y, f32 z, f32 w) {
  a[0] = x;
  a[1] = y;
  a[2] = z;
  a[3] = w;
}

}  // namespace

i32 rsx_immediate_attribute(rsx_state* s, u32 m, u32 data) {
  u32 attr = 0;
  bool emits = false;
  if (m >= 0x1C00 && m < 0x1D00) {  // 4F: one component, w emits
    attr = (m - 0x1C00) / 16;
    const u32 c = (m / 4) & 3;
    s->attrib[attr][c] = as_f32(data);
    emits = c == 3;
  } else if (m >= 0x1500 && m < 0x1600) {  // 3F: x also sets w = 1; z emits; component 3 ignored
    attr = (m - 0x1500) / 16;
    const u32 c = (m / 4) & 3;
    if (c == 3) return 0;
    s->attrib[attr][c] = as_f32(data);
    if (c == 0) s->attrib[attr][3] = 1.0f;
    emits = c == 2;
  } else if (m >= 0x1880 && m < 0x1900) {  // 2F: x sets (x, -, 0, 1); y emits
    attr = (m - 0x1880) / 8;
    f32* a = s->attrib[attr];
    if ((m & 4) == 0) {
      a[0] = as_f32(data);
      a[2] = 0.0f;
      a[3] = 1.0f;
    } else {
      a[1] = as_f32(data);
      emits = true;
    }
  } else if (m >= 0x1E40 && m < 0x1E80) {  // 1F
    attr = (m - 0x1E40) / 4;
    set4(s->attrib[attr], as_f32(data), 0.0f, 0.0f, 1.0f);
    emits = true;
  } else if (m >= 0x1900 && m < 0x1940) {  // 2S
    attr = (m - 0x1900) / 4;
    set4(s->attrib[attr], s16_lo(data), s16_hi(data), 0.0f, 1.0f);
    emits = true;
  } else if (m >= 0x1940 && m < 0x1980) {  // 4UB, lowest byte x
    attr = (m - 0x1940) / 4;
    set4(s->attrib[attr], (data & 0xFF) / 255.0f, ((data >> 8) & 0xFF) / 255.0f, ((data >> 16) & 0xFF) / 255.0f,
         (data >> 24) / 255.0f);
    emits = true;
  } else if ((m >= 0x1980 && m < 0x1A00) || (m >= 0x0A80 && m < 0x0B00)) {  // 4S and scaled 4S
    const bool scaled = m < 0x1000;
    attr = (m - (scaled ? 0x0A80 : 0x1980)) / 8;
    const f32 k = scaled ? 1.0f / 32767.0f : 1.0f;
    f32* a = s->attrib[attr] + ((m & 4) ? 2 : 0);
    a[0] = s16_lo(data) * k;
    a[1] = s16_hi(data) * k;
    emits = (m & 4) != 0;
  } else {
    return -1;
  }
  if (emits && attr == 0) emit(s);
  return 0;
}
