// Console output buffering: the two stream buffers, the flush thread and its
// request/done handshake, the exit and abort flushes.
#include "host/host.h"
#include "ppu/console.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "ppu/env_switch.h"
#include "ppu/ftrace.h"
#include "ppu/milestone.h"

namespace {

char g_out_buffer[STDIO_BUFFER_BYTES];
char g_err_buffer[STDIO_BUFFER_BYTES];

std::atomic<int> g_initialised{0};
std::atomic<int> g_mode{STDIO_UNINITIALISED};
std::atomic<u32> g_interval{STDIO_FLUSH_MS_DEFAULT};
std::atomic<bool> g_running{false};
std::atomic<bool> g_stopping{false};
std::atomic<i32> g_requests{0};
std::atomic<i32> g_done{0};
// Wakes the flush thread; a semaphore, because the crash paths post it from a signal
// handler.
host_sem* g_wake = nullptr;

using signal_handler = void (*)(int);
signal_handler g_previous_abort = nullptr;

void unbuffer_stdout() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  g_mode.store(STDIO_UNBUFFERED, std::memory_order_release);
}

}  // namespace

bool stdio_parse_flush_ms(const char* text, u32* ms) {
  if (text == nullptr || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (*end != '\0' || v < STDIO_FLUSH_MS_MIN || v > STDIO_FLUSH_MS_MAX) return false;
  *ms = static_cast<u32>(v);
  return true;
}

stdio_mode stdio_current_mode() { return static_cast<stdio_mode>(g_mode.load(std::memory_order_acquire)); }
u32 stdio_flush_interval_ms() { return g_interval.load(std::memory_order_relaxed); }

void stdio_flush_thread(void*) {
  const int interval = static_cast<int>(g_interval.load(std::memory_order_relaxed));
  for (;;) {
    host_sem_wait(g_wake, interval);
    if (g_stopping.load(std::memory_order_acquire)) return;
    const i32 request = g_requests.load(std::memory_order_acquire);
    std::fflush(stdout);
    std::fflush(stderr);
    g_done.store(request, std::memory_order_release);
  }
}

void stdio_atexit_flush() {
  g_stopping.store(true, std::memory_order_release);
  std::fflush(stdout);
  std::fflush(stderr);
}

void (*g_stdio_exit_report)() = nullptr;

void stdio_exit_process(int code) {
  // host_exit_now skips the exit handlers: the diagnostic recorders finish their files first.
  if (g_stdio_exit_report != nullptr) g_stdio_exit_report();
  ps3_ftrace_write();
  milestone_close();
  stdio_atexit_flush();
  host_exit_now(code);
}

void stdio_sync_flush() {
  if (!g_running.load(std::memory_order_acquire) || g_stopping.load(std::memory_order_acquire)) return;
  const i32 r = g_requests.fetch_add(1, std::memory_order_acq_rel) + 1;
  host_sem_post(g_wake);
  for (u32 i = 0; i < STDIO_SYNC_ROUNDS && g_done.load(std::memory_order_acquire) < r; ++i) {
    host_sleep_ms(STDIO_SYNC_SLEEP_MS);
  }
}

void stdio_abort_handler(int sig) {
  stdio_sync_flush();
  const signal_handler previous = g_previous_abort;
  if (previous != nullptr && previous != SIG_DFL && previous != SIG_IGN) previous(sig);
}

void stdio_init() {
  if (g_initialised.exchange(1, std::memory_order_acq_rel) != 0) return;
  const char* unbuffered = env_text("PS3_STDIO_UNBUFFERED");
  if (unbuffered != nullptr && unbuffered[0] == '1') {
    unbuffer_stdout();
    return;
  }
  u32 interval = STDIO_FLUSH_MS_DEFAULT;
  const char* text = env_text("PS3_STDIO_FLUSH_MS");
  if (text != nullptr && text[0] != '\0' && !stdio_parse_flush_ms(text, &interval)) {
    std::fprintf(stderr, "[stdio] %s=%s ignored (1..%u), using %u\n", "PS3_STDIO_FLUSH_MS", text, STDIO_FLUSH_MS_MAX,
                 STDIO_FLUSH_MS_DEFAULT);
    interval = STDIO_FLUSH_MS_DEFAULT;
  }
  g_interval.store(interval, std::memory_order_relaxed);
  g_wake = host_sem_create();
  if (g_wake == nullptr) {
    unbuffer_stdout();
    return;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::setvbuf(stdout, g_out_buffer, _IOFBF, sizeof g_out_buffer);
  std::setvbuf(stderr, g_err_buffer, _IOFBF, sizeof g_err_buffer);
  // A stream that was unbuffered keeps its old put position after setvbuf, and the C
  // library then writes the first piece of the next output straight through, cutting
  // that line in two. A seek to the current position resets it (it fails harmlessly on
  // pipes and terminals).
  std::fseek(stdout, 0, SEEK_CUR);
  std::fseek(stderr, 0, SEEK_CUR);
  host_thread_handle* t = host_thread_start(stdio_flush_thread, nullptr, 0, "stdio flush");
  if (t == nullptr) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    g_mode.store(STDIO_UNBUFFERED, std::memory_order_release);
    std::fprintf(stderr, "[stdio] flush thread failed to start; stdout/stderr unbuffered\n");
    return;
  }
  host_thread_detach(t);
  g_running.store(true, std::memory_order_release);
  g_mode.store(STDIO_BUFFERED, std::memory_order_release);
  std::atexit(stdio_atexit_flush);
  const signal_handler previous = std::signal(SIGABRT, stdio_abort_handler);
  g_previous_abort = previous == SIG_ERR ? nullptr : previous;
  stdio_crash_handlers_install();
  std::fprintf(stderr,
               "[stdio] stdout/stderr buffered (%u KB each), flushed every %u ms (PS3_STDIO_UNBUFFERED=1: unbuffered)\n",
               static_cast<u32>(STDIO_BUFFER_BYTES / 1024), interval);
}
