// Crash flush on Linux: the fatal signals flush the console buffers, then go on to the
// handler that was there before (a fault handler may still take the fault) or, when
// there was none, to the default action.
#include "ppu/console.h"

#include <signal.h>

#include <cerrno>

namespace {

constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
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
