// The display-buffer records: set by the game (or the kernel's display-buffer
// attribute), read back through their guest copies, and read by the renderer.
#include <cstdio>
#include <cstring>

#include "gcm/gcm_internal.h"
#include "gcm/rsx_dispatch.h"

// Keeps a host record and a set flag per display buffer. Setting one writes the host table first,
// because the guest copy and the live hook both follow from it, then tells the dispatch engine if
// enabled. Clearing zeroes records and flags, and refreshes the guest copies unless vm_base is
// still null.
void gcm_display_clear() {
  std::memset(g_gcm_display, 0, sizeof g_gcm_display);
  std::memset(g_gcm_config.display_set, 0, sizeof g_gcm_config.display_set);
  if (vm_base == nullptr) return;
  for (u32 i = 0; i < GCM_DISPLAY_BUFFERS; i++) gcm_copy_display(i);
}

u32 cellGcmSetDisplayBuffer(u32 id, u32 offset, u32 pitch, u32 width, u32 height) {
  std::printf("[cellGcmSys] SetDisplayBuffer(id=%u, offset=0x%X, pitch=%u, %ux%u)\n", id, offset, pitch, width,
              height);
  if (id >= GCM_DISPLAY_BUFFERS) return GCM_ERROR_INVALID_VALUE;
  g_gcm_display[id] = {offset, pitch, width, height};
  g_gcm_config.display_set[id] = 1;
  gcm_copy_display(id);
  if (g_gcm_hooks.live_display_buffer) g_gcm_hooks.live_display_buffer(id, g_gcm_display[id]);
  if (rsx_dispatch_engine_enabled()) rsx_dispatch_set_display_buffer(id, 0, offset, pitch, width, height);
  return 0;
}

u32 cellGcmGetDisplayInfo(u32 id) {
  if (id >= GCM_DISPLAY_BUFFERS) {
    std::printf("[cellGcmSys] WARNING: GetDisplayInfo index %u out of range\n", id);
    return 0;
  }
  return gcm_copy_display_addr(id);
}

// The index wraps instead of failing: 9 gives record 1.
u32 cellGcmGetDisplayBufferByFlipIndex(u32 index) { return gcm_copy_display_addr(index & 7); }

bool gcm_display_buffer_get(u32 id, gcm_display_buffer* out) {
  // A buffer that was never set reports false, so a zeroed record is not taken for a real one.
  if (id >= GCM_DISPLAY_BUFFERS || g_gcm_config.display_set[id] == 0) return false;
  if (out) *out = g_gcm_display[id];
  return true;
}
