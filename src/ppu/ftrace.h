// The span profiler: with PS3_FTRACE="<start s>:<seconds>:<path>" the runtime records
// timed spans (system calls, firmware calls, command-buffer steps, flips, SPU channel
// waits, merged sleeps) into a preallocated array without locks, and writes them as a
// text file once, when the window ends or the process ends.
//
// A recording site tests `ps3_ftrace_recording()` before it reads the clock or builds
// anything: with the recorder off that is one relaxed load of the state word.
#pragma once
#include <atomic>

#include "guest_types.h"
#include "ppu/ppu_limits.h"

enum ftrace_state : i32 { FTRACE_UNCONFIGURED = 0, FTRACE_CONFIGURING = 1, FTRACE_RECORDING = 2, FTRACE_OFF = 3 };

// Kinds of span (value / aux / slot are given where each is recorded).
enum ftrace_kind : u32 {
  FTRACE_SYSCALL = 1,         // system call: number / caller's LR / thread id
  FTRACE_SLEEP = 2,           // merged sleeps from one call site: count / LR / thread id
  FTRACE_SPU_WAIT = 3,        // blocking SPU channel wait: channel / SPU PC / SPU id
  FTRACE_SPU_RUN = 4,         // SPU run between two waits: image id / program word / SPU id
  FTRACE_GCM_ACQUIRE = 5,     // semaphore-acquire wait: offset / awaited value / 0
  FTRACE_GCM_DRAIN = 7,       // one drain step: 1 when left waiting on an acquire / 0 / 0
  FTRACE_GCM_FLIP_WORD = 8,   // flip word decoded, instant: buffer index / 0 / 0
  FTRACE_FLIP = 9,            // flip executed, instant: flip id / marker written / 0
  FTRACE_HLE_CALL = 15,       // firmware call: NID / caller's LR / thread id
};

// One record, 32 bytes, in file order. `kind` is stored last (release): a reader that
// sees it nonzero (acquire) sees the whole record.
struct ftrace_record {
  u64 start;
  u64 end;
  u32 value;
  u32 aux;
  u32 slot;
  std::atomic<u32> kind;
};
static_assert(sizeof(ftrace_record) == 32, "a span record is 32 bytes");

extern std::atomic<i32> g_ftrace_state;

// Configures the recorder on first use (reads PS3_FTRACE, PS3_FTRACE_MIN_US,
// PS3_FTRACE_MERGE_US, PS3_FTRACE_CAP) and answers whether it records. A thread that
// comes while another configures waits for it, so no span of that time is lost.
bool ps3_ftrace_setup();

// The test every recording site makes first.
VM_FORCEINLINE bool ps3_ftrace_recording() {
  const i32 s = g_ftrace_state.load(std::memory_order_relaxed);
  if (VM_LIKELY(s == FTRACE_RECORDING)) return true;
  return (s == FTRACE_UNCONFIGURED || s == FTRACE_CONFIGURING) && ps3_ftrace_setup();
}

// The recorder's clock: performance counter x 1e9 / frequency in double, truncated.
u64 ps3_ftrace_now();

// Records one span with slot 0 / with `slot`. Applies the window rule (a span ending
// before the window is skipped; one starting after it writes the file) and, for kinds
// 1, 3, 7 and 15, the minimum duration.
void ps3_ftrace_span(u32 kind, u32 value, u32 aux, u64 start_ns, u64 end_ns);
void ps3_ftrace_span_slot(u32 kind, u32 value, u32 aux, u32 slot, u64 start_ns, u64 end_ns);
// One sleep call of thread `tid` from call site `lr`: merged with the thread's open
// sleep span, or closing it and opening a new one. Ids of 256 and above are recorded
// unmerged (value 1).
void ps3_ftrace_sleep(u32 tid, u32 lr, u64 start_ns, u64 end_ns);
// Names thread `tid` (cut to 27 characters, control characters stored as '?'); kept
// only while recording, ignored for ids of 256 and above.
void ps3_ftrace_thread_name(u32 tid, const char* name);

// Ends recording and writes the file, at most once per process.
void ps3_ftrace_write();

// Tests: the clock the recorder reads (null: the performance counter), and a return to
// the unconfigured state with the array freed and the tables cleared.
void ps3_ftrace_set_clock(u64 (*now_ns)());
void ps3_ftrace_reset();
