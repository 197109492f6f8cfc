// cellPngEnc: the PNG encoder library. The picture's colour space chooses its channels;
// colour space 0 pictures are A, R, G, B and become R, G, B, A for the encoder.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ppu/vm.h"
#include "sysutil/imgcodec_stb.h"
#include "sysutil/imgenc_internal.h"

namespace {

imgenc_library& lib() { return imgenc_png_lib(); }

u32 channels_of(u32 colour_space) {
  if (colour_space == 0 || colour_space == 1) return 4;
  if (colour_space == 3) return 2;
  return 1;
}

struct stb_free {
  void operator()(unsigned char* p) const { std::free(p); }  // stb_image_write allocates with malloc
};

}  // namespace

u64 cellPngEncQueryAttr(u64, u64 r4, u64, u64, u64, u64, u64, u64) {
  std::lock_guard<std::mutex> guard(lib().lock);
  return imgenc_query_attr(lib(), static_cast<u32>(r4));
}

u64 cellPngEncCreate(u64 r3, u64 r4, u64, u64, u64, u64, u64, u64) {
  std::lock_guard<std::mutex> guard(lib().lock);
  const u32 attr = static_cast<u32>(r3);
  const u32 w = attr ? imgenc_read32(attr) : 0, h = attr ? imgenc_read32(attr + 4) : 0;
  const u32 cs = attr ? imgenc_read32(attr + 8) : 0;
  std::printf("%s Create(%ux%u, colorSpace=%u)\n", lib().tag, w, h, cs);
  return imgenc_create(lib(), attr, static_cast<u32>(r4));
}

u64 cellPngEncDestroy(u64 r3, u64, u64, u64, u64, u64, u64, u64) {
  std::lock_guard<std::mutex> guard(lib().lock);
  std::printf("%s Destroy(%u)\n", lib().tag, static_cast<u32>(r3));
  return imgenc_destroy(lib(), r3);
}

u64 cellPngEncReset(u64 r3, u64, u64, u64, u64, u64, u64, u64) {
  std::lock_guard<std::mutex> guard(lib().lock);
  return imgenc_reset(lib(), r3);
}

u64 cellPngEncEncode(u64 r3, u64 r4, u64 r5, u64, u64, u64, u64, u64) {
  imgenc_library& l = lib();
  std::lock_guard<std::mutex> guard(l.lock);
  imgenc_stream_clear();
  const imgenc_instance* e = imgenc_at(l, r3);
  const u32 picture = static_cast<u32>(r4), out = static_cast<u32>(r5);
  if (e == nullptr || picture == 0 || out == 0) return imgenc_code(l, IMGENC_ARG);
  const u32 w = e->attr[0], h = e->attr[1], cs = e->attr[2];
  const u32 channels = channels_of(cs);
  std::printf("%s Encode(%ux%u, %d channels)\n", l.tag, w, h, static_cast<int>(channels));
  u64 bytes = 0;
  if (!imgenc_picture_ok(picture, w, h, channels, &bytes)) {
    std::printf("%s Encode: a %ux%u picture at 0x%08X passes the top of guest memory\n", l.tag, w, h, picture);
    return imgenc_code(l, IMGENC_ARG);
  }
  if (bytes + h > IMGENC_STB_BYTES_MAX) {
    std::printf("%s Encode: a %ux%u picture is too large for the encoder\n", l.tag, w, h);
    return imgenc_code(l, IMGENC_FAILED);
  }

  const u8* pixels = vm_ptr(picture);
  imgenc_buffer rgba;
  if (cs == 0) {
    // A, R, G, B in the guest; R, G, B, A for the encoder.
    if (!rgba.reserve(bytes)) return imgenc_code(l, IMGENC_MEMORY);
    for (u64 i = 0; i < bytes; i += 4) {
      rgba.bytes[i + 0] = pixels[i + 1];
      rgba.bytes[i + 1] = pixels[i + 2];
      rgba.bytes[i + 2] = pixels[i + 3];
      rgba.bytes[i + 3] = pixels[i + 0];
    }
    pixels = rgba.bytes.data();
  }
  int len = 0;
  std::unique_ptr<unsigned char, stb_free> png(stbi_write_png_to_mem(
      pixels, static_cast<int>(w * channels), static_cast<int>(w), static_cast<int>(h), static_cast<int>(channels), &len));
  if (png == nullptr || len <= 0) {
    std::printf("%s Encode: the encoder failed\n", l.tag);
    return imgenc_code(l, IMGENC_FAILED);
  }
  // The working buffer starts with room for the raw picture and grows when the stream
  // is longer; a buffer that cannot be had is an error, never an empty success.
  imgenc_buffer work;
  const u64 length = static_cast<u64>(len);
  u64 capacity = bytes + IMGENC_PNG_SLACK;
  if (length > capacity) {
    capacity *= 2;
    if (length > capacity) capacity = length + IMGENC_PNG_SLACK;
  }
  if (!work.reserve(capacity)) {
    std::printf("%s Encode: cannot allocate a working buffer of %llu bytes\n", l.tag,
                static_cast<unsigned long long>(capacity));
    return imgenc_code(l, IMGENC_MEMORY);
  }
  std::memcpy(work.bytes.data(), png.get(), static_cast<std::size_t>(length));
  imgenc_stream_keep(work.bytes.data(), length);
  imgenc_write_output(out, static_cast<u32>(length));
  std::printf("%s Encode complete: %u bytes\n", l.tag, static_cast<u32>(length));
  return 0;
}
