// cellPngDec: the PNG decoder library. stb_image finds the format itself, so any data
// it reads (a JPEG or GIF too) decodes here; PNG rows land one by one at the larger of
// their own size and the game's pitch.
#include <cstdio>

#include "ppu/store_protocol.h"
#include "sysutil/imgdec_internal.h"

namespace {

// Answers the guest's PNG calls under the PNG library's lock, with the stream record carrying
// state from one call to the next. ReadHeader loads the data and records the size, SetParameter
// settles the output format and reports the buffer the game needs, and DecodeData converts the
// picture and writes its rows to guest memory. Each step checks the flags left by the earlier ones
// and answers IMGDEC_SEQ when called too soon. No down-scaling is offered, so the reported size is
// that of the header.
imgdec_library& lib() { return imgdec_lib(IMGDEC_PNG); }

// Header colour space from the component count of the file.
u32 header_colour_space(int components) {
  // stb_image reports one to four components, so the default case stands for four.
  switch (components) {
    case 1: return IMG_CS_GREY;
    case 2: return IMG_CS_GREY_ALPHA;
    case 3: return IMG_CS_RGB;
    default: return IMG_CS_RGBA;
  }
}

// Output components and colour space for a requested colour space.
void output_of(u32 requested, u32* components, u32* colour_space) {
  // Any request outside the three listed becomes RGBA at four bytes, where the JPEG library falls
  // back to RGB.
  if (requested == IMG_CS_GREY) *components = 1, *colour_space = IMG_CS_GREY;
  else if (requested == IMG_CS_RGB) *components = 3, *colour_space = IMG_CS_RGB;
  else if (requested == IMG_CS_ARGB) *components = 4, *colour_space = IMG_CS_ARGB;
  else *components = 4, *colour_space = IMG_CS_RGBA;
}

// The status record is optional: a null address skips it. The result goes in the word at +12,
// after three zero words.
void write_status(u32 out_addr, u32 status) {
  if (out_addr == 0) return;
  vm_store32_hle(out_addr + 0, 0);
  vm_store32_hle(out_addr + 4, 0);
  vm_store32_hle(out_addr + 8, 0);
  vm_store32_hle(out_addr + 12, status);
}

}  // namespace

u64 cellPngDecCreate(u64 r3, u64, u64 r5, u64, u64, u64, u64, u64) {
  std::lock_guard<std::mutex> guard(lib().lock);
  return imgdec_create(lib(), static_cast<u32>(r3), static_cast<u32>(r5));
}

u64 cellPngDecDestroy(u64 r3, u64, u64, u64, u64, u64, u64, u64) {
  std::lock_guard<std::mutex> guard(lib().lock);
  return imgdec_destroy(lib(), r3);
}

u64 cellPngDecOpen(u64 r3, u64 r4, u64 r5, u64 r6, u64, u64, u64, u64) {
  std::lock_guard<std::mutex> guard(lib().lock);
  return imgdec_open(lib(), r3, static_cast<u32>(r4), static_cast<u32>(r5), static_cast<u32>(r6));
}

u64 cellPngDecClose(u64, u64 r4, u64, u64, u64, u64, u64, u64) {
  std::lock_guard<std::mutex> guard(lib().lock);
  return imgdec_close(lib(), r4);
}

u64 cellPngDecReadHeader(u64, u64 r4, u64 r5, u64, u64, u64, u64, u64) {
  imgdec_library& l = lib();
  std::lock_guard<std::mutex> guard(l.lock);
  std::printf("%s ReadHeader(sub=%u)\n", l.tag, static_cast<u32>(r4));
  const u32 header = static_cast<u32>(r5);
  imgdec_stream* s = imgdec_stream_at(l, r4);
  if (s == nullptr) return imgdec_code(l, IMGDEC_SEQ);
  if (header == 0) return imgdec_code(l, IMGDEC_ARG);
  if (u32 cause = imgdec_load(l, *s)) return imgdec_code(l, cause);
  int w = 0, h = 0, comp = 0;
  if (!imgdec_info(*s, &w, &h, &comp)) {
    std::printf("%s stbi_info failed: %s\n", l.tag, imgdec_failure_reason());
    return imgdec_code(l, IMGDEC_HEADER);
  }
  // The stream changes only once the header has parsed; a failed parse leaves the earlier size and
  // `header_read` as they were.
  s->width = static_cast<u32>(w);
  s->height = static_cast<u32>(h);
  s->components = static_cast<u32>(comp);
  s->header_colour_space = header_colour_space(comp);
  s->header_read = 1;
  std::printf("%s   %ux%u, %u components\n", l.tag, s->width, s->height, s->components);
  // The last three words are fixed and do not depend on the file.
  const u32 words[7] = {s->width, s->height, s->components, s->header_colour_space, 8, 0, 0};
  for (u32 i = 0; i < 7; i++) vm_store32_hle(header + 4 * i, words[i]);
  return 0;
}

u64 cellPngDecSetParameter(u64, u64 r4, u64 r5, u64 r6, u64, u64, u64, u64) {
  imgdec_library& l = lib();
  std::lock_guard<std::mutex> guard(l.lock);
  const u32 in = static_cast<u32>(r5), out = static_cast<u32>(r6);
  // Read ahead of the handle check so that the log line shows the request even for a refused call;
  // a null record logs 0.
  const u32 requested = in != 0 ? imgdec_read32(in + 8) : 0;
  std::printf("%s SetParameter(sub=%u, outputColorSpace=%u)\n", l.tag, static_cast<u32>(r4), requested);
  imgdec_stream* s = imgdec_stream_at(l, r4);
  if (s == nullptr) return imgdec_code(l, IMGDEC_SEQ);
  if (in == 0 || out == 0) return imgdec_code(l, IMGDEC_ARG);
  if (!s->header_read) return imgdec_code(l, IMGDEC_SEQ);
  for (u32 i = 0; i < 7; i++) s->params[i] = imgdec_read32(in + 4 * i);
  // `requested` is the word at +8, the same one just kept in `params[2]`.
  output_of(requested, &s->out_components, &s->out_colour_space);
  s->param_set = 1;
  // For a 640x480 picture with RGB output this is 1920 bytes per row, and the total at +32 is
  // 921600. The row size takes eight bytes, so the width starts at +8. This record differs from
  // the JPEG one: the colour space sits at +28, not +24.
  const u64 bytes_per_row = static_cast<u64>(s->width) * s->out_components;
  vm_store64_hle(out + 0, bytes_per_row);
  vm_store32_hle(out + 8, s->width);
  vm_store32_hle(out + 12, s->height);
  vm_store32_hle(out + 16, s->out_components);
  vm_store32_hle(out + 20, 8);
  vm_store32_hle(out + 24, 0);
  vm_store32_hle(out + 28, s->out_colour_space);
  vm_store32_hle(out + 32, static_cast<u32>(bytes_per_row * s->height));
  return 0;
}

u64 cellPngDecDecodeData(u64, u64 r4, u64 r5, u64 r6, u64 r7, u64, u64, u64) {
  imgdec_library& l = lib();
  std::lock_guard<std::mutex> guard(l.lock);
  std::printf("%s DecodeData(sub=%u)\n", l.tag, static_cast<u32>(r4));
  const u32 dest = static_cast<u32>(r5), control = static_cast<u32>(r6), status = static_cast<u32>(r7);
  imgdec_stream* s = imgdec_stream_at(l, r4);
  if (s == nullptr) return imgdec_code(l, IMGDEC_SEQ);
  if (dest == 0) return imgdec_code(l, IMGDEC_ARG);
  if (!s->header_read || !s->param_set) return imgdec_code(l, IMGDEC_SEQ);
  // RGBA and ARGB both decode as four components; imgdec_decode reorders the bytes for ARGB from
  // the colour space passed beside the count.
  const int components = s->out_colour_space == IMG_CS_GREY ? 1 : s->out_colour_space == IMG_CS_RGB ? 3 : 4;
  int w = 0, h = 0;
  imgdec_pixels px = imgdec_decode(*s, components, s->out_colour_space, &w, &h);
  if (px == nullptr) {
    std::printf("%s stbi_load failed: %s\n", l.tag, imgdec_failure_reason());
    write_status(status, 1);
    return imgdec_code(l, IMGDEC_STREAM);
  }
  const u32 row = static_cast<u32>(w) * static_cast<u32>(components);
  u64 pitch = row;
  // The control record is optional, and without it the rows are packed. A pitch below the row size
  // is raised to it so that rows cannot overlap: with 400-byte rows, 512 is used as given but 256
  // becomes 400.
  if (control != 0) {
    const u64 asked = imgdec_read64(control);
    if (asked > pitch) pitch = asked;
  }
  // The game's pitch is a u64: every row must end inside guest memory, computed in 64 bits.
  if (!imgdec_guest_range_ok(dest, static_cast<u64>(h), row, pitch)) {
    std::printf("%s DecodeData: %ux%u at pitch %llu from 0x%08X passes the top of guest memory\n", l.tag,
                static_cast<u32>(w), static_cast<u32>(h), static_cast<unsigned long long>(pitch), dest);
    write_status(status, 1);
    return imgdec_code(l, IMGDEC_ARG);
  }
  // Must follow the range check, since the copy is given no limit of its own. The height is the
  // decoded one, matching the rows held in `px`.
  imgdec_put_rows(dest, px.get(), static_cast<u32>(h), row, pitch);
  std::printf("%s   decoded %ux%u -> guest 0x%08X (pitch %llu, row %u)\n", l.tag, static_cast<u32>(w),
              static_cast<u32>(h), dest, static_cast<unsigned long long>(pitch), row);
  write_status(status, 0);
  return 0;
}
