// Ending the process at once (Windows): TerminateProcess skips the libraries' detach
// routines, which ExitProcess (and so _Exit) would run after stopping the other threads.
#include <windows.h>

#include <atomic>

#include "host/host.h"

namespace {
std::atomic<void (*)()> g_exit_hook{nullptr};
}

void host_set_exit_hook(void (*hook)()) { g_exit_hook.store(hook); }

void host_exit_now(int code) {
  if (void (*hook)() = g_exit_hook.exchange(nullptr)) hook();
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  for (;;) Sleep(INFINITE);  // TerminateProcess does not return for the calling process
}
