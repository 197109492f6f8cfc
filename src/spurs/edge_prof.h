// The EDGE profiler: it watches the translated EDGE geometry job (image 204) from the SPU
// runtime's hooks, counts what each job does and can dump jobs to files. Off unless
// EDGE_PROF or EDGE_DUMP is set; every hook returns at once while the probe is off.
#pragma once
#include "guest_types.h"
#include "spurs/spurs_limits.h"

struct spu_context;

// Non-zero while the probe is active (EDGE_PROF on, or dumps still to be written). One
// flag for the SPU runtime and the renderer, which read it before calling any hook.
extern u32 edge_prof_enabled;

// The job's fixed addresses in image 204: its entry, and the link register its command
// interpreter's handler calls leave.
inline constexpr i32 EDGE_JOB_IMAGE = 204;
inline constexpr u32 EDGE_JOB_ENTRY = 0x135B8;
inline constexpr u32 EDGE_JOB_HANDLER_LINK = 0x108E8;

// Reads the switches once per process (later calls do nothing), creates the dump folder,
// registers the exit report and announces an active probe.
void edge_prof_init();
// The calling thread's job-active flag.
int edge_prof_active();

// Hooks of the SPU runtime, each with the context first.
void edge_prof_on_dispatch(spu_context* ctx, u32 pc);
void edge_prof_on_drain(spu_context* ctx, u32 pc);
void edge_prof_on_image_change(spu_context* ctx);
// Called before and after each GETLLAR and PUTLLC; the pair makes one atomic note.
void edge_prof_on_atomic_cmd(spu_context* ctx, u32 command);
// Called before each DMA command; the note after it is taken at the thread's next hook.
void edge_prof_on_dma_cmd(spu_context* ctx, u32 command, u32 eal, u32 size);
void edge_prof_job_begin(spu_context* ctx);
void edge_prof_note_op(spu_context* ctx, u32 pc);
// `guest` points at the guest bytes of the transfer, or is null when they are absent.
void edge_prof_note_dma_cmd(spu_context* ctx, u32 command, u32 eal, u32 lsa, u32 size, u32 tag, const u8* guest);
void edge_prof_note_dma(spu_context* ctx, u32 command, u32 eal, u32 lsa, u32 size, u32 tag);
// The 128-byte line before and after the command, and the atomic status it left.
void edge_prof_note_atomic(spu_context* ctx, u32 command, u32 eal, u32 lsa, const u8* before, const u8* after,
                           u32 status);
// Ends the thread's job, adds it to the statistics and writes its dump when it is due.
void edge_dump_write_job(spu_context* ctx);
// The totals printed at process exit (EDGE_PROF on).
void edge_prof_report_total();
// edge_prof_report_total the first time it is called: registered with atexit for a
// normal return and in the process-end helper's report slot, so it runs once either way.
void edge_prof_report_at_exit();

// Time spans of a policy-module run on a worker, by the module's image id.
void edge_prof_span_begin(i32 image);
void edge_prof_span_end();

// Job statistics, 64-bit sums over the jobs of a frame or of the whole run.
struct edge_job_stats {
  u64 jobs, time_ns;
  u64 verts, active_verts, idx, last_idx;
  u64 gets, get_bytes, puts, put_bytes, rsx_patches;
  u64 llar, putllc_ok, putllc_fail, ring_bytes;
  u64 ops[EDGE_OPCODES];
};
// A copy of the run's totals (tests and reports).
edge_job_stats edge_prof_totals();
// Forgets the switches, the statistics and the dump counters, so that the next
// edge_prof_init reads the environment again (tests).
void edge_prof_reset_for_tests();
