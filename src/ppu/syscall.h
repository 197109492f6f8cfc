// The system-call entry (lv2_syscall, declared in guest_program.h) and the services of
// later subsystems that only it reaches through hooks (those it shares with the
// firmware-call dispatcher are in ppu/call_hooks.h). Every hook slot is null until its
// subsystem installs it at start-up, before the guest runs; a null slot is skipped as
// described.
#pragma once
#include "guest_program.h"
#include "ppu/ppu_limits.h"

// ---- Hooks --------------------------------------------------------------------------
struct ppu_entry_hooks {
  // lv2_syscall_dispatch: runs the table's handler for r11 and sets r3 (returns 1), or
  // returns 0 when the number has no handler. Installed by lv2_init; null: no handler.
  i32 (*syscall_dispatch)(ppu_context* ctx);
  // sys_mmapper_allocate_address (330): the result for r3. Null: the number is unserved.
  i64 (*mmapper_allocate_address)(ppu_context* ctx);
  // mmapper_memory_size (337): the size recorded for a memory id, 0 when none.
  u64 (*mmapper_memory_size)(u64 id);
  // sys_memory_find_region (337): places size bytes at or after start; CELL result,
  // the address in *address. Null: the number is unserved.
  i64 (*memory_find_region)(u64 start, u64 size, u32* address);
  // sys_memory_get_user_memory_size (352): writes {total, available} of the user budget
  // at r3 (when not 0); the result for r3. Null: the fixed figures SC_USER_MEMORY_TOTAL
  // and SC_USER_MEMORY_AVAIL.
  i64 (*user_memory_size)(ppu_context* ctx);
  // ppu_guard_arm (PPU_GUARD_EA): reports writes to the host page of a guest address.
  void (*guard_arm)(u32 ea);
};
extern ppu_entry_hooks g_ppu_entry_hooks;

// The console write of 403 and 988 (r3 channel, r4 buffer, r5 length, r6 written-length
// word): repeat suppression, then the bytes to standard output. Sets r3 = 0.
void sc_console_write(ppu_context* ctx);

// ---- Tests --------------------------------------------------------------------------
// Reads device word i of lv2_gpio (0 for i >= 8).
u64 lv2_gpio_value(u32 i);
// Forgets the console repeat state, the GPIO words and the report budgets. For tests
// only: no system call may be in progress.
void lv2_syscall_entry_reset();
