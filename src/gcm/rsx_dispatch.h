// The dispatch engine switch. The walker, the method router, the 2D blit and the flip
// and display-buffer operations ask whether a second RSX execution engine is selected
// and would then mirror every method into it. The system has no such engine: the
// answer is always no, and the mirror operations do nothing the system reads.
#pragma once
#include "guest_types.h"

// Always 0. Reads HALYARD_RSX_ENGINE once ("dispatch" would select the engine).
u32 rsx_dispatch_engine_enabled();
void rsx_dispatch_write(u32 method_and_subchannel, u32 data);
void rsx_dispatch_set_display_buffer(u32 id, u32 location, u32 offset, u32 pitch, u32 width, u32 height);
void rsx_dispatch_set_flip_buffer(u32 id);
