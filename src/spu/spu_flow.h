// The flow recorder: while a SPURS trace arms one context (SPURS_PM_FLOW), the run
// driver appends that context's PC at every dispatch of the trampoline and the call
// drain, until the buffer is full, for the trace's report.
#pragma once
#include <atomic>

#include "spu_context.h"

inline constexpr u32 SPU_FLOW_PCS = 8192;  // PCs kept per armed run

struct spu_flow_recorder_state {
  std::atomic<spu_context*> armed;  // null: free; armed by compare-exchange from null
  std::atomic<u32> count;           // PCs recorded, at most SPU_FLOW_PCS
  u32 pcs[SPU_FLOW_PCS];
};
extern spu_flow_recorder_state spu_flow_recorder;

// Arms the recorder for ctx when it is free (count reset to 0); false when another
// context holds it.
bool spu_flow_arm(spu_context* ctx);
// Frees the recorder when ctx holds it; the recorded PCs stay readable.
void spu_flow_disarm(spu_context* ctx);
// The run driver's append (no effect unless ctx is the armed context).
inline void spu_flow_note(spu_context* ctx, u32 pc) {
  if (VM_LIKELY(spu_flow_recorder.armed.load(std::memory_order_relaxed) != ctx)) return;
  u32 n = spu_flow_recorder.count.load(std::memory_order_relaxed);
  if (n >= SPU_FLOW_PCS) return;
  spu_flow_recorder.pcs[n] = pc;
  spu_flow_recorder.count.store(n + 1, std::memory_order_release);
}
