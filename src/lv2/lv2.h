// The kernel's system-call table, its start-up (lv2_init with the installers of every
// subsystem that serves system calls), the process and console calls it sets itself,
// the kernel's result codes and lv2_nid_from_name.
#pragma once
#include "guest_program.h"

// ---- Limits -------------------------------------------------------------------------
inline constexpr u32 LV2_SYSCALL_SLOTS = 1024;   // system-call numbers; higher ones have no handler
inline constexpr u32 LV2_ERRDBG_KEYS = 64;       // distinct (number, code) pairs LV2_ERRDBG reports; later ones are silent
inline constexpr u32 LV2_PROCESS_ID = 1001;      // the game's process id
inline constexpr u32 LV2_SDK_VERSION = 0x00350001;  // answered by 25 when PS3_SDK_VERSION is unset or empty
inline constexpr u32 LV2_OPEN_PSID_DIGITS = 32;  // PS3_OPEN_PSID: four groups of 8 hexadecimal digits
inline constexpr unsigned LV2_SYSCALL_540_SLEEP_MS = 20;  // the wait of system call 540

// ---- Kernel result codes (returned sign-extended to 64 bits) --------------------------
inline constexpr u32 CELL_OK = 0;
inline constexpr u32 CELL_EAGAIN = 0x80010001;    // an object table is full, or a host thread failed to start
inline constexpr u32 CELL_EINVAL = 0x80010002;    // an argument out of range, or the object's state forbids the call
inline constexpr u32 CELL_ENOSYS = 0x80010003;    // not implemented
inline constexpr u32 CELL_ENOMEM = 0x80010004;    // a memory or address region is exhausted
inline constexpr u32 CELL_ESRCH = 0x80010005;     // the id is out of range or names a free slot
inline constexpr u32 CELL_EDEADLK = 0x80010008;   // the caller would wait for itself
inline constexpr u32 CELL_EPERM = 0x80010009;     // not the owner, or the address class forbids the access
inline constexpr u32 CELL_EBUSY = 0x8001000A;     // in use (waiters present, queue full)
inline constexpr u32 CELL_ETIMEDOUT = 0x8001000B; // a timed wait expired
inline constexpr u32 CELL_EFAULT = 0x8001000D;    // a required output address is 0
inline constexpr u32 CELL_ECANCELED = 0x80010013; // destroyed or cancelled while the caller waited
inline constexpr u32 CELL_EISCONN = 0x80010015;   // an event port is already connected
inline constexpr u32 CELL_ENOTCONN = 0x80010016;  // an event port is not connected

// A kernel code as a handler's result: sign-extended, as the guest reads it.
inline constexpr i64 lv2_code(u32 code) { return static_cast<i64>(static_cast<i32>(code)); }

// ---- The table ----------------------------------------------------------------------
// A system-call handler: takes the caller's context, returns the value for r3.
using lv2_syscall_fn = i64 (*)(ppu_context* ctx);
// An installer: clears its subsystem's object tables and writes its slots. Runs once,
// on the main thread, before any guest thread exists.
using lv2_installer_fn = void (*)(lv2_syscall_fn* table);

extern lv2_syscall_fn lv2_syscall_table[LV2_SYSCALL_SLOTS];
// The marker of a slot without a handler (never called by the dispatcher).
i64 lv2_unimplemented(ppu_context* ctx);

// Start-up: fills the table, installs the dispatcher into the system-call entry and
// registers the two SPU image firmware functions in the override table.
void lv2_init();
void lv2_syscall_table_init(lv2_syscall_fn* table);
// 1 after the handler of r11 ran and set r3; 0 when the number has no handler.
i32 lv2_syscall_dispatch(ppu_context* ctx);
// The NID of a firmware function name (the same rule and result as the registries').
u32 lv2_nid_from_name(const char* name);

// ---- Process and console calls set by the table initialisation ---------------------------
i64 process_getpid(ppu_context* ctx);                                  // 1
i64 process_exit(ppu_context* ctx);                                    // 3, 22
i64 process_is_spu_lock_line_reservation_address(ppu_context* ctx);    // 14
i64 process_get_sdk_version(ppu_context* ctx);                         // 25
i64 tty_read(ppu_context* ctx);                                        // 402
i64 tty_write(ppu_context* ctx);                                       // 403, 988 (answered by lv2_syscall first)
i64 lv2_syscall_540(ppu_context* ctx);                                 // 540
i64 ss_get_open_psid(ppu_context* ctx);                                // 872
i64 lv2_return_ok(ppu_context* ctx);                                   // 158, 174-176, 192-194

// ---- Services of later subsystems --------------------------------------------------------
// Slots are null until their subsystem exists; a null slot behaves as described.
struct lv2_process_hooks {
  // sys_process_exit: ends the process with the code. Null: flush the standard
  // streams and exit with the code.
  void (*process_exit)(u32 code);
  // sys_vm_addr_class (14): the CELL result for an address and flags. Null: CELL_OK.
  i64 (*vm_addr_class)(u32 ea, u64 flags);
  // qrrl_identity (872): the relay service's online id, null when offline. Null slot:
  // offline, no identity.
  const char* (*relay_identity)();
};
extern lv2_process_hooks g_lv2_process_hooks;

// ---- Tests --------------------------------------------------------------------------
// Forgets the LV2_ERRDBG log and re-reads the switch. For tests only.
void lv2_errdbg_reset();
