// Hooks that the SPU runtime keeps and calls, filled by the subsystems that watch what
// SPUs do. Each slot is null until its subsystem sets it; a null slot is skipped.
#pragma once
#include "guest_types.h"

// After each DMA PUT from a local store into guest memory (done under the lock-line
// lock, with per-line notification), the SPU DMA engine calls this, when set, with the
// transfer's guest address and byte count. GCM initialisation stores its put watch
// here; nothing clears it.
extern void (*spu_dma_put_hook)(u32 ea, u32 size);
