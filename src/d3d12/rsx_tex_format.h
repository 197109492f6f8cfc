// RSX texture formats for the Direct3D 12 side (rsx_tex_format.cpp, rsx_tex_format_remap.cpp):
// the host format and byte layout of each level of a texture unit, the size of a cube
// face in guest memory, the conversion of big-endian guest texels into little-endian
// host texels, the shader component mapping of a remap word, and the gamma and
// biased-signed channel masks the fragment-program translation reads. Pure functions
// over their arguments; the only state is the cached TEX_RGBA, TEX_REMAP_ID and REMAPDBG.
#pragma once
#include "guest_types.h"

// The levels rsx_tex_mip_levels describes at most.
constexpr u32 RSX_TEX_MAX_LEVELS = 14;
// The distinct (format byte, remap) pairs REMAPDBG logs.
constexpr u32 RSX_TEX_REMAP_REPORTS = 32;

// One level of a texture, in guest and host bytes.
struct rsx_tex_layout {
  u32 format_class;      // row of the class table (host format by class)
  u32 base_format;       // format byte & 0x9F
  u32 compressed;        // 1 for the 4x4 block formats 0x86-0x88
  u32 swizzled;          // 1: not compressed, not linear, both sides powers of two
  u32 source_bytes;      // per texel (0 for block formats)
  u32 block_bytes;       // 8 or 16 for block formats, else 0
  u32 source_pitch;      // bytes per source row (per block row for block formats)
  u32 rows;              // texel rows (block rows)
  u32 source_size;       // rows x source_pitch
  u32 host_bytes;        // per texel (0 for block formats)
  u32 host_row_bytes;
};

// A level of rsx_tex_mip_levels: its size, its offset from the start of the texture's
// data, and its layout.
struct rsx_tex_level {
  u32 width, height, source_offset;
  rsx_tex_layout layout;
};

// The DXGI format of each class: R8_UNORM, R8G8_UNORM, R8G8B8A8_UNORM, BC1, BC2, BC3,
// R16_UNORM, R16G16_UNORM, R16G16_FLOAT, R16G16B16A16_FLOAT, R32_FLOAT, R32G32B32A32_FLOAT.
inline constexpr u32 RSX_TEX_CLASS_FORMATS[12] = {61, 49, 28, 71, 74, 77, 56, 35, 34, 10, 41, 2};
// The DXGI format of a class (R8_UNORM for a class outside 1..11).
u32 rsx_tex_class_format(u32 format_class);
// The component-mapping encoding: host component (0-3) or constant 4 (zero) or 5 (one)
// for each of R, G, B, A, three bits each, and the bit that marks an encoded mapping.
constexpr u32 rsx_tex_encode_mapping(u32 r, u32 g, u32 b, u32 a) { return r | g << 3 | b << 6 | a << 9 | 0x1000; }

// The layout of a width x height level of the format byte; a linear texture (bit 0x20)
// keeps a pitch larger than its tight rows. A null out does nothing.
void rsx_tex_format_class(u32 format, u32 width, u32 height, u32 pitch, rsx_tex_layout* out);
// The same with tight rows (pitch 0).
void rsx_tex_layout_tight(u32 format, u32 width, u32 height, rsx_tex_layout* out);
// The levels of a texture (level 0 with pitch, then tight halvings down to 1x1 or the
// mip count, at most 14) into out; their count (0 for an empty texture or null out).
u32 rsx_tex_mip_levels(u32 format, u32 width, u32 height, u32 mip_count, u32 pitch, rsx_tex_level out[RSX_TEX_MAX_LEVELS]);
// Bytes of one cube face with all its levels in guest memory, rounded up to 128.
u32 rsx_tex_cube_face_size(u32 format, u32 width, u32 height, u32 mip_count, u32 pitch);

// One level of width x height texels from source (in the layout's guest form) into
// destination (host form, rows destination_pitch apart). Nothing is written without a
// size or a buffer.
void rsx_tex_convert(u8* destination, u32 destination_pitch, const u8* source, u32 width, u32 height,
                     const rsx_tex_layout& layout, bool rgba_order);
// One guest texel (layout.source_bytes bytes) into one host texel (layout.host_bytes).
// rgba_order: 32-bit colour texels are stored R, G, B, A instead of A, R, G, B.
void rsx_tex_convert_texel(const rsx_tex_layout& layout, const u8* source, u8* destination, bool rgba_order);
// TEX_RGBA (atoi, 0 when unset), read once.
int rsx_tex_rgba_order();

// The selectors of the destination channels A, R, G, B of a remap word for a format:
// 0-3 a host component (R, G, B, A), 4 constant zero, 5 constant one.
void rsx_tex_remap_decode(u32 remap, u32 format, u32 selectors[4]);
// The Direct3D 12 shader component mapping of a remap word (0x1688 is the identity),
// under TEX_REMAP_ID and with REMAPDBG's log.
u32 d3d12_tex_component_mapping(u32 remap, u32 format);
// Channels (R 1, G 2, B 4, A 8) read with gamma correction.
u32 rsx_tex_gamma_mask(u32 format, u32 remap, u32 filter, u32 address);
// Channels (R 1, G 2, B 4, A 8) expanded from biased unsigned to signed, plus 0x10 for
// the 16-bit formats 0x94 and 0x95.
u32 rsx_tex_signed_mask(u32 format, u32 remap, u32 filter, u32 address);

// Tests: the cached switches read again.
void rsx_tex_format_test_reset();
