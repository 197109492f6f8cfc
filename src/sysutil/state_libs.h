// User information (one local user, id 1, "User") and the libraries that only keep
// state: background downloads, overlays, photo export and import, printing, remote
// play, screenshots, the second display and raw USB drivers. Their real work has no
// host counterpart; each keeps an initialised flag and a few values, answers fixed
// results, and runs a finish callback at once with its not-supported code.
#pragma once
#include "guest_program.h"
#include "sysutil/sysutil_limits.h"

inline constexpr u32 USERINFO_ERROR_PARAM = 0x8002B203;   // missing address or size, or a range past the guest space
inline constexpr u32 USERINFO_ERROR_NOUSER = 0x8002B204;  // a user id other than 1
inline constexpr u32 SCREENSHOT_ERROR_PARAM = 0x80010002;

// ---- Firmware handlers (main registry) ---------------------------------------------------
i32 cellUserInfoGetStat(u32 id, u32 stat_addr);
i32 cellUserInfoGetList(u32 count_addr, u32 list_addr, u32 current_addr);
i32 cellUserInfoSelectUser_ListSet(u32 list_type, u32 param, u32 callback, u32 userdata);
i32 cellUserInfoSelectUser_ListGet(u32 id_addr);
i32 cellUserInfoEnableOverlay(i32 flag);
i32 cellUserInfoGetHomeDir(u32 id, u32 path_addr, u32 size);

i32 cellBgdlInit();
i32 cellBgdlTerm();
i32 cellBgdlGetInfo();
i32 cellBgdlPauseDownload();
i32 cellBgdlResumeDownload();
i32 cellBgdlCancelDownload();
i32 cellBgdlGetList(u32 a1, u32 a2, u32 count_addr);
i32 cellBgdlStartDownload();
i32 cellOvisInit();
i32 cellOvisTerm();
i32 cellOvisGetOverlayTableSize(u32 a1, u32 size_addr);
i32 cellOvisCreateOverlay(u32 a1, u32 a2, u32 id_addr);
i32 cellOvisDestroyOverlay();
i32 cellOvisInvalidateOverlay();
i32 cellPhotoExportInit();
i32 cellPhotoExportEnd();
i32 cellPhotoExportStart(u32 a1, u32 a2, u32 callback, u32 userdata);
i32 cellPhotoImportInit();
i32 cellPhotoImportEnd();
i32 cellPhotoImportStart(u32 callback, u32 userdata);
i32 cellPrintInit();
i32 cellPrintEnd();
i32 cellPrintGetPrinterCount(u32 count_addr);
i32 cellRemotePlayInit();
i32 cellRemotePlayEnd();
i32 cellRemotePlayIsAvailable();
i32 cellRemotePlayGetStatus(u32 status_addr);
i32 cellScreenShotEnable();
i32 cellScreenShotDisable();
i32 cellScreenShotSetParameter(u32 param_addr);
i32 cellScreenShotSetOverlayImage(u32 dir_addr, u32 file_addr, i32 x, i32 y);
i32 cellSubdisplayInit();
i32 cellSubdisplayEnd();
i32 cellSubdisplayStart();
i32 cellSubdisplayStop();
i32 cellSubdisplayGetRequiredMemory(u32 addr);
i32 cellSubdisplayGetTouchData(u32 addr);
i32 cellSubdisplayIsConnected();
i32 cellUsbdInit();
i32 cellUsbdEnd();
i32 cellUsbdRegisterLdd(u32 driver_addr);
i32 cellUsbdUnregisterLdd(u32 driver_addr);
i32 cellUsbdGetDeviceList(u32 a1, u32 a2, u32 count_addr);
i32 cellUsbdOpenPipe();
i32 cellUsbdClosePipe();
i32 cellUsbdBulkTransfer();
i32 cellUsbdControlTransfer();

// ---- What the libraries keep (read by tests; nothing in the runtime reads them) ---------
struct screenshot_overlay {
  u32 used;
  char directory[SCREENSHOT_TEXT_MAX + 1];
  char file[SCREENSHOT_TEXT_MAX + 1];
  i32 x;
  i32 y;
};
const screenshot_overlay& screenshot_overlay_slot(u32 i);  // i below SCREENSHOT_OVERLAYS
u32 usbd_ldd_count();
u32 usbd_ldd(u32 i);  // i below the count

// Tests: every library closed, the stored values at their start.
void state_libs_reset();
