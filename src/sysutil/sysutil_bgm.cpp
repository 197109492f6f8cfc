// Background music: the system plays none, so the calls only log, and the status
// reads back as a stopped player.
#include <cstdio>

#include "sysutil/cellSysutil.h"
#include "sysutil/sysutil_internal.h"

i32 cellSysutilEnableBgmPlayback() {
  std::printf("[cellSysutil] EnableBgmPlayback()\n");
  return 0;
}

i32 cellSysutilDisableBgmPlayback() {
  std::printf("[cellSysutil] DisableBgmPlayback()\n");
  return 0;
}

i32 cellSysutilEnableBgmPlaybackEx(u32 param) {
  std::printf("[cellSysutil] EnableBgmPlaybackEx(%d)\n", static_cast<int>(param));
  return 0;
}

i32 cellSysutilDisableBgmPlaybackEx() {
  std::printf("[cellSysutil] DisableBgmPlaybackEx()\n");
  return 0;
}

i32 cellSysutilSetBgmPlaybackExtraParam() {
  std::printf("[cellSysutil] SetBgmPlaybackExtraParam()\n");
  return 0;
}

i32 cellSysutilGetBgmPlaybackStatus(u32 status_addr) {
  if (status_addr == 0 || !sysutil_guest_range_ok(status_addr, SYSUTIL_BGM_STATUS_BYTES)) {
    return static_cast<i32>(CELL_SYSUTIL_ERROR_VALUE);
  }
  for (u32 i = 0; i < SYSUTIL_BGM_STATUS_BYTES; i++) vm_write8(status_addr + i, 0);  // player state 0: stopped
  return 0;
}
