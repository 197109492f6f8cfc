// The SPURS diagnostic switches whose work lives in files of its own (spurs_switch_*.cpp):
// each is called by its Part's code only while its switch is on.
#pragma once
#include "guest_types.h"
#include "spurs/spurs_limits.h"

// SPURS_EF_STATS: one finished PPU wait on `flag` that began at performance counter
// `start`; prints the per-flag lines when more than 5 s passed since the last report.
void spurs_ef_stats_sample(u32 flag, u64 start, u64 now);
void spurs_ef_stats_reset_for_tests();
