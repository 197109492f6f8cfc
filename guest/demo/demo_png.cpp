// Step "png": decodes the disc's picture through the firmware's PNG library from a file
// source, as RGBA, and prints its size and the crc32 of the decoded bytes.
#include <initializer_list>

#include "demo.h"
#include "demo_layout.h"

namespace {

// Guest records of the step, in the demo's scratch memory after the console line.
constexpr u32 k_words = demo_scratch + 0x1000;    // main handle, stream handle
constexpr u32 k_source = demo_scratch + 0x1100;   // PNG source record
constexpr u32 k_name = demo_scratch + 0x1200;     // the file name
constexpr u32 k_header = demo_scratch + 0x1600;   // header record
constexpr u32 k_param = demo_scratch + 0x1700;    // parameter record
constexpr u32 k_out = demo_scratch + 0x1800;      // output-parameter record
constexpr u32 k_status = demo_scratch + 0x1900;   // decode-output record
constexpr u32 k_pixels = demo_scratch + 0x2000;   // decoded pixels (room for 56 KiB)
constexpr u32 k_pixels_room = 0xE000;
constexpr const char* k_path = "/dev_bdvd/PS3_GAME/USRDIR/demo.png";
constexpr u32 k_rgba = 10;

// The firmware's PNG decoder, called by NID as the translated import stubs call it.
constexpr u32 k_nid_create = 0x157D30C5;      // cellPngDecCreate
constexpr u32 k_nid_destroy = 0x820DAE1A;     // cellPngDecDestroy
constexpr u32 k_nid_open = 0xD2BC5BFD;        // cellPngDecOpen
constexpr u32 k_nid_read_header = 0x9CCDCC95; // cellPngDecReadHeader
constexpr u32 k_nid_set_param = 0xE97C9BD4;   // cellPngDecSetParameter
constexpr u32 k_nid_decode = 0x2310F155;      // cellPngDecDecodeData
constexpr u32 k_nid_close = 0x5B3D1FF1;       // cellPngDecClose

u32 call(ppu_context* ctx, u32 nid, std::initializer_list<u64> args) {
  u32 i = 3;
  for (u64 a : args) ctx->gpr[i++] = a;
  ppu_hle_call(nid, ctx);
  return static_cast<u32>(ctx->gpr[3]);
}

// CRC-32 (the zlib polynomial), over guest bytes read as translated code reads them.
u32 crc32_guest(u32 ea, u32 size) {
  u32 crc = 0xFFFFFFFFu;
  for (u32 i = 0; i < size; i++) {
    crc ^= vm_read8(ea + i);
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

}  // namespace

bool demo_png(ppu_context* ctx, const demo_args&) {
  for (u32 i = 0; i < 28; i += 4) vm_write32(k_source + i, 0);
  vm_write32(k_source + 0, 0);  // source select: file
  vm_write32(k_source + 4, k_name);
  for (u32 i = 0;; i++) {
    vm_write8(k_name + i, static_cast<u8>(k_path[i]));
    if (k_path[i] == '\0') break;
  }
  for (u32 i = 0; i < 28; i += 4) vm_write32(k_param + i, 0);
  vm_write32(k_param + 8, k_rgba);

  u32 r = call(ctx, k_nid_create, {k_words, 0, 0});
  const u32 main = vm_read32(k_words);
  if (r == 0) r = call(ctx, k_nid_open, {main, k_words + 4, k_source, 0});
  const u32 sub = vm_read32(k_words + 4);
  if (r == 0) r = call(ctx, k_nid_read_header, {0, sub, k_header});
  const u32 w = vm_read32(k_header), h = vm_read32(k_header + 4);
  if (r == 0 && static_cast<u64>(w) * h * 4 > k_pixels_room) {
    demo_print(ctx, "png", "%ux%u does not fit the demo's scratch memory", w, h);
    return false;
  }
  if (r == 0) r = call(ctx, k_nid_set_param, {0, sub, k_param, k_out});
  if (r == 0) r = call(ctx, k_nid_decode, {0, sub, k_pixels, 0, k_status});
  if (r != 0) {
    demo_print(ctx, "png", "%s: error 0x%08X", k_path, r);
    return false;
  }
  demo_print(ctx, "png", "%ux%u crc32 0x%08X", w, h, crc32_guest(k_pixels, w * h * 4));
  call(ctx, k_nid_close, {0, sub});
  call(ctx, k_nid_destroy, {main});
  return true;
}
