// The system-settings dialog: there is none, so it counts as closed at once and the
// game's finish callback gets result 0 at its next pump.
#include <cstdio>

#include "sysutil/cellSysutil.h"
#include "sysutil/sysutil_internal.h"

i32 cellSysconfOpen(u32 type, u32 func, u32 userdata) {
  std::printf("[cellSysutil] SysconfOpen(type=%u, func=0x%08X) -> closed\n", type, func);
  if (func == 0) return 0;
  // A lost finish callback would leave the game waiting for the dialog forever.
  return cellSysutilQueueGuestCallback(func, 0, userdata);
}

i32 cellSysconfAbort() {
  std::printf("[cellSysutil] SysconfAbort()\n");
  return 0;
}
