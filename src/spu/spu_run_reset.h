// Test-only resets of the SPU runtime's process-wide switches.
#pragma once
#include "guest_types.h"

// Re-reads the dispatcher's switches, QOPH_STOP_HALT, SPU_NO_LS0_END, SPU_TAILRET,
// SPU_ARGWATCH, the direct tail-call decision and SPU_HOST_DEPTH_MAX on next use. The "[spu-depth]" report
// stays once per process.
void spu_run_reset_for_tests();
