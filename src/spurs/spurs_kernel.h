// The SPURS host kernel: one "spurs kernel" thread per instance that reads the guest
// instance and chooses a workload for every idle worker, one "spurs pm" worker thread
// per SPU that runs the chosen policy module, the hooks through which the SPU runtime,
// the RSX and guest stores wake the kernel, and the poll answer a running policy module
// asks for. The policy-module contexts and runs are spurs_pm_context.cpp's.
#pragma once
#include <cstddef>

#include "host/host.h"
#include "spurs/spurs_internal.h"

// ---- Threads ---------------------------------------------------------------------------
// Formats at most SPURS_THREAD_NAME_MAX characters and describes the calling thread
// with them (host_thread_set_name).
void spurs_set_thread_name(const char* format, ...);
// How SPURS starts its threads: host_thread_start, replaced by tests that make a
// creation fail.
extern host_thread_handle* (*g_spurs_thread_start)(host_thread_fn fn, void* arg, std::size_t stack_size,
                                                   const char* name);

void spurs_kernel_main(void* instance);  // the kernel thread (spurs_instance*)
void spurs_pm_worker_main(void* worker); // a worker thread (spurs_worker*)

// ---- One kernel pass (the kernel thread runs it; tests call it on a record) ---------------
// With the instance lock held: the workload-table lock, the tick count of a tick pass,
// and the selection and dispatch for every idle worker.
void spurs_kernel_pass(spurs_instance* in, bool tick);
// The selection and commit for SPU j (workload-table lock held): the chosen wid, or -1.
i32 spurs_kernel_select(spurs_instance* in, u32 j, u32 enabled, bool tick);
// Hands the wid's policy module to worker j and wakes it.
void spurs_kernel_dispatch(spurs_instance* in, u32 j, u32 wid);

// ---- Hooks ----------------------------------------------------------------------------
// After an SPU's successful PUTLLC of the 128-byte line: wakes what waits on the line.
void spurs_line_written(u32 line);
// Wakes the kernel of every live instance whose first line is `line`.
void spurs_kernel_wake(u32 line);
// The line watcher on an instance's first line (object: the spurs_instance).
void spurs_line_watch_callback(void* instance);
// The poll answer at LS 0x9D0: the wid the SPU should run next; never changes state.
u32 spurs_kernel_choice(u32 spurs, u32 current, u32 spu);

// ---- Switches -------------------------------------------------------------------------
struct spurs_kernel_switches {
  bool no_pm;        // PS3_NO_SPURS_PM
  bool probe;        // SPURS_IDLE_PROBE's first character is not '0'
  u32 idle_max;      // SPURS_IDLE_MAX, 0..8
  bool worker_wake;  // HALYARD_SPURS_WORKER_WAKE is not exactly "0"
  bool store_wake;   // HALYARD_SPURS_STORE_WAKE is exactly "1"
  bool perf;         // PERF is a non-zero integer
  const char* dump_miss;  // SPU_DUMP_MISS, null when unset
};
const spurs_kernel_switches& spurs_kernel_sw();

// ---- Policy-module runs -------------------------------------------------------------------
// Runs one policy-module invocation on the (instance, wid, SPU) context: 0 when the
// module exited to the kernel at LS 0x9C0, -2 when it ended otherwise, -1 refused.
i32 spurs_pm_run(void (*entry)(spu_context*), i32 image, const u8* pm, u32 size, u64 data, u32 wid, u32 spurs,
                 u32 spu);
// Pushes a value into signal-notification register 1 or 2 of the context (a full ring
// of 64 drops it).
void spu_signal_push(spu_context* ctx, u32 reg, u32 value);
// The policy-module context of SPU index 0..5 in the caller's instance, or null.
spu_context* spurs_pm_context_find(spu_context* caller, u32 spu_index);
// A comparison run of an embedded taskset policy image: none is embedded, so nothing
// runs and the answer is 0xFFFFFFFF.
u32 spurs_taskset_real_policy_run(u32 taskset, u32 task, u32 spurs, u64 data, u32 wid, u8* out, u32 out_size);
// The context of (instance, wid, SPU), or null (tests and diagnostics).
spu_context* spurs_pm_context_of(u32 spurs, u32 wid, u32 spu);
