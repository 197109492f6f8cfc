// NOTIFY and the back-end semaphore releases: the guest stores the RSX makes when it
// reaches these methods, through the 32-bit store of the store protocol.
#include <cstdio>

#include "gcm/gcm_internal.h"
#include "gcm/rsx_method_internal.h"
#include "lv2/lv2_time.h"
#include "ppu/store_protocol.h"

namespace {

diag_budget g_notify_lines;
diag_budget g_label_lines;
struct release_offsets {
  u32 count;
  u32 offsets[64];  // distinct label offsets reported by the first-release lines
} g_release_offsets;

}  // namespace

i32 rsx_notify(rsx_state*, u32, u32) {
  const u32 handle = g_rsxm.notify_handle;
  if ((handle & ~7u) != RSX_NOTIFY_HANDLE) return 0;
  const u32 slot = ~handle & 7;
  const u32 ea = cellGcm_io_to_ea(RSX_NOTIFY_IO + 64 * slot);
  if (g_notify_lines.take(4)) std::printf("[RSX] NOTIFY slot %u -> ea 0x%08X\n", slot, ea);
  if (ea == 0) return 0;
  // Nanoseconds at millisecond steps, as the RSX's notifier clock counts.
  const u64 ns = time_now_us() / 1000 * 1000000;
  vm_store32_hle(ea, static_cast<u32>(ns >> 32));
  vm_store32_hle(ea + 4, static_cast<u32>(ns));
  vm_store32_hle(ea + 8, 0);
  vm_store32_hle(ea + 12, 0);
  return 0;
}

i32 rsx_semaphore_release(rsx_state*, u32 method, u32 data) {
  // The back-end release writes the colour-ordered word: red and blue exchanged.
  const u32 value = method == 0x1D74 ? data : (data & 0xFF00FF00) | ((data >> 16) & 0xFF) | ((data & 0xFF) << 16);
  const u32 offset = g_rsxm.semaphore_offset;
  if (g_rsxm.semaphore_context == RSX_DMA_MAIN) {
    const u32 ea = cellGcm_io_to_ea(offset);
    if (ea == 0) return 0;
    vm_store32_hle(ea, value);
    if (g_rsx_hooks.release_line_wake != nullptr && rsx_sw().line_wake) g_rsx_hooks.release_line_wake(ea & ~0x7Fu);
    return 0;
  }
  const u32 ea = gcm_base() + (offset & 0xFFFFFF);
  vm_store32_hle(ea, value);
  if (method == 0x1D70) {
    bool seen = false;
    for (u32 i = 0; i < g_release_offsets.count; i++) seen = seen || g_release_offsets.offsets[i] == offset;
    if (!seen && g_release_offsets.count < 64) {
      g_release_offsets.offsets[g_release_offsets.count++] = offset;
      std::printf("[RSX] first back-end release @off 0x%X val 0x%08X\n", offset, value);
    }
    if (g_label_lines.take(8))
      std::printf("[RSX] label write @0x%08X = 0x%08X (sync fence, raw 0x%08X)\n", ea, value, data);
  }
  return 0;
}

void rsx_release_test_reset() {
  g_notify_lines.seen.store(0);
  g_label_lines.seen.store(0);
  g_release_offsets.count = 0;
}
