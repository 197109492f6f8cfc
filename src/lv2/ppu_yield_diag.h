// The yield call's diagnostic reports (PS1_SPINWAIT, PS1_R3000_PC, PS1_LOOPWATCH,
// PS1_PC_CENSUS): they read only the caller's registers and guest memory.
#pragma once
#include "guest_program.h"

// Runs the switched-on reports for one yield; nothing when every switch is off.
void ppu_yield_diagnostics(const ppu_context* ctx);
// Re-reads the switches and forgets the counts (module start-up, tests).
void ppu_yield_diag_reset();
