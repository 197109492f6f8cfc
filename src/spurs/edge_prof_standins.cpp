// Stand-ins of the EDGE profiler: off, and hooks that record nothing.
#include "spurs/edge_prof.h"

u32 edge_prof_enabled = 0;

void edge_prof_init() {}
int edge_prof_active() { return edge_prof_enabled != 0; }
void edge_prof_on_dispatch(spu_context*, u32) {}
void edge_prof_on_drain(spu_context*, u32) {}
void edge_prof_on_image_change(spu_context*) {}
void edge_prof_on_atomic_cmd(spu_context*, u32) {}
void edge_prof_on_dma_cmd(spu_context*, u32, u32, u32) {}
void edge_prof_span_begin(i32) {}
void edge_prof_span_end() {}
