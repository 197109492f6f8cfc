// Guest time: the PPU time base and the microsecond clock (both the host performance
// counter scaled, so their epoch is the host's), the deadlines of every timed kernel
// wait, the sleep calls, the time-zone and current-time calls, and the kernel timers,
// each of which runs a host thread that sends periodic events to a queue.
#pragma once
#include "lv2/lv2.h"

// ---- Clocks (no locks; any thread) --------------------------------------------------------
// The time base at LV2_TIMEBASE_HZ: translated code's every mftb.
u64 ppu_mftb();
// Microseconds of the host counter.
u64 time_now_us();
// The counter value timeout_us from now (as host_perf_counter counts), for
// time_deadline_reached. Exact for every timeout below 2^44 us on any host frequency.
i64 time_deadline_us(u64 timeout_us);
bool time_deadline_reached(i64 deadline);

// ---- System calls (installed by timer_module_init) -------------------------------------------
i64 timer_usleep(ppu_context* ctx);                 // 141
i64 timer_sleep(ppu_context* ctx);                  // 142
i64 time_get_timezone(ppu_context* ctx);            // 144
i64 time_get_current_time(ppu_context* ctx);        // 145
i64 time_get_timebase_frequency(ppu_context* ctx);  // 147
i64 timer_create(ppu_context* ctx);                 // 70
i64 timer_destroy(ppu_context* ctx);                // 71
i64 timer_start(ppu_context* ctx);                  // 73
i64 timer_stop(ppu_context* ctx);                   // 74
i64 timer_connect_event_queue(ppu_context* ctx);    // 75
i64 timer_disconnect_event_queue(ppu_context* ctx); // 76

// Clears the timers and re-reads the sleep switches; writes slots 70-76, 141, 142,
// 144, 145 and 147.
void timer_module_init(lv2_syscall_fn* table);

// ---- Firmware call (override row) -------------------------------------------------------
void sys_time_get_system_time(ppu_context* ctx);  // r3 = time_now_us()

// ---- Pieces (tests) ----------------------------------------------------------------------
// (a / c) * b + (a % c) * b / c: a * b / c without the 64-bit overflow of a * b while
// (c - 1) * b fits.
inline constexpr u64 time_scale(u64 a, u64 b, u64 c) { return (a / c) * b + (a % c) * b / c; }
// Resets the sleep diagnostics and re-reads their switches.
void timer_sleep_reset();
// Stops every running timer and frees every timer.
void timer_table_reset();
