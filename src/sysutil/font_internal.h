// cellFont's tables, shared by its slot calls (font.cpp) and its glyph calls
// (font_glyphs.cpp). One lock guards them: a font closed on one thread must not be
// freed under a glyph another thread is rendering from it.
#pragma once
#include <mutex>
#include <vector>

#include "guest_types.h"
#include "sysutil/font_stb.h"
#include "sysutil/sysutil_limits.h"

struct font_slot {
  u32 used;
  u32 type;               // font-set type; 0 for file and memory fonts
  float scale_x, scale_y; // pixels, 1.0 at open
  float weight, slant;    // stored only
  i32 renderer;           // bound renderer, -1 none
  const u8* data;         // the font bytes: `owned` or guest memory
  u32 size;               // bytes of font data that reads may reach (padding not counted)
  u32 owned;              // data is `buffer`, freed on close
  std::vector<u8> buffer; // a file font's bytes and FONT_DATA_PAD zeros
  stbtt_fontinfo info;
  u32 outline;            // stb_truetype accepted the data
};

struct font_library {
  std::mutex lock;
  u32 initialised;
  font_slot slots[FONT_SLOTS];
  u32 renderers[FONT_RENDERERS];
};

font_library& font_lib();

// The used slot a handle record names (lock held), or null: the caller answers
// FONT_ERROR_INVALID.
font_slot* font_slot_of(font_library& lib, u32 handle);

// Frees a slot's owned data and clears it.
void font_slot_clear(font_slot& s);

// The float's bit pattern, for a big-endian word in guest memory.
u32 font_float_bits(float f);
