// The resolution converter's calls: settings kept, fixed answers, and convert-and-flip
// as a GCM flip of the next display buffer (buffer counter mod the display buffers).
#include "gcm/cellResc.h"

#include <cstdio>
#include <cstring>

#include "ppu/guest_call.h"
#include "ppu/ppu_diag.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"

namespace {

// Filled by position in the field order of resc_state: the 4 must stay in the display_mode slot
// when fields are added or moved.
constexpr resc_state k_start = {0, 4, 0, 0, 0, 0, 0};
diag_budget g_flip_reports;

i32 code(u32 c) { return static_cast<i32>(c); }

// Passes 1 as the handler's first argument and zeros after it. An OPD of 0, or no guest caller
// installed, makes this a no-op.
void call_handler(u32 opd) {
  if (opd == 0) return;
  if (guest_caller_fn call = g_guest_caller) call(opd, 1, 0, 0, 0, 0, 0, 0, 0);
}

}  // namespace

resc_gcm_hooks g_resc_gcm_hooks = {};
resc_state g_resc = k_start;

// The state check comes first, so a second call answers REINITIALIZED even with a null config. The
// config is only tested for null, not read. Handlers set before this call are dropped, while
// display_mode is kept.
i32 cellRescInit(u32 config_addr) {
  std::printf("[cellResc] Init()\n");
  if (g_resc.initialised != 0) return code(RESC_ERROR_REINITIALIZED);
  if (config_addr == 0) return code(RESC_ERROR_BAD_ARGUMENT);
  g_resc.flip_handler = g_resc.vblank_handler = 0;
  g_resc.next_buffer = 0;
  g_resc.flip_status = 0;
  g_resc.flip_count = 0;
  g_resc.initialised = 1;
  return 0;
}

// Clears only the flag: handlers, counter and flip status stay as they are until the next
// successful Init.
i32 cellRescExit() {
  std::printf("[cellResc] Exit()\n");
  g_resc.initialised = 0;
  return 0;
}

i32 cellRescSetDisplayMode(u32 mode) {
  std::printf("[cellResc] SetDisplayMode(0x%x)\n", mode);
  if (g_resc.initialised == 0) return code(RESC_ERROR_NOT_INITIALIZED);
  g_resc.display_mode = mode;
  return 0;
}

i32 cellRescGetDisplayMode(u32 mode_addr) {
  if (mode_addr == 0) return code(RESC_ERROR_BAD_ARGUMENT);
  vm_store32_hle(mode_addr, g_resc.display_mode);
  return 0;
}

i32 cellRescGetNumColorBuffers(u32 mode, u32 count_addr) {
  if (count_addr == 0) return code(RESC_ERROR_BAD_ARGUMENT);
  vm_store32_hle(count_addr, mode == 2 || mode == 3 || mode == 4 ? 6 : 2);
  return 0;
}

i32 cellRescGetBufferSize(u32 color_addr, u32 vertex_addr, u32 fragment_addr) {
  if (g_resc.initialised == 0) return code(RESC_ERROR_NOT_INITIALIZED);
  // Each output is optional: a null address skips that size and is no error.
  if (color_addr != 0) vm_store32_hle(color_addr, RESC_COLOR_BUFFER_SIZE);
  if (vertex_addr != 0) vm_store32_hle(vertex_addr, RESC_VERTEX_ARRAY_SIZE);
  if (fragment_addr != 0) vm_store32_hle(fragment_addr, RESC_FRAGMENT_SHADER_SIZE);
  return 0;
}

i32 cellRescSetBufferAddress() {
  std::printf("[cellResc] SetBufferAddress()\n");
  return g_resc.initialised != 0 ? 0 : code(RESC_ERROR_NOT_INITIALIZED);
}

i32 cellRescSetSrc(i32 index, u32 src_addr) {
  std::printf("[cellResc] SetSrc(index=%d)\n", index);
  if (g_resc.initialised == 0) return code(RESC_ERROR_NOT_INITIALIZED);
  // The sign test must precede the cast. The sum is 64-bit because 0xFFFFFFF8 + 16 would wrap to 8
  // in 32 bits and pass the range test.
  if (index < 0 || static_cast<u32>(index) >= RESC_SOURCES || src_addr == 0 ||
      static_cast<u64>(src_addr) + 16 > VM_GUEST_SPACE)
    return code(RESC_ERROR_BAD_ARGUMENT);
  // {u32 format, u32 pitch, u16 width, u16 height, u32 offset}
  const u32 format = vm_read32(src_addr), pitch = vm_read32(src_addr + 4);
  // One read covers both u16 fields, width in the high half: 0x050002D0 prints as 1280x720.
  const u32 size = vm_read32(src_addr + 8), offset = vm_read32(src_addr + 12);
  std::printf("[cellResc] SetSrc(%d): offset=0x%X pitch=%u %ux%u fmt=%u\n", index, offset, pitch, size >> 16,
              size & 0xFFFF, format);
  return 0;
}

i32 cellRescSetDsts(u32 mode, u32 dsts_addr) {
  std::printf("[cellResc] SetDsts(mode=0x%x)\n", mode);
  if (g_resc.initialised == 0) return code(RESC_ERROR_NOT_INITIALIZED);
  if (dsts_addr == 0) return code(RESC_ERROR_BAD_ARGUMENT);
  return 0;
}

// With no display buffers, no flip is queued and next_buffer stays put, yet the flip is still
// counted and the handler still runs.
i32 cellRescSetConvertAndFlip(i32 index) {
  if (g_resc.initialised == 0) return code(RESC_ERROR_NOT_INITIALIZED);
  const u32 n = g_resc_gcm_hooks.display_buffer_count ? g_resc_gcm_hooks.display_buffer_count() : 0;
  if (n > 0) {
    // Reduced again here because the buffer count may have changed since next_buffer was stored: a
    // stored 3 with n now 2 shows buffer 1, then moves on to 0.
    if (g_resc_gcm_hooks.set_flip_command) g_resc_gcm_hooks.set_flip_command(g_resc.next_buffer % n);
    g_resc.next_buffer = (g_resc.next_buffer + 1) % n;
  }
  // Count and status are updated before the handler runs, so a handler that queries them sees this
  // flip as done.
  g_resc.flip_count++;
  g_resc.flip_status = 0;
  if (g_flip_reports.take(RESC_FLIP_REPORTS))
    std::printf("[cellResc] SetConvertAndFlip(src=%d) -> flip, %u display buffer(s)\n", index, n);
  call_handler(g_resc.flip_handler);
  return 0;
}

i32 cellRescSetFlipHandler(u32 opd) {
  g_resc.flip_handler = opd;
  std::printf("[cellResc] SetFlipHandler(opd=0x%08X)\n", opd);
  return 0;
}

i32 cellRescSetVBlankHandler(u32 opd) {
  g_resc.vblank_handler = opd;
  std::printf("[cellResc] SetVBlankHandler(opd=0x%08X)\n", opd);
  return 0;
}

i32 cellRescGetLastFlipTime(u32 time_addr) {
  if (time_addr == 0) return code(RESC_ERROR_BAD_ARGUMENT);
  // The flip count stands in for a time: it grows by one per counted flip, and Init restarts it at
  // 0.
  vm_store64_hle(time_addr, g_resc.flip_count);
  return 0;
}

i32 cellRescResetFlipStatus() {
  g_resc.flip_status = 1;
  return 0;
}

// The poll itself completes a flip armed by ResetFlipStatus. Status drops to 0 before the handlers
// run, so a handler that polls does not re-enter this branch; one that resets the status again
// makes this call answer 1.
i32 cellRescGetFlipStatus() {
  if (g_resc.flip_status == 1) {
    g_resc.flip_count++;
    g_resc.flip_status = 0;
    call_handler(g_resc.flip_handler);
    call_handler(g_resc.vblank_handler);
  }
  return static_cast<i32>(g_resc.flip_status);
}

i32 cellRescSetPalInterpolateDropFlexRatio(float ratio) {
  std::printf("[cellResc] SetPalInterpolateDropFlexRatio(%.2f)\n", static_cast<double>(ratio));
  return 0;
}

i32 cellRescCreateInterlaceTable(u32 table_addr, u32, u32 length, i32 depth) {
  std::printf("[cellResc] CreateInterlaceTable(len=%u, depth=%d)\n", length, depth);
  if (table_addr == 0) return code(RESC_ERROR_BAD_ARGUMENT);
  if (length == 0) return 0;
  // The game's length sets the table's size: computed in 64 bits, a table passing the
  // top of the guest space is refused before anything is written.
  if (vm_base == nullptr || static_cast<u64>(table_addr) + 4ull * length > VM_GUEST_SPACE)
    return code(RESC_ERROR_BAD_ARGUMENT);
  // Length 5 gives d = 4 and entries 0, 0.25, 0.5, 0.75, 1. The fixed 1 keeps length 1 from
  // dividing by zero.
  const float d = length >= 3 ? static_cast<float>(length - 1) : 1.0f;
  u8* p = vm_ptr(table_addr);
  for (u32 i = 0; i < length; i++) {
    const float v = static_cast<float>(i) / d;
    u32 bits;
    std::memcpy(&bits, &v, sizeof bits);
    // Guest memory is big-endian, so the bytes are laid out by hand: 1.0 becomes 3F 80 00 00.
    const u8 be[4] = {static_cast<u8>(bits >> 24), static_cast<u8>(bits >> 16), static_cast<u8>(bits >> 8),
                      static_cast<u8>(bits)};
    std::memcpy(p + 4ull * i, be, 4);
  }
  return 0;
}

i32 cellRescAdjustAspectRatio(float h, float v) {
  std::printf("[cellResc] AdjustAspectRatio(h=%.2f, v=%.2f)\n", static_cast<double>(h), static_cast<double>(v));
  return g_resc.initialised != 0 ? 0 : code(RESC_ERROR_NOT_INITIALIZED);
}

// Also refills the flip log budget; the GCM hooks stay installed.
void resc_reset() {
  g_resc = k_start;
  g_flip_reports.seen.store(0, std::memory_order_relaxed);
}
