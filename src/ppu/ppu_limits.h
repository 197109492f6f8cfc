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
inline constexpr u32 PPU_STWCX_LOCKS = 1024;             // per-address locks, entry (ea >> 4) & 0x3FF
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
inline constexpr u32 PPU_RETWATCH_LINES = 8;             // "[RETWATCH]" lines
inline constexpr u32 PPU_CSCHECK_TARGETS = 256;          // targets PPU_CSCHECK reports once each
inline constexpr int PPU_PRX_TRACE_TARGETS = 1024;       // distinct library targets PS3_PRX_CALLTRACE prints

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
