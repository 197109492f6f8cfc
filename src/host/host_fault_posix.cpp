// The fault handler on Linux: SIGSEGV and SIGBUS, given the faulting data address.
// One entry serves them: the write trap is asked first, then the installed function;
// a fault neither takes goes to the passed-on hook and back to the previous handler:
// restored, so that the faulting instruction faults again into it on return.
#include "host.h"
#include "host_internal.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace {

constexpr int fault_signals[] = {SIGSEGV, SIGBUS};
constexpr int fault_signal_count = sizeof fault_signals / sizeof fault_signals[0];

std::atomic<host_fault_fn> g_fault_fn{nullptr};
std::atomic<host_fault_passed_fn> g_passed_fn{nullptr};
struct sigaction g_previous[fault_signal_count];
std::mutex g_install_lock;

int signal_slot(int sig) {
  for (int i = 0; i < fault_signal_count; ++i) {
    if (fault_signals[i] == sig) return i;
  }
  return 0;
}

void host_fault_on_signal(int sig, siginfo_t* info, void* context) {
  int saved_errno = errno;
  host_fault_fn fn = g_fault_fn.load(std::memory_order_acquire);
  // Only a real fault re-runs its instruction; a signal sent by a process does not.
  bool from_fault = info != nullptr && info->si_code > 0;
  if (from_fault && host_write_trap_offer(info->si_addr, context)) {
    errno = saved_errno;
    return;
  }
  if (from_fault && fn != nullptr && fn(info->si_addr)) {
    errno = saved_errno;
    return;
  }
  if (host_fault_passed_fn passed = g_passed_fn.load(std::memory_order_acquire)) passed();
  sigaction(sig, &g_previous[signal_slot(sig)], nullptr);
  if (!from_fault) raise(sig);
  errno = saved_errno;
}

// Puts host_fault_on_signal in front of SIGSEGV and SIGBUS (once: the previous
// handler stays the one saved then). Under g_install_lock.
void take_fault_signals() {
  for (int i = 0; i < fault_signal_count; ++i) {
    struct sigaction current;
    if (sigaction(fault_signals[i], nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
        current.sa_sigaction == host_fault_on_signal) {
      continue;  // already ours: the previous handler stays the one saved then
    }
    struct sigaction action = {};
    action.sa_sigaction = host_fault_on_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(fault_signals[i], &action, &g_previous[i]);
  }
}

}  // namespace

void host_fault_handler_install(host_fault_fn fn) {
  std::lock_guard<std::mutex> lock(g_install_lock);
  g_fault_fn.store(fn, std::memory_order_release);
  take_fault_signals();
}

void host_fault_signals_take() {
  std::lock_guard<std::mutex> lock(g_install_lock);
  take_fault_signals();
}

void host_fault_passed_hook_install(host_fault_passed_fn fn) {
  std::lock_guard<std::mutex> lock(g_install_lock);
  g_passed_fn.store(fn, std::memory_order_release);
  take_fault_signals();
}
