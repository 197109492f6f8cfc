// The milestone log: with PS3_MILESTONE_OUT naming a file, the first time each kind of
// event happens ("sys:%u", "hle:%s", "hle:unresolved:0x%08X", "rsx:draw_arrays",
// "rsx:draw_indexed") gets a line, and counts sections give each key a coarse bucket,
// at most once per two seconds while the game runs and once more at exit.
//
// A recording site tests `milestone_on()` before it formats a key: with the log off
// that is one relaxed load.
#pragma once
#include <atomic>

#include "guest_types.h"
#include "ppu/ppu_limits.h"

// -1 not decided yet, 0 off, 1 on.
extern std::atomic<int> g_milestone_decided;

// Decides once whether the log is on (opens the file, writes its header, registers
// milestone_close for exit).
bool milestone_open();

VM_FORCEINLINE bool milestone_on() {
  const int d = g_milestone_decided.load(std::memory_order_relaxed);
  if (VM_LIKELY(d >= 0)) return d == 1;
  return milestone_open();
}

// Formats a key with printf rules (cut to 95 characters) and counts it; nothing when
// the log is off.
void milestone_hit(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// Counts one occurrence of a ready key (null or empty: nothing).
void milestone_count(const char* key);
// Appends one counts section now (takes the lock; nothing once closed or off).
void milestone_write_counts();
// Once: a final counts section, "# end", and the file closed. Later keys are counted
// but never written.
void milestone_close();

// Tests: the whole-seconds clock of the periodic sections (null: the performance
// counter), and a return to the undecided state with the file closed unwritten.
void milestone_set_clock(u64 (*now_s)());
void milestone_reset();
