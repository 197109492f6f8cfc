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

// SPU image time accounting (EDGE_PROF on). A span is one policy-module run on a worker,
// by the module's image id: inside it time is charged to the image whose code runs,
// switching on every dispatch, drain and image change.
void edge_prof_span_begin(i32 image);
void edge_prof_span_end();
// The image whose code runs at pc: the first resident span with an image that holds pc,
// else the thread's task image, else the overlay image (pc from 0x4000), else the
// context's image id.
i32 spu_image_of_pc(const spu_context* ctx, u32 pc);
// The task image of the calling thread (0 for none), set by the task thread around its
// task's run: the context's layout has no field for it.
void spu_image_set_task_image(i32 image);

// One accounting row and the table of ten: images 1, 2, 3, 4, 5, 7, 204, 205, 206 and
// "other", which lists the distinct other ids it was charged for.
struct spu_mod_row {
  u64 time_ns, jobs, llar, putllc, get_bytes, put_bytes;
};
struct spu_mod_rows {
  spu_mod_row row[SPU_MOD_ROWS];
  i32 other_ids[SPU_MOD_OTHER_IDS];
  u32 n_other;
};

// How control enters images 204 and 3, and DMA puts and GETLLARs in image 204 outside a
// profiled job: per thread during a span, merged into the process summary at its end.
struct edge_diag_transition_record {
  i32 image;
  u32 source, pc, link;
  u64 count, act_ret_count, after_end_count;
};
struct edge_diag_site {
  u32 source;
  i32 span0_image;
  u32 entry_pc, pc, link;
  u64 count, bytes;
  u32 min_size, max_size;
};
struct edge_diag_totals {
  u64 dispatch_135b8, dispatch_other, drain, reenter_after_end, hits_0f5b8;
  u64 nojob_puts, nojob_put_bytes, nojob_llars;
  edge_diag_transition_record trans[EDGE_DIAG_SITES];
  edge_diag_site puts[EDGE_DIAG_SITES];
  edge_diag_site llars[EDGE_DIAG_SITES];
  u32 n_trans, n_puts, n_llars;
};

// The renderer's frame tick (probe active, its own PERF report off): every 20th call
// prints the frame report.
void edge_prof_frame_tick();
// The frame report over `frames` frames (0 counts as 20), `wall_s` seconds of wall time
// and the SPURS workers' `gprof_spu_s` seconds; takes and clears the frame statistics.
void edge_prof_frame_report(u32 frames, double wall_s, double gprof_spu_s);
// Prints the rows that have anything, by time; nothing when none has.
void spu_mod_report(const char* name, const spu_mod_rows& rows, u32 frames, double gprof_spu_s);
// Counts, and prints the first of, the entries into images 204 and 3 (source 1 dispatch,
// 2 drain).
void edge_diag_transition(spu_context* ctx, i32 old_image, i32 new_image, u32 source, u32 pc, u64 now_ns);
// Prints the summary; nothing when it holds nothing.
void edge_diag_summary(const edge_diag_totals& summary);
// Copies of the accounting's total rows and summary (tests and reports).
spu_mod_rows edge_prof_total_rows();
edge_diag_totals edge_prof_diag_totals();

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
