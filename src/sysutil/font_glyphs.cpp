// cellFont's glyph calls: the horizontal layout from 'hhea', the glyph metrics from
// 'hmtx' and the glyph box, and glyph images rasterised by stb_truetype into the
// game's surface. Fonts without an outline (font sets, refused data) answer fixed
// metrics in proportion to their scale.
#include <cmath>
#include <cstdlib>

#include "guest_endian.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"
#include "sysutil/font.h"
#include "sysutil/font_internal.h"
#include "sysutil/font_sfnt.h"

namespace {

constexpr u64 GUEST_TOP = 0xFFFFFFFFull;

// Reads of the font's own tables, at the offsets stb_truetype's information holds;
// a read past the font's data answers 0.
u32 font_u16(const font_slot& s, u64 offset) {
  if (offset + 2 > s.size) return 0;
  return static_cast<u32>(s.data[offset]) << 8 | s.data[offset + 1];
}
i32 font_s16(const font_slot& s, u64 offset) { return static_cast<i16>(font_u16(s, offset)); }

// 'hhea': ascender, descender, line gap.
struct vertical_extent {
  float ascender, descender, line_gap;
};
vertical_extent hhea_of(const font_slot& s) {
  const u64 h = static_cast<u64>(s.info.hhea);
  return {static_cast<float>(font_s16(s, h + 4)), static_cast<float>(font_s16(s, h + 6)),
          static_cast<float>(font_s16(s, h + 8))};
}

// Pixels per font unit: the scale y over the ascender-to-descender height. 0 for a font
// whose height is not positive, so that no metric becomes infinite.
float units_to_pixels(const font_slot& s) {
  const vertical_extent v = hhea_of(s);
  const float height = v.ascender - v.descender;
  return height > 0 ? s.scale_y / height : 0.0f;
}

struct glyph_metrics {
  float width, height, bearing_x, bearing_y, advance, v_bearing_x, v_bearing_y, v_advance;
};

glyph_metrics metrics_of(const font_slot& s, u32 code, int* glyph_out) {
  const float sx = s.scale_x, sy = s.scale_y;
  *glyph_out = 0;
  if (!s.outline) return {0.6f * sx, 0.8f * sy, 0, 0.7f * sy, 0.6f * sx, 0, 0, sy};
  const float k = units_to_pixels(s);
  const int g = stbtt_FindGlyphIndex(&s.info, static_cast<int>(code));
  *glyph_out = g;
  if (g == 0) return {0, 0, 0, 0, 0.5f * sx, 0, 0, 0};
  // 'hmtx': glyphs past the long metrics share the last advance and have their bearing
  // in the array that follows.
  const u64 hmtx = static_cast<u64>(s.info.hmtx);
  const u32 long_metrics = font_u16(s, static_cast<u64>(s.info.hhea) + 34);
  const u32 ug = static_cast<u32>(g);
  float advance = 0, bearing = 0;
  if (ug < long_metrics) {
    advance = static_cast<float>(font_u16(s, hmtx + 4ull * ug));
    bearing = static_cast<float>(font_s16(s, hmtx + 4ull * ug + 2));
  } else if (long_metrics > 0) {
    advance = static_cast<float>(font_u16(s, hmtx + 4ull * (long_metrics - 1)));
    bearing = static_cast<float>(font_s16(s, hmtx + 4ull * long_metrics + 2ull * (ug - long_metrics)));
  }
  float top = 0, bottom = 0, width = 0;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  if (stbtt_GetGlyphBox(&s.info, g, &x0, &y0, &x1, &y1)) {
    top = std::floor(static_cast<float>(-y1) * k);
    bottom = std::ceil(static_cast<float>(-y0) * k);
    width = std::ceil(static_cast<float>(x1) * k) - std::floor(static_cast<float>(x0) * k);
  }
  return {width, bottom - top, bearing * k, -top, advance * k, 0, 0, bottom - top};
}

void store_floats(u32 ea, const float* values, u32 count) {
  for (u32 i = 0; i < count; i++) vm_store32_hle(ea + 4 * i, font_float_bits(values[i]));
}

// A float truncated toward zero into [-2^31, 2^31 - 1]; NaN gives 0. Game floats reach
// these conversions, and an out-of-range conversion is undefined.
i64 trunc_i32(float f) {
  if (!(f == f)) return 0;
  if (f >= 2147483647.0f) return 2147483647;
  if (f <= -2147483648.0f) return -2147483647 - 1;
  return static_cast<i64>(f);
}

// Checks shared by the metrics calls: 0, or the result code.
u32 check_font(font_library& lib, u32 handle, const font_slot** out) {
  if (!lib.initialised) return FONT_ERROR_UNINITIALIZED;
  const font_slot* s = font_slot_of(lib, handle);
  if (s == nullptr) return FONT_ERROR_INVALID;
  *out = s;
  return 0;
}

u32 glyph_metrics_call(u32 handle, u32 code, u32 out, bool vertical) {
  if (out == 0) return FONT_ERROR_INVALID;
  font_library& lib = font_lib();
  std::lock_guard<std::mutex> hold(lib.lock);
  const font_slot* s = nullptr;
  if (const u32 rc = check_font(lib, handle, &s)) return rc;
  int g = 0;
  const glyph_metrics m = metrics_of(*s, code, &g);
  const float horizontal[8] = {m.width,  m.height,      m.bearing_x,   m.bearing_y,
                               m.advance, m.v_bearing_x, m.v_bearing_y, m.v_advance};
  const float upright[8] = {m.width,     m.height,  m.v_bearing_x, m.v_bearing_y,
                            m.v_advance, m.bearing_x, m.bearing_y,  m.advance};
  store_floats(out, vertical ? upright : horizontal, 8);
  return 0;
}

// stb_truetype's bitmap of glyph g at scale k, or null: glyphs whose components do not
// check out, bitmaps larger than FONT_BITMAP_SIDE_MAX and scales that are not positive
// and finite are not handed to it.
unsigned char* glyph_bitmap(const font_slot& s, int g, float k, int* w, int* h) {
  if (!(k > 0) || !std::isfinite(k)) return nullptr;
  const font_glyph_tables t = {static_cast<u64>(s.info.glyf), static_cast<u64>(s.info.loca),
                               static_cast<u32>(s.info.indexToLocFormat), static_cast<u32>(s.info.numGlyphs)};
  if (!font_glyph_tree_ok(s.data, s.size, t, static_cast<u32>(g))) return nullptr;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  if (!stbtt_GetGlyphBox(&s.info, g, &x0, &y0, &x1, &y1)) return nullptr;
  const double side_x = std::ceil(x1 * double{k}) - std::floor(x0 * double{k});
  const double side_y = std::ceil(-y0 * double{k}) - std::floor(-y1 * double{k});
  if (side_x > FONT_BITMAP_SIDE_MAX || side_y > FONT_BITMAP_SIDE_MAX) return nullptr;
  int xoff = 0, yoff = 0;
  return stbtt_GetGlyphBitmapSubpixel(&s.info, k, k, 0, 0, g, w, h, &xoff, &yoff);
}

// Non-zero coverage bytes into the surface at column x0 and row r0. Each address is
// computed in 64 bits from the game's sizes; a byte that would land past the top of
// the guest space is skipped.
void blit(const unsigned char* bitmap, int w, int h, i64 x0, i64 r0, u32 surface) {
  const u8* rec = vm_ptr(surface);
  const u64 buffer = be_load32(rec), row_bytes = be_load32(rec + 4), pixel_bytes = be_load32(rec + 8);
  const i64 width = be_load32(rec + 12), height = be_load32(rec + 16);
  for (i64 i = 0; i < h; i++) {
    const i64 row = r0 + i;
    if (row < 0 || row >= height) continue;
    const u64 row_start = buffer + static_cast<u64>(row) * row_bytes;  // < 2^64: both factors < 2^32
    if (row_start > GUEST_TOP) continue;
    for (i64 j = 0; j < w; j++) {
      const i64 col = x0 + j;
      if (col < 0 || col >= width) continue;
      const u8 coverage = bitmap[i * w + j];
      if (coverage == 0) continue;
      const u64 at = row_start + static_cast<u64>(col) * pixel_bytes;
      if (at > GUEST_TOP) continue;
      *vm_ptr(static_cast<u32>(at)) = coverage;
    }
  }
}

void store_transfer(u32 transfer, u32 w, u32 h) {
  if (transfer == 0) return;
  vm_store32_hle(transfer, 0);
  vm_store32_hle(transfer + 4, w);
  vm_store32_hle(transfer + 8, 1);
  vm_store32_hle(transfer + 12, w);
  vm_store32_hle(transfer + 16, h);
}

}  // namespace

u32 cellFontGetHorizontalLayout(u32 handle, u32 layout) {
  font_library& lib = font_lib();
  std::lock_guard<std::mutex> hold(lib.lock);
  if (!lib.initialised) return FONT_ERROR_UNINITIALIZED;
  if (handle == 0 || layout == 0) return FONT_ERROR_INVALID;
  const font_slot* s = font_slot_of(lib, handle);
  if (s == nullptr) return FONT_ERROR_INVALID;
  float values[3] = {0.8f * s->scale_y, 1.2f * s->scale_y, s->scale_y};
  if (s->outline) {
    const vertical_extent v = hhea_of(*s);
    const float k = units_to_pixels(*s);
    values[0] = v.ascender * k;
    values[1] = (v.ascender - v.descender + v.line_gap) * k;
    values[2] = (v.ascender - v.descender) * k;
  }
  store_floats(layout, values, 3);
  return 0;
}

u32 cellFontGetRenderCharGlyphMetrics(u32 handle, u32 code, u32 metrics) {
  return glyph_metrics_call(handle, code, metrics, false);
}

u32 cellFontGetRenderCharGlyphMetricsVertical(u32 handle, u32 code, u32 metrics) {
  return glyph_metrics_call(handle, code, metrics, true);
}

u32 cellFontRenderCharGlyphImage(u32 handle, u32 code, u32 surface, float x, float y, u32 metrics, u32 transfer) {
  font_library& lib = font_lib();
  std::lock_guard<std::mutex> hold(lib.lock);
  const font_slot* s = nullptr;
  if (const u32 rc = check_font(lib, handle, &s)) return rc;
  int g = 0;
  const glyph_metrics m = metrics_of(*s, code, &g);
  if (metrics != 0) {
    const float values[8] = {m.width,  m.height,      m.bearing_x,   m.bearing_y,
                             m.advance, m.v_bearing_x, m.v_bearing_y, m.v_advance};
    store_floats(metrics, values, 8);
  }
  unsigned char* bitmap = nullptr;
  int w = 0, h = 0;
  if (surface != 0 && s->outline && be_load32(vm_ptr(surface)) != 0 && g != 0)
    bitmap = glyph_bitmap(*s, g, units_to_pixels(*s), &w, &h);
  if (bitmap != nullptr && w > 0 && h > 0) {
    blit(bitmap, w, h, trunc_i32(x + m.bearing_x), trunc_i32(y - m.bearing_y), surface);
    stbtt_FreeBitmap(bitmap, nullptr);
    store_transfer(transfer, static_cast<u32>(w), static_cast<u32>(h));
    return 0;
  }
  if (bitmap != nullptr) stbtt_FreeBitmap(bitmap, nullptr);
  store_transfer(transfer, static_cast<u32>(trunc_i32(m.width)), static_cast<u32>(trunc_i32(m.height)));
  return 0;
}
