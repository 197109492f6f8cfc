// The SPURS diagnostic switches whose work lives in files of its own (spurs_switch_*.cpp):
// each is called by its Part's code only while its switch is on.
#pragma once
#include "guest_types.h"
#include "spurs/spurs_limits.h"

// SPURS_EF_STATS: one finished PPU wait on `flag` that began at performance counter
// `start`; prints the per-flag lines when more than 5 s passed since the last report.
void spurs_ef_stats_sample(u32 flag, u64 start, u64 now);
void spurs_ef_stats_reset_for_tests();

// ---- Task threads (spurs_switch_task.cpp) -------------------------------------------------
struct spurs_task_switches {
  bool persist_ls;     // ZUK_PERSIST_LS
  u32 task_delay_s;    // ZUK_TASK_DELAY
  bool no_taskset;     // ZUK_NO_TASKSET
  bool serial;         // ZUK_SPU_SERIAL
  bool sync_ack;       // ZUK_SYNC_ACK
  i32 ws_drain_s;      // ZUK_WS_DRAIN: WAIT_SIGNAL's give-up limit in seconds, -1 for none
  char ls_dump[1024];  // SPU_LS_DUMP: path prefix, "" for none
  i32 syscall_img;     // SPU_SYSCALL_IMG, -1 when unset
  bool syscall_arg;    // QOPH_SYSCALL_ARG
  u32 spu_reply;       // SPURS_EF_SPU_REPLY, 0 = off
  u32 atom_ea;         // SPU_ATOM_EA's line, 0 for none
};
const spurs_task_switches& spurs_task_sw();

// ZUK_PERSIST_LS: the local store kept for (taskset, task), its lock held until release;
// null when all records are taken (the caller then uses a fresh one). `loaded` says the
// record holds a loaded task already (its ELF is not loaded again).
struct spurs_persist_ls;
u8* spurs_persist_ls_acquire(u32 taskset, u32 task, i32 image, spurs_persist_ls** handle, bool* loaded);
void spurs_persist_ls_mark_loaded(spurs_persist_ls* handle);
void spurs_persist_ls_release(spurs_persist_ls* handle);
// ZUK_SPU_SERIAL: one task thread at a time runs SPU code.
void spurs_task_serial_lock();
void spurs_task_serial_unlock();
// SPU_LS_DUMP: writes the task's LS to "<prefix>_img<image>.bin".
void spurs_task_ls_dump(const u8* ls, i32 image);
// ZUK_SYNC_ACK: advances the ticket lanes at the SPU atomic watch address.
void spurs_task_sync_ack();
// ZUK_WS_DRAIN: the line of a wait that gave up.
void spurs_task_ws_gave_up(u32 taskset, u32 task, u32 seconds);
// SPURS_EF_SPU_REPLY: a WAIT_SIGNAL on `object` (see the switch).
void spurs_task_spu_reply(u32 object);
// Forgets the switches, the persistent local stores and the reply objects (tests).
void spurs_task_switches_reset_for_tests();

// ---- The job runner (spurs_switch_job.cpp) ------------------------------------------------
struct spurs_job_switches {
  u32 descdump;       // SPURS_JOB_DESCDUMP (above 1: also what the user words point at)
  bool dump;          // SPURS_JOB_DUMP
  bool mbox;          // SPURS_JOB_MBOX
  u32 jobprof_s;      // SPU_JOBPROF: seconds between job profiles, 0 = off
  i32 lsword_image;   // SPURS_JOB_LSWORD "image:hex address", -1 when unset
  u32 lsword_addr;
  bool any;           // one of them is on
};
const spurs_job_switches& spurs_job_sw();
void spurs_job_switches_reset_for_tests();
struct spu_context;
// Before a job's run (descriptor dumps), and after it (the LS word search, the posted
// mailboxes, the exit line); `io` is the job's input area.
void spurs_job_diag_before(u32 desc, u32 desc_size);
void spurs_job_diag_after(const spu_context* ctx, u32 desc, i32 image, u32 io);
// SPU_JOBPROF: the calendar time before a run, and the run's end.
double spurs_job_prof_begin();
void spurs_job_prof_end(i32 image, double start);

// ---- Policy-module runs (spurs_pm_diag.cpp) -----------------------------------------------
struct spurs_pm_switches {
  bool trace;     // SPURS_PM_TRACE
  bool flow;      // SPURS_PM_FLOW
  bool flow_all;  // SPURS_PM_FLOW_ALL (with SPURS_PM_FLOW)
  bool pipe;      // SPURS_PM_PIPE
  u32 watch;      // SPU_ATOM_EA's line: the argument that arms the flow recorder
  bool any;
};
const spurs_pm_switches& spurs_pm_sw();
// One run as its diagnostics see it: filled by the run before the first call.
struct spurs_pm_diag_run {
  u32 wid, spu, spurs, size;
  i32 image;
  u64 data;
  bool fresh;  // a new or renewed context
  // Kept by the diagnostics between their two calls.
  u64 number;
  bool traced, armed;
  u32 putllc_before;
  u16 load_state_before;
};
void spurs_pm_diag_before(spu_context* ctx, spurs_pm_diag_run& run);
void spurs_pm_diag_after(spu_context* ctx, const spurs_pm_diag_run& run, int halted, u32 polls, u32 exited);
// The flow watchdog (once per process, from the first arming): after 5 s, the report of
// the run still armed, or a line saying it returned.
void spurs_pm_watchdog_main();
void spurs_pm_watchdog_report();
void spurs_pm_diag_reset_for_tests();

// ---- SPURS_PM_DUMP (spurs_diag_pm_dump.cpp) -----------------------------------------------
// The verdict line on a module added with attributes (8704 to 16384 bytes); the first one
// is written to "zuk_spu/pm_wwsjob_runtime.bin" and watched by `spurs_pm_watch_main`.
void spurs_pm_dump_check(u32 pm, u32 size);
// Checks the module's words every 10 ms for 60 s against the ones it was added with, and
// writes "zuk_spu/pm_wwsjob_complete.bin" once it is assembled.
void spurs_pm_watch_main(u32 pm, u32 size, u32 exe, u32 hot);
void spurs_pm_dump_reset_for_tests();
void spurs_pm_dump_reset_switch_for_tests();
