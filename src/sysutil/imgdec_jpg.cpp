// cellJpgDec: the JPEG decoder library. The game may ask for a picture scaled down by
// a divisor; the decoder averages each d x d block, so no more than the size
// SetParameter reported reaches guest memory.
#include <cstdio>

#include "ppu/store_protocol.h"
#include "sysutil/imgdec_internal.h"

namespace {

// Answers the guest's JPEG calls by taking the JPEG library's lock, finding the stream behind the
// sub handle and running the shared steps on it. A picture passes through ReadHeader, SetParameter
// and DecodeData in that order: the first loads the data and sets `header_read`, the second needs
// that flag and sets `param_set`, the third needs both. Results travel between the calls in the
// stream record, so the divisor and colour space settled in SetParameter steer the later decode.
imgdec_library& lib() { return imgdec_lib(IMGDEC_JPG); }

// An unlisted request falls back to RGB at three bytes, and the colour space returned is the one
// delivered, not the one asked for.
void output_of(u32 requested, u32* components, u32* colour_space) {
  if (requested == IMG_CS_GREY) *components = 1, *colour_space = IMG_CS_GREY;
  else if (requested == IMG_CS_RGBA) *components = 4, *colour_space = IMG_CS_RGBA;
  else if (requested == IMG_CS_ARGB) *components = 4, *colour_space = IMG_CS_ARGB;
  else *components = 3, *colour_space = IMG_CS_RGB;
}

// Must round as imgdec_downscale does, or the reported size and the decoded one part ways: 1023 by
// 4 gives 255, 3 by 8 gives 1. `d` must not be 0.
u32 scaled(u32 side, u32 d) { return side < d ? 1 : side / d; }

}  // namespace

u64 cellJpgDecCreate(u64 r3, u64, u64 r5, u64, u64, u64, u64, u64) {
  std::lock_guard<std::mutex> guard(lib().lock);
  return imgdec_create(lib(), static_cast<u32>(r3), static_cast<u32>(r5));
}

u64 cellJpgDecDestroy(u64 r3, u64, u64, u64, u64, u64, u64, u64) {
  std::lock_guard<std::mutex> guard(lib().lock);
  return imgdec_destroy(lib(), r3);
}

u64 cellJpgDecOpen(u64 r3, u64 r4, u64 r5, u64 r6, u64, u64, u64, u64) {
  std::lock_guard<std::mutex> guard(lib().lock);
  return imgdec_open(lib(), r3, static_cast<u32>(r4), static_cast<u32>(r5), static_cast<u32>(r6));
}

u64 cellJpgDecClose(u64, u64 r4, u64, u64, u64, u64, u64, u64) {
  std::lock_guard<std::mutex> guard(lib().lock);
  return imgdec_close(lib(), r4);
}

u64 cellJpgDecReadHeader(u64, u64 r4, u64 r5, u64, u64, u64, u64, u64) {
  imgdec_library& l = lib();
  std::lock_guard<std::mutex> guard(l.lock);
  std::printf("%s ReadHeader(sub=%u)\n", l.tag, static_cast<u32>(r4));
  const u32 header = static_cast<u32>(r5);
  imgdec_stream* s = imgdec_stream_at(l, r4);
  if (s == nullptr) return imgdec_code(l, IMGDEC_SEQ);
  if (header == 0) return imgdec_code(l, IMGDEC_ARG);
  // Data already loaded is kept, so a repeated ReadHeader parses the same bytes again.
  if (u32 cause = imgdec_load(l, *s)) return imgdec_code(l, cause);
  int w = 0, h = 0, comp = 0;
  if (!imgdec_info(*s, &w, &h, &comp)) {
    std::printf("%s stbi_info failed: %s\n", l.tag, imgdec_failure_reason());
    return imgdec_code(l, IMGDEC_HEADER);
  }
  s->width = static_cast<u32>(w);
  s->height = static_cast<u32>(h);
  s->components = static_cast<u32>(comp);
  s->header_colour_space = comp == 1 ? IMG_CS_GREY : IMG_CS_RGB;
  s->header_read = 1;
  std::printf("%s   %ux%u, %u components\n", l.tag, s->width, s->height, s->components);
  const u32 words[4] = {s->width, s->height, s->components, s->header_colour_space};
  for (u32 i = 0; i < 4; i++) vm_store32_hle(header + 4 * i, words[i]);
  return 0;
}

u64 cellJpgDecSetParameter(u64, u64 r4, u64 r5, u64 r6, u64, u64, u64, u64) {
  imgdec_library& l = lib();
  std::lock_guard<std::mutex> guard(l.lock);
  const u32 in = static_cast<u32>(r5), out = static_cast<u32>(r6);
  imgdec_stream* s = imgdec_stream_at(l, r4);
  if (s == nullptr) return imgdec_code(l, IMGDEC_SEQ);
  if (in == 0 || out == 0) return imgdec_code(l, IMGDEC_ARG);
  if (!s->header_read) return imgdec_code(l, IMGDEC_SEQ);
  for (u32 i = 0; i < 5; i++) s->params[i] = imgdec_read32(in + 4 * i);
  output_of(s->params[2], &s->out_components, &s->out_colour_space);
  // A divisor of 0 means full size; storing 1 keeps `scaled` from dividing by zero.
  s->divisor = s->params[3] != 0 ? s->params[3] : 1;
  s->param_set = 1;
  const u32 ow = scaled(s->width, s->divisor), oh = scaled(s->height, s->divisor);
  // A 1000x600 picture with divisor 4 and RGBA reports 250x150, 1000 bytes per row and 150000
  // bytes in total.
  const u64 bytes_per_row = static_cast<u64>(s->out_components) * ow;
  vm_store64_hle(out + 0, bytes_per_row);
  vm_store32_hle(out + 8, ow);
  vm_store32_hle(out + 12, oh);
  vm_store32_hle(out + 16, s->out_components);
  vm_store32_hle(out + 20, 0);
  vm_store32_hle(out + 24, s->out_colour_space);
  vm_store32_hle(out + 28, s->divisor);
  vm_store32_hle(out + 32, static_cast<u32>(bytes_per_row * oh));
  return 0;
}

u64 cellJpgDecDecodeData(u64, u64 r4, u64 r5, u64 r6, u64, u64, u64, u64) {
  imgdec_library& l = lib();
  std::lock_guard<std::mutex> guard(l.lock);
  std::printf("%s DecodeData(sub=%u)\n", l.tag, static_cast<u32>(r4));
  const u32 dest = static_cast<u32>(r5), status = static_cast<u32>(r6);
  imgdec_stream* s = imgdec_stream_at(l, r4);
  if (s == nullptr) return imgdec_code(l, IMGDEC_SEQ);
  // Both addresses are required here, so the later exits can write the status word without a
  // check: 1 on failure, 0 on success.
  if (dest == 0 || status == 0 || vm_base == nullptr) return imgdec_code(l, IMGDEC_ARG);
  if (!s->header_read || !s->param_set) return imgdec_code(l, IMGDEC_SEQ);
  const int components = s->out_colour_space == IMG_CS_GREY ? 1 : s->out_components == 4 ? 4 : 3;
  int w = 0, h = 0;
  imgdec_pixels px = imgdec_decode(*s, components, s->out_colour_space, &w, &h);
  if (px == nullptr) {
    std::printf("%s stbi_load failed: %s\n", l.tag, imgdec_failure_reason());
    vm_store32_hle(status, 1);
    return imgdec_code(l, IMGDEC_STREAM);
  }
  u32 ow = static_cast<u32>(w), oh = static_cast<u32>(h);
  // stb_image decodes at full size into host memory; shrinking there first keeps the larger
  // picture out of the game's buffer.
  if (s->divisor > 1) imgdec_downscale(px.get(), ow, oh, static_cast<u32>(components), s->divisor, &ow, &oh);
  const u64 size = static_cast<u64>(ow) * oh * static_cast<u32>(components);
  // The rows are packed without gaps, so the picture is checked and copied as a single row. As
  // `dest` is not 0, passing this check also means `size` fits the u32 casts below.
  if (!imgdec_guest_range_ok(dest, 1, size, size)) {
    std::printf("%s DecodeData: %llu bytes from 0x%08X pass the top of guest memory\n", l.tag,
                static_cast<unsigned long long>(size), dest);
    vm_store32_hle(status, 1);
    return imgdec_code(l, IMGDEC_ARG);
  }
  imgdec_put_rows(dest, px.get(), 1, static_cast<u32>(size), size);
  std::printf("%s   decoded %ux%u (%u bytes) -> guest 0x%08X\n", l.tag, ow, oh, static_cast<u32>(size), dest);
  vm_store32_hle(status, 0);
  return 0;
}
