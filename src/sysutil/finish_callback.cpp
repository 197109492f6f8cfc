// The immediate finish callback of the not-supported starts, and the resets of the
// video-out configuration's state for tests.
#include "sysutil/finish_callback.h"

#include "ppu/guest_call.h"
#include "sysutil/avconf.h"

void sysutil_finish_callback(u32 callback, u64 a1, u64 a2, u64 a3) {
  if (callback == 0) return;
  if (guest_caller_fn call = g_guest_caller) call(callback, a1, a2, a3, 0, 0, 0, 0, 0);
}

void avconf_reset() {
  avconf_state_reset();
  avconf_libraries_reset();
}
