// The key-to-character library: four handles and the US-layout conversion.
#include <cstdio>

#include "ppu/store_protocol.h"
#include "sysutil/input.h"

// A handle is an index into this table, valid from cellKey2CharOpen until cellKey2CharClose, and
// the other calls check it through handle_ok before they touch the slot. Conversion depends only
// on the key code, modifiers and LED bits passed in, so no key state is carried between calls.
key2char_handle g_key2char_handles[KEY2CHAR_HANDLES];

namespace {
bool handle_ok(u32 h) { return h < KEY2CHAR_HANDLES && g_key2char_handles[h].used; }
}  // namespace

u32 cellKey2CharOpen(u32 arrangement, u32 handle_addr) {
  std::printf("[cellKey2char] Open(arrangement=%u)\n", arrangement);
  if (handle_addr == 0) return KEY2CHAR_ERROR_BAD_ADDRESS;
  // The lowest free slot wins, so a closed handle's number is given out again by a later open.
  for (u32 h = 0; h < KEY2CHAR_HANDLES; h++) {
    if (g_key2char_handles[h].used) continue;
    g_key2char_handles[h] = {1, arrangement, 0};
    vm_store32_hle(handle_addr, h);
    return 0;
  }
  return KEY2CHAR_ERROR_NO_HANDLE;
}

u32 cellKey2CharClose(u32 handle) {
  std::printf("[cellKey2char] Close(handle=%u)\n", handle);
  if (!handle_ok(handle)) return KEY2CHAR_ERROR_BAD_HANDLE;
  g_key2char_handles[handle] = {};
  return 0;
}

u32 cellKey2CharKeyCodeToChar(u32 handle, u32 mkey, u32 led, u32 code, u32 character, u32 processed) {
  // 1.
  if (!handle_ok(handle)) return KEY2CHAR_ERROR_BAD_HANDLE;
  if (character == 0 || processed == 0) return KEY2CHAR_ERROR_BAD_ADDRESS;
  // 2.-4.
  vm_store8_hle(processed, 0);  // a PPU bool is one byte
  u16 c = 0;
  if (key2char_convert(code, mkey, led, &c)) {
    vm_store16_hle(character, c);
    vm_store8_hle(processed, 1);
  }
  return 0;
}

u32 cellKey2CharSetMode(u32 handle, u32 mode) {
  if (!handle_ok(handle)) return KEY2CHAR_ERROR_BAD_HANDLE;
  g_key2char_handles[handle].mode = mode;
  return 0;
}

u32 cellKey2CharGetMode(u32 handle, u32 addr) {
  if (!handle_ok(handle)) return KEY2CHAR_ERROR_BAD_HANDLE;
  if (addr == 0) return KEY2CHAR_ERROR_BAD_ADDRESS;
  vm_store32_hle(addr, g_key2char_handles[handle].mode);
  return 0;
}
