// The guest address space on the host: the reserved block, the fault handler that
// commits it on first touch, the slow-path policies (null page, bound, spin detector)
// and the hooks through which other subsystems serve special guest addresses.
#pragma once
#include "guest_program.h"
#include "ppu/ppu_limits.h"

inline constexpr u64 VM_RESERVE_SIZE = 0x100010000ull;  // 4 GiB + 64 KiB

// Reserves the guest block into vm_base (once; later calls return the same answer)
// and sets vm_bound to 0. False when the host refuses the reservation.
bool vm_reserve();
// Host pointer of guest address ea (no checks; vm_base must be reserved).
inline u8* vm_ptr(u32 ea) { return vm_base + ea; }

// Bounded guest text: copies the NUL-terminated text at ea into out, at most size - 1
// bytes and a NUL, never reading past the top of the guest space (a text that runs to
// it is cut there). Returns the length copied; size 0 copies nothing and answers 0, and
// without a guest space the text is empty.
u32 vm_read_cstring(u32 ea, char* out, u32 size);

// The fault handler start-up installs (host_fault_handler_install) before vm_reserve:
// commits the 64 KiB granule holding an address inside the guest block when that
// address is not committed yet (host_vm_commit_reserved); every other fault, also a
// store to a protected guest page, is passed on.
bool vm_fault_handler(void* fault_addr);
// Computes vm_read_fast and vm_write_fast from the inherited environment. Runs from a
// static initialiser before main; callable again (tests) to re-read the switches.
void vm_fastpath_init();

struct spu_resv_state;  // store_protocol.h

// Side effects of special guest addresses and of watched lines, served by subsystems
// that are not part of the execution core. Every slot is null until its subsystem
// installs it; a null slot means the address behaves as plain memory (or, for
// spu_wake, that nobody waits). Slots are set before guest code runs.
struct vm_side_hooks {
  // GCM put kick: called on the storing thread after a 32-bit slow-path store to
  // gcm_driver_area + 0x2000 has landed in guest memory.
  void (*gcm_put_on_store)();
  // GCM reference poll: called on the reading thread before a 32-bit slow-path read of
  // gcm_driver_area + 0x2008 (unless GCM_REFPOLL begins with "0"), so that the read
  // sees the newest published reference value.
  void (*gcm_ref_on_poll)();
  // Raw-SPU register read: ea lies in [0xE0000000, 0xE0600000) with a window offset
  // of 0x40000 or more; the access is 32 bits. Returns 1 and sets *value (host order)
  // when it answers, 0 to let the caller read guest memory.
  u32 (*raw_spu_mmio_read)(u32 ea, u32* value);
  // Raw-SPU register write: same range as the read, called after the 32-bit store has
  // landed in guest memory; value in host order, width 4.
  void (*raw_spu_mmio_write)(u32 ea, u32 value, u32 width);
  // SPU wake-up: wakes the SPU thread whose context holds `spu` if it is blocked in a
  // channel wait. Called by the line notification with the lock-line lock held, after
  // the context's reservation was taken away; may take only the context's own lock.
  void (*spu_wake)(spu_resv_state* spu);
  // Guest stack guard: called by the fault handler for a fault at guest address ea
  // before it commits anything; true when ea lies in a guard page below a guest
  // thread's stack (reported as a stack overflow), and the fault is then passed on.
  // May run inside a signal handler, so it reads only atomics.
  bool (*stack_guard_fault)(u32 ea);
};
extern vm_side_hooks g_vm_side_hooks;

// Policies of the slow paths (run on the accessing thread; `ra` is the host return
// address of the slow path's caller, for naming the guest function).
// Out-of-bound access report; always answers true (the caller drops the access).
bool vm_oob_report(u32 ea, u32 width, const void* ra);
// Null-page read report (ea <= 0xFFFF); the caller reads memory afterwards.
void vm_null_read(u32 ea, u32 width_bits, const void* ra);
// Null-page store (ea < 0x1000); true when the store is dropped.
bool vm_null_write(u32 ea, u32 width_bits, u64 value, const void* ra);
// Store at ea >= 0x1000 while a null sweep is active; true when dropped.
bool vm_null_sweep(u32 ea);
// Spin detector of one slow read (width index 0..3 for 8/16/32/64 bits).
void vm_hot_read_note(host_thread_state* s, int width_index, u32 ea, const void* ra);
// Re-reads the null-page switches (PS3_NULL_READ, PS3_NULL_READ_STACK, PS3_NULL_WRITE,
// PS3_NULL_SWEEP, GCM_REFPOLL) and restarts the report budgets and the sweep. For
// tests only: no other thread may be accessing guest memory.
void vm_policy_reset();
// The null-page part of vm_policy_reset.
void vm_null_policy_reset();
