// Step "printf": for every setting printf=<format>, _sys_printf with that format and the
// fixed argument slots r4-r10 = 42, 0xFFFFFFFFFFFFFFFF, 0x1FFFFFFFF, the bits of the
// double 3.25, the address of the text "demo", 7 and 0x10000; then the call's result.
#include <cstring>

#include "demo.h"
#include "demo_layout.h"

namespace {

constexpr u32 NID_PRINTF = 0x9F04F7AF;  // _sys_printf
constexpr u32 AT_TEXT = 0x4380;         // "demo"
constexpr u32 AT_FORMAT = 0x4400;       // the format, up to DEMO_ARG_MAX bytes

u32 addr(u32 offset) { return demo_scratch + offset; }

void put_string(u32 at, const std::string& s) {
  for (std::size_t i = 0; i < s.size(); i++) vm_write8(at + static_cast<u32>(i), static_cast<u8>(s[i]));
  vm_write8(at + static_cast<u32>(s.size()), 0);
}

}  // namespace

bool demo_printf(ppu_context* ctx, const demo_args& args) {
  const double d = 3.25;
  u64 d_bits = 0;
  std::memcpy(&d_bits, &d, sizeof d_bits);
  put_string(addr(AT_TEXT), "demo");
  for (const auto& kv : args.settings) {
    if (kv.first != "printf") continue;
    put_string(addr(AT_FORMAT), kv.second.substr(0, DEMO_ARG_MAX - 1));
    const u64 r = demo_firmware(ctx, NID_PRINTF,
                                {addr(AT_FORMAT), 42, 0xFFFFFFFFFFFFFFFFull, 0x1FFFFFFFFull, d_bits, addr(AT_TEXT), 7, 0x10000});
    demo_print(ctx, "printf", "%d", static_cast<int>(r));
  }
  return true;
}
