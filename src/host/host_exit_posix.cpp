// Ending the process at once (Linux).
#include <unistd.h>

#include <atomic>

#include "host/host.h"

namespace {
// Swaps the installed hook out before calling it, so racing exits run it once, then calls _exit.
std::atomic<void (*)()> g_exit_hook{nullptr};
}

void host_set_exit_hook(void (*hook)()) { g_exit_hook.store(hook); }

void host_exit_now(int code) {
  if (void (*hook)() = g_exit_hook.exchange(nullptr)) hook();
  _exit(code);
}
