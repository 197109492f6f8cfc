// Raw SPUs: six SPUs the game drives directly through 1 MiB windows of guest memory
// from 0xE0000000 (the LS, then the problem-state registers), started and stopped by
// register writes, run on "raw spu" host threads; and the SPU interrupts that reach PPU
// interrupt threads through tags, masks and statuses.
#pragma once
#include <atomic>

#include "guest_program.h"
#include "host/host.h"
#include "lv2/lv2.h"
#include "spu_entry.h"

inline constexpr u32 RAW_SPU_COUNT = 6;
inline constexpr u32 RAW_SPU_BASE = 0xE0000000;
inline constexpr u32 RAW_SPU_WINDOW = 0x100000;
inline constexpr u32 RAW_SPU_RANGES = 8;  // proxy GET ranges recorded between starts

// Problem-state registers: window offsets of big-endian 32-bit words.
inline constexpr u32 RAW_MFC_LSA = 0x43004, RAW_MFC_EAH = 0x43008, RAW_MFC_EAL = 0x4300C, RAW_MFC_SIZE_TAG = 0x43010,
                     RAW_MFC_CMD = 0x43014, RAW_MFC_QSTATUS = 0x43104, RAW_PRXY_QUERY_MASK = 0x4321C,
                     RAW_PRXY_TAG_STATUS = 0x4322C, RAW_SPU_OUT_MBOX = 0x44004, RAW_SPU_IN_MBOX = 0x4400C,
                     RAW_SPU_MBOX_STAT = 0x44014, RAW_SPU_RUN_CNTL = 0x4401C, RAW_SPU_STATUS = 0x44024,
                     RAW_SPU_NPC = 0x44034, RAW_SPU_SIG_NOTIFY_1 = 0x5400C, RAW_SPU_SIG_NOTIFY_2 = 0x5C00C;

// Pending interrupt bits.
inline constexpr u32 RAW_INT_MAILBOX = 0x1, RAW_INT_STOP = 0x2, RAW_INT_OUT_MBOX = 0x10;

struct raw_spu_slot {
  std::atomic<u32> in_use;
  u32 window;
  spu_context* context;  // allocated at the first start and kept
  spu_fn entry_fn;
  u32 interrupt_tag;
  std::atomic<u32> interrupt_mask;
  std::atomic<u32> interrupt_status;
  std::atomic<u32> running;
  u32 range_start[RAW_SPU_RANGES], range_end[RAW_SPU_RANGES];
  i32 range_count;
  host_thread_handle* thread;
};
extern raw_spu_slot raw_spu_table[RAW_SPU_COUNT];

// ---- System calls -----------------------------------------------------------------------
i64 sys_raw_spu_create(ppu_context* ctx);                  // 160
i64 sys_raw_spu_destroy(ppu_context* ctx);                 // 161
i64 sys_raw_spu_read_puint_mb(ppu_context* ctx);           // 163
i64 sys_raw_spu_create_interrupt_tag(ppu_context* ctx);    // 150
i64 sys_raw_spu_set_int_mask(ppu_context* ctx);            // 151
i64 sys_raw_spu_get_int_mask(ppu_context* ctx);            // 152
i64 sys_raw_spu_set_int_stat(ppu_context* ctx);            // 153
i64 sys_raw_spu_get_int_stat(ppu_context* ctx);            // 154
i64 lv2_interrupt_thread_establish(ppu_context* ctx);      // 84
i64 lv2_interrupt_thread_disestablish(ppu_context* ctx);   // 89
// Firmware "sys_raw_spu_image_load": r3 number, r4 sys_spu_image; r3 = the result.
void sys_raw_spu_image_load(ppu_context* ctx);
// Installs 160, 161, 163, 150-154, 84, 88 and 89 into a system-call table.
void raw_spu_register_syscalls(lv2_syscall_fn* table);
// Registers "sys_raw_spu_image_load" and "sys_spu_image_close" (answers 0) as firmware
// rows; once per start-up (the table installer runs for every table a test builds).
void raw_spu_register_firmware();

// ---- The guest's 32-bit slow paths (g_vm_side_hooks) ------------------------------------
// After a 32-bit store into a window's register area: the register's effect.
void raw_spu_mmio_write(u32 ea, u32 value, u32 width);
// A 32-bit load from a window's register area: 1 with *value when the register answers.
u32 raw_spu_mmio_read(u32 ea, u32* value);

// Stores the SPU_Status, SPU_Mbox_Stat and (with a word) SPU_Out_Mbox words from the context.
void raw_spu_refresh_status(raw_spu_slot* slot);
// In front of the mailbox-delivery hook (installed by the first create): words of raw
// SPUs set their interrupt bits; others go on to the hook it replaced.
void raw_spu_out_mbox_notify(u32 group_id, u32 thread_id, u32 interrupt, u32 word);

// ---- PPU interrupt threads (g_ppu_thread_spu_hooks) -------------------------------------
bool spu_is_interrupt_thread(u64 thread_id);
// Waits (1 ms polls) until the bound raw SPU has an interrupt pending: true; false when
// the thread has no binding.
bool spu_interrupt_wait(u64 thread_id);

// Tests: stops every raw SPU's host thread, frees the contexts, empties the tables.
void raw_spu_reset_for_tests();
