// SPURS jobs: the dispatcher that finds a job binary's translation by its fingerprint,
// the runner that builds the job's local store (binary, input, output, scratch, stack,
// cache buffers, the job context and the descriptor copy) and runs the translation on
// the calling thread, the LS snapshot of the last job that the SPU thread LS read serves,
// and the job runner's own cached environment lookup. Log lines go to standard error.
#pragma once
#include "guest_types.h"

// ---- The job local store -------------------------------------------------------------
inline constexpr u32 SPURS_JOB_LS_CONTEXT = 0x3FBC0;  // spurs_job_ls_context, 64 bytes
inline constexpr u32 SPURS_JOB_LS_DESC = 0x3FC00;     // the descriptor copy
inline constexpr u32 SPURS_JOB_LS_RETURN = 0x3FF00;   // r0 at entry: the job manager's address
inline constexpr u32 SPURS_JOB_LS_SIGNATURE = 0x30;   // "JOBCRT Ver13" in a binary with the runtime block
inline constexpr u32 SPURS_JOB_RUNTIME_TAG = 0x03FBF0;  // context bytes 0x15..0x17 of such a binary
inline constexpr u32 SPURS_JOB_CONTEXT_WORD = 20;       // context word +0x24 and runtime word 0x1CC

// Where the runner put a job's regions (LS addresses; 64-bit, as a descriptor's sizes
// can place them past the LS), for the log line and the tests.
struct spurs_job_layout {
  u64 binary_size;
  u64 io, io_size, io_used;
  u32 io_elements;
  u64 out, out_size;
  u64 scratch, scratch_size;
  u64 stack_top, stack_size;
  u64 cache_end;                 // the position after the last loaded cache buffer
  u32 cache_count;               // elements listed, at most SPURS_JOB_CACHE_ELEMENTS
  u32 cache_ls[4];               // LS address of each element, 0 when not loaded
  u32 desc_copy;                 // descriptor bytes copied to SPURS_JOB_LS_DESC
  bool runtime_block;            // the binary carries the job-runtime signature
};

// ---- Dispatch and run ------------------------------------------------------------------
// Finds the binary's translation by its fingerprint and runs the job: 1 when it ran,
// 0 when the binary has no translated image (counted, reported, dumped with
// SPU_DUMP_MISS) or the pointer or size is 0.
int spurs_job_dispatch(const u8* binary, u32 size, u32 desc, u32 desc_size);
// Builds the job's LS from the descriptor at `desc`, runs `entry` on it through spu_run
// and publishes the LS as the snapshot: 0 after a run, -1 when not run (a null entry or
// descriptor, a binary size of 0 or above the LS). `layout`, when given, gets the regions.
int spurs_job_run(void (*entry)(struct spu_context*), i32 image, u32 desc, u32 desc_size,
                  spurs_job_layout* layout = nullptr);

// ---- Thread and process state -----------------------------------------------------------
// The SPU index that jobs run on this thread report in their runtime block.
void spurs_job_set_spu_index(i32 index);
// The guest address of the chain whose job was taken last (set before each job).
void spurs_job_set_current_chain(u32 chain);
u32 spurs_job_current_chain();
// The 256 KiB big-endian LS of the last job when `id` is non-zero, is the current chain
// and a job has run; otherwise null. The buffer is the caller's thread's own copy, taken
// whole under the snapshot lock, so a job finishing meanwhile never shows half.
const u8* spurs_job_ls_snapshot(u32 id);
// Frees the calling thread's job workspace: its reused context and its snapshot copy
// (a chain thread calls it before it ends; any other thread that ran jobs should too).
void spurs_job_thread_release();

// ---- Switches ---------------------------------------------------------------------------
// getenv through the job runner's own 64-slot cache: the first lookup of a name shorter
// than SPU_ENV_NAME_MAX characters is kept for the process; longer names ask every time.
const char* spurs_job_getenv_cached(const char* name);
// Whether the name has a slot in that cache (tests).
bool spurs_job_env_is_cached(const char* name);

// Tests: forgets the snapshot, the current chain, the counters and the switch values
// (the second empties the job runner's environment cache alone).
void spurs_job_reset_for_tests();
void spurs_job_env_reset_for_tests();
