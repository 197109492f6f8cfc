// Step "videoout": configures video out for 1280 x 720 (resolution 2) with pitch 0, so
// the system picks the mode's pitch, reads the configuration back and prints the size
// and pitch it reports.
#include "demo.h"
#include "demo_layout.h"

namespace {

constexpr u32 DEMO_NID_VIDEOOUT_CONFIGURE = 0x0BAE8772;      // cellVideoOutConfigure
constexpr u32 DEMO_NID_VIDEOOUT_GET_CONFIG = 0x15B0B0CD;     // cellVideoOutGetConfiguration
constexpr u32 DEMO_NID_VIDEOOUT_GET_RESOLUTION = 0xE558748D; // cellVideoOutGetResolution
constexpr u32 DEMO_VIDEOOUT_CONFIG = 0x8800;                 // scratch offsets of the records
constexpr u32 DEMO_VIDEOOUT_READ = 0x8810;
constexpr u32 DEMO_VIDEOOUT_SIZE = 0x8820;

u32 call(ppu_context* ctx, u32 nid, u64 a, u64 b) {
  ctx->gpr[3] = a;
  ctx->gpr[4] = b;
  ppu_hle_call(nid, ctx);
  return static_cast<u32>(ctx->gpr[3]);
}

}  // namespace

bool demo_videoout(ppu_context* ctx, const demo_args&) {
  const u32 cfg = demo_scratch + DEMO_VIDEOOUT_CONFIG, back = demo_scratch + DEMO_VIDEOOUT_READ;
  const u32 size = demo_scratch + DEMO_VIDEOOUT_SIZE;
  for (u32 i = 0; i < 16; i += 4) vm_write32(cfg + i, 0);
  vm_write32(cfg, 0x02010200);  // resolution 2, format 1, aspect 2; pitch 0
  u32 r = call(ctx, DEMO_NID_VIDEOOUT_CONFIGURE, 0, cfg);
  if (r == 0) r = call(ctx, DEMO_NID_VIDEOOUT_GET_CONFIG, 0, back);
  if (r == 0) r = call(ctx, DEMO_NID_VIDEOOUT_GET_RESOLUTION, vm_read32(back) >> 24, size);
  if (r != 0) {
    demo_print(ctx, "videoout", "failed: 0x%08X", r);
    return false;
  }
  const u32 wh = vm_read32(size);
  demo_print(ctx, "videoout", "%ux%u pitch %u", wh >> 16, wh & 0xFFFF, vm_read32(back + 12));
  return true;
}
