// The core override handlers: the firmware's user-level calls that the runtime serves
// itself (lightweight mutexes and condition variables, spinlocks, threads, TLS, time,
// the stack test, memory ids), registered in the override table (ahead of the main
// registry) at start-up together with the rows and registrations of other subsystems.
#pragma once
#include "guest_program.h"
#include "hle/hle.h"
#include "lv2/lv2.h"

// Registers the rows in their order (the first row of a NID wins) and starts the run's
// TLS and bump cursors and condition ids. Runs once on the main thread, after the main
// registry and before the file-call overrides.
void ppu_hle_register_overrides();

// ---- Rows of other subsystems (null: not built yet) ----------------------------------------
// A null handler slot enters its row with hle_transitional_ctx; a null registration is
// skipped. Start-up's wiring fills the slots before the registration runs.
struct core_override_hooks {
  hle_ctx_fn gcm_init_body;         // row 1, 0x15BAE46B "_cellGcmInitBody"
  hle_ctx_fn spu_image_import;      // row 2, 0xEBE5F72F "_sys_spu_image_import"
  // Row 3, only with PS3_NET_ONLINE set: the online socket layer registers its rows
  // (ahead of the offline ones) and keeps the allocator.
  void (*net_register_host_exports)(u32 (*alloc)(u32 size, u32 alignment));
  void (*np_score_register)();      // row 4, sceNpScore_register_by_name
  void (*savedata_register)();      // row 5, cellSaveData_register_ctx_handlers
  void (*spurs_register)();         // row 6, cellSpurs_register_ctx_handlers
  void (*avconf_register_gamma)();  // row 7, cellAvconf_register_gamma_override
  hle_ctx_fn net_errno_loc;         // row 8: offline errno location
  hle_ctx_fn net_recv;              // rows 9-11: offline receives
  hle_ctx_fn net_poll;              // row 12
  hle_ctx_fn net_select;            // row 13
  hle_ctx_fn net_socket;            // row 15
  hle_ctx_fn net_send_to;           // row 18
  // Row 23: the GCM ring-full callback, entered as the translated function at the GCM
  // driver area's base + 0x2F00. Null: nothing entered.
  ppu_host_fn gcm_ring_full;
  hle_ctx_fn mmapper_allocate_memory;                 // row 47: memory ids
  hle_ctx_fn mmapper_allocate_memory_from_container;  // row 48
};
extern core_override_hooks g_core_override_hooks;

// The bump allocator over guest memory from GUEST_BUMP_BASE: the alignment is raised
// to 16 when below 17, the result is the cursor rounded up to it, and the cursor moves
// past the size rounded up to 16. An allocation that would pass GUEST_BUMP_END (the
// main stack) answers 0, reported once. Any thread.
u32 guest_bump_alloc(u32 size, u32 alignment);

// ---- Handlers of the rows (the caller's context; each writes r3 unless said) --------------
void sys_ppu_thread_get_id(ppu_context* ctx);
void sys_ppu_thread_create(ppu_context* ctx);
void sys_ppu_thread_exit(ppu_context* ctx);
void sys_initialize_tls(ppu_context* ctx);  // also sets r13
void sys_process_is_stack(ppu_context* ctx);
void sys_lwmutex_create(ppu_context* ctx);
void sys_lwmutex_destroy(ppu_context* ctx);
void sys_lwmutex_lock(ppu_context* ctx);
void sys_lwmutex_unlock(ppu_context* ctx);
void sys_lwmutex_trylock(ppu_context* ctx);
i32 sys_lwmutex_lock_prehook(ppu_context* ctx);    // 1: handled
i32 sys_lwmutex_unlock_prehook(ppu_context* ctx);  // 1: handled
void sys_spinlock_initialize(ppu_context* ctx);    // r3 left as it was
void sys_spinlock_lock(ppu_context* ctx);          // r3 left as it was
void sys_spinlock_trylock(ppu_context* ctx);
void sys_spinlock_unlock(ppu_context* ctx);        // r3 left as it was
void sys_lwcond_create(ppu_context* ctx);
void sys_lwcond_signal(ppu_context* ctx);
void sys_lwcond_signal_all(ppu_context* ctx);
void sys_lwcond_signal_to(ppu_context* ctx);
void sys_lwcond_wait(ppu_context* ctx);

// Main-registry forms of the lightweight rows the overrides shadow (they never run
// while the overrides are registered).
#define LV2_MAIN_FORWARD(name) u64 name##_main(u64, u64, u64, u64, u64, u64, u64, u64);
LV2_MAIN_FORWARD(sys_lwmutex_create)
LV2_MAIN_FORWARD(sys_lwmutex_destroy)
LV2_MAIN_FORWARD(sys_lwmutex_lock)
LV2_MAIN_FORWARD(sys_lwmutex_trylock)
LV2_MAIN_FORWARD(sys_lwmutex_unlock)
LV2_MAIN_FORWARD(sys_lwcond_create)
LV2_MAIN_FORWARD(sys_lwcond_destroy)
LV2_MAIN_FORWARD(sys_lwcond_signal)
LV2_MAIN_FORWARD(sys_lwcond_signal_all)
LV2_MAIN_FORWARD(sys_lwcond_wait)
#undef LV2_MAIN_FORWARD

// ---- Tests ---------------------------------------------------------------------------------
// Re-reads the lightweight switches and forgets their report counts; forgets the
// spinlock holders; the "[spinlock] STUCK" reports made so far.
void lightweight_reset_diagnostics();
u32 spinlock_stuck_reports();
