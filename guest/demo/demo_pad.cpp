// Step "pad": opens the pad library for one port and reads port 0 once per frame,
// printing the digital word whenever it changes. Setting frames=N reads N frames,
// each followed by a frame's sleep (16667 us); without it, one frame. The frames
// step reads the pad too, once per flip.
#include <cstdlib>

#include "demo.h"
#include "demo_layout.h"

namespace {

constexpr u32 DEMO_NID_PAD_INIT = 0x1CF98800;      // cellPadInit
constexpr u32 DEMO_NID_PAD_END = 0x4D9B75D5;       // cellPadEnd
constexpr u32 DEMO_NID_PAD_GET_DATA = 0x8B72CDA1;  // cellPadGetData
constexpr u32 DEMO_SYSCALL_TIMER_USLEEP = 141;     // sys_timer_usleep
constexpr u32 DEMO_FRAME_US = 16667;
constexpr u32 DEMO_PAD_RECORD = 0x2000;            // offset of the button-data record in the scratch area

u32 pad_call(ppu_context* ctx, u32 nid, u64 a = 0, u64 b = 0) {
  ctx->gpr[3] = a;
  ctx->gpr[4] = b;
  ppu_hle_call(nid, ctx);
  return static_cast<u32>(ctx->gpr[3]);
}

void frame_sleep(ppu_context* ctx) {
  ctx->gpr[3] = DEMO_FRAME_US;
  ctx->gpr[11] = DEMO_SYSCALL_TIMER_USLEEP;
  lv2_syscall(ctx);
}

}  // namespace

bool demo_pad(ppu_context* ctx, const demo_args& args) {
  const long frames = std::atol(args.get("frames", "1").c_str());
  const u32 init = pad_call(ctx, DEMO_NID_PAD_INIT, 1);
  if (init != 0) {
    demo_print(ctx, "pad", "cellPadInit(1) = 0x%08X", init);
    return false;
  }
  const u32 data = demo_scratch + DEMO_PAD_RECORD;
  u32 shown = 0;
  bool ok = true;
  for (long f = 0; f < (frames > 0 ? frames : 1); f++) {
    const u32 r = pad_call(ctx, DEMO_NID_PAD_GET_DATA, 0, data);
    if (r != 0) {
      demo_print(ctx, "pad", "cellPadGetData(0) = 0x%08X", r);
      ok = false;
      break;
    }
    const u32 buttons = (vm_read16(data + 4 + 2 * 3) & 0xFF) << 8 | (vm_read16(data + 4 + 2 * 2) & 0xFF);
    if (buttons != shown) {
      demo_print(ctx, "pad", "port 0 buttons 0x%04X", buttons);
      shown = buttons;
    }
    if (frames > 1) frame_sleep(ctx);
  }
  pad_call(ctx, DEMO_NID_PAD_END);
  return ok;
}
