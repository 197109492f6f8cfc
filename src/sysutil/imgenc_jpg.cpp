// cellJpgEnc: the JPEG encoder library. The colour space chooses the components and
// which bytes of each pixel the encoder takes; stb_image_write hands the stream over in
// pieces through cellJpgEnc_grow_buffer.
#include <cstdio>
#include <cstring>

#include "ppu/vm.h"
#include "sysutil/imgcodec_stb.h"
#include "sysutil/imgenc_internal.h"

namespace {

imgenc_library& lib() { return imgenc_jpg_lib(); }

// How the picture is laid out for a colour space.
struct jpeg_layout {
  u32 components;   // handed to the encoder
  u32 pixel_bytes;  // per pixel in guest memory
  u32 first;        // first byte taken of each pixel
};
jpeg_layout layout_of(u32 colour_space) {
  if (colour_space == 3) return {1, 1, 0};  // grey, read directly
  if (colour_space == 1) return {3, 4, 0};  // R, G, B of R, G, B, A
  if (colour_space == 0) return {3, 4, 1};  // R, G, B of A, R, G, B
  return {3, 3, 0};                         // R, G, B, read directly
}

struct jpeg_output {
  imgenc_buffer buffer;
  bool dropped;  // a piece could not be appended
};

// The encoder's write callback: appends a piece, growing the buffer to twice its size,
// or to what the piece needs plus some room when twice is still too small.
void cellJpgEnc_grow_buffer(void* context, void* data, int size) {
  jpeg_output* out = static_cast<jpeg_output*>(context);
  if (size <= 0 || out->dropped) return;
  imgenc_buffer& b = out->buffer;
  const u64 need = b.size + static_cast<u64>(size);
  if (need > b.capacity()) {
    u64 capacity = b.capacity() * 2;
    if (capacity < need) capacity = need + IMGENC_JPEG_SLACK;
    if (!b.reserve(capacity)) {
      out->dropped = true;
      return;
    }
  }
  std::memcpy(b.bytes.data() + b.size, data, static_cast<std::size_t>(size));
  b.size = need;
}

}  // namespace

u64 cellJpgEncQueryAttr(u64, u64 r4, u64, u64, u64, u64, u64, u64) {
  std::lock_guard<std::mutex> guard(lib().lock);
  return imgenc_query_attr(lib(), static_cast<u32>(r4));
}

u64 cellJpgEncCreate(u64 r3, u64 r4, u64, u64, u64, u64, u64, u64) {
  std::lock_guard<std::mutex> guard(lib().lock);
  const u32 attr = static_cast<u32>(r3);
  const u32 w = attr ? imgenc_read32(attr) : 0, h = attr ? imgenc_read32(attr + 4) : 0;
  const u32 quality = attr ? imgenc_read32(attr + 12) : 0;
  std::printf("%s Create(%ux%u, quality=%u)\n", lib().tag, w, h, quality);
  return imgenc_create(lib(), attr, static_cast<u32>(r4));
}

u64 cellJpgEncDestroy(u64 r3, u64, u64, u64, u64, u64, u64, u64) {
  std::lock_guard<std::mutex> guard(lib().lock);
  return imgenc_destroy(lib(), r3);
}

u64 cellJpgEncReset(u64 r3, u64, u64, u64, u64, u64, u64, u64) {
  std::lock_guard<std::mutex> guard(lib().lock);
  return imgenc_reset(lib(), r3);
}

u64 cellJpgEncEncode(u64 r3, u64 r4, u64 r5, u64, u64, u64, u64, u64) {
  imgenc_library& l = lib();
  std::lock_guard<std::mutex> guard(l.lock);
  imgenc_stream_clear();
  const imgenc_instance* e = imgenc_at(l, r3);
  const u32 picture = static_cast<u32>(r4), out_addr = static_cast<u32>(r5);
  if (e == nullptr || picture == 0 || out_addr == 0) return imgenc_code(l, IMGENC_ARG);
  const u32 w = e->attr[0], h = e->attr[1], cs = e->attr[2];
  const u32 quality = e->attr[3] != 0 ? e->attr[3] : IMGENC_JPEG_QUALITY;
  const jpeg_layout lay = layout_of(cs);
  u64 bytes = 0;
  if (!imgenc_picture_ok(picture, w, h, lay.pixel_bytes, &bytes)) {
    std::printf("%s Encode: a %ux%u picture at 0x%08X passes the top of guest memory\n", l.tag, w, h, picture);
    return imgenc_code(l, IMGENC_ARG);
  }
  if (w > IMGENC_JPEG_SIDE_MAX || h > IMGENC_JPEG_SIDE_MAX || bytes > IMGENC_STB_BYTES_MAX) {
    std::printf("%s Encode: a %ux%u picture is too large for the encoder\n", l.tag, w, h);
    return imgenc_code(l, IMGENC_FAILED);
  }

  const u8* pixels = vm_ptr(picture);
  imgenc_buffer packed;
  if (lay.pixel_bytes != lay.components) {
    const u64 n = static_cast<u64>(w) * h;
    if (!packed.reserve(n * lay.components)) return imgenc_code(l, IMGENC_MEMORY);
    for (u64 i = 0; i < n; i++)
      for (u32 c = 0; c < lay.components; c++)
        packed.bytes[i * lay.components + c] = pixels[i * lay.pixel_bytes + lay.first + c];
    pixels = packed.bytes.data();
  }
  jpeg_output out{{}, false};
  if (!out.buffer.reserve(static_cast<u64>(w) * h * lay.components)) return imgenc_code(l, IMGENC_MEMORY);
  const int ok = stbi_write_jpg_to_func(cellJpgEnc_grow_buffer, &out, static_cast<int>(w), static_cast<int>(h),
                                        static_cast<int>(lay.components), pixels, static_cast<int>(quality));
  if (out.dropped) {
    std::printf("%s Encode: cannot grow the output buffer past %llu bytes\n", l.tag,
                static_cast<unsigned long long>(out.buffer.capacity()));
    return imgenc_code(l, IMGENC_MEMORY);
  }
  if (!ok || out.buffer.size == 0) {
    std::printf("%s Encode: the encoder failed\n", l.tag);
    return imgenc_code(l, IMGENC_FAILED);
  }
  imgenc_stream_keep(out.buffer.bytes.data(), out.buffer.size);
  imgenc_write_output(out_addr, static_cast<u32>(out.buffer.size));
  return 0;
}
