// The SPU runtime's diagnostics: the LS watch hooks the micro-stepper and the
// interpreter call around their quadword accesses (SPU_LS_WATCH, SPU_SMC_WATCH,
// SPU_LS_LOWREAD, SPU_WWS_PROBE), the per-dispatch reports (SPU_PCHIST, SPU_EXITTRACE,
// SPU_STEPTRACE), the interrupt-wait report (SPU_IRQWAIT_DIAG), the PC sampler thread
// (SPU_PCSAMPLE) and the always-on dump of the first two unresolved dispatches. With no
// switch set each call site costs one relaxed load.
#pragma once
#include <atomic>

#include "spu_context.h"

inline constexpr u32 SPU_LS_WATCH_MAX = 4;          // watched LS addresses; more in the list are ignored
inline constexpr u32 SPU_MISS_DUMPS = 2;            // full unresolved-dispatch dumps per process
inline constexpr u32 SPU_MISS_BACKTRACE = 24;       // host return addresses in that dump
inline constexpr u32 SPU_SMC_LINES = 48;            // "[spu-SMC] ... WROTE CODE" lines
inline constexpr u32 SPU_LOWREAD_PAIRS = 24;        // distinct (image, slot) pairs SPU_LS_LOWREAD reports
inline constexpr u64 SPU_PCHIST_EVERY = 4000000;    // dispatches between histogram reports
inline constexpr u64 SPU_IRQWAIT_EVERY = 4194304;   // idle interrupt-enabled passes between reports
inline constexpr u32 SPU_IRQWAIT_LINES = 24;
inline constexpr u32 SPU_EXIT_RING = 64;            // PCs the exit trace keeps; it prints the last 32
inline constexpr u32 SPU_STEPTRACE_LINES = 40;

// Which reports are on: decided on first use (bit 0 set once decided).
enum : u32 {
  SPU_DIAG_DECIDED = 1, SPU_DIAG_LS_WRITE = 2, SPU_DIAG_LS_READ = 4, SPU_DIAG_PCHIST = 8, SPU_DIAG_IRQWAIT = 16,
  SPU_DIAG_DISPATCH_TRACE = 32, SPU_DIAG_DMA_WATCH = 64,
};
extern std::atomic<u32> g_spu_diag_bits;
u32 spu_diag_decide();
inline u32 spu_diag_bits() {
  const u32 b = g_spu_diag_bits.load(std::memory_order_relaxed);
  return VM_LIKELY(b != 0) ? b : spu_diag_decide();
}

// While false, LS quadword loads and stores skip the hooks.
inline bool spu_ls_write_hooks_active() { return (spu_diag_bits() & SPU_DIAG_LS_WRITE) != 0; }
inline bool spu_ls_read_hooks_active() { return (spu_diag_bits() & SPU_DIAG_LS_READ) != 0; }
void spu_ls_write_hook(spu_context* ctx, u32 ls_addr, const spu_reg* quad);
void spu_ls_read_hook(spu_context* ctx, u32 ls_addr);
// Stores a register quadword at ls_addr & 0x3FFF0 in LS byte order, then the write hooks.
void spu_ls_store_quad(spu_context* ctx, u32 ls_addr, const spu_reg* quad);
// The watched LS addresses (SPU_LS_WATCH), and one watch line.
const u32* spu_ls_watch_list(u32* count);
void spu_ls_watch_report(spu_context* ctx, u32 ls_addr, bool write, const u8* bytes, u32 pc, u32 link);

// Once per trampoline dispatch: the PC histogram and the exit and step traces.
void spu_dispatch_diag(spu_context* ctx);
inline void spu_pc_histogram(spu_context* ctx) {
  if (VM_UNLIKELY(spu_diag_bits() & (SPU_DIAG_PCHIST | SPU_DIAG_DISPATCH_TRACE))) spu_dispatch_diag(ctx);
}
// A trampoline pass with interrupts enabled and none pending (SPU_IRQWAIT_DIAG).
void spu_irqwait_report(spu_context* ctx);
inline void spu_irqwait_diag(spu_context* ctx) {
  if (VM_UNLIKELY(spu_diag_bits() & SPU_DIAG_IRQWAIT)) spu_irqwait_report(ctx);
}
// A DMA GET of `size` bytes from `ea` into LS `lsa` (SPU_LS_WATCH and SPU_SMC_WATCH).
void spu_dma_get_report(spu_context* ctx, u32 lsa, u32 size, u32 ea);
inline void spu_dma_get_watch(spu_context* ctx, u32 lsa, u32 size, u32 ea) {
  if (VM_UNLIKELY(spu_diag_bits() & SPU_DIAG_DMA_WATCH)) spu_dma_get_report(ctx, lsa, size, ea);
}
// A job that ended by branching to LS 0 (SPU_EXITTRACE).
void spu_exit_trace_report(const spu_context* ctx);
// The unresolved path of the dispatcher: the dump of the first two unresolved dispatches.
void spu_miss_dump(spu_context* ctx, u32 pc);
// The PC sampler (SPU_PCSAMPLE): started once, by the first MFC engine lookup; later
// lookups pay one relaxed load.
extern std::atomic<bool> g_spu_pc_sampler_checked;
void spu_pc_sampler_check();
inline void spu_pc_sampler_start_once() {
  if (VM_UNLIKELY(!g_spu_pc_sampler_checked.load(std::memory_order_relaxed))) spu_pc_sampler_check();
}
// The sampler's body: every interval_ms, one line per context with an engine, until a
// reset for tests ends it.
void spu_pc_sampler_main(u32 interval_ms);

// Tests: the switches are read again and the counters cleared; running samplers end.
void spu_diag_reset_for_tests();
