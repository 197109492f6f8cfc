// Shared state of the three decoder libraries: the per-library tables and lock, the
// stream record, and the steps every library's calls share (handles, loading, decoding
// with stb_image, delivering pixels into guest memory).
#pragma once
#include <memory>
#include <mutex>
#include <vector>

#include "sysutil/imgcodec.h"

enum imgdec_kind : u32 { IMGDEC_PNG = 0, IMGDEC_JPG = 1, IMGDEC_GIF = 2 };

// One open stream (`imgdec_stream`).
struct imgdec_stream {
  u32 in_use;
  u32 main_handle;
  u32 source_select;             // 0 file, 1 buffer
  char file_name[IMGDEC_NAME_MAX];
  u64 file_offset;
  u32 file_size;                 // 0: to the end of the file
  u32 stream_addr, stream_size;  // buffer source
  u32 spu_enable;                // stored only
  u32 header_read;
  u32 width, height, components;
  u32 header_colour_space;
  u32 param_set;
  u32 params[7];                 // the parameter words as the guest gave them
  u32 out_colour_space;          // from the parameters
  u32 out_components;
  u32 divisor;                   // JPEG down-scale divisor (1 for the others)
  const u8* data;                // null until loaded; guest memory or `owned`
  u32 data_len;
  u32 data_owned;                // 1: `owned` holds the data
  std::vector<u8> owned;
};

struct imgdec_library {
  const char* tag;  // "[cellPngDec]"
  u32 facility;
  imgdec_kind kind;
  std::mutex lock;  // every call holds it from start to end
  u32 main_in_use[IMGDEC_MAIN_HANDLES];
  imgdec_stream streams[IMGDEC_STREAMS];
};

imgdec_library& imgdec_lib(imgdec_kind kind);
inline u64 imgdec_code(const imgdec_library& lib, u32 cause) { return lib.facility | cause; }

// ---- Steps shared by the three libraries (lock held) -------------------------------------
u64 imgdec_create(imgdec_library& lib, u32 handle_addr, u32 version_addr);
u64 imgdec_destroy(imgdec_library& lib, u64 main_handle);
u64 imgdec_open(imgdec_library& lib, u64 main_handle, u32 handle_addr, u32 source_addr, u32 info_addr);
u64 imgdec_close(imgdec_library& lib, u64 stream_handle);
// The open stream of a handle, null when above 7 or not in use.
imgdec_stream* imgdec_stream_at(imgdec_library& lib, u64 stream_handle);
// Loads the stream's data when it has none: 0, or IMGDEC_LOAD (logged).
u32 imgdec_load(imgdec_library& lib, imgdec_stream& s);
// stbi_info_from_memory on the stream's data, after the JPEG table check: true and
// the size and component count, or false (stbi_failure_reason tells why).
bool imgdec_info(const imgdec_stream& s, int* w, int* h, int* comp);
const char* imgdec_failure_reason();

// Decoded pixels: stb's buffer, freed with stbi_image_free.
struct imgdec_free_pixels {
  void operator()(u8* p) const;
};
using imgdec_pixels = std::unique_ptr<u8, imgdec_free_pixels>;
// stbi_load_from_memory with `components` per pixel (after the JPEG table check); with
// colour space 20 each R, G, B, A pixel becomes A, R, G, B. Null on failure.
imgdec_pixels imgdec_decode(const imgdec_stream& s, int components, u32 colour_space, int* w, int* h);
// Averages each d x d block of a w x h picture of `components` bytes per pixel into
// one pixel, in place: out_w = w / d (1 when w < d), out_h likewise.
void imgdec_downscale(u8* pixels, u32 w, u32 h, u32 components, u32 d, u32* out_w, u32* out_h);
// True when `rows` rows of `row_bytes`, `pitch` apart from ea, end at or below 4 GiB.
bool imgdec_guest_range_ok(u32 ea, u64 rows, u64 row_bytes, u64 pitch);
// Commits the guest pages and copies the rows (one bulk copy when pitch == row_bytes).
void imgdec_put_rows(u32 ea, const u8* src, u32 rows, u32 row_bytes, u64 pitch);
// A big-endian u32 read of a guest record field.
u32 imgdec_read32(u32 ea);
u64 imgdec_read64(u32 ea);
// Frees every main handle and stream of the three libraries (imgcodec_reset).
void imgdec_reset_all();
