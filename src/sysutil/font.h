// The font libraries the game calls: cellFont (TrueType fonts read with stb_truetype:
// real metrics and glyph bitmaps; system font sets answer fallback metrics in
// proportion to their scale), cellFontFT (faces with fixed-ratio metrics and blank
// bitmaps, no font data read) and cellFreeType (version and library handle only).
// Firmware handlers of the main registry, run on the calling guest thread; every
// value written to the guest is big-endian, single values through the store protocol,
// glyph pixels straight into the game's surface. Addresses are guest addresses.
#pragma once
#include "guest_types.h"
#include "sysutil/sysutil_limits.h"

// ---- Result codes -------------------------------------------------------------------------
// cellFont
inline constexpr u32 FONT_ERROR_INVALID = 0x80540002;      // null address, slot above 7 or free, renderer above 3 or
                                                           // free, a memory font whose range passes 4 GiB
inline constexpr u32 FONT_ERROR_UNINITIALIZED = 0x80540003;// not initialised
inline constexpr u32 FONT_ERROR_INITIALIZED = 0x80540004;  // already initialised
inline constexpr u32 FONT_ERROR_NO_SLOT = 0x80540005;      // no free font or renderer slot; the font buffer cannot be had
inline constexpr u32 FONT_ERROR_OPEN_FILE = 0x80540007;    // the font file cannot be opened (or its path is refused)
inline constexpr u32 FONT_ERROR_BOUND = 0x80540011;        // the font is already bound to a renderer
// cellFontFT
inline constexpr u32 FONTFT_ERROR_UNINITIALIZED = 0x80540001;
inline constexpr u32 FONTFT_ERROR_INITIALIZED = 0x80540002;
inline constexpr u32 FONTFT_ERROR_INVALID = 0x80540003;    // null address, slot above 15 or free, a fill passing 4 GiB
inline constexpr u32 FONTFT_ERROR_NO_SLOT = 0x80540006;
// cellFreeType
inline constexpr u32 FREETYPE_ERROR_UNINITIALIZED = 0x80540101;
inline constexpr u32 FREETYPE_ERROR_INITIALIZED = 0x80540102;
inline constexpr u32 FREETYPE_ERROR_NULL = 0x80540103;

// The version cellFreeTypeGetVersion reports.
inline constexpr u32 FREETYPE_VERSION[3] = {2, 4, 12};

// ---- cellFont ("handle": a 16-byte record {u32 slot, u32 font-set type, float scale x,
// float scale y}) ---------------------------------------------------------------------------
u32 cellFontInit();
u32 cellFontEnd();
u32 cellFontOpenFontFile(u32 handle, u32 path);
u32 cellFontOpenFontMemory(u32 handle, u32 data, u32 size);
u32 cellFontOpenFontset(u32 library, u32 type_record, u32 handle);
u32 cellFontCloseFont(u32 handle);
u32 cellFontCreateRenderer(u32 library, u32 renderer_out);
u32 cellFontDestroyRenderer(u32 renderer);
u32 cellFontBindRenderer(u32 handle, u32 renderer);
u32 cellFontUnbindRenderer(u32 handle);
u32 cellFontSetScalePixel(u32 handle, float width, float height);
u32 cellFontSetEffectWeight(u32 handle, float weight);
u32 cellFontSetEffectSlant(u32 handle, float slant);
// {float baseline y, float line height, float effect height}
u32 cellFontGetHorizontalLayout(u32 handle, u32 layout);
// 8 floats {width, height, bearing x, bearing y, advance, vertical bearing x, vertical
// bearing y, vertical advance}; the vertical form writes the vertical three first.
u32 cellFontGetRenderCharGlyphMetrics(u32 handle, u32 code, u32 metrics);
u32 cellFontGetRenderCharGlyphMetricsVertical(u32 handle, u32 code, u32 metrics);
// surface {u32 buffer, u32 bytes per row, u32 bytes per pixel, u32 width, u32 height};
// transfer {u32 0, u32 width, u32 1, u32 width, u32 height}. x and y from f1 and f2.
u32 cellFontRenderCharGlyphImage(u32 handle, u32 code, u32 surface, float x, float y, u32 metrics, u32 transfer);

// ---- cellFontFT ("face": a 28-byte record {u32 slot, u32 kind, float size / 16, four 0}) ------
u32 cellFontFTInit(u32 config, u32 library_out);
u32 cellFontFTEnd();
u32 cellFontFTOpenFontFile(u32 library, u32 path, u32 index, u32 face);
u32 cellFontFTOpenFontMemory(u32 library, u32 data, u32 size, u32 index, u32 face);
u32 cellFontFTCloseFont(u32 face);
u32 cellFontFTSetFontSize(u32 face, float size);
u32 cellFontFTGetFontMetrics(u32 face, u32 metrics);
u32 cellFontFTGetGlyphMetrics(u32 face, u32 glyph, u32 metrics);
// bitmap {u32 buffer (read), u32 width, u32 rows, u32 pitch, float 0}
u32 cellFontFTRenderGlyph(u32 face, u32 glyph, u32 bitmap);
u32 cellFontFTGetCharGlyphCode(u32 face, u32 code, u32 glyph_out);
u32 cellFontFTGetKerning(u32 face, u32 left, u32 right, u32 x_out, u32 y_out);

// ---- cellFreeType ------------------------------------------------------------------------
u32 cellFreeTypeInit(u32 config, u32 library_out);
u32 cellFreeTypeEnd();
u32 cellFreeTypeGetVersion(u32 out);
u32 cellFreeTypeGetLibrary(u32 out);

// ---- Tests --------------------------------------------------------------------------------
// Ends all three libraries and frees every font, as a fresh process starts.
void font_test_reset();
