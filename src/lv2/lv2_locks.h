// The kernel's locks: mutexes and condition variables (system calls 100-110),
// semaphores (90-94, 114) and reader-writer locks (120-125, 127, 148). Each kind lives
// in a fixed table (limits in lv2.h) named by ids from 1; every handler takes the
// caller's context, reads r3.. and answers the CELL result for r3. The caller is the
// thread id of its context.
#pragma once
#include "lv2/lv2.h"

struct host_event;

// ---- Mutexes and condition variables ---------------------------------------------------
i64 mutex_create(ppu_context* ctx);      // 100
i64 mutex_destroy(ppu_context* ctx);     // 101
i64 mutex_lock(ppu_context* ctx);        // 102
i64 mutex_trylock(ppu_context* ctx);     // 103
i64 mutex_unlock(ppu_context* ctx);      // 104
i64 cond_create(ppu_context* ctx);       // 105
i64 cond_destroy(ppu_context* ctx);      // 106
i64 cond_wait(ppu_context* ctx);         // 107
i64 cond_signal(ppu_context* ctx);       // 108
i64 cond_signal_all(ppu_context* ctx);   // 109, 110 (r4, the target thread, is not read)
// The threads queued on condition id (0 for an id that is not live); for tests that must
// know a waiter is queued before they signal.
u32 cond_waiter_count(u32 id);
// Clear the mutex table and write 100-104; write 105-110.
void mutex_module_init(lv2_syscall_fn* table);
void cond_module_init(lv2_syscall_fn* table);

// ---- Semaphores and reader-writer locks ------------------------------------------------
i64 semaphore_create(ppu_context* ctx);     // 90
i64 semaphore_destroy(ppu_context* ctx);    // 91
i64 semaphore_wait(ppu_context* ctx);       // 92
i64 semaphore_trywait(ppu_context* ctx);    // 93
i64 semaphore_post(ppu_context* ctx);       // 94
i64 semaphore_get_value(ppu_context* ctx);  // 114
i64 rwlock_create(ppu_context* ctx);        // 120
i64 rwlock_destroy(ppu_context* ctx);       // 121
i64 rwlock_rlock(ppu_context* ctx);         // 122
i64 rwlock_tryrlock(ppu_context* ctx);      // 123
i64 rwlock_runlock(ppu_context* ctx);       // 124
i64 rwlock_wlock(ppu_context* ctx);         // 125
i64 rwlock_wunlock(ppu_context* ctx);       // 127
i64 rwlock_trywlock(ppu_context* ctx);      // 148
// Clear their tables and write 90-94 and 114; 120-125, 127 and 148.
void semaphore_module_init(lv2_syscall_fn* table);
void rwlock_module_init(lv2_syscall_fn* table);

// ---- Services of GCM (null slots: no handler-pending event) ------------------------------
struct lv2_gcm_hooks {
  // cellGcm_handler_event: the GCM handler-pending event (auto-reset) that a sleeping
  // semaphore waiter also waits for, and the pump it then calls on its own thread
  // (cellGcm_pump_handlers: runs or hands over the game's pending vblank, flip and user
  // handlers). Answers false while GCM has none; a null slot answers false.
  bool (*handler_event)(host_event** event, void (**pump)());
};
extern lv2_gcm_hooks g_lv2_gcm_hooks;

// ---- Tests ---------------------------------------------------------------------------------
// Re-reads the semaphore and condition switches and forgets their report counts.
void lv2_locks_reset_diagnostics();
// Threads asleep on semaphore id (0 for a free record).
i32 semaphore_sleepers(u32 id);
