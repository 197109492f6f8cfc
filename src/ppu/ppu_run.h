// Ways into translated guest code on a context built here: the primary thread's entry
// (ppu_run) and the entry of further guest threads and fibers (the trampoline).
#pragma once
#include <atomic>

#include "guest_program.h"
#include "ppu/ppu_limits.h"

inline constexpr const char* PPU_DEFAULT_BOOT_PATH = "/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN";

// ---- State ------------------------------------------------------------------------------
// The primary thread's context: static, because it stays in the reservation registry
// for the life of the process.
extern ppu_context ppu_main_ctx;
// Bytes of the TLS window handed to thread blocks so far (never given back).
extern std::atomic<u32> ppu_tls_cursor;
// The thread entry, published by ppu_run before the entry function runs.
using ppu_thread_entry_fn = void (*)(ppu_context* ctx);
extern ppu_thread_entry_fn g_ppu_thread_entry_trampoline;

// ---- Entry points -------------------------------------------------------------------------
// Builds the primary thread's context (stack, TLS, argc/argv/envp from PS3_BOOT_PATH
// and PS3_ARGV) and runs the entry function named by the OPD at entry_opd. 0 when the
// entry function returned, -1 when it was not started (reported on standard error).
i32 ppu_run(u32 entry_opd, u32 stack_top);
// Enters a guest thread or fiber whose context is built: cia holds the entry OPD's
// guest address, r1/r3../thread id are set; r13 = 0 asks for a TLS block.
void ppu_thread_entry_trampoline(ppu_context* ctx);

// What ppu_run asks of the PPU thread table. Null slots: thread id 1, nothing recorded.
struct ppu_run_hooks {
  // ppu_thread_set_main_priority: records the primary thread ("ppu main") with its
  // priority and returns its thread id (1).
  u64 (*set_main_priority)(u32 priority);
  // ppu_thread_set_main_stack: records the primary thread's stack window.
  void (*set_main_stack)(u32 base, u32 size);
};
extern ppu_run_hooks g_ppu_run_hooks;

// ---- Pieces (exposed for tests) -------------------------------------------------------------
struct ppu_entry_args {
  u32 argc;
  const char* argv[1 + PPU_ARGV_EXTRA_MAX];  // argv[0] is the boot path
};
// Splits the arguments as ppu_run does: argv[0] = boot_path (or the default when null
// or empty), then the ';'-separated pieces of `text`. The pieces point into `buffer`,
// which must hold PPU_ARGV_TEXT_MAX + 1 characters.
void ppu_entry_args_split(const char* boot_path, const char* text, char* buffer, ppu_entry_args* out);
// Thread TLS block for a template of memsz bytes: the block start, or 0 when the
// window has no room left. Advances ppu_tls_cursor only on success.
u32 ppu_tls_block_alloc(u32 memsz);
