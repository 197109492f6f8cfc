// The image libraries the game calls: the PNG, JPEG and GIF decoders (cellPngDec,
// cellJpgDec, cellGifDec) and the PNG and JPEG encoders (cellPngEnc, cellJpgEnc). They
// are firmware handlers of the main registry, run on the calling guest thread, and
// decode and encode with stb_image and stb_image_write. Each library keeps its own
// fixed tables under its own lock, so two guest threads using one library cannot
// corrupt them.
#pragma once
#include <vector>

#include "guest_program.h"
#include "sysutil/sysutil_limits.h"

// ---- Colour spaces --------------------------------------------------------------------
inline constexpr u32 IMG_CS_GREY = 1;
inline constexpr u32 IMG_CS_RGB = 2;
inline constexpr u32 IMG_CS_GREY_ALPHA = 9;
inline constexpr u32 IMG_CS_RGBA = 10;
inline constexpr u32 IMG_CS_ARGB = 20;

// ---- Result codes ---------------------------------------------------------------------
// Decoders: the facility of the library (0x806112xx PNG, 0x806113xx JPEG, 0x806114xx
// GIF) with one low byte per cause.
inline constexpr u32 IMGDEC_FACILITY_PNG = 0x80611200;
inline constexpr u32 IMGDEC_FACILITY_JPG = 0x80611300;
inline constexpr u32 IMGDEC_FACILITY_GIF = 0x80611400;
enum imgdec_cause : u32 {
  IMGDEC_HEADER = 0x01,   // the header cannot be read (GIF: data shorter than 13 bytes)
  IMGDEC_STREAM = 0x02,   // the pixels cannot be decoded (GIF: data not beginning with "GIF")
  IMGDEC_ARG = 0x03,      // a required address is 0, a main handle is bad, a destination passes 4 GiB
  IMGDEC_SEQ = 0x04,      // a bad handle, or a call before the one it needs
  IMGDEC_BUSY = 0x05,     // no free main handle or stream record
  IMGDEC_LOAD = 0x07,     // the data cannot be loaded (file, buffer range, allocation)
};
// Encoders: 0x806112xx PNG, 0x806111xx JPEG.
inline constexpr u32 IMGENC_FACILITY_PNG = 0x80611200;
inline constexpr u32 IMGENC_FACILITY_JPG = 0x80611100;
enum imgenc_cause : u32 {
  IMGENC_ARG = 0x02,      // a required address 0, a bad handle, a picture passing 4 GiB
  IMGENC_MEMORY = 0x03,   // no free record, or a working buffer that cannot be allocated
  IMGENC_FAILED = 0x05,   // the encoder failed
};

// ---- Decoder handlers (main-registry form) ----------------------------------------------
u64 cellPngDecCreate(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellPngDecDestroy(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellPngDecOpen(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellPngDecReadHeader(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellPngDecSetParameter(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellPngDecDecodeData(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellPngDecClose(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellJpgDecCreate(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellJpgDecDestroy(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellJpgDecOpen(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellJpgDecReadHeader(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellJpgDecSetParameter(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellJpgDecDecodeData(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellJpgDecClose(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellGifDecCreate(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellGifDecDestroy(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellGifDecOpen(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellGifDecReadHeader(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellGifDecSetParameter(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellGifDecDecodeData(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellGifDecClose(u64, u64, u64, u64, u64, u64, u64, u64);

// ---- Encoder handlers (main-registry form) ----------------------------------------------
u64 cellPngEncQueryAttr(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellPngEncCreate(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellPngEncDestroy(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellPngEncEncode(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellPngEncReset(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellJpgEncQueryAttr(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellJpgEncCreate(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellJpgEncDestroy(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellJpgEncEncode(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellJpgEncReset(u64, u64, u64, u64, u64, u64, u64, u64);

// ---- Outside-input checks (pure; also the fuzz targets' entry points) --------------------
// The GIF89a logical screen descriptor as the GIF header record carries it.
struct imgdec_gif_header {
  u32 width, height;
  u32 global_table;      // packed byte bit 7
  u32 colour_resolution; // bits 4-6, plus 1
  u32 sort;              // bit 3
  u32 table_size;        // 2 << bits 0-2
  u32 background;        // byte 11
  u32 aspect;            // byte 12
};
// GIF's own header parse: 0 and *out filled, or IMGDEC_HEADER (shorter than 13 bytes),
// or IMGDEC_STREAM (not beginning with "GIF").
u32 imgdec_gif_parse_header(const u8* data, u64 len, imgdec_gif_header* out);
// The descriptor's six words after width and height (data of at least 13 bytes).
void imgdec_gif_screen_words(const u8* data, imgdec_gif_header* out);
// False when data that stb_image would read as a JPEG holds a Huffman-table segment
// whose 16 code counts add up to more than 256 (stb 2.27 writes past its tables on
// one). Data that is not a JPEG passes.
bool imgdec_jpeg_tables_ok(const u8* data, u64 len);

// ---- Tests ------------------------------------------------------------------------------
// Frees every handle, stream and encoder of the five libraries (and the data they own).
// For tests and fuzz targets only: no guest thread may be calling them.
void imgcodec_reset();
// The stream the calling thread's last successful Encode produced (either library);
// false, and `out` emptied, when its last Encode failed or it has made none.
bool imgenc_last_stream(std::vector<u8>* out);
// Caps the bytes one encoder working buffer may hold (0: no cap), so that tests can
// show what a failed allocation answers.
void imgenc_test_set_buffer_cap(u64 bytes);
