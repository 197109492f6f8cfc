// The kernel's system-call table, its start-up (lv2_init with the installers of every
// subsystem that serves system calls), the process and console calls it sets itself,
// the kernel's result codes and lv2_nid_from_name.
#pragma once
#include <cstddef>

#include "guest_program.h"

// ---- Limits -------------------------------------------------------------------------
inline constexpr u32 LV2_SYSCALL_SLOTS = 1024;   // system-call numbers; higher ones have no handler
inline constexpr u32 LV2_ERRDBG_KEYS = 64;       // distinct (number, code) pairs LV2_ERRDBG reports; later ones are silent
inline constexpr u32 LV2_PROCESS_ID = 1001;      // the game's process id
inline constexpr u32 LV2_SDK_VERSION = 0x00350001;  // answered by 25 when PS3_SDK_VERSION is unset or empty
inline constexpr u32 LV2_OPEN_PSID_DIGITS = 32;  // PS3_OPEN_PSID: four groups of 8 hexadecimal digits
inline constexpr unsigned LV2_SYSCALL_540_SLEEP_MS = 20;  // the wait of system call 540

// PPU threads
inline constexpr u32 PPU_THREAD_SLOTS = 64;            // guest threads with the main one; the 65th creation answers EAGAIN
inline constexpr u32 PPU_THREAD_NAME_MAX = 63;         // characters of a thread name kept
inline constexpr u32 PPU_STACK_REGION_BASE = 0xD0000000; // guest stacks are bump-allocated from here, never returned
inline constexpr u32 PPU_STACK_REGION_END = 0xDF000000;  // a stack that would pass it answers ENOMEM
inline constexpr u32 PPU_STACK_GUARD = 0x1000;         // no-access page below every created stack
inline constexpr u32 PPU_STACK_DEFAULT = 0x100000;     // stack of a creation asking for 0 bytes
inline constexpr u32 PPU_STACK_MIN = 0x4000;           // smaller asks get this
inline constexpr u32 PPU_MAIN_FALLBACK_BASE = 0xD0000000; // stack information before start-up records the main stack
inline constexpr u32 PPU_MAIN_FALLBACK_SIZE = 0x100000;
inline constexpr std::size_t PPU_HOST_STACK = 256u << 20;  // host stack reservation of a guest thread (not committed)
inline constexpr std::size_t PPU_HOST_STACK_GUARANTEE = 0x40000;  // stack kept for exception handling on overflow
inline constexpr u32 PPU_GATE_MAX = 256;               // threads PPU_THREADGATE holds; later ones start at once
inline constexpr int PPU_JOIN_HOST_WAIT_MS = 5000;     // join waits this long for the host thread after the exit
inline constexpr u32 PPU_MAIN_PRIORITY = 1001;         // the main thread's priority when the executable's is out of range
inline constexpr u32 PPU_UNKNOWN_PRIORITY = 1000;      // get_priority of an id that never held a thread
inline constexpr u64 PPU_PRIO_START_WAIT_MS = 200;     // PS3_PRIO_START waits this long for the new thread to block
inline constexpr u32 PPU_INTERRUPT_TAGS = 32;          // interrupt tags; the 33rd answers 0x80010804
inline constexpr u32 PPU_INTERRUPT_THREADS = 16;       // interrupt-thread records; the 17th answers 0x80010804
inline constexpr u32 PPU_JOIN_REPORTS = 30;            // "[WAIT] ppu_thread_join" lines
inline constexpr u32 PPU_JOIN_LATE_REPORTS = 4;        // "host thread still running" lines

// Time and timers
inline constexpr u64 LV2_TIMEBASE_HZ = 79800000;       // the guest time base's rate, whatever the host counter's
inline constexpr u64 LV2_TIMEOUT_MAX_US = 1ull << 40;  // longer timeouts mean none
inline constexpr u64 LV2_SPIN_SLEEP_US = 1000;         // shorter sleeps spin instead of blocking
inline constexpr u32 LV2_TIMERS = 64;                  // kernel timers; the 65th creation answers EAGAIN
inline constexpr u32 LV2_USLEEP_REPORTS = 60;          // "[WAIT] t=..." lines of usleep
inline constexpr u32 LV2_POLLTOP_SITES = 128;          // call sites PS3_POLLTOP counts; later ones are not counted
inline constexpr u32 LV2_POLLTOP_LINES = 8;            // lines of one PS3_POLLTOP report
inline constexpr u32 LV2_WAIT_OBJ_REPORTS = 8;         // "[wait-obj]" lines
inline constexpr u32 LV2_POLLSITE_REPORTS = 12;        // "usleep1ms" chain dumps
inline constexpr int LV2_TIMER_STOP_WAIT_MS = 3000;    // timer_stop waits this long for its thread, then lets it go

// Event queues, ports and flags
inline constexpr u32 EVENT_QUEUES = 128;               // queue ids 1-128; the 129th creation answers EAGAIN
inline constexpr u32 EVENT_QUEUE_DEPTH = 127;          // events a queue holds; the next send is dropped
inline constexpr u32 EVENT_PORTS = 256;                // port ids 1-256
inline constexpr u32 EVENT_FLAGS = 256;                // flag ids 1-256
inline constexpr u64 EVENT_SHORT_WAIT_US = 1000;       // shorter receive timeouts never wait
inline constexpr u32 EVENT_WAIT_MS_MAX = 0xFFFFFFFE;   // longest single host wait of a timed receive
inline constexpr u32 EVENT_RECV_REPORTS = 64;          // PS3_EVT_RECV lines
inline constexpr u32 EVENT_RECV_TRACE_REPORTS = 60;    // PS3_EVT_RECV_TRACE lines
inline constexpr u32 EVENT_PUSH_REPORTS = 200;         // EVT_PUSHLOG lines
inline constexpr u32 EVENT_KICK_REPORTS = 16;          // EVT_RECV_KICK lines
inline constexpr u32 EVENT_KICK_DEFAULT_MS = 500;      // EVT_RECV_KICK's idle time without a number
inline constexpr u32 EVENT_EVQSTAT_DEFAULT = 2000;     // PS3_EVQSTAT's period without a number
inline constexpr u32 EVENT_SPURS_READY_MAX = 64;       // QOPH_SPURS_READY events per queue
inline constexpr u32 EVENT_HLE_DRAW_MAX = 256;         // QOPH_HLE_DRAW events
inline constexpr u32 EVENT_Q23STACK_REPORTS = 4;       // QOPH_Q23STACK stacks
inline constexpr u32 FLAG_WAIT_REPORTS = 30;           // "[WAIT] event_flag_wait(flag=" pattern lines
inline constexpr u32 FLAG_WAIT_TIMEOUT_REPORTS = 40;   // and timeout lines
inline constexpr u32 FLAG_STATE_REPORTS = 8;           // out-of-range, not-active and active lines each
inline constexpr u32 FLAG_SHIM_REPORTS = 12;           // SPU-completion shim lines
inline constexpr u32 FLAG_SET_REPORTS = 200;           // "[evt] flag_set" lines
inline constexpr u32 FLAG_FORCE_REPORTS = 20;          // PS3_EVF_FORCE lines
inline constexpr u32 FLAG_MISSING_REPORTS = 4;         // PS3_EVF_OK_IF_MISSING lines

// Mutexes, condition variables, semaphores and reader-writer locks
inline constexpr u32 LV2_MUTEXES = 8192;               // kernel mutexes; the 8193rd creation answers EAGAIN
inline constexpr u32 LV2_CONDS = 8192;                 // kernel condition variables; then EAGAIN
inline constexpr u32 LV2_SEMAPHORES = 256;             // kernel semaphores; then EAGAIN
inline constexpr u32 LV2_RWLOCKS = 256;                // reader-writer locks; then EAGAIN
inline constexpr u32 LV2_MUTEX_DESTROY_REPORTS = 16;   // "[mutex] destroy ... refused" lines
inline constexpr u32 LV2_SEM_CREATE_REPORTS = 48;      // "[sem] create" lines
inline constexpr u32 LV2_SEM_POST_REPORTS = 40;        // "[WAKE] semaphore_post" lines without SEMTID
inline constexpr u32 LV2_SEMTID_REPORTS = 60000;       // SEMTID lines of waits and of posts
inline constexpr u32 LV2_SEM_WAITDBG_REPORTS = 20;     // SEM_WAITDBG lines
inline constexpr u32 LV2_SEM_ERRDBG_REPORTS = 12;      // SEM_ERRDBG lines
inline constexpr u32 LV2_SEMTRACE_REPORTS = 6;         // PS3_SEMTRACE overflow lines
inline constexpr u32 LV2_SEM_BADID_PAIRS = 32;         // (id, LR) pairs SEM_BADID reports once; later ones every time
inline constexpr u32 LV2_SEM_BREADCRUMB_PERIOD = 500;  // PS3_BREADCRUMB: every this many waits
inline constexpr int LV2_SEM_SLICE_MS = 1;             // a timed semaphore sleeper looks at its deadline this often

// Lightweight mutexes and condition variables, spinlocks, the core override calls
inline constexpr u32 LWMUTEX_HOST_RECORDS = 65536;     // lightweight mutex host records (never released); a full table answers EINVAL
inline constexpr u32 LWCOND_HOST_RECORDS = 4096;       // lightweight condition host records (never released)
inline constexpr u32 LWCOND_FIRST_ID = 77;             // the id the first lightweight condition gets
inline constexpr u32 LWM_BLOCK_REPORTS = 40;           // "[LWM-BLOCK]" and "[LWM-GOT]" lines
inline constexpr u32 LWM_COUNT_FIRST = 24;             // LWM_COUNT: creations and destructions reported at first ...
inline constexpr u32 LWM_COUNT_PERIOD = 50000;         // ... and every this many after
inline constexpr u32 LWM_FULL_REPORTS = 8;             // "host table full" lines
inline constexpr u64 LWM_LONG_HOLD_US = 100000;        // PS3_LWMUTEX_TRACE reports releases after holds this long
inline constexpr u32 LWM_BT_REACH = 12 * 1024;         // guest stack bytes the long-hold report scans above r1
inline constexpr u32 LWM_BT_WORDS = 48;                // code words it lists
inline constexpr u32 LWCOND_NORECORD_ADDRS = 256;      // block addresses whose record-less waits are logged once each; later ones are not
inline constexpr u32 SPINLOCK_HOLDERS = 64;            // spinlock holder records for the stuck report; more holders are not recorded
inline constexpr u32 SPINLOCK_STUCK_TRIES = 200000;    // tries after which a spinning lock reports itself once
inline constexpr u32 SPINLOCK_STUCK_REPORTS = 8;       // "[spinlock] STUCK" lines
inline constexpr u32 SPINLOCK_PAUSE_TRIES = 64;        // tries that pause before the spinner starts yielding
inline constexpr u32 TLS_BASE = 0x0E000000;            // the first TLS block
inline constexpr u32 TLS_EXTRA = 0x8000;               // bytes beside each block's TLS memory (r13 is block + 0x7000)
inline constexpr u32 TLS_R13_OFFSET = 0x7000;
inline constexpr u32 GUEST_BUMP_BASE = 0x0F800000;     // the guest bump allocator's first address
inline constexpr u32 GUEST_BUMP_END = 0x0FE00000;      // the main thread's stack: an allocation passing it answers 0

// User memory, containers and the memory mapper
inline constexpr u32 MEM_USER_BASE = 0x10000000;       // user memory is placed from here, first fit
inline constexpr u32 MEM_USER_END = 0x20000000;        // a block that would pass it answers ENOMEM
inline constexpr u32 MEM_USER_BUDGET = 0x0D500000;     // bytes of user memory and containers together
inline constexpr u32 MEM_TLS_WINDOW = 0x10F00000;      // [this, MEM_TLS_WINDOW_END) never holds a block
inline constexpr u32 MEM_TLS_WINDOW_END = 0x11000000;
inline constexpr u32 MEM_GCM_AREA_SIZE = 0x1000000;    // the GCM driver area that no allocator touches
inline constexpr u32 MEM_PAGE_64K = 0x10000;           // user-memory pages without flag 0x400
inline constexpr u32 MEM_PAGE_1M = 0x100000;           // with flag 0x400
inline constexpr u32 MEM_FLAG_1M_PAGES = 0x400;
inline constexpr u32 MEM_BLOCKS = 1024;                // live user-memory blocks; the next allocation answers ENOMEM
inline constexpr u32 MEM_CONTAINERS = 16;              // container ids 1-16; the 17th answers EAGAIN
inline constexpr u32 MEM_USER_BUDGET_ID = 0xFFFFFFFF;  // the container id that means the user budget
inline constexpr u32 MMAPPER_REGIONS = 1024;           // address regions of 330; the next answers ENOMEM
inline constexpr u32 MMAPPER_BASE = 0x40000000;        // where the mapper's search starts
inline constexpr u32 MMAPPER_END = 0xC0000000;         // no mapper range passes it
inline constexpr u32 MMAPPER_HEAP_WINDOW = 0x50000000; // the guest heap's window, skipped
inline constexpr u32 MMAPPER_HEAP_WINDOW_END = 0x58000000;
inline constexpr u32 MMAPPER_AUDIO_WINDOW_END = 0x59000000;  // the audio buffers, from the heap's end
inline constexpr u32 MMAPPER_MAP_ALIGN = 0x100000;     // mappings of memory ids start on 1 MiB
inline constexpr u32 MMAPPER_IDS_FIRST = 4096;         // the first memory id
inline constexpr u32 MMAPPER_IDS_SIZED = 256;          // ids whose size is recorded; later ids map 1 MiB
inline constexpr u32 MMAPPER_ALLOC_REPORTS = 4;        // "[sys_memory] mmapper_allocate_memory" lines
inline constexpr u32 SHARED_MEMORY_SLOTS = 64;         // shared-memory ids 1-64; the 65th answers EAGAIN
inline constexpr u32 SHARED_MEMORY_GRAIN = 0x1000;     // shared-memory sizes round up to 4 KiB

// Virtual memory
inline constexpr u32 VM_AREA_BASE = 0x60000000;        // areas are carved from here in order
inline constexpr u32 VM_AREA_END = 0x70000000;         // over the whole run; the window is never reused
inline constexpr u32 VM_AREAS = 8;                     // live areas; the ninth map answers ENOMEM
inline constexpr u32 VM_AREA_GRAIN = 0x2000000;        // virtual sizes are multiples of 32 MiB
inline constexpr u32 VM_AREA_MAX = 0x10000000;         // up to 256 MiB
inline constexpr u32 VM_PHYS_GRAIN = 0x10000;          // physical sizes are multiples of 64 KiB

// The process library: printing and the guest heap
inline constexpr u32 PRX_PRINTF_BUFFER = 2048;         // _sys_printf formats into this many bytes
inline constexpr u32 PRX_SPRINTF_LIMIT = 65536;        // _sys_sprintf's limit
inline constexpr u32 PRX_FORMAT_SPEC_MAX = 37;         // directive characters collected before the conversion
inline constexpr u32 PRX_FORMAT_SCRATCH = 1024;        // one conversion renders at most 1023 characters
inline constexpr u32 PRX_PARAM_SAVE_OFFSET = 48;       // the parameter save area's offset from the caller's r1
inline constexpr u32 PRX_ONCE_REPORTS = 8;             // "sys_ppu_thread_once: running init" lines
inline constexpr u32 PRX_PARAMSFO_SIZE = 256;          // bytes sys_process_get_paramsfo zeroes
inline constexpr u32 PRX_NO_MODULE = 0x8001112E;       // sys_prx_get_module_id_by_name's answer
inline constexpr u32 HEAP_BASE = 0x50000000;           // the guest heap's window, which no other allocator uses
inline constexpr u32 HEAP_END = 0x58000000;
inline constexpr u32 HEAP_MAX_REQUEST = 0x8000000;     // larger sizes or alignments answer 0
inline constexpr u32 HEAP_MAGIC = 0x595A4850;          // "YZHP" in a live block's header
inline constexpr u32 HEAP_HANDLES = 16;                // sys_heap_create_heap handles; the 17th answers ENOMEM
inline constexpr u32 HEAP_DBG_REPORTS = 400;           // SYS_HEAP_DBG lines of allocations, and of frees

// Fibers
inline constexpr std::size_t FIBER_HOST_STACK = 0x400000;  // host stack reserved per guest fiber
inline constexpr u32 FIBER_STACK_MIN = 1024;           // smaller guest stacks answer 0x80760002
inline constexpr u32 FIBER_BLOCK_ALIGN = 128;          // scheduler and fiber blocks; others answer 0x80760010
inline constexpr u32 FIBER_ATTRIBUTE_SIZE = 256;       // bytes an attribute initialisation zeroes
inline constexpr u32 FIBER_FRAME = 256;                // a fiber's r1 starts this far below its aligned stack top
inline constexpr u32 FIBER_NO_THREAD_ID = 0x7FFF0000;  // thread id of a fiber created outside a guest context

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
inline constexpr u32 CELL_INTR_EFAULT = 0x80010803;  // interrupt calls: a required output address is 0
inline constexpr u32 CELL_INTR_EAGAIN = 0x80010804;  // interrupt calls: every record is in use
inline constexpr u32 CELL_INTR_ESRCH = 0x80010805;   // interrupt calls: the tag or handle is free or out of range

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
  // sys_process_exit: ends the process with the code. Null: end it through
  // stdio_exit_process with the code.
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
