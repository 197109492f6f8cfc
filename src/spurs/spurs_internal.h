// The host side of SPURS: the instance records, the workload slots and policy-module
// cache shared by all instances, the event-port map, their locks, the common checks of
// the handlers and the small guest-write helpers.
//
// Lock order: instance-table lock, then instance lock (Initialize only); instance lock,
// then workload-table lock, then the lock-line lock. The event-port lock is taken alone.
#pragma once
#include <atomic>
#include <string>

#include "guest_endian.h"
#include "ppu/store_protocol.h"
#include "spurs/spurs_layout.h"
#include "spurs/spurs_limits.h"

struct host_rwlock;
struct host_thread_handle;
struct spu_context;
struct spurs_instance;

// ---- Results ---------------------------------------------------------------------------
inline constexpr u32 SPURS_ERR_INVAL = 0x80410702;        // argument out of range (SPU count, wid, range)
inline constexpr u32 SPURS_ERR_NO_RESOURCE = 0x80410704;  // no free record or slot; thread creation failed
inline constexpr u32 SPURS_ERR_SRCH = 0x80410705;         // the wid has no workload of this instance
inline constexpr u32 SPURS_ERR_PERM = 0x80410709;         // flag receiver cleared by another wid
inline constexpr u32 SPURS_ERR_BUSY = 0x8041070A;         // instance busy, or receiver taken
inline constexpr u32 SPURS_ERR_NO_INSTANCE = 0x8041070F;  // no instance at that address
inline constexpr u32 SPURS_ERR_ALIGN = 0x80410710;        // misaligned address
inline constexpr u32 SPURS_ERR_NULL = 0x80410711;         // null pointer
inline constexpr u32 SPURS_ERR_PM_RUNNING = 0x8041080A;   // a workload's policy module still runs

// ---- Records ---------------------------------------------------------------------------
// One policy-module worker of an instance (index = SPU number). The kernel fills the run
// fields and sets `run` under the instance lock; the worker clears `run` under the same
// lock after the run. The poll answer reads `run` without a lock.
struct spurs_worker {
  spurs_instance* instance;
  u32 spu;
  u32 wid;                          // of the current run
  u32 spurs;                        // instance address
  u32 pm_size;
  void (*entry)(struct spu_context*);  // translated policy-module entry
  i32 image;
  std::atomic<u32> run;             // a policy module has been handed over
  const u8* pm;                     // host pointer to the policy module's bytes
  u64 data;                         // workload argument
  host_thread_handle* thread;       // null while no worker thread runs
  u64 cond;                         // the worker's own condition (host_word_cond), with the instance lock
};

// One SPURS instance. `addr` is 0 while the record is free; a free record never matches
// a lookup. The flags change under the instance lock; lock-free readers (GetInfo, the
// diagnostics, the signal post) read them atomically.
struct spurs_instance {
  std::atomic<u32> addr;          // guest address; 0 = free
  std::atomic<u32> nspus;         // 1..SPURS_MAX_SPUS
  char name[SPURS_NAME_MAX + 1];  // name prefix ("" without an attribute)
  std::atomic<u32> in_use;        // initialised and not finalised
  std::atomic<u32> exiting;       // tells the kernel and the workers to end
  std::atomic<u32> initialising;  // Initialize runs
  std::atomic<u32> wake;          // exchanged by the wake hooks and the kernel
  u64 lock;                       // the instance lock (host_word_lock: SRW taken exclusively)
  u64 cond;                       // the instance condition, waited on with `lock` held
  host_thread_handle* kernel;     // null while no kernel thread runs
  u8 active[SPURS_WORKLOADS];     // workers running each wid's policy module now
  u8 idle[SPURS_WORKLOADS];       // idle counter per wid (0..8)
  std::atomic<u8> spurs2;         // created through the SPURS2 form
  u32 rotate;                     // where the kernel's scan starts
  u32 ticks;                      // kernel tick counter
  spu_line_watcher watcher;       // on the instance's first line, when installed
  u32 watch_installed;
  spurs_worker workers[SPURS_MAX_SPUS];
};

// One workload slot; its index is the wid. Guarded by the workload-table lock.
struct spurs_workload_slot {
  u32 in_use;
  u32 pm;            // policy-module guest address
  u32 pm_size;
  u64 data;          // workload argument
  u32 owner;         // instance address
  u8 priority[8];
  u32 min_contention;  // as the game passed it
  u32 max_contention;  // at most SPURS_MAX_CONTENTION
  u32 last_ready;      // last value stored through the ready-count calls
};

// The resolved policy module of a wid. Guarded by the workload-table lock.
struct spurs_pm_cache_entry {
  void (*entry)(struct spu_context*);  // translated entry, null until resolved
  i32 image;
  i32 status;  // 0 unresolved, 1 resolved, -1 no translated policy module
};

struct spurs_jobchain_queue {
  u32 queue;     // event queue id
  u32 instance;  // instance address
};

extern spurs_instance g_spurs_instances[SPURS_INSTANCES];
extern spurs_workload_slot g_spurs_slots[SPURS_WORKLOADS];
extern spurs_pm_cache_entry g_spurs_pm_cache[SPURS_WORKLOADS];
// Guarded by the event-port lock.
extern u32 g_spurs_event_ports[SPURS_EVENT_PORTS];
extern spurs_jobchain_queue g_spurs_jobchain_queues[SPURS_JOBCHAIN_QUEUES];
extern i32 g_spurs_jobchain_count;

// The reader-writer locks, created on first use.
host_rwlock* spurs_instance_table_lock();
host_rwlock* spurs_workload_lock();
host_rwlock* spurs_event_port_lock();

// ---- Instance lookup and the common checks ----------------------------------------------------
// The record carrying this guest address, or null (address 0 is never an instance).
spurs_instance* spurs_find(u32 addr);
// The record's index 0..3.
inline u32 spurs_index(const spurs_instance* in) { return static_cast<u32>(in - g_spurs_instances); }
void spurs_lock(spurs_instance* in);
void spurs_unlock(spurs_instance* in);
// Wakes every waiter of the instance condition (the kernel among them).
void spurs_wake_all(spurs_instance* in);

inline constexpr i32 SPURS_NO_WID = -1;
// The common checks, in order: lookup (SPURS_ERR_NO_INSTANCE); the instance lock; the
// record still carries the address, is in use, neither exiting nor initialising
// (SPURS_ERR_BUSY, lock released); the workload-table lock; a wid other than SPURS_NO_WID
// names a slot in use owned by this instance (SPURS_ERR_SRCH, released and woken as
// spurs_unlock_wake does). 0 leaves *out set with both locks held.
u32 spurs_enter(u32 addr, i32 wid, spurs_instance** out);
// The common exit: releases the workload-table lock, wakes all waiters of the instance
// condition and releases the instance lock.
void spurs_unlock_wake(spurs_instance* in);

// ---- Guest access -------------------------------------------------------------------------
inline u8* spurs_ptr(u32 ea) { return vm_base + ea; }
inline u8 spurs_load8(u32 ea) { return be_load8(spurs_ptr(ea)); }
inline u16 spurs_load16(u32 ea) { return be_load16(spurs_ptr(ea)); }
inline u32 spurs_load32(u32 ea) { return be_load32(spurs_ptr(ea)); }
inline u64 spurs_load64(u32 ea) { return be_load64(spurs_ptr(ea)); }
// A single byte store through the guest store protocol.
void spurs_guest_store8(u32 ea, u8 value);
// Ends a locked line update (spu_lockline_lock, then direct stores): notifies the line
// of ea when it is watched, then releases the lock-line lock.
void spurs_line_notify_unlock(u32 ea);
// A guest text for a log line, at most SPURS_LOG_NAME_MAX characters; "-" for address 0.
std::string spurs_log_text(u32 ea);
// [ea, ea + size) lies inside guest memory: no wrap past 4 GiB, and below vm_bound when set.
bool spurs_guest_range_ok(u32 ea, u32 size);

// ---- Initialize ---------------------------------------------------------------------------
// The common body of the three Initialize forms: size is SPURS_SIZE or SPURS_SIZE2
// (SPURS2); a null name gives an empty prefix.
u32 spurs_instance_initialize(u32 spurs, u32 nspus, const char* name, u32 size);

// ---- The kernel and the policy-module contexts (spurs_kernel.h has the rest) ---------------------
// Starts the instance's kernel and workers: 0, or SPURS_ERR_NO_RESOURCE (nothing left running).
u32 spurs_kernel_start(spurs_instance* in);
// Called with the instance lock held and the exit flag set: wakes the kernel and every
// worker, releases the lock, joins their threads and takes the lock again.
void spurs_kernel_join(spurs_instance* in);
// Delivers a value to signal register reg (0: register 1, 1: register 2) of the SPU's
// policy-module contexts: 0, or -1 for an SPU above 5, a register above 1 or no room.
i32 spurs_pm_post_signal(u32 instance, u32 spu, u32 reg, u32 value);
// Frees the contexts of one wid: 0, or -1 while one of them runs.
i32 spurs_pm_release_wid(u32 instance, u32 wid);
// Frees every context of an instance.
void spurs_pm_slot_release(u32 instance);
// The value kept for the first context of that SPU and register, if any (diagnostics, tests).
bool spurs_pm_pending_signal(u32 instance, u32 spu, u32 reg, u32* value);

// ---- Switches and tests ----------------------------------------------------------------------
// SPURS_SHUTDOWN_MS, read once (below 1 or unset: SPURS_SHUTDOWN_MS_DEFAULT).
u32 spurs_shutdown_ms();
// Frees every record, slot, port and pending signal and re-reads the switches (the
// report counts are kept). For tests only: no instance may be in use by another thread.
void spurs_reset_for_tests();
void spurs_pm_slots_reset();   // every policy-module slot and context (part of the reset)
void spurs_kernel_reset();     // the kernel's switches (part of the reset)
