// Fixed sizes of the execution core's tables and the budgets of its reports. Each
// line says what the limit counts and what happens at it.
#pragma once
#include "guest_types.h"

// ---- Guest space ------------------------------------------------------------------
inline constexpr u64 VM_GUEST_SPACE = 0x100000000ull;   // 4 GiB of guest addresses; copies never run past it
inline constexpr u32 VM_NULL_PAGE_END = 0x10000;         // reads below it are reported as null-page reads
inline constexpr u32 VM_NULL_DROP_END = 0x1000;          // stores below it are dropped (PS3_NULL_WRITE)
inline constexpr u32 VM_NULL_SWEEP_REACH = 4096;         // a swept store lies this close to the high-water mark
inline constexpr u32 VM_RAW_SPU_BASE = 0xE0000000;       // first raw-SPU window
inline constexpr u32 VM_RAW_SPU_END = 0xE0600000;        // six windows of 1 MiB
inline constexpr u32 VM_RAW_SPU_REG_MASK = 0xC0000;      // window offsets with these bits are registers
inline constexpr u32 VM_GCM_PUT_OFFSET = 0x2000;         // put word in the GCM driver area
inline constexpr u32 VM_GCM_REF_OFFSET = 0x2008;         // reference word in the GCM driver area
inline constexpr u32 VM_SPIN_READS = 200000;             // same-address slow reads before a spin line prints

// ---- Report budgets (first N print, then silence or one suppression line) -----------
inline constexpr u32 VM_NULL_READ_REPORTS = 16;          // null-page read lines; the 16th says the rest are silent
inline constexpr u32 VM_NULL_READ_STACKS = 4;            // distinct callers whose guest stack a null read dumps
inline constexpr u32 VM_NULL_WRITE_REPORTS = 8;          // dropped null stores reported; the 9th prints one line
inline constexpr u32 VM_OOB_REPORTS = 40;                // out-of-bound access lines
inline constexpr u32 VM_OOB_TRACES = 3;                  // of which carry a host back-trace

// ---- Store protocol ---------------------------------------------------------------
inline constexpr u32 LOCKLINE_SPINS_PER_YIELD = 4096;    // pause-spins between two yields of a waiter
inline constexpr u32 LOCKLINE_SWITCH_YIELDS = 6;         // yields that only switch threads before sleeping
inline constexpr u32 SPU_HOLDERS_INITIAL = 64;           // holder list capacity at first use; it doubles when full
inline constexpr u32 SPU_LIVE_COUNTERS = 65536;          // live-holder counters; lines 8 MiB apart share one
inline constexpr u64 SPU_LINE_BITMAP_BYTES = 1ull << 22; // one bit per 128-byte line of 4 GiB
inline constexpr u32 SPU_LEAK_REPORTS = 16;              // leaked holder contexts reported at a worker's exit
inline constexpr u32 SPU_RESV_LOST_EVERY = 200000;       // "[resv-lost]" sampling period (SPU_PUTLLC_WHY)

// ---- Reservations -------------------------------------------------------------------
inline constexpr int PPU_RESV_CAPACITY = 128;            // contexts that take part; the 129th stops the process
inline constexpr u32 PPU_STWCX_LOCKS = 1024;             // per-address locks, entry (ea >> 4) & 0x3FF, one cache line each
inline constexpr std::size_t PPU_CACHE_LINE = 64;        // x86-64 cache line: what one lock stripe occupies
inline constexpr u32 PPU_RESV_UNREG_REPORTED = 64;       // unregistered contexts reported once each (RESV_DIAG)
inline constexpr u32 PPU_CASWATCH_LINES = 200;           // "[caswatch]" lines
inline constexpr u32 PPU_CAS_FAIL_ADDRS = 64;            // addresses counted by PPU_CAS_FAIL
inline constexpr u32 PPU_CAS_FAIL_EVERY = 200000;        // failures between two PPU_CAS_FAIL reports
inline constexpr u32 PPU_STEALS_EVERY = 100000;          // "[ppu-steals-resv]" sampling period

// ---- Function table ---------------------------------------------------------------
inline constexpr u32 PPU_FTAB_BITS = 18;                 // 2^18 slots hold the 47,827 generated rows at load < 0.19
inline constexpr u32 PPU_FTAB_SLOTS = 1u << PPU_FTAB_BITS;
inline constexpr u32 PPU_FTAB_MASK = PPU_FTAB_SLOTS - 1;
inline constexpr u32 PPU_FTAB_HASH = 227761;             // multiplier of the slot hash
inline constexpr u32 PPU_FTAB_FULL_REPORTS = 4;          // "function table full" lines; later drops are silent
inline constexpr u32 PPU_FTAB_NULL_REPORTS = 4;          // refused null-function lines; later ones are silent
inline constexpr u32 PPU_CODE_TOP_EMPTY = 0x600000;      // code top answered for an empty table
inline constexpr int PPU_HOST_BT_CAPTURE = 20;           // host frames captured for the back-trace text
inline constexpr int PPU_HOST_BT_FRAMES = 12;            // of which the innermost this many may be named
inline constexpr u64 PPU_HOST_BT_REACH = 0xFFFF;         // a frame is named when this close above its function
inline constexpr u32 PPU_MEMFIX_REPORTS = 8;             // "[memfix]" lines

// ---- Computed calls ---------------------------------------------------------------
inline constexpr i32 PPU_ICALL_DEPTH_CAP = 4001;         // nested computed calls per thread; deeper ones are skipped
inline constexpr u32 PPU_STUCK_DEFAULT = 2000;           // same unresolved target this often in a row ends the run
inline constexpr u32 PPU_NULL_CALL_THREADS = 64;         // per-thread null-call counters; higher ids share counter 0
inline constexpr u32 PPU_NULL_CALL_LINES = 3;            // null-call lines per thread (counter 0..3)
inline constexpr u32 PPU_BCTR_NULL_LINES = 400;          // "bctr to NULL" lines
inline constexpr u32 PPU_OPD_RECOVER_LINES = 8;          // "OPD-RECOVER" lines
inline constexpr u32 PPU_OPD_SWAP_LINES = 8;             // "OPD-swap fixup" lines
inline constexpr u32 PPU_GARBAGE_LINES = 12;             // "garbage vcall" lines
inline constexpr u32 PPU_GARBAGE_TRACES = 4;             // garbage-call back-traces (PPU_VCALL_BT)
inline constexpr u32 PPU_UNRESOLVED_DUMPS = 3;           // new unresolved targets that print the full dump
inline constexpr u32 PPU_RECURSION_LINES = 8;            // "recursion cap" lines
inline constexpr u32 PPU_DUMP_SCAN_HITS = 60;            // places holding an unresolved target listed once
inline constexpr int PPU_BREADCRUMB_SLOTS = 64;          // breadcrumb slots, thread id & 63
inline constexpr int PPU_BCTRL_RINGS = 16;               // computed-call rings, thread id & 15
inline constexpr int PPU_BCTRL_RING_SIZE = 512;          // targets each ring keeps
// Dump lines hold every item at its widest (a tag of up to 64 characters): a ring's 512
// targets of 9 characters, a breadcrumb's 64 slots of " t63=XXXXXXXX(4294967295)".
inline constexpr u32 PPU_BCTRL_DUMP_LINE = 128 + 9 * PPU_BCTRL_RING_SIZE;
inline constexpr u32 PPU_BREADCRUMB_DUMP_LINE = 128 + 26 * PPU_BREADCRUMB_SLOTS;
inline constexpr u32 PPU_RETWATCH_LINES = 8;             // "[RETWATCH]" lines
inline constexpr u32 PPU_CSCHECK_TARGETS = 256;          // targets PPU_CSCHECK reports once each
inline constexpr int PPU_PRX_TRACE_TARGETS = 1024;       // distinct library targets PS3_PRX_CALLTRACE prints
inline constexpr u32 PPU_GATE_SLOTS = 4096;              // PS3_ICALL_GATE {target, thread} counters; later pairs are not counted
inline constexpr u32 PPU_GATE_PRINTED = 1500;            // largest gate entries printed when the control file goes away
inline constexpr double PPU_GATE_POLL_S = 0.101;         // the gate's control file is tested at most this often

// ---- Executable loader ------------------------------------------------------
inline constexpr u64 PPU_ELF_MAX_BYTES = 0x7FFFFFFFull;   // the file size is a signed 32-bit value: 2 GiB or more is refused
inline constexpr u64 PPU_ELF_HEADER_BYTES = 64;           // a shorter file cannot hold the ELF header
inline constexpr u64 PPU_PHDR_BYTES = 56;                 // bytes of one program header; a smaller e_phentsize is refused
inline constexpr u32 PPU_PROC_PARAM_MIN = 32;             // smallest process-parameter record read
inline constexpr u32 PPU_PROC_PARAM_MAGIC = 0x13BCC5F6;   // magic word of the process parameters
inline constexpr u32 PPU_PRIORITY_DEFAULT = 1001;         // primary priority when the parameters give none
inline constexpr u32 PPU_PRIORITY_LIMIT = 3072;           // parameter priorities at or above it are ignored

// ---- Entry and thread set-up ------------------------------------------------
inline constexpr u32 PPU_TLS_BASE = 0x10F00000;       // TLS window: the primary image, then thread blocks
inline constexpr u32 PPU_TLS_END = 0x11000000;        // one past the window; a block that would pass it is refused
inline constexpr u32 PPU_TLS_TP_OFFSET = 0x7000;      // r13 points this far into a TLS block
inline constexpr u32 PPU_TLS_MAIN_TP = PPU_TLS_BASE + PPU_TLS_TP_OFFSET;  // the primary thread's r13
inline constexpr u32 PPU_TLS_BLOCK_ALIGN = 4096;      // thread blocks are the template size rounded up to this
inline constexpr u32 PPU_TLS_FULL_REPORTS = 8;        // "TLS window full" lines; later refusals are silent
inline constexpr u32 PPU_MAIN_STACK_SIZE = 0x100000;  // the primary thread's stack window below stack_top
inline constexpr u32 PPU_ARGV_TEXT_MAX = 1023;        // characters of PS3_ARGV kept; the rest is dropped
inline constexpr u32 PPU_ARGV_EXTRA_MAX = 30;         // arguments taken from PS3_ARGV; argc is at most 31
inline constexpr u32 PPU_ARG_AREA_MAX = 0x10000;      // a larger argument area is refused
inline constexpr u32 PPU_ARG_STACK_FLOOR = 0x10000;   // the area must leave this much below it (the null page)
inline constexpr u32 PPU_ARG_BACKCHAIN = 128;         // zero bytes below argv (the back-chain area)
inline constexpr u32 PPU_ARGV_PRINT_MAX = 79;         // characters of each argument printed
inline constexpr u32 PPU_ENTRY_R12 = 0x100000;        // r12 at entry

// ---- Calls into guest code --------------------------------------------------
inline constexpr u32 GUEST_CALL_STACK_BASE = 0xDF000000;  // callback stacks: 64 slots up to 0xE0000000
inline constexpr u32 GUEST_CALL_STACK_SIZE = 0x40000;     // 256 KiB per slot
inline constexpr int GUEST_CALL_STACK_SLOTS = 64;         // host threads with a callback stack; the 65th is refused
inline constexpr u32 GUEST_CALL_TOP_GAP = 256;            // an outermost callback starts this far below the top
inline constexpr u32 GUEST_CALL_NEST_GAP = 1024;          // a nested callback starts this far below its caller
inline constexpr u32 GUEST_CALL_MIN_ROOM = 4096;          // a nested callback needs its caller above base + this
inline constexpr u32 GUEST_CALL_TID_HOST = 0x7FFF0000;    // thread id of a callback on a thread with no context
inline constexpr u32 GUEST_CALL_REPORTS = 32;             // lines of each refusal kind; later ones are silent

// ---- Console buffering ------------------------------------------------------
inline constexpr std::size_t STDIO_BUFFER_BYTES = 65536;  // each stream's buffer; a fuller buffer is written at once
inline constexpr u32 STDIO_FLUSH_MS_DEFAULT = 50;         // flush interval unless PS3_STDIO_FLUSH_MS says otherwise
inline constexpr u32 STDIO_FLUSH_MS_MIN = 1;              // PS3_STDIO_FLUSH_MS outside 1..10000 falls back to 50
inline constexpr u32 STDIO_FLUSH_MS_MAX = 10000;
inline constexpr u32 STDIO_SYNC_SLEEP_MS = 5;             // a synchronous flush polls the flush thread this often
inline constexpr u32 STDIO_SYNC_ROUNDS = 200;             // and gives up after this many polls (about one second)

// ---- System-call entry ------------------------------------------------------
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

// ---- Diagnostics ------------------------------------------------------------------
inline constexpr u32 DIAG_RWATCH_HEAD = 24;              // PPU_RWATCH reports before sampling every 4,096th
inline constexpr u32 DIAG_RWATCH_EVERY = 4096;
inline constexpr u32 DIAG_WWATCH_MIN = 32;               // smallest PPU_WWATCH window
inline constexpr u32 DIAG_WWATCH_CAP = 64;               // default PPU_WWATCH_MAX
inline constexpr u32 DIAG_WW_HLE_LINES = 64;             // "[ww-hle]" lines
inline constexpr u32 DIAG_SYNC_WRITE_LINES = 48;         // "[sync-write]" lines
inline constexpr int DIAG_CHAIN_FRAMES = 48;             // host frames of a chain dump
inline constexpr u64 DIAG_CHAIN_REACH = 0x200000;        // chain-dump naming distance
inline constexpr int DIAG_STACK_WORDS = 24;              // raw guest stack words a guest-state dump prints
inline constexpr int DIAG_BACKCHAIN_FRAMES = 24;         // back-chain frames a guest-state dump follows
inline constexpr int DIAG_STACK_SCAN_WORDS = 700;        // guest stack words scanned for code addresses
inline constexpr u32 DIAG_STACK_SCAN_REACH = 0x3FFF;     // a scanned word names a function this close above its start
inline constexpr u32 DIAG_CHAIN_LINE = 819;              // characters of a guest back-chain line; later frames are left off
inline constexpr u32 DIAG_SCAN_LINE = 1100;              // characters of a guest stack-scan line; later words are left off
inline constexpr int DIAG_NAME_FRAMES = 24;              // host frames ppu_func_name_of_host_ra looks through
inline constexpr u64 DIAG_NAME_REACH = 0x20000;          // its naming distance
inline constexpr int DIAG_HOSTBT_FRAMES = 48;            // host frames of "[HOSTBT ...]"
inline constexpr u64 DIAG_HOSTBT_REACH = 5119;           // its naming distance
inline constexpr u32 DIAG_HOSTBT_LINE = 1520;            // its line; later frames are left off
inline constexpr int DIAG_GCS_FRAMES = 32;               // host frames of the "[GCS:...]" call-stack dump
inline constexpr u64 DIAG_GCS_REACH = 0x7FFF;            // its naming distance
inline constexpr u32 DIAG_GCS_LINE = 1520;               // each of its two lines; later frames are left off
inline constexpr u32 DIAG_GUARD_NEAR = 32;               // writes this close to the guarded word print the live context
inline constexpr u32 DIAG_GUARD_LIVE_LINES = 6;          //   the first this many times
inline constexpr u32 DIAG_GUARD_CLEARED_LINES = 3;       // "[GUARD] CLEARED" reports
inline constexpr u32 DIAG_GATE_PATH = 260;               // PPU_WVAL_GATE path bytes with the terminator; longer is cut
inline constexpr u32 DIAG_QRWATCH_SPAN = 128;            // QOPH_RWATCH window bytes
inline constexpr u32 DIAG_QRWATCH_LINES = 40;            // "[RWATCH]" lines
inline constexpr int DIAG_QRWATCH_FRAMES = 24;           // host frames it looks through
inline constexpr u64 DIAG_QRWATCH_REACH = 8192;          // its naming distance
inline constexpr u32 DIAG_RVAL_LINES = 8;                // "[RVAL]" lines
inline constexpr u32 DIAG_RVAL64_LINES = 12;             // "[RVAL64]" lines
inline constexpr int DIAG_VALUE_FRAMES = 10;             // frames named by the value watches
inline constexpr int DIAG_VALUE_FRAMES_CAPTURE = 32;     //   out of this many host frames
inline constexpr u32 DIAG_WVAL_LINES = 24;               // "[wv]" lines
inline constexpr u32 DIAG_WVAL_DUMPS = 3;                //   of which the first this many dump the guest state
inline constexpr u32 DIAG_HOTMAP_SLOTS = 4096;           // hot-map slots of 8/16/64-bit reads: (ea >> 2) & 0xFFF
inline constexpr u32 DIAG_HOTMAP32_SLOTS = 2048;         // of 32-bit reads: (ea >> 2) & 0x7FF
inline constexpr u64 DIAG_HOTMAP_PERIOD = 8000000;       // samples between two reports (then the counts restart)
inline constexpr u64 DIAG_HOTMAP32_PERIOD = 20000000;    //   for 32-bit reads
inline constexpr u32 DIAG_TRUNC_WORDS = 256;             // words the truncation tracker records; later ones are not
inline constexpr u32 DIAG_TRUNC_TEXT = 300;              // host-stack text kept per word
inline constexpr u32 DIAG_TRUNC_HITS = 6;                // "[PT-HIT]" reports
inline constexpr u32 DIAG_HOLD_PAIRS = 8;                 // PPU_POKE8 and PPU_POKE pairs; later ones are ignored
inline constexpr u32 DIAG_HOLD_PERIOD_MS = 2;            // the hold threads write (and the keeper compares) this often
inline constexpr u64 DIAG_KEEP_DEFAULT_LEN = 4096;       // PPU_KEEP_EA bytes without a length
inline constexpr u32 DIAG_KEEP_REPORTS = 8;              // "[keep] restored" lines

// ---- Span profiler (PS3_FTRACE) -----------------------------------------------------
inline constexpr u32 FTRACE_PATH_MAX = 1023;             // output path characters; a longer one is refused
inline constexpr u64 FTRACE_MIN_NS_DEFAULT = 20000;      // spans of kinds 1, 3, 7, 15 shorter than this are skipped
inline constexpr u64 FTRACE_MERGE_NS_DEFAULT = 300000;   // sleeps this close from one call site merge into one span
inline constexpr u32 FTRACE_CAP_DEFAULT = 0x400000;      // records (128 MiB); later spans are counted as dropped
inline constexpr u32 FTRACE_THREADS = 256;               // name and merge slots by thread id; higher ids are unnamed, unmerged
inline constexpr u32 FTRACE_NAME_LEN = 28;               // name bytes with the terminator; longer names are cut to 27
inline constexpr u64 FTRACE_PAGE_BYTES = 4096;         // smallest page on both hosts: the record array is touched at this step

// ---- Milestone log (PS3_MILESTONE_OUT) ----------------------------------------------
inline constexpr u32 MS_CAP = 2048;                      // distinct keys; later new keys are dropped, with one line
inline constexpr u32 MS_KEY_LEN = 96;                    // key bytes with the terminator; longer keys are cut to 95
inline constexpr u32 MS_SECTION_EVERY = 1024;            // counted calls between two tests for a periodic counts section
inline constexpr u64 MS_SECTION_GAP_S = 1;               // a periodic section needs the clock this many seconds past the last
