// Console output buffering: from the start of the guest's main thread, standard output
// and standard error are fully buffered and flushed by a thread at a fixed interval,
// at exit, on abort and on a crash.
#pragma once
#include <cstddef>

#include "guest_types.h"
#include "ppu/ppu_limits.h"

enum stdio_mode { STDIO_UNINITIALISED = 0, STDIO_UNBUFFERED = 1, STDIO_BUFFERED = 2 };

// Sets buffering up once (PS3_STDIO_UNBUFFERED, PS3_STDIO_FLUSH_MS); further calls do
// nothing. Called by ppu_run before the game's entry function runs.
void stdio_init();
// The flush thread's routine (argument unused).
void stdio_flush_thread(void* unused);
// Runs at process exit: stops the flush thread and flushes both streams.
void stdio_atexit_flush();
// Ends the process with `code` while guest threads may still run: stops the flush
// thread, flushes both streams and calls _Exit, so that no static destructor runs
// under threads that still use what it destroys. Every deliberate end of a running
// game goes through it (the process-exit calls, the window close, the stuck exit).
[[noreturn]] void stdio_exit_process(int code);
// A report of a higher subsystem that must also come out when the process ends through
// stdio_exit_process (which skips atexit handlers): called first, before the flush.
// Null: none. Filled by the boot wiring.
extern void (*g_stdio_exit_report)();
// SIGABRT handler: synchronous flush, then the previous handler.
void stdio_abort_handler(int sig);
// Asks the flush thread to flush both streams and waits for it (at most about one
// second); does nothing unless the flush thread runs and is not stopping. Used by the
// abort and crash handlers: async-signal-safe (atomics, a semaphore post, sleeps).
void stdio_sync_flush();

// PS3_STDIO_FLUSH_MS parse rule: a decimal number in 1..10000 with nothing after it.
// False (and *ms untouched) otherwise.
bool stdio_parse_flush_ms(const char* text, u32* ms);
// The state stdio_init left, and the flush interval in use.
stdio_mode stdio_current_mode();
u32 stdio_flush_interval_ms();

// Platform pair (console_crash_posix.cpp / console_crash_win32.cpp): installs the crash
// handlers that run stdio_sync_flush before the crash goes on (Windows: the
// unhandled-exception filter, chained to the previous one; Linux: the faults the guest
// fault handler passes on, and SIGILL and SIGFPE, passed on to the previous handler or
// re-raised with the default action).
void stdio_crash_handlers_install();
