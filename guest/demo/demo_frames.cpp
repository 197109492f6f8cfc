// Step "frames": the game's frame loop as far as the system utility sees it. A callback
// in slot 0 and one pump per frame; when the system asks the game to exit (status
// 0x101, as when the player closes the window) the demo ends the process itself with
// code 0. frames=N ends the loop after N frames; without it the loop runs until the
// exit request.
#include <cstdlib>

#include "demo.h"
#include "demo_functions.h"
#include "demo_layout.h"

// The system-utility callback: r3 = status, r4 = param, r5 = userdata.
void func_00010500(ppu_context* ctx) {
  if (static_cast<u32>(ctx->gpr[3]) == DEMO_STATUS_EXITGAME) vm_write32(demo_scratch + DEMO_FRAMES_EXIT, 1);
  ctx->gpr[3] = 0;
}

bool demo_frames(ppu_context* ctx, const demo_args& args) {
  const std::string count = args.get("frames", "");
  const bool bounded = !count.empty();
  const long frames = bounded ? std::strtol(count.c_str(), nullptr, 10) : 0;
  vm_write32(demo_scratch + DEMO_FRAMES_EXIT, 0);
  const u32 reg = static_cast<u32>(demo_firmware(ctx, DEMO_NID_SYSUTIL_REGISTER, {0, demo_opd_frames_event, 0}));
  if (reg != 0) {
    demo_print(ctx, "frames", "cellSysutilRegisterCallback = 0x%08X", reg);
    demo_print(ctx, "frames", "FAILED");
    return false;
  }
  for (long frame = 0; !bounded || frame < frames; ++frame) {
    demo_firmware(ctx, DEMO_NID_SYSUTIL_CHECK, {});
    if (vm_read32(demo_scratch + DEMO_FRAMES_EXIT) != 0) {
      demo_print(ctx, "frames", "exit requested");
      demo_syscall(ctx, DEMO_SYSCALL_PROCESS_EXIT, {0});
    }
    demo_syscall(ctx, DEMO_SYSCALL_USLEEP, {DEMO_FRAME_US});
  }
  demo_firmware(ctx, DEMO_NID_SYSUTIL_UNREGISTER, {0});
  demo_print(ctx, "frames", "%ld frames", frames);
  demo_print(ctx, "frames", "ok");
  return true;
}
