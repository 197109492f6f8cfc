// Step "rtc": the current tick from the real-time clock, printed as RFC 3339 text at
// zone 0 ("[demo] rtc: <text>").
#include <string>

#include "demo.h"
#include "demo_layout.h"

namespace {

constexpr u32 NID_CURRENT_TICK = 0x9DAFC0D9;  // cellRtcGetCurrentTick
constexpr u32 NID_RFC3339 = 0xD9C0B463;       // cellRtcFormatRfc3339
constexpr u32 AT_TICK = 0x3200, AT_TEXT = 0x3210;
constexpr u32 TEXT_ROOM = 32;

}  // namespace

bool demo_rtc(ppu_context* ctx, const demo_args&) {
  const u32 s = demo_scratch;
  if (demo_firmware(ctx, NID_CURRENT_TICK, {s + AT_TICK}) != 0 ||
      demo_firmware(ctx, NID_RFC3339, {s + AT_TEXT, s + AT_TICK, 0}) != 0) {
    demo_print(ctx, "rtc", "the clock calls failed");
    return false;
  }
  std::string text;
  for (u32 i = 0; i < TEXT_ROOM; i++) {
    const u8 c = vm_read8(s + AT_TEXT + i);
    if (c == 0) break;
    text += static_cast<char>(c);
  }
  demo_print(ctx, "rtc", "%s", text.c_str());
  return !text.empty();
}
