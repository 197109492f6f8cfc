// TrueType structure checks: see font_sfnt.h. Offsets are computed in 64 bits, so no
// sum of file values can wrap.
#include "sysutil/font_sfnt.h"

#include <cstring>

#include "sysutil/sysutil_limits.h"

namespace {

// Neither reader tests bounds, so each caller proves the bytes lie inside the data first.
u32 rd16(const u8* p) { return static_cast<u32>(p[0]) << 8 | p[1]; }
u32 rd32(const u8* p) { return rd16(p) << 16 | rd16(p + 2); }

struct table {
  u64 offset = 0;
  u64 length = 0;
  bool found = false;
};

// The first directory entry with this tag, as stb_truetype's lookup takes it.
table find(const u8* data, u64 dir, u32 count, const char* tag) {
  table t;
  for (u32 i = 0; i < count; i++) {
    const u8* e = data + dir + 16ull * i;
    if (std::memcmp(e, tag, 4) == 0) {
      t.offset = rd32(e + 8);
      t.length = rd32(e + 12);
      t.found = true;
      return t;
    }
  }
  return t;
}

// Returns false so that a check can record its reason and leave in one statement. Only the pointer
// is kept, so the text must outlive the call, as a literal does.
bool fail(const char** why, const char* text) {
  if (why) *why = text;
  return false;
}

// Every encoding record's subtable starts inside 'cmap'; the groups of formats 12 and
// 13 (a binary search over a 32-bit count) end inside it too.
bool cmap_ok(const u8* data, const table& cmap, const char** why) {
  if (cmap.length < 4) return fail(why, "cmap too short");
  const u32 count = rd16(data + cmap.offset + 2);
  if (4ull + 8ull * count > cmap.length) return fail(why, "cmap records past the table");
  for (u32 i = 0; i < count; i++) {
    const u64 sub = rd32(data + cmap.offset + 4 + 8ull * i + 4);
    // The 16 bytes asked for here also cover the group count at offset 12, which is read below for
    // formats 12 and 13.
    if (sub + 16 > cmap.length) return fail(why, "cmap subtable past the table");
    const u8* s = data + cmap.offset + sub;
    const u32 format = rd16(s);
    if (format == 12 || format == 13) {
      if (sub + 16 + 12ull * rd32(s + 12) > cmap.length) return fail(why, "cmap groups past the table");
    }
  }
  return true;
}

// Short entries hold half the offset, so a stored 0x0123 means byte 0x0246 of 'glyf'; long entries
// hold the offset itself.
u64 loca_entry(const u8* data, const font_glyph_tables& t, u32 i) {
  return t.loca_format == 0 ? 2ull * rd16(data + t.loca + 2ull * i) : rd32(data + t.loca + 4ull * i);
}

}  // namespace

// Works from the outside in: header, directory, table ranges, then table contents. Each step
// relies on the bounds the earlier ones proved, so the order matters. On failure *why, if given,
// names the first check that failed.
bool font_sfnt_check(const u8* data, u64 size, const char** why) {
  if (data == nullptr || size < 12) return fail(why, "shorter than a table directory");
  u64 start = 0;
  if (std::memcmp(data, "ttcf", 4) == 0) {  // a collection: font 0's directory
    if (size < 16) return fail(why, "collection header too short");
    start = rd32(data + 12);
    if (start + 12 > size) return fail(why, "collection font past the data");
  }
  const u8* head_tag = data + start;
  const bool sfnt = rd32(head_tag) == 0x00010000u || std::memcmp(head_tag, "true", 4) == 0;
  if (!sfnt) return fail(why, "not TrueType outlines");
  const u32 count = rd16(data + start + 4);
  const u64 dir = start + 12;
  if (dir + 16ull * count > size) return fail(why, "table directory past the data");
  // Table offsets count from the start of the data, even in a collection. Once every entry has
  // passed, whatever find returns can be read up to its length.
  for (u32 i = 0; i < count; i++) {
    const u8* e = data + dir + 16ull * i;
    if (static_cast<u64>(rd32(e + 8)) + rd32(e + 12) > size) return fail(why, "a table past the data");
  }
  const table cmap = find(data, dir, count, "cmap"), head = find(data, dir, count, "head"),
              hhea = find(data, dir, count, "hhea"), hmtx = find(data, dir, count, "hmtx"),
              maxp = find(data, dir, count, "maxp"), loca = find(data, dir, count, "loca"),
              glyf = find(data, dir, count, "glyf");
  if (!glyf.found || !loca.found) return fail(why, "no glyph outlines");
  if (!cmap.found || !hmtx.found) return fail(why, "a required table is missing");
  // 54 bytes reach past the loca format at offset 50, which is read below.
  if (!head.found || head.length < 54) return fail(why, "head missing or too short");
  if (!hhea.found || hhea.length < 36) return fail(why, "hhea missing or too short");
  if (!maxp.found || maxp.length < 6) return fail(why, "maxp missing or too short");
  if (!cmap_ok(data, cmap, why)) return false;
  const font_glyph_tables t = {glyf.offset, loca.offset, rd16(data + head.offset + 50) == 0 ? 0u : 1u,
                               rd16(data + maxp.offset + 4)};
  // One more entry than there are glyphs, since the next entry marks a glyph's end: 100 glyphs
  // need 202 bytes in the short format, 404 in the long.
  if ((t.num_glyphs + 1ull) * (t.loca_format == 0 ? 2 : 4) > loca.length) return fail(why, "loca too short");
  for (u32 i = 0; i <= t.num_glyphs; i++) {
    if (loca_entry(data, t, i) > glyf.length) return fail(why, "a glyph past glyf");
  }
  return true;
}

namespace {

struct walk {
  const u8* data;
  u64 size;
  const font_glyph_tables& t;
  // Components met in the whole tree, never lowered on the way back up.
  u32 parts;
  // The glyphs from the root down to the current one, indexed by depth.
  u32 path[FONT_COMPOSITE_DEPTH + 1];
};

// Composite component flags (glyf): argument words, the three scale forms, more.
constexpr u32 ARGS_ARE_WORDS = 0x0001, HAVE_SCALE = 0x0008, MORE_COMPONENTS = 0x0020, HAVE_XY_SCALE = 0x0040,
              HAVE_TWO_BY_TWO = 0x0080;

// Depth-first walk over a glyph and its components; false from any component ends the whole walk.
bool visit(walk& w, u32 g, u32 depth) {
  if (g >= w.t.num_glyphs) return true;  // stb answers no outline for it
  // Only ancestors are compared, so a composite may use the same component twice.
  for (u32 i = 0; i < depth; i++)
    if (w.path[i] == g) return false;  // a cycle
  w.path[depth] = g;
  // Entries g and g + 1 are both read, so the range ends after g + 2 entries: glyph 5 in the short
  // format needs 14 bytes of 'loca'.
  const u64 entry_end = w.t.loca + (w.t.loca_format == 0 ? 2ull : 4ull) * (g + 2ull);
  if (entry_end > w.size) return false;
  const u64 g0 = w.t.glyf + loca_entry(w.data, w.t, g), g1 = w.t.glyf + loca_entry(w.data, w.t, g + 1);
  if (g0 == g1) return true;  // empty glyph
  if (g0 + 10 > w.size) return false;
  if (static_cast<i16>(rd16(w.data + g0)) >= 0) return true;  // simple outline
  // Tested only for composites, so a simple glyph may sit at the deepest level. It also keeps the
  // index into path within its FONT_COMPOSITE_DEPTH + 1 elements.
  if (depth >= FONT_COMPOSITE_DEPTH) return false;
  u64 p = g0 + 10;
  for (;;) {
    if (p + 4 > w.size) return false;
    const u32 flags = rd16(w.data + p), child = rd16(w.data + p + 2);
    // The depth limit alone would let nested composites multiply, so the total is capped too.
    if (++w.parts > FONT_COMPOSITE_PARTS) return false;
    if (!visit(w, child, depth + 1)) return false;
    // Flags and glyph index take 4 bytes, the two arguments 4 or 2, then the scale: word arguments
    // with a single scale advance p by 4 + 4 + 2 = 10.
    p += 4 + ((flags & ARGS_ARE_WORDS) ? 4 : 2);
    if (flags & HAVE_SCALE) p += 2;
    else if (flags & HAVE_XY_SCALE) p += 4;
    else if (flags & HAVE_TWO_BY_TWO) p += 8;
    if (!(flags & MORE_COMPONENTS)) return true;
  }
}

}  // namespace

bool font_glyph_tree_ok(const u8* data, u64 size, const font_glyph_tables& t, u32 g) {
  if (data == nullptr) return false;
  walk w{data, size, t, 0, {}};
  return visit(w, g, 0);
}
