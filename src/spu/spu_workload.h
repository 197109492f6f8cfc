// The SPU workload registry: the translated program's SPU programs by the fingerprint
// of their bytes, filled at start-up (spu_workload_register, spu_entry.h) and read
// without a lock afterwards; the fingerprint and its cached form; loading and sizing a
// big-endian SPU ELF; the report of a program with no translation; the cached
// environment lookup of the SPU-side switches.
#pragma once
#include "spu_entry.h"
#include "spu/spu_limits.h"

inline constexpr u64 SPU_FP_BASIS = 0x14650FB0739D0383ull;
inline constexpr u64 SPU_FP_PRIME = 0x100000001B3ull;

struct spu_workload_entry {
  u64 fingerprint;
  spu_fn entry;
  i32 image_id;
  const char* name;  // null: none
  // The masked form: the fingerprint leaves [window_start, window_start + window_length)
  // out of an image of image_length bytes. Zero in every registered entry.
  u32 image_length;
  u32 window_start;
  u32 window_length;
};

// FNV-1a 64 over the bytes with the registry's own basis; no bytes give the basis.
u64 spu_image_fingerprint(const void* bytes, u64 length);
// The same, remembered for the last 8 {pointer, length, quick key}: an unchanged image
// at the same address is not hashed again, a changed one misses through its key.
u64 spu_image_fingerprint_cached(const void* bytes, u64 length);
// The quick key of the cache (tests compare it with their own reading).
u64 spu_image_quick_key(const void* bytes, u64 length);

// The first entry with the fingerprint; null (image id 0) when none.
spu_fn spu_workload_lookup(u64 fingerprint, i32* image_id);
// The first entry with a window whose masked fingerprint matches the bytes.
spu_fn spu_workload_lookup_masked(const void* bytes, u64 length, u64* fingerprint, i32* image_id);
u32 spu_workload_count();
const spu_workload_entry* spu_workload_at(u32 index);

// Copies the loadable segments of a 32-bit big-endian ELF into a 256 KiB local store,
// zero-filling each up to its memory size: 1 loaded (entry in *entry), 0 rejected.
int spu_elf_load_ls(const void* image, u64 length, u8* ls, u32* entry);
// The file size of the ELF from its program and section headers, capped at `available`;
// 0 when it is no 32-bit big-endian ELF of at least 52 bytes.
u32 spu_elf_image_size(const void* image, u64 available);

// Reports an SPU program without a translation once per fingerprint (SPU_MISS_FATAL=1:
// the first report aborts the process).
void spu_workload_report_miss(const char* kind, u64 fingerprint, u32 size, u32 owner);

// getenv through a 64-slot cache: a copy of the first lookup of a name (shorter than 48
// characters) is kept for the process.
const char* spu_getenv_cached(const char* name);

// Tests: empties the registry, the fingerprint cache and the miss table.
void spu_workload_reset_for_tests();
