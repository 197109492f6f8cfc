// The Japanese input method: four handles, each a plain buffer of up to 255 UTF-16
// characters with an input mode; nothing is converted, so the converted string is the
// input string.
#include <cstdio>

#include "guest_endian.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"
#include "sysutil/osk.h"

namespace {

// Keeps the text a guest builds one UTF-16 unit at a time in a fixed table, where the table index
// is the handle the guest holds. cellImeJpOpen claims a slot, the other calls reach it through
// open_handle and fail with IMEJP_ERROR_PARAM when it is not open, and cellImeJpClose clears it
// for reuse. While a slot is open, length stays within IMEJP_TEXT_MAX and text[length] is 0. No
// lock guards the table.
struct ime_jp_handle {
  u32 open;
  u32 input_mode;
  u16 text[IMEJP_TEXT_MAX + 1];
  u32 length;
};
ime_jp_handle g_ime[IMEJP_HANDLES];

// The range test must come before the table is indexed, since h comes straight from the guest.
ime_jp_handle* open_handle(u32 h) { return h < IMEJP_HANDLES && g_ime[h].open ? &g_ime[h] : nullptr; }

// The word at length is read as the buffer's room in characters and overwritten with the count
// copied. With 5 characters held and room for 3, 3 are stored, the word becomes 3 and the result
// is still 0. No terminator is written.
u32 get_string(u32 h, u32 buffer, u32 length) {
  ime_jp_handle* ime = open_handle(h);
  if (ime == nullptr || buffer == 0 || length == 0) return IMEJP_ERROR_PARAM;
  const u32 room = be_load32(vm_ptr(length));
  const u32 n = ime->length < room ? ime->length : room;
  for (u32 i = 0; i < n; i++) vm_store16_hle(buffer + 2 * i, ime->text[i]);
  vm_store32_hle(length, n);
  return 0;
}

}  // namespace

u32 cellImeJpOpen(u32 first, u32 handle_out) {
  std::printf("[cellImeJp] Open()\n");
  if (handle_out == 0) return IMEJP_ERROR_PARAM;
  for (u32 i = 0; i < IMEJP_HANDLES; i++) {
    if (g_ime[i].open) continue;
    // Clearing the whole slot drops the text and mode of an earlier use. The lowest free index
    // wins, so 0 is a valid handle.
    g_ime[i] = ime_jp_handle{};
    g_ime[i].open = 1;
    g_ime[i].input_mode = first != 0 ? be_load32(vm_ptr(first)) : 0;
    vm_store32_hle(handle_out, i);
    return 0;
  }
  return IMEJP_ERROR_FULL;
}

u32 cellImeJpClose(u32 handle) {
  std::printf("[cellImeJp] Close(%u)\n", handle);
  ime_jp_handle* ime = open_handle(handle);
  if (ime == nullptr) return IMEJP_ERROR_PARAM;
  *ime = ime_jp_handle{};
  return 0;
}

u32 cellImeJpReset(u32 handle) {
  ime_jp_handle* ime = open_handle(handle);
  if (ime == nullptr) return IMEJP_ERROR_PARAM;
  ime->length = 0;
  ime->text[0] = 0;
  return 0;
}

u32 cellImeJpSetInputMode(u32 handle, u32 mode) {
  ime_jp_handle* ime = open_handle(handle);
  if (ime == nullptr) return IMEJP_ERROR_PARAM;
  ime->input_mode = mode;
  return 0;
}

u32 cellImeJpGetInputMode(u32 handle, u32 out) {
  ime_jp_handle* ime = open_handle(handle);
  if (ime == nullptr || out == 0) return IMEJP_ERROR_PARAM;
  vm_store32_hle(out, ime->input_mode);
  return 0;
}

u32 cellImeJpAddChar(u32 handle, u32 character) {
  ime_jp_handle* ime = open_handle(handle);
  if (ime == nullptr) return IMEJP_ERROR_PARAM;
  // The array has one element more than this limit, which leaves space for the terminator after
  // the last character.
  if (ime->length >= IMEJP_TEXT_MAX) return IMEJP_ERROR_FULL;
  ime->text[ime->length++] = static_cast<u16>(character);
  ime->text[ime->length] = 0;
  return 0;
}

u32 cellImeJpBackspace(u32 handle) {
  ime_jp_handle* ime = open_handle(handle);
  if (ime == nullptr) return IMEJP_ERROR_PARAM;
  // Backspace on an empty text changes nothing and still succeeds.
  if (ime->length > 0) ime->text[--ime->length] = 0;
  return 0;
}

u32 cellImeJpConfirm(u32 handle) { return open_handle(handle) ? 0 : IMEJP_ERROR_PARAM; }

u32 cellImeJpGetInputString(u32 handle, u32 buffer, u32 length) { return get_string(handle, buffer, length); }
u32 cellImeJpGetConvertedString(u32 handle, u32 buffer, u32 length) { return get_string(handle, buffer, length); }

void ime_jp_test_reset() {
  for (ime_jp_handle& h : g_ime) h = ime_jp_handle{};
}
