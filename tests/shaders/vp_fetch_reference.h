// A C++ reference of the fetch variant's attribute decoder (gf_fetch): the type table
// (element size and how a component is read) and the frequency modes, over the same
// descriptor words and raw big-endian bytes the shader reads. Each type row also holds
// the line of the generated decoder that serves it, so the text can be checked against
// the table.
#pragma once
#include <cmath>
#include <cstring>
#include <vector>

#include "guest_types.h"

struct vp_fetch_type {
  u32 type;
  u32 element_bytes;     // per component (type 6: the whole packed word)
  const char* hlsl;      // the decoder's line for this type
};

inline const vp_fetch_type* vp_fetch_type_of(u32 type) {
  static const vp_fetch_type rows[] = {
      {0, 0, "if (type == 0u) return r;"},
      {1, 2, "if (type == 1u) c = float((int)(gf_be16(addr + 2u * k) << 16) >> 16) / 32767.0;"},
      {3, 2, "else if (type == 3u) c = f16tof32(gf_be16(addr + 2u * k));"},
      {4, 1, "else if (type == 4u) c = float(gf_u8(addr + k)) / 255.0;"},
      {5, 2, "else if (type == 5u) c = float((int)(gf_be16(addr + 2u * k) << 16) >> 16);"},
      {6, 4, "if (type == 6u) {"},
      {7, 1, "else if (type == 7u) c = float(gf_u8(addr + k));"},
      // 2 and 8-15: big-endian floats.
      {2, 4, "else c = asfloat(gf_be32(addr + 4u * k));"},
  };
  for (const vp_fetch_type& r : rows)
    if (r.type == type) return &r;
  return &rows[7];
}

struct vp_fetch_desc {
  u32 x, y, z, w;   // gf_attr[n]
  float def[4];     // gf_def[n]
};
inline u32 vp_fetch_layout(u32 stride, u32 type, u32 count, u32 mode) {
  return (stride & 0xFFFu) | (type << 12) | (count << 16) | (mode << 20);
}

inline float vp_half_to_float(u32 h) {
  const u32 sign = h >> 15, exponent = (h >> 10) & 31, mantissa = h & 1023;
  float v;
  if (exponent == 0) v = std::ldexp(static_cast<float>(mantissa), -24);
  else if (exponent == 31) v = mantissa ? NAN : INFINITY;
  else v = std::ldexp(static_cast<float>(mantissa | 1024), static_cast<int>(exponent) - 25);
  return sign ? -v : v;
}

// The attribute of vertex vid, as gf_fetch computes it.
inline void vp_fetch_reference(const std::vector<u8>& raw, const vp_fetch_desc& d, u32 vid, float out[4]) {
  std::memcpy(out, d.def, sizeof d.def);
  const u32 type = (d.y >> 12) & 15, stride = d.y & 0xFFF, count = (d.y >> 16) & 15, mode = (d.y >> 20) & 3;
  if (type == 0) return;
  const u32 divider = d.z ? d.z : 1;
  const u32 e = mode == 0 ? vid : mode == 1 ? vid / divider : vid % divider;
  const u32 addr = d.x + (e - d.w) * stride;
  auto byte = [&](u32 a) -> u32 { return a < raw.size() ? raw[a] : 0; };
  auto be16 = [&](u32 a) { return (byte(a) << 8) | byte(a + 1); };
  auto be32 = [&](u32 a) { return (be16(a) << 16) | be16(a + 2); };
  if (type == 6) {
    const u32 p = be32(addr);
    out[0] = static_cast<float>(static_cast<i32>(p << 21) >> 21) / 1023.0f;
    out[1] = static_cast<float>(static_cast<i32>(p << 10) >> 21) / 1023.0f;
    out[2] = static_cast<float>(static_cast<i32>(p) >> 22) / 511.0f;
    out[3] = 1.0f;
    return;
  }
  for (u32 k = 0; k < 4 && k < count; ++k) {
    switch (type) {
      case 1: out[k] = static_cast<float>(static_cast<i16>(be16(addr + 2 * k))) / 32767.0f; break;
      case 3: out[k] = vp_half_to_float(be16(addr + 2 * k)); break;
      case 4: out[k] = static_cast<float>(byte(addr + k)) / 255.0f; break;
      case 5: out[k] = static_cast<float>(static_cast<i16>(be16(addr + 2 * k))); break;
      case 7: out[k] = static_cast<float>(byte(addr + k)); break;
      default: {
        const u32 bits = be32(addr + 4 * k);
        std::memcpy(&out[k], &bits, 4);
        break;
      }
    }
  }
}
