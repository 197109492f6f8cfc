// cellFontFT: 16 faces with fixed-ratio metrics and blank glyph bitmaps. No font data
// is read: a file face keeps its path only.
#include <cstdio>
#include <cstring>

#include "guest_endian.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"
#include "sysutil/font.h"

namespace {

struct fontft_face {
  u32 used;
  float size;  // 16.0 at open
  u32 from_file;
  char path[FONTFT_PATH_MAX + 1];
};

struct fontft_library {
  u32 initialised;
  fontft_face faces[FONTFT_FACES];
} g_ft;

constexpr u64 GUEST_END = 0x100000000ull;

u32 float_bits(float f) {
  u32 bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

void store_floats(u32 ea, const float* values, u32 count) {
  for (u32 i = 0; i < count; i++) vm_store32_hle(ea + 4 * i, float_bits(values[i]));
}

void write_face(u32 face, u32 index, u32 kind, float scale) {
  vm_store32_hle(face, index);
  vm_store32_hle(face + 4, kind);
  vm_store32_hle(face + 8, float_bits(scale));
  for (u32 i = 0; i < 4; i++) vm_store32_hle(face + 12 + 4 * i, 0);
}

// The lowest free face, cleared; null when all are used.
fontft_face* claim_face(u32* index) {
  for (u32 i = 0; i < FONTFT_FACES; i++) {
    if (g_ft.faces[i].used) continue;
    g_ft.faces[i] = fontft_face{};
    g_ft.faces[i].used = 1;
    g_ft.faces[i].size = 16.0f;
    *index = i;
    return &g_ft.faces[i];
  }
  return nullptr;
}

// The open face a face record names: 0 and *out, or the result code.
u32 check_face(u32 face, fontft_face** out) {
  if (face == 0) return FONTFT_ERROR_INVALID;
  if (!g_ft.initialised) return FONTFT_ERROR_UNINITIALIZED;
  const u32 index = be_load32(vm_ptr(face));
  if (index >= FONTFT_FACES || !g_ft.faces[index].used) return FONTFT_ERROR_INVALID;
  *out = &g_ft.faces[index];
  return 0;
}

// A positive float truncated into [1, 2^32 - 1] (NaN and anything below 1 give 1):
// a bitmap side from the game's size.
u64 side_of(float f) {
  if (!(f >= 1.0f)) return 1;
  if (f >= 4294967295.0f) return 0xFFFFFFFFull;
  return static_cast<u64>(f);
}

}  // namespace

u32 cellFontFTInit(u32 /*config*/, u32 library_out) {
  std::printf("[cellFontFT] Init()\n");
  if (g_ft.initialised) return FONTFT_ERROR_INITIALIZED;
  for (fontft_face& f : g_ft.faces) f = fontft_face{};
  g_ft.initialised = 1;
  if (library_out != 0) vm_store32_hle(library_out, 1);
  return 0;
}

u32 cellFontFTEnd() {
  std::printf("[cellFontFT] End()\n");
  for (fontft_face& f : g_ft.faces) f = fontft_face{};
  g_ft.initialised = 0;
  return 0;
}

u32 cellFontFTOpenFontFile(u32 /*library*/, u32 path, u32 /*index*/, u32 face) {
  char text[FONTFT_PATH_MAX + 1] = "";
  if (path != 0) vm_read_cstring(path, text, sizeof text);
  std::printf("[cellFontFT] OpenFontFile(%s)\n", path != 0 ? text : "(null)");
  if (!g_ft.initialised) return FONTFT_ERROR_UNINITIALIZED;
  if (path == 0 || face == 0) return FONTFT_ERROR_INVALID;
  u32 index = 0;
  fontft_face* f = claim_face(&index);
  if (f == nullptr) return FONTFT_ERROR_NO_SLOT;
  f->from_file = 1;
  std::memcpy(f->path, text, sizeof f->path);
  write_face(face, index, 1, 1.0f);
  return 0;
}

u32 cellFontFTOpenFontMemory(u32 /*library*/, u32 data, u32 size, u32 /*index*/, u32 face) {
  std::printf("[cellFontFT] OpenFontMemory(size=%u)\n", size);
  if (!g_ft.initialised) return FONTFT_ERROR_UNINITIALIZED;
  if (data == 0 || face == 0) return FONTFT_ERROR_INVALID;
  u32 index = 0;
  if (claim_face(&index) == nullptr) return FONTFT_ERROR_NO_SLOT;
  write_face(face, index, 2, 1.0f);
  return 0;
}

u32 cellFontFTCloseFont(u32 face) {
  fontft_face* f = nullptr;
  if (const u32 rc = check_face(face, &f)) return rc;
  f->used = 0;
  for (u32 i = 0; i < 7; i++) vm_store32_hle(face + 4 * i, 0);
  return 0;
}

u32 cellFontFTSetFontSize(u32 face, float size) {
  fontft_face* f = nullptr;
  if (const u32 rc = check_face(face, &f)) return rc;
  f->size = size;
  vm_store32_hle(face + 8, float_bits(size / 16.0f));
  return 0;
}

u32 cellFontFTGetFontMetrics(u32 face, u32 metrics) {
  if (metrics == 0) return FONTFT_ERROR_INVALID;
  fontft_face* f = nullptr;
  if (const u32 rc = check_face(face, &f)) return rc;
  const float s = f->size;
  const float values[4] = {0.8f * s, -0.2f * s, 1.2f * s, 0.6f * s};
  store_floats(metrics, values, 4);
  return 0;
}

u32 cellFontFTGetGlyphMetrics(u32 face, u32 /*glyph*/, u32 metrics) {
  if (metrics == 0) return FONTFT_ERROR_INVALID;
  fontft_face* f = nullptr;
  if (const u32 rc = check_face(face, &f)) return rc;
  const float s = f->size;
  const float values[8] = {0.5f * s, 0.8f * s, 0, 0.8f * s, 0.6f * s, -0.25f * s, 0.1f * s, 1.2f * s};
  store_floats(metrics, values, 8);
  return 0;
}

// The blank bitmap's sides come from the game's float size; the fill of width x rows
// bytes is computed in 64 bits and refused, with nothing written, when it would pass
// the top of the guest space.
u32 cellFontFTRenderGlyph(u32 face, u32 /*glyph*/, u32 bitmap) {
  if (bitmap == 0) return FONTFT_ERROR_INVALID;
  fontft_face* f = nullptr;
  if (const u32 rc = check_face(face, &f)) return rc;
  const u64 w = side_of(0.5f * f->size), rows = side_of(0.8f * f->size);
  const u32 buffer = be_load32(vm_ptr(bitmap));
  if (buffer != 0 && rows > (GUEST_END - buffer) / w) return FONTFT_ERROR_INVALID;
  vm_store32_hle(bitmap + 4, static_cast<u32>(w));
  vm_store32_hle(bitmap + 8, static_cast<u32>(rows));
  vm_store32_hle(bitmap + 12, static_cast<u32>(w));
  vm_store32_hle(bitmap + 16, float_bits(0.0f));
  if (buffer != 0) std::memset(vm_ptr(buffer), 0, static_cast<std::size_t>(w * rows));
  return 0;
}

u32 cellFontFTGetCharGlyphCode(u32 /*face*/, u32 code, u32 glyph_out) {
  if (glyph_out == 0) return FONTFT_ERROR_INVALID;
  vm_store32_hle(glyph_out, code);
  return 0;
}

u32 cellFontFTGetKerning(u32 /*face*/, u32 /*left*/, u32 /*right*/, u32 x_out, u32 y_out) {
  if (x_out != 0) vm_store32_hle(x_out, 0);
  if (y_out != 0) vm_store32_hle(y_out, 0);
  return 0;
}
