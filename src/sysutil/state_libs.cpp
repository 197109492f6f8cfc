// The state-only libraries: each is a row of the table below (its log tag, its facility
// codes, its initialised flag); the handlers are the few shapes those rows share: Init,
// End, "initialised?", "store one word", and "not supported" with a finish callback.
#include <cstdio>
#include <cstring>

#include "ppu/store_protocol.h"
#include "ppu/vm.h"
#include "sysutil/finish_callback.h"
#include "sysutil/state_libs.h"

namespace {

// The values index k_libs and g_libs, so the order here must match the rows of the table.
// LIB_COUNT stays last, as it sizes both arrays.
enum lib_id { BGDL, OVIS, PHOTOEXPORT, PHOTOIMPORT, PRINT, REMOTEPLAY, SUBDISPLAY, USBD, LIB_COUNT };

struct state_lib {
  const char* tag;      // the log lines' module tag
  u32 facility;         // the codes: +1 not initialised, +2 already initialised, +3 missing argument
  u32 not_supported;    // the not-supported or no-device code
  bool initialised;
};

// The constant starting rows, which state_libs_reset copies back. A not_supported of 0 marks a
// library whose handlers do not use that field.
constexpr state_lib k_libs[LIB_COUNT] = {
    {"cellBGDL", 0x80410900, 0x80410904, false},        {"cellOvis", 0x80410700, 0, false},
    {"cellPhotoExport", 0x80610800, 0x80610805, false}, {"cellPhotoImport", 0x80610900, 0x80610905, false},
    {"cellPrint", 0x80610A00, 0, false},                {"cellRemotePlay", 0x80029600, 0, false},
    {"cellSubdisplay", 0x80029500, 0, false},           {"cellUsbd", 0x80110000, 0x80110004, false},
};
// The working copy that the handlers change. The rows are listed singly because an array cannot be
// initialised from another array, so a new library needs an entry here as well.
state_lib g_libs[LIB_COUNT] = {k_libs[0], k_libs[1], k_libs[2], k_libs[3], k_libs[4], k_libs[5], k_libs[6], k_libs[7]};

constexpr u32 k_bgdl_busy = 0x80410904;         // a download call while initialised
constexpr u32 k_bgdl_start_refused = 0x80410905;
constexpr u32 k_usbd_pipe_closed = 0x80110005;  // transfers and ClosePipe: no pipe is open
constexpr u32 k_subdisplay_memory = 0x00100000;
constexpr u32 k_subdisplay_touch_bytes = 36;

// The codes have their top bit set, so they reach the caller as negative numbers with the same 32
// bits.
i32 code(u32 c) { return static_cast<i32>(c); }
u32 not_init(lib_id l) { return g_libs[l].facility + 1; }
u32 missing(lib_id l) { return g_libs[l].facility + 3; }

// The call is logged even when it is refused. A second Init answers facility + 2 and changes
// nothing, which is how cellOvisInit and cellUsbdInit know to leave their own values alone.
i32 lib_init(lib_id l) {
  state_lib& lib = g_libs[l];
  std::printf("[%s] Init()\n", lib.tag);
  if (lib.initialised) return code(lib.facility + 2);
  lib.initialised = true;
  return 0;
}

// There is no test of the flag: ending a library that was not initialised also answers 0. The verb
// only fills the log line, as some libraries say Term and others End.
i32 lib_end(lib_id l, const char* verb) {
  std::printf("[%s] %s()\n", g_libs[l].tag, verb);
  g_libs[l].initialised = false;
  return 0;
}

// 0 when initialised, else the library's not-initialised code.
i32 lib_ready(lib_id l) { return g_libs[l].initialised ? 0 : code(not_init(l)); }

// Not initialised, then a missing address; else stores `value` there.
i32 lib_store(lib_id l, u32 addr, u32 value) {
  if (!g_libs[l].initialised) return code(not_init(l));
  if (addr == 0) return code(missing(l));
  vm_store32_hle(addr, value);
  return 0;
}

u32 g_ovis_next_overlay = 1;
screenshot_overlay g_overlays[SCREENSHOT_OVERLAYS] = {};
u32 g_usbd_ldd[USBD_DRIVERS] = {};
u32 g_usbd_ldd_count = 0;

}  // namespace

// ---- Background downloads ---------------------------------------------------------------
i32 cellBgdlInit() { return lib_init(BGDL); }
i32 cellBgdlTerm() { return lib_end(BGDL, "Term"); }
// There is no success result here: the answer is either busy or not initialised. Pause, resume and
// cancel share it.
i32 cellBgdlGetInfo() { return code(g_libs[BGDL].initialised ? k_bgdl_busy : not_init(BGDL)); }
i32 cellBgdlPauseDownload() { return cellBgdlGetInfo(); }
i32 cellBgdlResumeDownload() { return cellBgdlGetInfo(); }
i32 cellBgdlCancelDownload() { return cellBgdlGetInfo(); }
// The list is reported empty by storing a count of 0; the first two arguments are ignored.
i32 cellBgdlGetList(u32, u32, u32 count_addr) { return lib_store(BGDL, count_addr, 0); }
i32 cellBgdlStartDownload() {
  std::printf("[cellBGDL] StartDownload() - stub\n");
  return code(g_libs[BGDL].initialised ? k_bgdl_start_refused : not_init(BGDL));
}

// ---- Overlays ---------------------------------------------------------------------------------
i32 cellOvisInit() {
  const i32 r = lib_init(OVIS);
  // Ids start at 1 again only after an Init that succeeded; a refused second Init must not hand
  // out ids already in use.
  if (r == 0) g_ovis_next_overlay = 1;
  return r;
}
i32 cellOvisTerm() { return lib_end(OVIS, "Term"); }
i32 cellOvisGetOverlayTableSize(u32, u32 size_addr) { return lib_store(OVIS, size_addr, 0); }
i32 cellOvisCreateOverlay(u32, u32, u32 id_addr) {
  const i32 r = lib_store(OVIS, id_addr, g_ovis_next_overlay);
  // An id is used up only once it has been stored, so a call with a missing address leaves the
  // sequence without a gap.
  if (r == 0) g_ovis_next_overlay++;
  return r;
}
// No id is taken and nothing is released; this and the next call only report whether the library
// is initialised.
i32 cellOvisDestroyOverlay() { return lib_ready(OVIS); }
i32 cellOvisInvalidateOverlay() { return lib_ready(OVIS); }

// ---- Photo export and import: nothing to start; the finish callback runs at once -------------
i32 cellPhotoExportInit() { return lib_init(PHOTOEXPORT); }
i32 cellPhotoExportEnd() { return lib_end(PHOTOEXPORT, "End"); }
i32 cellPhotoExportStart(u32, u32, u32 callback, u32 userdata) {
  std::printf("[cellPhotoExport] Start() - not supported\n");
  if (!g_libs[PHOTOEXPORT].initialised) return code(not_init(PHOTOEXPORT));
  // The caller learns of the refusal twice: through the callback, then through the return value.
  // Before Init the callback is not run at all.
  sysutil_finish_callback(callback, g_libs[PHOTOEXPORT].not_supported, userdata);
  return code(g_libs[PHOTOEXPORT].not_supported);
}
i32 cellPhotoImportInit() { return lib_init(PHOTOIMPORT); }
i32 cellPhotoImportEnd() { return lib_end(PHOTOIMPORT, "End"); }
i32 cellPhotoImportStart(u32 callback, u32 userdata) {
  std::printf("[cellPhotoImport] Start() - not supported\n");
  if (!g_libs[PHOTOIMPORT].initialised) return code(not_init(PHOTOIMPORT));
  // Unlike export, import passes an extra 0 between the code and the user data, so the two calls
  // are not interchangeable.
  sysutil_finish_callback(callback, g_libs[PHOTOIMPORT].not_supported, 0, userdata);
  return code(g_libs[PHOTOIMPORT].not_supported);
}

// ---- Printing and remote play ---------------------------------------------------------------
i32 cellPrintInit() { return lib_init(PRINT); }
i32 cellPrintEnd() { return lib_end(PRINT, "End"); }
i32 cellPrintGetPrinterCount(u32 count_addr) { return lib_store(PRINT, count_addr, 0); }
i32 cellRemotePlayInit() { return lib_init(REMOTEPLAY); }
i32 cellRemotePlayEnd() { return lib_end(REMOTEPLAY, "End"); }
i32 cellRemotePlayIsAvailable() { return lib_ready(REMOTEPLAY); }
i32 cellRemotePlayGetStatus(u32 status_addr) { return lib_store(REMOTEPLAY, status_addr, 0); }

// ---- Screenshots: no flag; the overlay images are kept, nothing reads them ------------------
i32 cellScreenShotEnable() {
  std::printf("[cellScreenshot] Enable()\n");
  return 0;
}
i32 cellScreenShotDisable() {
  std::printf("[cellScreenshot] Disable()\n");
  return 0;
}
// Only the address is tested; the parameter block itself is not read.
i32 cellScreenShotSetParameter(u32 param_addr) {
  std::printf("[cellScreenshot] SetParameter()\n");
  return param_addr == 0 ? code(SCREENSHOT_ERROR_PARAM) : 0;
}
i32 cellScreenShotSetOverlayImage(u32 dir_addr, u32 file_addr, i32 x, i32 y) {
  // Both texts are read bounded: at 1023 characters and at the top of the guest space.
  char dir[SCREENSHOT_TEXT_MAX + 1] = {};
  char file[SCREENSHOT_TEXT_MAX + 1] = {};
  // A missing address leaves its buffer empty, and the log shows "(null)" for it. The log line
  // comes before the check, so refused calls show up there too.
  if (dir_addr != 0) vm_read_cstring(dir_addr, dir, sizeof dir);
  if (file_addr != 0) vm_read_cstring(file_addr, file, sizeof file);
  std::printf("[cellScreenshot] SetOverlayImage(dir=%s, file=%s, x=%d, y=%d)\n", dir_addr != 0 ? dir : "(null)",
              file_addr != 0 ? file : "(null)", x, y);
  if (dir_addr == 0 || file_addr == 0) return code(SCREENSHOT_ERROR_PARAM);
  u32 slot = 0;  // all four used: slot 0 is overwritten
  // Takes the first free slot. Only state_libs_reset clears `used`, so once the slots are full,
  // each further call replaces slot 0 and the others keep their images.
  for (u32 i = 0; i < SCREENSHOT_OVERLAYS; i++) {
    if (g_overlays[i].used == 0) {
      slot = i;
      break;
    }
  }
  screenshot_overlay& o = g_overlays[slot];
  o.used = 1;
  // Each buffer has the same size as the field it goes to, and it is copied whole, so nothing of a
  // longer earlier text remains when slot 0 is reused.
  std::memcpy(o.directory, dir, sizeof dir);
  std::memcpy(o.file, file, sizeof file);
  o.x = x;
  o.y = y;
  return 0;
}

// ---- The second display -----------------------------------------------------------------------
i32 cellSubdisplayInit() { return lib_init(SUBDISPLAY); }
i32 cellSubdisplayEnd() { return lib_end(SUBDISPLAY, "End"); }
i32 cellSubdisplayStart() {
  std::printf("[cellSubdisplay] Start()\n");
  return lib_ready(SUBDISPLAY);
}
i32 cellSubdisplayStop() {
  std::printf("[cellSubdisplay] Stop()\n");
  return lib_ready(SUBDISPLAY);
}
// Works before Init, unlike GetTouchData: only the address is checked. The size reported is 1 MiB.
i32 cellSubdisplayGetRequiredMemory(u32 addr) {
  if (addr == 0) return code(missing(SUBDISPLAY));
  vm_store32_hle(addr, k_subdisplay_memory);
  return 0;
}
i32 cellSubdisplayGetTouchData(u32 addr) {
  if (!g_libs[SUBDISPLAY].initialised) return code(not_init(SUBDISPLAY));
  // All 36 bytes must fit in the guest space. The sum is made in 64 bits because in 32 bits an
  // address such as 0xFFFFFFF0 would wrap to 0x14 and pass.
  if (addr == 0 || static_cast<u64>(addr) + k_subdisplay_touch_bytes > VM_GUEST_SPACE || vm_base == nullptr)
    return code(missing(SUBDISPLAY));
  // Zero bytes read the same in either byte order, so the record can be cleared directly through
  // the host pointer.
  std::memset(vm_ptr(addr), 0, k_subdisplay_touch_bytes);
  return 0;
}
i32 cellSubdisplayIsConnected() { return lib_ready(SUBDISPLAY); }

// ---- Raw USB drivers: registered in order, no device ever appears -----------------------------
i32 cellUsbdInit() {
  const i32 r = lib_init(USBD);
  // Resetting the count is enough to forget the drivers, since lookups stop at it. End leaves the
  // list as it is; the next successful Init clears it.
  if (r == 0) g_usbd_ldd_count = 0;
  return r;
}
i32 cellUsbdEnd() { return lib_end(USBD, "End"); }
i32 cellUsbdRegisterLdd(u32 driver_addr) {
  // The name is the text at the guest address in the driver record's first word, read
  // bounded by the top of the guest space.
  char name[USBD_NAME_MAX + 1] = "null";
  // The name serves only the log line, which is printed before the checks. It reads "null" without
  // a driver and "?" when the name address is 0 or the record's first word would pass the top of
  // the guest space.
  if (driver_addr != 0) {
    const u32 name_addr = static_cast<u64>(driver_addr) + 4 <= VM_GUEST_SPACE ? vm_read32(driver_addr) : 0;
    if (name_addr == 0) std::strcpy(name, "?");
    else vm_read_cstring(name_addr, name, sizeof name);
  }
  std::printf("[cellUsbd] RegisterLdd(%s)\n", name);
  if (!g_libs[USBD].initialised) return code(not_init(USBD));
  // A full table gives the same code as a missing address. Duplicates are not looked for: a driver
  // registered twice takes two entries.
  if (driver_addr == 0 || g_usbd_ldd_count == USBD_DRIVERS) return code(missing(USBD));
  g_usbd_ldd[g_usbd_ldd_count++] = driver_addr;
  return 0;
}
i32 cellUsbdUnregisterLdd(u32 driver_addr) {
  if (!g_libs[USBD].initialised) return code(not_init(USBD));
  for (u32 i = 0; i < g_usbd_ldd_count; i++) {
    if (g_usbd_ldd[i] != driver_addr) continue;
    // Later entries move down one place, which keeps the registration order and leaves no hole
    // below the count. Only the first match is removed, and an unknown driver also answers 0.
    for (u32 j = i + 1; j < g_usbd_ldd_count; j++) g_usbd_ldd[j - 1] = g_usbd_ldd[j];
    g_usbd_ldd_count--;
    break;
  }
  return 0;
}
i32 cellUsbdGetDeviceList(u32, u32, u32 count_addr) { return lib_store(USBD, count_addr, 0); }
// This call and the three after it answer their fixed code whether or not the library is
// initialised.
i32 cellUsbdOpenPipe() { return code(g_libs[USBD].not_supported); }
i32 cellUsbdClosePipe() { return code(k_usbd_pipe_closed); }
i32 cellUsbdBulkTransfer() { return code(k_usbd_pipe_closed); }
i32 cellUsbdControlTransfer() { return code(k_usbd_pipe_closed); }

// ---- Tests ------------------------------------------------------------------------------------
const screenshot_overlay& screenshot_overlay_slot(u32 i) { return g_overlays[i]; }
u32 usbd_ldd_count() { return g_usbd_ldd_count; }
u32 usbd_ldd(u32 i) { return g_usbd_ldd[i]; }

void state_libs_reset() {
  // Copying the whole rows clears the initialised flags. The values kept outside the table have to
  // be reset one by one below, so any new one must be added here.
  for (u32 i = 0; i < LIB_COUNT; i++) g_libs[i] = k_libs[i];
  g_ovis_next_overlay = 1;
  for (screenshot_overlay& o : g_overlays) o = {};
  for (u32& d : g_usbd_ldd) d = 0;
  g_usbd_ldd_count = 0;
}
