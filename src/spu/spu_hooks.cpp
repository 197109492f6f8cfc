// The SPU runtime's hook pointers (see spu_hooks.h).
#include "spu/spu_hooks.h"

void (*spu_dma_put_hook)(u32 ea, u32 size) = nullptr;
spu_spurs_hooks g_spu_spurs_hooks = {};
