// The SPU runtime's diagnostics that watch dispatches and LS accesses: the call sites
// are in place; the reports themselves (SPU_LS_WATCH, SPU_SMC_WATCH, SPU_LS_LOWREAD,
// SPU_PCHIST, SPU_IRQWAIT_DIAG and the unresolved-dispatch dump) are not built yet,
// so each entry below does nothing and the hooks read inactive.
#pragma once
#include "spu_context.h"

// While false, LS quadword loads and stores of the micro-stepper skip the hooks.
inline bool spu_ls_write_hooks_active() { return false; }
inline bool spu_ls_read_hooks_active() { return false; }
void spu_ls_write_hook(spu_context* ctx, u32 ls_addr, const spu_reg* quad);
void spu_ls_read_hook(spu_context* ctx, u32 ls_addr);
// Once per trampoline dispatch (SPU_PCHIST).
inline void spu_pc_histogram(spu_context*) {}
// A trampoline pass with interrupts enabled and none pending (SPU_IRQWAIT_DIAG).
inline void spu_irqwait_diag(spu_context*) {}
// The unresolved path of the dispatcher: the dump of the first two unresolved dispatches.
void spu_miss_dump(spu_context* ctx, u32 pc);
