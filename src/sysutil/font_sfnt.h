// Checks of TrueType data before stb_truetype sees it. stb_truetype trusts every offset
// and count inside a font; a font file from the host may be damaged or hostile, so the
// structures stb indexes by are checked here against the data's size: the table
// directory, the tables it names, the glyph locations, the character maps' group
// counts, and (per glyph, before rendering) the nesting of composite glyphs. What
// stays unchecked is bounded by FONT_DATA_PAD: file fonts are read into a buffer with
// that many zero bytes after them. Pure functions over bytes (the fuzz target's entry).
#pragma once
#include "guest_types.h"

// True when the font at index 0 of data[0, size) is a TrueType font (glyph outlines,
// not CFF) whose directory, tables, glyph locations and character maps lie inside the
// data. On false, *why names the first fault.
bool font_sfnt_check(const u8* data, u64 size, const char** why);

// The glyph-location view a composite walk needs (offsets from the start of data, as
// stb_truetype's font information holds them).
struct font_glyph_tables {
  u64 glyf;
  u64 loca;
  u32 loca_format;  // 0: u16 offsets / 2, 1: u32 offsets
  u32 num_glyphs;
};

// True when glyph g and every glyph its components name lie inside data[0, size), nest
// at most FONT_COMPOSITE_DEPTH deep without a cycle and reach at most
// FONT_COMPOSITE_PARTS components in all.
bool font_glyph_tree_ok(const u8* data, u64 size, const font_glyph_tables& t, u32 g);
