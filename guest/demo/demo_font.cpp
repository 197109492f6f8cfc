// Step "font": opens the disc's DejaVuSans.ttf through the firmware's font library,
// renders 'A' at scale 32 into a 64 x 64 surface of one byte per pixel, and prints the
// transfer size and the count of covered bytes ("[demo] font: glyph A WxH coverage N").
#include "demo.h"
#include "demo_layout.h"

namespace {

constexpr u32 NID_INIT = 0x36AFFB85;          // cellFontInit
constexpr u32 NID_END = 0x7AB47F7E;           // cellFontEnd
constexpr u32 NID_OPEN_FILE = 0x0A7306A4;     // cellFontOpenFontFile
constexpr u32 NID_CLOSE = 0xB276F1F6;         // cellFontCloseFont
constexpr u32 NID_SCALE = 0x297F0E93;         // cellFontSetScalePixel
constexpr u32 NID_RENDER = 0x88BE4799;        // cellFontRenderCharGlyphImage
constexpr const char* PATH = "/dev_bdvd/PS3_GAME/USRDIR/DejaVuSans.ttf";

// Guest records of the step, in the demo's scratch memory.
constexpr u32 AT_HANDLE = demo_scratch + 0x4000, AT_PATH = demo_scratch + 0x4020, AT_SURFACE = demo_scratch + 0x4100,
              AT_TRANSFER = demo_scratch + 0x4120, AT_PIXELS = demo_scratch + 0x5000;
constexpr u32 SIDE = 64;

}  // namespace

bool demo_font(ppu_context* ctx, const demo_args&) {
  for (u32 i = 0;; i++) {
    vm_write8(AT_PATH + i, static_cast<u8>(PATH[i]));
    if (PATH[i] == '\0') break;
  }
  for (u32 i = 0; i < SIDE * SIDE; i += 4) vm_write32(AT_PIXELS + i, 0);
  const u32 surface[5] = {AT_PIXELS, SIDE, 1, SIDE, SIDE};
  for (u32 i = 0; i < 5; i++) vm_write32(AT_SURFACE + 4 * i, surface[i]);
  if (demo_firmware(ctx, NID_INIT, {}) != 0) {
    demo_print(ctx, "font", "Init failed");
    return false;
  }
  const u64 open = demo_firmware(ctx, NID_OPEN_FILE, {AT_HANDLE, AT_PATH});
  if (open != 0) {
    demo_print(ctx, "font", "OpenFontFile failed: 0x%08X", static_cast<u32>(open));
    demo_firmware(ctx, NID_END, {});
    return false;
  }
  ctx->fpr[1] = 32.0;
  ctx->fpr[2] = 32.0;
  const u64 scale = demo_firmware(ctx, NID_SCALE, {AT_HANDLE});
  ctx->fpr[1] = 8.0;   // x
  ctx->fpr[2] = 40.0;  // y: the baseline
  const u64 render = demo_firmware(ctx, NID_RENDER, {AT_HANDLE, 'A', AT_SURFACE, 0, 0, 0, AT_TRANSFER});
  demo_firmware(ctx, NID_CLOSE, {AT_HANDLE});
  demo_firmware(ctx, NID_END, {});
  if (scale != 0 || render != 0) {
    demo_print(ctx, "font", "rendering failed: 0x%08X 0x%08X", static_cast<u32>(scale), static_cast<u32>(render));
    return false;
  }
  u32 covered = 0;
  for (u32 i = 0; i < SIDE * SIDE; i++) covered += vm_read8(AT_PIXELS + i) != 0;
  const u32 w = vm_read32(AT_TRANSFER + 4), h = vm_read32(AT_TRANSFER + 16);
  demo_print(ctx, "font", "glyph A %ux%u coverage %u", w, h, covered);
  return w > 0 && h > 0 && covered > 0;
}
