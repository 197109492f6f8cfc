// SPU images: the guest records that describe an SPU program (entry point and a table
// of segments to copy or zero-fill into a fresh local store), built from SPU ELF files
// the game holds in guest memory (import) or names by path (open), and the bookkeeping
// later stages use to recognise the program.
#pragma once
#include "guest_program.h"
#include "spu_entry.h"

// Guest records (big-endian). sys_spu_image: {u32 type, u32 entry, u32 segments, s32 count}.
inline constexpr u32 SPU_IMAGE_RECORD_SIZE = 16;
// sys_spu_segment: {s32 type, u32 ls_start, s32 size, u32 unused, u32 source_hi, u32 source_lo}.
inline constexpr u32 SPU_SEGMENT_SIZE = 24;
inline constexpr u32 SPU_SEGMENT_COPY = 1, SPU_SEGMENT_FILL = 2;

// ---- System calls and firmware entries (the caller's context; r3 is the result) -----------
i64 sys_spu_image_open(ppu_context* ctx);    // 156: r3 record, r4 guest path
i64 sys_spu_image_import(ppu_context* ctx);  // 157: r3 record, r4 ELF address
i64 sys_spu_initialize(ppu_context* ctx);    // 169: r3 SPUs, r4 raw SPUs (logged)
// Override row 0xEBE5F72F: r3 record, r4 ELF; every word through vm_read32/vm_write32;
// sets r3 = 0 in every case.
void _sys_spu_image_import(ppu_context* ctx);

// ---- Host side -------------------------------------------------------------------------
// The ELF address _sys_spu_image_import recorded for an image record, or 0.
u32 spu_image_import_lookup(u32 image);

// The first and last segments of the latest _sys_spu_image_import that made any.
struct spu_last_import_info {
  u32 source;    // source address of the first segment
  u32 ls_start;  // LS start of the first segment
  u32 ls_span;   // LS start of the last minus LS start of the first
};
extern spu_last_import_info spu_last_import;

// What the latest import found for a raw SPU: the translated entry of the image's
// fingerprint (null when none), its image id and the ELF's entry.
struct raw_spu_pending {
  spu_fn entry;
  i32 image_id;
  u32 entry_ls;
};
extern raw_spu_pending raw_spu_pending_image;
// Fingerprints the ELF (section-header end bytes, at most 1 MiB) and records what the
// workload registry knows of it in raw_spu_pending_image.
void raw_spu_image_import(u32 elf, u32 entry);

// ---- Tests -----------------------------------------------------------------------------
u32 spu_segment_table_next();
void spu_segment_table_next_set(u32 ea);
u32 spu_image_staging_next();
// Positions back at their bases, the lookup table, the last import, the pending image,
// the dump list and the back-trace count emptied, the switches re-read.
void spu_image_reset_for_tests();
