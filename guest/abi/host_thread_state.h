// The per-host-thread block shared by the runtime and the translated guest program.
// Every host thread that runs guest code or touches guest memory has one (guest PPU
// threads, SPU threads, workers, the GCM handler thread). It starts zeroed; the first
// access through host_thread() initialises it. Translated code tests `initialised`
// before every thread-local access, exactly as host_thread() does.
#pragma once
#include "guest_types.h"
#include "ppu_context.h"
#include "spu_context.h"

struct host_event;  // the platform layer's event
struct fiber_record;  // the fiber library's record of one guest fiber

// Sizes of the per-thread caches; each index formula lives with its user.
inline constexpr int HOST_RA_MEMO_ENTRIES = 256;     // (host address >> 2) & 0xFF
inline constexpr int HOST_ICALL_CACHE_ENTRIES = 512; // (target >> 2) & 0x1FF
inline constexpr int HOST_HLE_CACHE_ENTRIES = 1024;  // (nid * 0x9E3779B1) >> 22
inline constexpr int HOST_SPU_CACHE_ENTRIES = 512;   // SPU lookup and dispatch caches (spu_lookup.cpp)
inline constexpr int HOST_SPU_PC_RING = 32;          // last dispatched SPU PCs
inline constexpr int HOST_SPU_TRAMP_RING = 8;        // last PCs dispatched by the trampoline

struct spu_mfc_engine;

// Valid when stamp == registry entry count + 1 and address and image match; empty
// results are kept too.
struct host_spu_lookup_entry {
  u32 ls_addr;
  u32 stamp;
  i32 image_id;
  spu_fn fn;
};

// Valid when every key matches the context and the registry; only found functions.
struct host_spu_dispatch_entry {
  spu_fn fn;
  u32 serial;
  u32 ls_addr;
  u32 registry_count;
  u32 overlay_gen;
  i32 image_id;
  i32 overlay_image;
};

struct host_hot_read {
  u32 last_addr;
  u32 repeat;
};

struct host_ra_memo {
  u64 host_addr;
  u32 guest_fn;
};

struct host_icall_override {
  u32 target;
  u32 armed;
};

struct host_icall_cache_entry {
  u32 guest_addr;
  u32 generation;
  ppu_host_fn fn;
};

struct host_hle_cache_entry {
  u32 nid;
  u32 override_count;  // override table size when filled
  u32 main_count;      // main registry size when filled (0 while not set up)
  i32 override_row;    // -1: none
  i32 main_row;        // -1: none
};

// What a SPURS job leaves on the thread that ran it (a job-chain thread runs its chain's
// jobs one after another): the SPU index its runtime block reports, and the mailbox
// words and job kind of the last job, which the chain's next completion event takes.
struct spurs_job_thread_state {
  i32 spu_index;       // set by the chain thread before its first job
  u32 posted_mbox;     // outbound mailbox word of the last job (0: none)
  u32 posted_intr;     // outbound interrupt-mailbox word of the last job (0: none)
  i32 posted;          // 1 while either word is non-zero and not yet taken
  u32 job_kind;        // the big-endian u16 the last job's descriptor names, 0 for none
};

struct host_thread_state {
  u32 initialised;                      // 0 until host_thread_state_init ran
  ppu_context* current_ctx;             // context whose translated code this thread runs
  fiber_record* current_fiber;          // the guest fiber this thread runs, null outside one
  i32 icall_depth;                      // nesting of computed calls in progress
  host_hot_read hot_read[4];            // spin detector of the 8/16/32/64-bit slow reads
  ppu_host_fn pending_tail_call;        // tail-call slot, drained after every call
  host_ra_memo ra_memo[HOST_RA_MEMO_ENTRIES];
  host_icall_override icall_target_override;
  i32 cb_slot;                          // owned callback stack, -1 for none
  u32 cb_base;                          // lowest address of the callback stack
  u32 cb_top;                           // one past its highest address; 0 until needed
  u32 guard_busy;                       // re-entrancy flag of the guarded-page handler
  host_icall_cache_entry icall_cache[HOST_ICALL_CACHE_ENTRIES];
  host_hle_cache_entry hle_cache[HOST_HLE_CACHE_ENTRIES];
  u32 exit_jump_armed;                  // 1 while a guest thread's entry runs under its host entry
  vm_jump_buf exit_jump;                // where the guest thread's exit returns to
  u32 sysutil_fifo_active;              // 1 while this thread runs queued system-utility callbacks
  host_event* lwmutex_event;            // auto-reset; lightweight mutex hand-offs, made on first use
  host_event* lwcond_event;             // auto-reset; lightweight condition signals, made on first use
  spu_fn spu_pending;                   // pending SPU continuation, null for none
  u32 spu_driver_active;                // 1 while spu_run's jump point is live
  u32 spu_driver_reason;                // why the driver was jumped to: 1 halt, 2 restart
  vm_jump_buf spu_driver_jump;          // spu_run's jump point
  u32 spu_pc_ring[HOST_SPU_PC_RING];    // last dispatched PCs
  u32 spu_pc_count;                     // running counter of spu_pc_ring
  u32 spu_tramp_ring[HOST_SPU_TRAMP_RING];  // last PCs dispatched by the trampoline
  u32 spu_tramp_count;
  host_spu_lookup_entry spu_lookup_cache[HOST_SPU_CACHE_ENTRIES];
  host_spu_dispatch_entry spu_dispatch_cache[HOST_SPU_CACHE_ENTRIES];
  u32 spu_pm_polls;                     // policy-module poll counter (LS 0x9D0)
  u32 spu_pm_exited;                    // set when a policy module exits to the kernel (LS 0x9C0)
  spu_context* spu_mfc_cache_ctx;       // SPU_MFC_LOOKUP_CACHE: the context last looked up
  spu_mfc_engine* spu_mfc_cache_engine; // its engine
  u64 spu_mfc_cache_gen;                // the engine generation when cached
  u32 spu_dma_last_eal, spu_dma_last_lsa;  // DMA repeat watchdog: the last transfer's EAL and LSA
  u32 spu_dma_repeats;                  // how often it came again in a row
  u64 spu_dma_repeat_since_ms;          // when the repeats passed the limit (0: not yet)
  u32 spu_llar_line, spu_llar_repeats;  // GETLLARs of one line in a row (the spin report)
  u32 spurs_bookkeeping;                // 1 while a SPURS kernel or worker changes the instance itself
  u32 spurs_starting_tasks;             // 1 while the thread starts a taskset's next tasks
  u64 spurs_wait_left_ms;               // when the thread last left a task's WAIT_SIGNAL (0: never)
  u32 spurs_cri_exits;                  // exit calls made by the middleware task image on this thread
  spurs_job_thread_state spurs_job;     // the SPURS jobs run on this thread
};

extern "C++" {
// constinit: zero-initialised with no constructor, so that no access pays a TLS
// initialisation check.
extern thread_local constinit host_thread_state g_host_thread;
// Initialises the calling thread's block (fields that do not start at zero).
VM_NOINLINE void host_thread_state_init(host_thread_state* s);
}

// The calling thread's block, initialised on first use. Fetch it once per operation:
// under MinGW every thread_local access is a function call.
VM_FORCEINLINE host_thread_state* host_thread() {
  host_thread_state* s = &g_host_thread;
  if (VM_UNLIKELY(!s->initialised)) host_thread_state_init(s);
  return s;
}

// The block of the thread running ctx, for the SPU paths that run once per translated
// block or per channel operation: spu_run keeps it in the context for the run, so they
// reach it with one load instead of a thread_local access (a call under MinGW). Outside
// a run it is the calling thread's. Only the thread running ctx may ask.
VM_FORCEINLINE host_thread_state* spu_thread(spu_context* ctx) {
  host_thread_state* t = ctx->run_thread;
  return VM_LIKELY(t != nullptr) ? t : host_thread();
}

// Stores f as the pending SPU continuation: how a translated block leaves through the
// trampoline (a call that took an interrupt, a return at depth 0, a known next block
// without a direct tail call, a computed branch with spu_dispatch).
VM_FORCEINLINE void spu_set_pending(spu_context* ctx, spu_fn f) { spu_thread(ctx)->spu_pending = f; }
