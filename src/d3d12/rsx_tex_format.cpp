// RSX texture formats: the class table (data), level layouts, mip chains, cube-face
// sizes and texel conversion. Guest texels are big-endian; host texels little-endian.
#include "d3d12/rsx_tex_format.h"

#include <cstring>

namespace {

struct format_row {
  u8 format_class, source_bytes, host_bytes, block_bytes;
};

// Base formats 0x80-0x9F (the format byte & 0x9F); every other byte is class 0, 1 byte.
constexpr format_row k_default_row = {0, 1, 1, 0};
constexpr format_row k_format_rows[32] = {
    {0, 1, 1, 0},    // 0x80 (unassigned)
    {0, 1, 1, 0},    // 0x81 one 8-bit channel
    {2, 2, 4, 0},    // 0x82 A1R5G5B5
    {2, 2, 4, 0},    // 0x83 A4R4G4B4
    {2, 2, 4, 0},    // 0x84 R5G6B5
    {2, 4, 4, 0},    // 0x85 A8R8G8B8
    {3, 0, 0, 8},    // 0x86 4x4 blocks of 8 bytes
    {4, 0, 0, 16},   // 0x87 4x4 blocks of 16 bytes
    {5, 0, 0, 16},   // 0x88 4x4 blocks of 16 bytes
    {0, 1, 1, 0},    // 0x89 (unassigned)
    {0, 1, 1, 0},    // 0x8A (unassigned)
    {1, 2, 2, 0},    // 0x8B two 8-bit channels
    {1, 2, 2, 0},    // 0x8C two 8-bit channels
    {1, 2, 2, 0},    // 0x8D two 8-bit channels
    {0, 1, 1, 0},    // 0x8E (as 8-bit)
    {0, 1, 1, 0},    // 0x8F (as 8-bit)
    {10, 4, 4, 0},   // 0x90 24-bit depth + 8 bits
    {0, 1, 1, 0},    // 0x91 (as 8-bit)
    {6, 2, 2, 0},    // 0x92 16-bit depth
    {0, 1, 1, 0},    // 0x93 (as 8-bit)
    {6, 2, 2, 0},    // 0x94 one 16-bit channel
    {7, 4, 4, 0},    // 0x95 two 16-bit channels
    {0, 1, 1, 0},    // 0x96 (as 8-bit)
    {2, 2, 4, 0},    // 0x97 R5G5B5A1
    {0, 1, 1, 0},    // 0x98 (as 8-bit)
    {0, 1, 1, 0},    // 0x99 (as 8-bit)
    {9, 8, 8, 0},    // 0x9A four 16-bit floats
    {11, 16, 16, 0}, // 0x9B four 32-bit floats
    {10, 4, 4, 0},   // 0x9C one 32-bit float
    {2, 2, 4, 0},    // 0x9D D1R5G5B5
    {2, 4, 4, 0},    // 0x9E D8R8G8B8
    {8, 4, 4, 0},    // 0x9F two 16-bit floats
};

const format_row& row_of(u32 base) { return base >= 0x80 && base <= 0x9F ? k_format_rows[base - 0x80] : k_default_row; }

bool power_of_two(u32 v) { return v != 0 && (v & (v - 1)) == 0; }

// A size that does not fit 32 bits reads as the largest one (never as a small wrap).
u32 clamp32(u64 v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(v); }

u32 e5(u32 c) { return c * 255 / 31; }
u32 e6(u32 c) { return c * 255 / 63; }

}  // namespace

u32 rsx_tex_class_format(u32 format_class) {
  return format_class >= 1 && format_class <= 11 ? RSX_TEX_CLASS_FORMATS[format_class] : RSX_TEX_CLASS_FORMATS[0];
}

void rsx_tex_format_class(u32 format, u32 width, u32 height, u32 pitch, rsx_tex_layout* out) {
  if (out == nullptr) return;
  const u32 base = format & 0x9F;
  const format_row& r = row_of(base);
  *out = {};
  out->format_class = r.format_class;
  out->base_format = base;
  if (r.block_bytes != 0) {
    out->compressed = 1;
    out->block_bytes = r.block_bytes;
    out->source_pitch = clamp32(u64{r.block_bytes} * ((u64{width} + 3) / 4));
    out->rows = static_cast<u32>((u64{height} + 3) / 4);
    out->source_size = clamp32(u64{out->rows} * out->source_pitch);
    out->host_row_bytes = out->source_pitch;
    return;
  }
  const bool linear = (format & 0x20) != 0;
  out->swizzled = !linear && power_of_two(width) && power_of_two(height) ? 1 : 0;
  out->source_bytes = r.source_bytes;
  out->host_bytes = r.host_bytes;
  const u32 tight = clamp32(u64{width} * r.source_bytes);
  out->source_pitch = linear && pitch > tight ? pitch : tight;
  out->rows = height;
  out->source_size = clamp32(u64{height} * out->source_pitch);
  out->host_row_bytes = clamp32(u64{width} * r.host_bytes);
}

void rsx_tex_layout_tight(u32 format, u32 width, u32 height, rsx_tex_layout* out) {
  rsx_tex_format_class(format, width, height, 0, out);
}

u32 rsx_tex_mip_levels(u32 format, u32 width, u32 height, u32 mip_count, u32 pitch, rsx_tex_level out[RSX_TEX_MAX_LEVELS]) {
  if (width == 0 || height == 0 || out == nullptr) return 0;
  const u32 limit = mip_count < 1 ? 1 : (mip_count > RSX_TEX_MAX_LEVELS ? RSX_TEX_MAX_LEVELS : mip_count);
  out[0] = {width, height, 0, {}};
  rsx_tex_format_class(format, width, height, pitch, &out[0].layout);
  u32 n = 1;
  while (n < limit && !(out[n - 1].width == 1 && out[n - 1].height == 1)) {
    const rsx_tex_level& p = out[n - 1];
    rsx_tex_level& l = out[n];
    l.width = (p.width < 2 ? 2 : p.width) / 2;
    l.height = (p.height < 2 ? 2 : p.height) / 2;
    l.source_offset = clamp32(u64{p.source_offset} + p.layout.source_size);
    rsx_tex_layout_tight(format, l.width, l.height, &l.layout);
    ++n;
  }
  return n;
}

u32 rsx_tex_cube_face_size(u32 format, u32 width, u32 height, u32 mip_count, u32 pitch) {
  rsx_tex_level levels[RSX_TEX_MAX_LEVELS];
  const u32 n = rsx_tex_mip_levels(format, width, height, mip_count, pitch, levels);
  u64 bytes = 0;
  for (u32 i = 0; i < n; ++i) bytes += levels[i].layout.source_size;
  return clamp32((bytes + 127) / 128 * 128);
}

void rsx_tex_convert_texel(const rsx_tex_layout& layout, const u8* s, u8* d, bool rgba_order) {
  // The 16-bit value of a two-byte texel (the formats that read it have two bytes).
  const u32 v = layout.source_bytes >= 2 ? (u32{s[0]} << 8 | s[1]) : 0;
  switch (layout.base_format) {
    case 0x82:
    case 0x9D:
      d[0] = static_cast<u8>(e5((v >> 10) & 31));
      d[1] = static_cast<u8>(e5((v >> 5) & 31));
      d[2] = static_cast<u8>(e5(v & 31));
      d[3] = (s[0] & 0x80) != 0 || layout.base_format == 0x9D ? 0xFF : 0;
      return;
    case 0x83:
      d[0] = static_cast<u8>((s[0] & 15) * 17);
      d[1] = static_cast<u8>((s[1] >> 4) * 17);
      d[2] = static_cast<u8>((s[1] & 15) * 17);
      d[3] = static_cast<u8>((s[0] >> 4) * 17);
      return;
    case 0x84:
      d[0] = static_cast<u8>(e5(s[0] >> 3u));
      d[1] = static_cast<u8>(e6((v >> 5) & 63));
      d[2] = static_cast<u8>(e5(s[1] & 31u));
      d[3] = 0xFF;
      return;
    case 0x85:
    case 0x9E:
      if (rgba_order) {
        std::memcpy(d, s, 4);
      } else {
        d[0] = s[1];
        d[1] = s[2];
        d[2] = s[3];
        d[3] = s[0];
      }
      if (layout.base_format == 0x9E) d[3] = 0xFF;
      return;
    case 0x90: {
      const f32 depth = static_cast<f32>((u32{s[0]} << 16 | u32{s[1]} << 8 | s[2]) / 16777215.0);
      std::memcpy(d, &depth, 4);
      return;
    }
    case 0x97:
      d[0] = static_cast<u8>(e5(s[0] >> 3u));
      d[1] = static_cast<u8>(e5((v >> 6) & 31));
      d[2] = static_cast<u8>(e5((s[1] >> 1u) & 31));
      d[3] = (s[1] & 1) != 0 ? 0xFF : 0;
      return;
    default:
      break;
  }
  switch (layout.format_class) {
    case 6:
      d[0] = s[1];
      d[1] = s[0];
      return;
    case 7:
    case 8:
    case 9:  // 16-bit values, each byte-swapped
      for (u32 i = 0; i + 1 < layout.host_bytes; i += 2) {
        d[i] = s[i + 1];
        d[i + 1] = s[i];
      }
      return;
    case 10:
    case 11:  // 32-bit values, each byte-reversed
      for (u32 i = 0; i + 3 < layout.host_bytes; i += 4)
        for (u32 k = 0; k < 4; ++k) d[i + k] = s[i + 3 - k];
      return;
    default:
      std::memcpy(d, s, layout.host_bytes);
  }
}
