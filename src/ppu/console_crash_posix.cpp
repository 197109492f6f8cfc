// Crash flush on Linux. Faults (SIGSEGV, SIGBUS) belong to the guest fault handler
// first: the flush runs only when it passes one on (the platform layer's passed-on
// hook), so a fault the handler takes costs nothing. SIGILL and SIGFPE flush, then go
// on to the handler that was there before or to the default action. Everything here
// runs in a signal handler: the flush wakes the flush thread with a semaphore post and
// polls with sleeps, both async-signal-safe.
#include "host/host.h"
#include "ppu/console.h"

#include <signal.h>

#include <cerrno>

namespace {

constexpr int crash_signals[] = {SIGILL, SIGFPE};
constexpr int crash_signal_count = sizeof crash_signals / sizeof crash_signals[0];
struct sigaction g_previous[crash_signal_count];

int slot_of(int sig) {
  for (int i = 0; i < crash_signal_count; ++i) {
    if (crash_signals[i] == sig) return i;
  }
  return 0;
}

void stdio_crash_signal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  stdio_sync_flush();
  const struct sigaction& previous = g_previous[slot_of(sig)];
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(sig, info, context);
  } else if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL &&
             previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
    previous.sa_handler(sig);
  } else {
    // Default action: a fault re-runs its instruction into it; a sent signal is re-raised.
    sigaction(sig, &previous, nullptr);
    if (info == nullptr || info->si_code <= 0) raise(sig);
  }
  errno = saved_errno;
}

}  // namespace

void stdio_crash_handlers_install() {
  host_fault_passed_hook_install(stdio_sync_flush);
  for (int i = 0; i < crash_signal_count; ++i) {
    struct sigaction action = {};
    action.sa_sigaction = stdio_crash_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (sigaction(crash_signals[i], &action, &g_previous[i]) != 0) {
      g_previous[i] = {};
      g_previous[i].sa_handler = SIG_DFL;
    }
  }
}
