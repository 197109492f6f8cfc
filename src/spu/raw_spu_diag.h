// The raw SPUs' diagnostic switches, all off by default and read once: SPU_RAW_DBG
// (window writes, proxy commands, mailbox pops and deliveries), SPU_RAW_DUMP_DIR (proxy-
// loaded ranges without a registered program written to files), SPU_MBOX_CHAIN (the
// writer's stack behind the first inbound words), SPU_SIGSTAT (signal-write counts),
// SPU_DBG_MBOX (interrupt-mask writes), and the report of a PPU spinning on Mbox_Stat.
// Every log line goes to standard output, as the raw SPUs' other lines do. The PPU's
// link register and stack pointer come from the calling thread's current context (0
// without one).
#pragma once
#include "spu_context.h"

inline constexpr u32 RAW_SPU_CHAIN_WORDS = 32;          // stack words an SPU_MBOX_CHAIN line lists
inline constexpr u32 RAW_SPU_CHAIN_STACK = 8192;        // bytes of the writer's stack it scans above r1
inline constexpr u32 RAW_SPU_SIGSTAT_DEFAULT = 256;     // writes between reports when SPU_SIGSTAT is below 1
inline constexpr u64 RAW_SPU_SPIN_READS = 20000000;     // Mbox_Stat reads per thread between spin reports

// SPU_RAW_DBG is set (callers test it before gathering a line's values).
bool raw_spu_dbg_on();
// SPU_RAW_DBG lines.
void raw_spu_dbg_write(u32 n, u32 offset, u32 value, u32 width);
void raw_spu_dbg_proxy(u32 n, u32 command, u32 lsa, u32 ea, u32 size);
void raw_spu_dbg_out_pop(u32 n, u32 word);
void raw_spu_dbg_puint(u32 n, u32 word);
void raw_spu_dbg_delivered(u32 n, bool interrupt, u32 word);
// SPU_RAW_DUMP_DIR: the LS bytes [lo, hi) of a range that matched no registered program.
void raw_spu_dump_unmatched(u32 n, const u8* ls, u32 lo, u32 hi, u64 fingerprint);
// SPU_MBOX_CHAIN: an inbound word written to raw SPU n.
void raw_spu_mbox_chain(u32 n, u32 word);
// SPU_SIGSTAT: a write of signal register 1 or 2 of raw SPU n.
void raw_spu_sigstat(u32 n, u32 reg, u32 word);
// SPU_DBG_MBOX: an interrupt-mask write.
void raw_spu_mask_write(u32 n, u64 cls, u64 mask);
// Every Mbox_Stat read of raw SPU n with its context: counted per host thread.
void raw_spu_mbox_stat_read(u32 n, spu_context* c);

// Tests: the switches are read again and the counters cleared.
void raw_spu_diag_reset_for_tests();
