// Guest PPU threads: the 64-slot thread table (the main thread in slot 0), creation
// with a guest stack and guard page, the host entry that runs the guest and its exit
// jump, join and detach, priorities, names, stack information, the blocked marks that
// every blocking wait sets, call sites and CPU time, PPU_THREADGATE and the interrupt
// tag calls. Limits are in lv2.h.
#pragma once
#include "lv2/lv2.h"

struct host_thread_handle;

// ---- System calls (installed by ppu_thread_module_init) ------------------------------
i64 ppu_thread_exit(ppu_context* ctx);                   // 41
i64 ppu_thread_yield(ppu_context* ctx);                  // 43
i64 ppu_thread_join(ppu_context* ctx);                   // 44
i64 ppu_thread_detach(ppu_context* ctx);                 // 45
i64 ppu_thread_get_join_state(ppu_context* ctx);         // 46
i64 ppu_thread_set_priority(ppu_context* ctx);           // 47
i64 ppu_thread_get_priority(ppu_context* ctx);           // 48
i64 ppu_thread_get_stack_information(ppu_context* ctx);  // 49
i64 ppu_thread_rename(ppu_context* ctx);                 // 56

// Zeroes the table and the stack region cursor and writes slots 41, 43-49 and 56.
void ppu_thread_module_init(lv2_syscall_fn* table);

// Creates a thread from the caller's registers: r3 id address or 0, r4 entry OPD, r5
// argument, r6 priority, r7 stack size, r8 flags (bit 0 joinable), r9 name or 0.
// 0, EAGAIN (table full, host thread not started) or ENOMEM (stack region used up).
i64 ppu_thread_create(ppu_context* ctx);

// ---- The main thread ------------------------------------------------------------------
// Fills slot 0 for the calling host thread when it is free (id 1, "main"); returns 1.
u32 ppu_thread_main_slot_init();
// Slot 0 with `prio` (PPU_MAIN_PRIORITY when out of range); returns 1. ppu_run's hook.
u64 ppu_thread_set_main_priority(u32 prio);
// Records slot 0's stack when slot 0 is in use. ppu_run's hook.
void ppu_thread_set_main_stack(u32 base, u32 size);

// ---- Used by the other kernel objects --------------------------------------------------
// Sets the has-blocked mark of thread `id` (1-64; others are ignored). Every blocking
// wait of the kernel calls it with the caller's id before it waits.
void ppu_thread_mark_blocked(u64 id);
// Resumes the threads PPU_THREADGATE holds (the first blocking event-queue receive).
void ppu_thread_gate_release();
// Records guest_fn as the last call site of the slot whose context ctx is (else in one
// fallback word). The system-call entry's and the firmware dispatcher's hook.
void ppu_thread_note_call_site(ppu_context* ctx, u32 guest_fn);
// For ids 2-64 whose slot is in use: the last call site, and the host processor time
// in microseconds; 0 otherwise.
u32 ppu_thread_last_call_site(u64 id);
u64 ppu_thread_cpu_time(u64 id);
// Sets the calling host thread's description (at most 63 characters).
void ppu_thread_set_description(const char* format, ...);
// A guard page holds ea: reports "guest stack overflow" with the thread and address
// and answers true (the fault then goes on to crash). Called by the fault handler.
bool ppu_thread_stack_guard_fault(u32 ea);

// ---- Services of the SPU runtime (null slots answer "no") -------------------------------
struct ppu_thread_spu_hooks {
  // spu_is_interrupt_thread: the thread is bound as an interrupt thread (system call 84).
  bool (*is_interrupt_thread)(u64 thread_id);
  // spu_interrupt_wait: waits until the bound raw SPU raises an interrupt; false when
  // the thread is not bound (its host entry then ends).
  bool (*interrupt_wait)(u64 thread_id);
  // spu_interp_frame_rerun: non-zero when an interpreted SPU thread took the event
  // (the queue then does not push it); 0 unless RD_SPU_INTERP is set. An empty-queue
  // receive passes work 0 and no event; a port send passes its data2 as the work word
  // and the low 32 bits of its three data words as event.
  int (*interp_frame_rerun)(u32 queue, u32 work, const u32* event);
};
extern ppu_thread_spu_hooks g_ppu_thread_spu_hooks;

// Start-up's record of the main stack (boot.h's main_stack), reported by the stack
// information of threads without a recorded stack. Null slot, or a size of 0 there:
// {PPU_MAIN_FALLBACK_BASE, PPU_MAIN_FALLBACK_SIZE}.
extern void (*g_ppu_main_stack_fallback)(u32* base, u32* size);

// ---- Firmware calls (main registry rows) ------------------------------------------------
u64 sys_interrupt_tag_create(u64 r3, u64 r4, u64 r5, u64, u64, u64, u64, u64);
u64 sys_interrupt_tag_destroy(u64 r3, u64, u64, u64, u64, u64, u64, u64);
u64 sys_interrupt_thread_establish(u64 r3, u64 r4, u64 r5, u64 r6, u64, u64, u64, u64);
u64 sys_interrupt_thread_disestablish(u64 r3, u64, u64, u64, u64, u64, u64, u64);

// ---- Tests ------------------------------------------------------------------------------
// The state word (0 free, 1 running, 2 exited, 3 detached) and the stack of a slot.
u32 ppu_thread_state(u32 slot);
void ppu_thread_stack(u32 slot, u32* base, u32* size);
