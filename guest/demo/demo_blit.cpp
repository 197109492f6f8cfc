// Step "blit": a 32 x 32 test image in the demo's IO-mapped main memory is blitted by
// the RSX's scaled-image engine (NV3089, subchannel 6, into the NV3062 surface of
// subchannel 2) at twice its size, through the command buffer, and every pixel of the
// 64 x 64 result is checked in guest memory: "[demo] blit: ok", or the first wrong
// pixel ("wrong at X,Y") and a failed step.
#include "demo.h"
#include "demo_layout.h"

namespace {

constexpr u32 DEMO_NID_GCM_GET_CONFIGURATION = 0xE315A0B2;  // cellGcmGetConfiguration
constexpr u32 DEMO_NID_GCM_GET_CONTROL_REGISTER = 0xA547ADDE;  // cellGcmGetControlRegister
constexpr u32 SRC_IO = 0x20000, DST_IO = 0x30000;  // in the IO area, past the 64 KiB command buffer
constexpr u32 SIDE = 32, SCALE = 2;
constexpr u32 MAIN = 0xFEED0001;                    // DMA context of main memory
constexpr u32 WAIT_POLLS = 2000, WAIT_US = 1000;    // the wait for the walker: 2 s

constexpr u32 header(u32 subchannel, u32 method) { return 1u << 18 | subchannel << 13 | method; }
constexpr u32 pixel(u32 x, u32 y) { return 0xFF000000 | x << 16 | y << 8 | ((x * 7) ^ y); }

}  // namespace

bool demo_blit(ppu_context* ctx, const demo_args&) {
  const u32 init = demo_gcm_setup(ctx);
  const u32 config = demo_scratch + DEMO_GCM_CONFIG;
  if (init != 0 || demo_firmware(ctx, DEMO_NID_GCM_GET_CONFIGURATION, {config}) != 0) {
    demo_print(ctx, "blit", "GCM set-up = 0x%08X", init);
    demo_print(ctx, "blit", "FAILED");
    return false;
  }
  const u32 io = vm_read32(config + 4);  // the guest address of IO offset 0
  for (u32 y = 0; y < SIDE; y++)
    for (u32 x = 0; x < SIDE; x++) vm_write32(io + SRC_IO + 4 * (y * SIDE + x), pixel(x, y));
  const u32 out = SIDE * SCALE;
  for (u32 i = 0; i < out * out; i++) vm_write32(io + DST_IO + 4 * i, 0);
  const u32 words[] = {
      header(2, 0x0184), MAIN,      header(2, 0x0300), 0xA,  // A8R8G8B8 surface in main memory
      header(2, 0x0304), (4 * out) << 16 | 4 * SIDE,         // destination and source pitch
      header(2, 0x030C), DST_IO,
      header(6, 0x0184), MAIN,      header(6, 0x0300), 3,    // A8R8G8B8 source
      header(6, 0x0308), 0,         header(6, 0x030C), out << 16 | out,
      header(6, 0x0310), 0,         header(6, 0x0314), out << 16 | out,
      header(6, 0x0318), 0x100000 / SCALE, header(6, 0x031C), 0x100000 / SCALE,
      header(6, 0x0400), SIDE << 16 | SIDE, header(6, 0x0404), 4 * SIDE,
      header(6, 0x0408), SRC_IO,    header(6, 0x040C), 0,     // the input point starts the blit
  };
  demo_gcm_write(ctx, words, sizeof words / 4, 0);
  const u32 kicked = demo_gcm_kick(ctx);
  const u32 control = static_cast<u32>(demo_firmware(ctx, DEMO_NID_GCM_GET_CONTROL_REGISTER, {}));
  u32 polls = 0;
  while (kicked == 0 && vm_read32(control + 4) != vm_read32(control) && polls++ < WAIT_POLLS)
    demo_syscall(ctx, DEMO_SYSCALL_USLEEP, {WAIT_US});
  if (kicked != 0 || polls > WAIT_POLLS) {
    demo_print(ctx, "blit", "the walker did not reach put (0x%08X)", kicked);
    demo_print(ctx, "blit", "FAILED");
    return false;
  }
  for (u32 y = 0; y < out; y++) {
    for (u32 x = 0; x < out; x++) {
      if (vm_read32(io + DST_IO + 4 * (y * out + x)) != pixel(x / SCALE, y / SCALE)) {
        demo_print(ctx, "blit", "wrong at %u,%u", x, y);
        return false;
      }
    }
  }
  demo_print(ctx, "blit", "ok");
  return true;
}
