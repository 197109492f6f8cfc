// Step "game": the title's identity as the game asks for it, through the boot check
// (type and title id) and the parameter string of the title.
#include "demo.h"
#include "demo_layout.h"

namespace {

constexpr u32 NID_BOOT_CHECK = 0xF52639EA;        // cellGameBootCheck
constexpr u32 NID_GET_PARAM_STRING = 0x3A5D726A;  // cellGameGetParamString
constexpr u32 PARAM_TITLE = 0;
constexpr u32 GAME = demo_scratch + 0x9000;        // the step's records
constexpr u32 TYPE = GAME + 0x00, ATTRIBUTES = GAME + 0x04, SIZE = GAME + 0x10, DIR = GAME + 0x20;
constexpr u32 TITLE = GAME + 0x100, TITLE_SIZE = 128;

std::string guest_text(u32 ea, u32 max) {
  std::string s;
  for (u32 i = 0; i < max; i++) {
    const u8 c = vm_read8(ea + i);
    if (c == 0) break;
    s += static_cast<char>(c);
  }
  return s;
}

}  // namespace

bool demo_game(ppu_context* ctx, const demo_args&) {
  const u32 boot = static_cast<u32>(demo_firmware(ctx, NID_BOOT_CHECK, {TYPE, ATTRIBUTES, SIZE, DIR}));
  const u32 param = static_cast<u32>(demo_firmware(ctx, NID_GET_PARAM_STRING, {PARAM_TITLE, TITLE, TITLE_SIZE}));
  if (boot != 0 || param != 0) {
    demo_print(ctx, "game", "error 0x%08X", boot != 0 ? boot : param);
    return false;
  }
  demo_print(ctx, "game", "%s '%s' type %u", guest_text(DIR, 32).c_str(), guest_text(TITLE, TITLE_SIZE).c_str(),
             vm_read32(TYPE));
  return true;
}
