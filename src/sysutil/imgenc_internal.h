// Shared state of the two encoder libraries: the `imgenc_instance` table and lock of
// each, the calls they share, the working buffers and the calling thread's last stream.
#pragma once
#include <mutex>
#include <vector>

#include "sysutil/imgcodec.h"

struct imgenc_instance {
  u32 in_use;
  u32 attr[IMGENC_ATTR_WORDS];  // width, height, colour space, (JPEG) quality, four kept
};

struct imgenc_library {
  const char* tag;  // "[cellPngEnc]"
  u32 facility;
  std::mutex lock;  // every call holds it from start to end
  imgenc_instance instances[IMGENC_INSTANCES];
};

imgenc_library& imgenc_png_lib();
imgenc_library& imgenc_jpg_lib();
inline u64 imgenc_code(const imgenc_library& lib, u32 cause) { return lib.facility | cause; }

// ---- Calls both libraries share (lock held) ------------------------------------------
u64 imgenc_query_attr(imgenc_library& lib, u32 addr);
// Logs nothing (the libraries log their own Create lines); copies the attribute record.
u64 imgenc_create(imgenc_library& lib, u32 attr_addr, u32 handle_addr);
u64 imgenc_destroy(imgenc_library& lib, u64 handle);
u64 imgenc_reset(imgenc_library& lib, u64 handle);
// The instance of a handle, null when above 3 or not in use.
imgenc_instance* imgenc_at(imgenc_library& lib, u64 handle);
// A big-endian u32 of a guest record.
u32 imgenc_read32(u32 ea);
// Writes the output record: 0 at +0 and the stream size at +8.
void imgenc_write_output(u32 out_addr, u32 size);

// ---- Working buffers --------------------------------------------------------------------
// A growable byte buffer that reports allocation failure instead of throwing, and that
// honours the test cap (imgenc_test_set_buffer_cap).
struct imgenc_buffer {
  std::vector<u8> bytes;
  u64 size = 0;  // bytes in use
  // Makes room for `capacity` bytes; false when it cannot.
  bool reserve(u64 capacity);
  u64 capacity() const { return bytes.size(); }
};

// The calling thread's last stream: cleared when an Encode starts, set when it succeeds.
void imgenc_stream_clear();
void imgenc_stream_keep(const u8* data, u64 size);
// True when a picture of w x h pixels of `pixel_bytes` bytes at ea lies inside guest
// memory (computed in 64 bits: 65536 x 65536 x 4 does not wrap); `*bytes` its size.
bool imgenc_picture_ok(u32 ea, u32 w, u32 h, u32 pixel_bytes, u64* bytes);
// Frees every encoder of both libraries (imgcodec_reset).
void imgenc_reset_all();
