// The flow recorder (see spu_flow.h). Only the armed context's own thread appends, so
// the count needs no read-modify-write.
#include "spu/spu_flow.h"

spu_flow_recorder_state spu_flow_recorder{};

bool spu_flow_arm(spu_context* ctx) {
  spu_context* none = nullptr;
  if (!spu_flow_recorder.armed.compare_exchange_strong(none, ctx, std::memory_order_acq_rel)) return false;
  spu_flow_recorder.count.store(0, std::memory_order_release);
  return true;
}

void spu_flow_disarm(spu_context* ctx) {
  spu_context* held = ctx;
  spu_flow_recorder.armed.compare_exchange_strong(held, nullptr, std::memory_order_acq_rel);
}
