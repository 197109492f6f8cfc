// Video export, video upload and video post-processing: the system has none of them.
// Export and upload keep an initialised flag and answer "not supported" to a start
// (export runs the game's finish callback at once with that code); post-processing
// keeps four handles with the game's configuration and processes no picture.
#include <cstdio>

#include "ppu/guest_call.h"
#include "ppu/store_protocol.h"
#include "sysutil/avconf.h"
#include "sysutil/finish_callback.h"
#include "sysutil/sysutil_internal.h"

namespace {

// Stands in for three media services that do no work. Export and upload each have a flag set by
// their init call and cleared by their end call; start, abort or cancel, and the progress queries
// answer "not initialised" while it is clear. Post-processing hands out slots of a fixed table,
// and the slot index is the handle the game passes back to exec and end. The reset clears both
// flags and the whole table, so handles given out earlier are refused afterwards.
struct vpost_handle {
  u32 used;
  u32 config[SYSUTIL_VPOST_CONFIG_WORDS];
};

bool g_videoexport_initialised = false;
bool g_videoupload_initialised = false;
vpost_handle g_vpost[SYSUTIL_VPOST_HANDLES] = {};

i32 code(u32 c) { return static_cast<i32>(c); }

}  // namespace

i32 cellVideoExportInit() {
  std::printf("[cellVideoExport] Init()\n");
  if (g_videoexport_initialised) return code(VIDEOEXPORT_ERROR_ALREADY_INITIALIZED);
  g_videoexport_initialised = true;
  return 0;
}

i32 cellVideoExportEnd() {
  std::printf("[cellVideoExport] End()\n");
  // The flag is not checked first, so ending without an init also returns 0.
  g_videoexport_initialised = false;
  return 0;
}

i32 cellVideoExportStart(u32, u32, u32, u32 callback, u32 userdata) {
  std::printf("[cellVideoExport] Start() - not supported\n");
  if (!g_videoexport_initialised) return code(VIDEOEXPORT_ERROR_NOT_INITIALIZED);
  // The callback gets the same code as the caller. Without an init the function has already
  // returned, so no callback is made then.
  sysutil_finish_callback(callback, VIDEOEXPORT_ERROR_NOT_SUPPORTED, userdata);
  return code(VIDEOEXPORT_ERROR_NOT_SUPPORTED);
}

i32 cellVideoExportAbort() { return g_videoexport_initialised ? 0 : code(VIDEOEXPORT_ERROR_NOT_INITIALIZED); }

i32 cellVideoExportGetProgress(u32 addr) {
  if (!g_videoexport_initialised) return code(VIDEOEXPORT_ERROR_NOT_INITIALIZED);
  if (addr == 0) return code(VIDEOEXPORT_ERROR_NO_ADDRESS);
  // Progress stays at 0 because no export ever starts.
  vm_store32_hle(addr, 0);
  return 0;
}

i32 cellVideoUploadInit() {
  std::printf("[cellVideoUpload] Init()\n");
  if (g_videoupload_initialised) return code(VIDEOUPLOAD_ERROR_ALREADY_INITIALIZED);
  g_videoupload_initialised = true;
  return 0;
}

i32 cellVideoUploadTerm() {
  std::printf("[cellVideoUpload] Term()\n");
  g_videoupload_initialised = false;
  return 0;
}

i32 cellVideoUploadStart() {
  std::printf("[cellVideoUpload] Start() - not supported\n");
  return code(g_videoupload_initialised ? VIDEOUPLOAD_ERROR_NOT_SUPPORTED : VIDEOUPLOAD_ERROR_NOT_INITIALIZED);
}

i32 cellVideoUploadCancel() { return g_videoupload_initialised ? 0 : code(VIDEOUPLOAD_ERROR_NOT_INITIALIZED); }

i32 cellVideoUploadGetStatus(u32 addr) {
  if (!g_videoupload_initialised) return code(VIDEOUPLOAD_ERROR_NOT_INITIALIZED);
  if (addr == 0) return code(VIDEOUPLOAD_ERROR_NO_ADDRESS);
  vm_store32_hle(addr, 0);
  return 0;
}

i32 cellVpostQuery(u32, u32 attr_addr) {
  if (attr_addr == 0) return code(VPOST_ERROR_ARG);
  // Only the first word of the attribute record is written; the rest keeps what the game had
  // there.
  vm_store32_hle(attr_addr, SYSUTIL_VPOST_MEMORY_SIZE);
  return 0;
}

i32 cellVpostInit(u32 config_addr, u32, u32 handle_addr) {
  std::printf("[cellVpost] Init()\n");
  if (config_addr == 0 || handle_addr == 0) return code(VPOST_ERROR_ARG);
  for (u32 i = 0; i < SYSUTIL_VPOST_HANDLES; i++) {
    vpost_handle& h = g_vpost[i];
    // The lowest free slot wins: with 0 and 1 in use, ending 0 makes the next init return handle 0
    // again. Both addresses are checked before this loop, so a null one claims no slot.
    if (h.used != 0) continue;
    h.used = 1;
    // Copies the configuration word by word, word 3 coming from config_addr + 12, so the game may
    // reuse its buffer afterwards.
    for (u32 w = 0; w < SYSUTIL_VPOST_CONFIG_WORDS; w++) h.config[w] = vm_read32(config_addr + 4 * w);
    vm_store32_hle(handle_addr, i);
    return 0;
  }
  return code(VPOST_ERROR_NO_HANDLE);
}

i32 cellVpostEnd(u32 handle) {
  std::printf("[cellVpost] End(%u)\n", handle);
  // The bound must be tested first, since the second test indexes the table with the game's
  // number.
  if (handle >= SYSUTIL_VPOST_HANDLES || g_vpost[handle].used == 0) return code(VPOST_ERROR_BAD_HANDLE);
  g_vpost[handle] = {};
  return 0;
}

i32 cellVpostExec(u32 handle, u32, u32 control_addr, u32, u32 picture_addr) {
  if (handle >= SYSUTIL_VPOST_HANDLES || g_vpost[handle].used == 0) return code(VPOST_ERROR_BAD_HANDLE);
  // Success leaves the picture buffer untouched; the addresses are only compared with null.
  return control_addr != 0 && picture_addr != 0 ? 0 : code(VPOST_ERROR_ARG);
}

void avconf_libraries_reset() {
  g_videoexport_initialised = false;
  g_videoupload_initialised = false;
  for (vpost_handle& h : g_vpost) h = {};
}
