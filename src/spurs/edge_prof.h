// The EDGE profiler's switch and the hooks the SPU runtime calls while it is on. The
// profiler itself comes with the EDGE subsystem; until then the flag reads off and
// every hook does nothing.
#pragma once
#include "guest_types.h"

struct spu_context;

// Non-zero while the profiler is on (EDGE_PROF). One flag for the SPU runtime and the
// renderer, which reads it before its frame reports.
extern u32 edge_prof_enabled;

void edge_prof_init();    // an SPU job image registered its code (image 204)
int edge_prof_active();   // non-zero while the profiler probes
void edge_prof_on_dispatch(spu_context* ctx, u32 pc);          // every found dispatch target
void edge_prof_on_drain(spu_context* ctx, u32 return_ls);      // a call drain finished
void edge_prof_on_image_change(spu_context* ctx);              // before an interrupt handler from a drain
void edge_prof_on_atomic_cmd(spu_context* ctx, u32 command);   // around GETLLAR and PUTLLC
void edge_prof_on_dma_cmd(spu_context* ctx, u32 command, u32 eal, u32 size);
// Time spans of a policy-module run on a worker, by the module's image id.
void edge_prof_span_begin(i32 image);
void edge_prof_span_end();
