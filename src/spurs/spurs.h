// SPURS services that the execution core, the GCM walker, the renderer and the SPU
// runtime call.
#pragma once
#include "guest_types.h"

struct spu_context;

// Prints the state of every live SPURS instance to standard error, each report
// beginning with the reason and the get and put offsets; a null reason prints as "?".
// Flushes standard error. The walker calls it on its first FIFO resyncs.
void cellSpurs_diag_dump(const char* reason, u32 get, u32 put);

// The worker profile counters, each exchanged with 0 (null skips one): the seconds of
// all policy-module runs, their number, and the wake-ups of a worker that found no work.
void cellSpurs_gprof_take(double* seconds, u64* runs, u64* wakes);
// Counted by the workers: policy-module run ticks (performance counter) and runs, both
// only with PERF on, and wake-ups without work.
void spurs_gprof_add_run(u64 ticks);
void spurs_gprof_add_idle_wake();

// The event queue attached to SPURS event port 0..63, 0 for none or a larger port.
// The SPU runtime routes an SPURS thread's event-port send through it.
u32 spurs_event_port_queue(u32 port);

// The taskset system call a task reaches at LS 0xA70; the call number is r3 lane 0 &
// 0xF, answered in r3 lane 0. Call 2 (WAIT_SIGNAL) blocks until the task of the LS's
// taskset context is signalled; call 0 ends the task (run state 2, then spu_halt: it
// does not return while a driver runs; image 22's first exit returns 0); every other
// call answers 0.
void spurs_taskset_syscall(spu_context* ctx);
// The policy-module context of SPU index 0..5 in the caller's instance: the caller itself
// for its own SPU, else the context that last started a run on that SPU; null for an
// index above 5 or a caller that is no policy-module context.
spu_context* spurs_pm_context_find(spu_context* caller, u32 spu_index);
// After an SPU atomic put to the line: starts the ready tasks of a taskset at that
// address and wakes the tasks parked on a taskset of that line.
void spurs_wake_taskset_waiters(u32 line_ea);
