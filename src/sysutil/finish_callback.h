// Finish callbacks of the libraries that have nothing to start: the game's callback is
// run at once, on the calling thread, before the firmware call returns.
#pragma once
#include "guest_types.h"

// Runs the guest function at OPD `callback` with (a1, a2, a3) through the runtime's
// guest caller. A callback of 0, or no guest caller installed, runs nothing.
void sysutil_finish_callback(u32 callback, u64 a1, u64 a2, u64 a3 = 0);

// Resets of the video-out and library state (avconf_reset runs both).
void avconf_state_reset();
void avconf_libraries_reset();
