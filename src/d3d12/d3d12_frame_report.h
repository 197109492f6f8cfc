// The frame-end statistics of every replay: MEMPEEK, VRAMSCAN, FRAME_BUDGET, the PERF
// report every 20 replays ("[D3D12-DXBC]", "[PERF]", "[GPROF]" and the EDGE profiler's
// report) and RSX_DBG_TRACK. Every accumulator the PERF report prints is reset by it.
// Render thread only.
#pragma once
#include "d3d12/d3d12_state.h"
#include "guest_types.h"

// Phase times of the replay, kept under PERF (reset by the report).
struct d3d12_frame_times {
  double render_frame_seconds;  // from the replay's entry to the end of pass 2
  double prepass_seconds;       // pass 1 and the staging copies
  double srv_seconds, pso_seconds;  // the texture and pipeline parts of pass 1
  double texture_seconds;       // binding texture units in pass 1
  u32 texture_units;            // units bound
};
extern d3d12_frame_times g_d3d12_frame_times;

// The tracking sums of the list expansions of the marked texture (RSX_DBG_TRACK); the
// report publishes their mean as the tracked centre and zeroes them.
struct d3d12_track_sums {
  double x, y;
  u32 count;
};
extern d3d12_track_sums g_d3d12_track_sums;

// Statistics of other subsystems the report reads; each read-and-reset. A null slot
// reads as zeros (or, for the EDGE profiler, as off).
struct d3d12_report_sources {
  void (*gcm_gprof)(u64* drain_ns, u64* wait_ns, u32* drains, u32* vertex_counter, u32* fw, u32* nd, u32* flips);
  double (*lockline)(u64* acquisitions, u64* contended, u64* sleeps, double* wait_seconds);
  void (*spurs_gprof)(double* seconds, u64* runs, u64* wakes);
  bool (*edge_prof_on)();
  void (*edge_prof_frame_report)(u32 flips, double seconds, double spurs_seconds);
  void (*edge_prof_frame_tick)();
  bool (*cpu_times)(u64* process_100ns, u64* thread_100ns);
  u64 (*perf_counter)();
  u64 (*perf_frequency)();
};
extern d3d12_report_sources g_d3d12_report_sources;

// The performance counter now, for the phase timers (0 with PERF off).
u64 d3d12_report_ticks();
// Adds the seconds since start (from d3d12_report_ticks) to *into; nothing when start is 0.
void d3d12_report_add_since(u64 start, double* into);
// The frame-end statistics (after pass 2, before the end of the records).
void d3d12_frame_report(d3d12_backend_state& s);
void d3d12_frame_report_test_reset();
