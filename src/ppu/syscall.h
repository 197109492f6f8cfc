// The system-call entry (lv2_syscall, declared in guest_program.h) and the services of
// later subsystems that the two guest entries into the runtime, system calls and
// firmware calls, reach through hooks. Every hook slot is null until its subsystem
// installs it at start-up, before the guest runs; a null slot is skipped as described.
#pragma once
#include "guest_program.h"

// ---- Limits -------------------------------------------------------------------------
inline constexpr u32 SC_STUB_REPORTS = 30;          // "(stub)" lines for unserved numbers, all numbers together
inline constexpr u32 SC_TTY_MAX_LEN = 16384;        // console write length cut; longer writes are clamped
inline constexpr u32 SC_TTY_CLAMP_REPORTS = 20;     // "[tty] suspicious len" lines
inline constexpr u32 SC_TTY_DEDUPE_MAX = 127;       // longest line the repeat suppression compares
inline constexpr u64 SC_TTY_SHOW_REPEATS = 5;       // repeats below this count are still shown
inline constexpr u64 SC_TTY_SHOW_EVERY = 1000;      // and every this-many-th after that
inline constexpr u32 SC_POOLTRACE_REPORTS = 3;      // "[POOLTRACE]" reports
inline constexpr u32 SC_POOLTRACE_MAX_LEN = 256;    // only console lines shorter than this are searched
inline constexpr u32 SC_SLEEP_CALLER_REPORTS = 3;   // "[sc-caller] flag=100" lines
inline constexpr u32 SC_PORT_CALLER_REPORTS = 4;    // "[sc-caller] port_send" lines
inline constexpr u32 SC_GPIO_DEVICES = 8;           // lv2_gpio words; other device numbers are ignored
inline constexpr u32 SC_USER_MEMORY_TOTAL = 0x10000000;  // sys_memory_get_user_memory_size: total
inline constexpr u32 SC_USER_MEMORY_AVAIL = 0x0C000000;  //   and available
inline constexpr u64 SC_MMAPPER_DEFAULT_SIZE = 0x100000; // 337 with an unknown memory id
inline constexpr int SC_TRACE_FRAMES = 32;          // host frames PS3_SCTRACE searches for translated callers
inline constexpr u32 SC_TRACE_TID_REPORTS = 60;     // "[WORKERSC tid1" lines
inline constexpr u32 SC_BLOCK_NUMBERS = 1024;       // numbers PS3_SCBLOCK_PROF totals; higher ones are only reported
inline constexpr u64 SC_BLOCK_REPORT_MS = 149;      // a call longer than this prints "[BLOCK]"
inline constexpr u64 SC_BLOCK_QUEUE_MS = 8;         //   and an event-queue receive (130) this long
inline constexpr u32 SC_BLOCK_REPORTS = 40;         // "[BLOCK]" lines
inline constexpr u64 SC_BLOCK_SUMMARY_MS = 2000;    // period of the "[BLOCKSUM]" summary
inline constexpr u64 SC_BLOCK_SUMMARY_MIN_MS = 300; // numbers with less total time are left out of it

// ---- Hooks --------------------------------------------------------------------------
struct ppu_entry_hooks {
  // lv2_syscall_dispatch: runs the table's handler for r11 and sets r3 (returns 1), or
  // returns 0 when the number has no handler. Installed by lv2_init; null: no handler.
  i32 (*syscall_dispatch)(ppu_context* ctx);
  // cellGcm_pump_handlers: runs due GCM handlers on this thread (or starts their
  // thread). Called on every firmware call and on system calls 141 and 142.
  void (*pump_handlers)();
  // ppu_thread_note_call_site: records the guest function that made a call as the
  // calling thread's last call site. Only when set is the function looked up.
  void (*note_call_site)(ppu_context* ctx, u32 guest_fn);
  // sys_mmapper_allocate_address (330): the result for r3. Null: the number is unserved.
  i64 (*mmapper_allocate_address)(ppu_context* ctx);
  // mmapper_memory_size (337): the size recorded for a memory id, 0 when none.
  u64 (*mmapper_memory_size)(u64 id);
  // sys_memory_find_region (337): places size bytes at or after start; CELL result,
  // the address in *address. Null: the number is unserved.
  i64 (*memory_find_region)(u64 start, u64 size, u32* address);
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
