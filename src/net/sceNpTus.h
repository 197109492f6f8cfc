// Title user storage kept in host memory for the process's life: 64 variables and 64
// data slots, each call complete at once (sceNpTusPollAsync and sceNpTusWaitAsync are
// served by the kernel's object-count handler, which stores 0 and answers 0).
#pragma once
#include "guest_program.h"

i32 sceNpTusInit();
i32 sceNpTusTerm();
i32 sceNpTusCreateCtx(u32 ctx_out);
i32 sceNpTusDestroyCtx(u32 ctx);
i32 sceNpTusSetVariable(u32 ctx, u32 slot, i64 value);
i32 sceNpTusGetVariable(u32 ctx, u32 target, u32 slot, u32 out);
i32 sceNpTusTryAndSetVariable(u32 ctx, u32 slot, u32 unused, i64 value, u32 out);
i32 sceNpTusAddAndGetVariable(u32 ctx, u32 slot, i64 addend, u32 out);
i32 sceNpTusDeleteMultiSlotVariable(u32 ctx, u32 slots, u32 count);
i32 sceNpTusSetData(u32 ctx, u32 slot, u32 data, u32 size, u32 info);
i32 sceNpTusGetData(u32 ctx, u32 target, u32 slot, u32 data_out, u32 buffer_size, u32 size_out, u32 info_out);
i32 sceNpTusDeleteMultiSlotData(u32 ctx, u32 slots, u32 count);

// Tests: every slot freed and the flag cleared.
void sceNpTus_reset();
