// cellGifDec: the GIF decoder library. Its header record is the GIF89a logical screen
// descriptor; when stb_image cannot read the data, the library parses that header itself.
#include <cstdio>

#include "ppu/store_protocol.h"
#include "sysutil/imgdec_internal.h"

namespace {

// Serves GIF decoding by driving the shared imgdec functions on this library's table. Open gives a
// stream, ReadHeader loads its data and records the size, SetParameter picks the colour order, and
// DecodeData writes the pixels to guest memory; header_read and param_set on the stream enforce
// that order. Each handler holds the library's lock for its whole run, because the shared
// functions it calls do not take it themselves.
imgdec_library& lib() { return imgdec_lib(IMGDEC_GIF); }

constexpr u32 k_components = 4;  // GIF always decodes to four bytes per pixel

// More than 12 bytes are required because the screen descriptor's last field is byte 12.
bool begins_gif(const u8* data, u32 len) { return len > 12 && data[0] == 'G' && data[1] == 'I' && data[2] == 'F'; }

}  // namespace

u64 cellGifDecCreate(u64 r3, u64, u64 r5, u64, u64, u64, u64, u64) {
  std::lock_guard<std::mutex> guard(lib().lock);
  return imgdec_create(lib(), static_cast<u32>(r3), static_cast<u32>(r5));
}

u64 cellGifDecDestroy(u64 r3, u64, u64, u64, u64, u64, u64, u64) {
  std::lock_guard<std::mutex> guard(lib().lock);
  return imgdec_destroy(lib(), r3);
}

u64 cellGifDecOpen(u64 r3, u64 r4, u64 r5, u64 r6, u64, u64, u64, u64) {
  std::lock_guard<std::mutex> guard(lib().lock);
  return imgdec_open(lib(), r3, static_cast<u32>(r4), static_cast<u32>(r5), static_cast<u32>(r6));
}

// The stream handle is in r4; the main handle's register is ignored.
u64 cellGifDecClose(u64, u64 r4, u64, u64, u64, u64, u64, u64) {
  std::lock_guard<std::mutex> guard(lib().lock);
  return imgdec_close(lib(), r4);
}

u64 cellGifDecReadHeader(u64, u64 r4, u64 r5, u64, u64, u64, u64, u64) {
  imgdec_library& l = lib();
  std::lock_guard<std::mutex> guard(l.lock);
  std::printf("%s ReadHeader(sub=%u)\n", l.tag, static_cast<u32>(r4));
  const u32 header = static_cast<u32>(r5);
  imgdec_stream* s = imgdec_stream_at(l, r4);
  if (s == nullptr) return imgdec_code(l, IMGDEC_SEQ);
  if (header == 0) return imgdec_code(l, IMGDEC_ARG);
  // Data already loaded is kept, so a repeated ReadHeader does not read the file again.
  if (u32 cause = imgdec_load(l, *s)) return imgdec_code(l, cause);
  imgdec_gif_header g = {};
  int w = 0, h = 0, comp = 0;
  if (imgdec_info(*s, &w, &h, &comp)) {
    g.width = static_cast<u32>(w);
    g.height = static_cast<u32>(h);
    // stb_image also accepts PNG and JPEG data here. Those have no screen descriptor, so their
    // last six header words stay 0 from the initialisation of g.
    if (begins_gif(s->data, s->data_len)) imgdec_gif_screen_words(s->data, &g);
    std::printf("%s   %ux%u\n", l.tag, g.width, g.height);
  } else {
    std::printf("%s stbi_info failed: %s\n", l.tag, imgdec_failure_reason());
    // Reached when stb_image rejects the data. A readable descriptor still lets ReadHeader
    // succeed, though DecodeData may fail later; if this parse fails too, header_read is not set
    // by this call.
    if (u32 cause = imgdec_gif_parse_header(s->data, s->data_len, &g)) return imgdec_code(l, cause);
    std::printf("%s   %ux%u (header parse)\n", l.tag, g.width, g.height);
  }
  s->width = g.width;
  s->height = g.height;
  s->components = k_components;
  s->header_read = 1;
  const u32 words[8] = {g.width, g.height, g.global_table, g.colour_resolution,
                        g.sort, g.table_size, g.background, g.aspect};
  for (u32 i = 0; i < 8; i++) vm_store32_hle(header + 4 * i, words[i]);
  return 0;
}

u64 cellGifDecSetParameter(u64, u64 r4, u64 r5, u64 r6, u64, u64, u64, u64) {
  imgdec_library& l = lib();
  std::lock_guard<std::mutex> guard(l.lock);
  const u32 in = static_cast<u32>(r5), out = static_cast<u32>(r6);
  imgdec_stream* s = imgdec_stream_at(l, r4);
  if (s == nullptr) return imgdec_code(l, IMGDEC_SEQ);
  if (in == 0 || out == 0) return imgdec_code(l, IMGDEC_ARG);
  if (!s->header_read) return imgdec_code(l, IMGDEC_SEQ);
  for (u32 i = 0; i < 3; i++) s->params[i] = imgdec_read32(in + 4 * i);
  // A colour space of 0 selects RGBA. The choice affects only byte order, as the component count
  // stays 4.
  s->out_colour_space = s->params[1] != 0 ? s->params[1] : IMG_CS_RGBA;
  s->out_components = k_components;
  s->param_set = 1;
  // A 100x50 picture gives 400 bytes per row, and 400 * 50 = 20000 as the total at offset 24.
  const u64 bytes_per_row = static_cast<u64>(s->width) * k_components;
  vm_store64_hle(out + 0, bytes_per_row);
  vm_store32_hle(out + 8, s->width);
  vm_store32_hle(out + 12, s->height);
  vm_store32_hle(out + 16, k_components);
  vm_store32_hle(out + 20, s->out_colour_space);
  vm_store32_hle(out + 24, static_cast<u32>(bytes_per_row * s->height));
  return 0;
}

u64 cellGifDecDecodeData(u64, u64 r4, u64 r5, u64 r6, u64, u64, u64, u64) {
  imgdec_library& l = lib();
  std::lock_guard<std::mutex> guard(l.lock);
  std::printf("%s DecodeData(sub=%u)\n", l.tag, static_cast<u32>(r4));
  const u32 dest = static_cast<u32>(r5), status = static_cast<u32>(r6);
  imgdec_stream* s = imgdec_stream_at(l, r4);
  if (s == nullptr) return imgdec_code(l, IMGDEC_SEQ);
  if (dest == 0 || status == 0) return imgdec_code(l, IMGDEC_ARG);
  if (!s->header_read || !s->param_set) return imgdec_code(l, IMGDEC_SEQ);
  int w = 0, h = 0;
  // The size used from here on is the one the decoder returns, not the one ReadHeader stored,
  // since the guest may have changed a buffer source in between.
  imgdec_pixels px = imgdec_decode(*s, k_components, s->out_colour_space, &w, &h);
  if (px == nullptr) {
    std::printf("%s stbi_load failed: %s\n", l.tag, imgdec_failure_reason());
    // Offset 4 of the status record is 1 on failure and 0 on success. The argument and sequence
    // errors above return without touching the record.
    vm_store32_hle(status + 4, 1);
    return imgdec_code(l, IMGDEC_STREAM);
  }
  const u64 size = static_cast<u64>(static_cast<u32>(w)) * static_cast<u32>(h) * k_components;
  // Rows are packed without padding, so the picture is checked and copied as one row of size
  // bytes. The check uses the 64-bit size and must come before the copy, which narrows it to 32
  // bits.
  if (!imgdec_guest_range_ok(dest, 1, size, size)) {
    std::printf("%s DecodeData: %llu bytes from 0x%08X pass the top of guest memory\n", l.tag,
                static_cast<unsigned long long>(size), dest);
    vm_store32_hle(status + 4, 1);
    return imgdec_code(l, IMGDEC_ARG);
  }
  imgdec_put_rows(dest, px.get(), 1, static_cast<u32>(size), size);
  std::printf("%s   decoded %ux%u (%u bytes)\n", l.tag, static_cast<u32>(w), static_cast<u32>(h),
              static_cast<u32>(size));
  vm_store32_hle(status + 0, 0);
  vm_store32_hle(status + 4, 0);
  return 0;
}
