// The quit sequence (see sysutil_quit.h). The request comes from the render thread; the
// exit-game entries go through the guest-callback FIFO, so the game's callbacks run on
// its own thread at its next pump, and the quit thread only waits and ends the process.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "host/host.h"
#include "ppu/console.h"
#include "sysutil/cellSysutil.h"
#include "sysutil/sysutil_internal.h"
#include "sysutil/sysutil_quit.h"

quit_hooks g_quit_hooks = {host_sleep_ms};

namespace {

std::atomic<u32> quit_requested{0};

// Ends the process with code 0 once every output stream is out, without static
// destructors (guest threads may still run).
[[noreturn]] void quit_end_process() {
  std::fflush(nullptr);
  stdio_exit_process(0);
}

int grace_ms() {
  const char* v = host_env_get("PS3_QUIT_GRACE_MS");
  if (v == nullptr || v[0] == '\0') return QUIT_GRACE_DEFAULT_MS;
  const int ms = std::atoi(v);
  return ms < 1 ? 0 : ms;
}

i32 save_busy() { return g_sysutil_hooks.savedata_busy != nullptr ? g_sysutil_hooks.savedata_busy() : 0; }

}  // namespace

void quit_request(const char* reason) {
  if (quit_requested.exchange(1, std::memory_order_acq_rel) != 0) return;
  std::printf("[quit] requested (%s)\n", reason != nullptr ? reason : "host");
  std::fflush(stdout);
  auto* t = host_thread_start(quit_grace_thread, nullptr, 0, nullptr);
  if (t == nullptr) quit_end_process();
  host_thread_detach(t);
}

bool quit_was_requested() { return quit_requested.load(std::memory_order_acquire) != 0; }

void quit_grace_thread(void*) {
  const int grace = grace_ms();
  int asked = 0;
  for (u32 slot = 0; slot < SYSUTIL_CALLBACK_SLOTS; slot++) {
    const sysutil_slot_view s = sysutil_slot(slot);
    if (s.registered == 0 || s.func == 0) continue;
    const u64 args[SYSUTIL_FIFO_ARGS] = {SYSUTIL_STATUS_EXITGAME, 0, s.userdata, 0, 0, 0, 0, 0};
    sysutil_fifo_push(s.func, args);  // a node that cannot be allocated is skipped; the slot still counts
    ++asked;
  }
  std::printf("[quit] REQUEST_EXITGAME to %d sysutil callback(s); waiting up to %d ms for the game\n", asked, grace);
  std::fflush(stdout);
  for (int waited = 0; waited < grace; waited += QUIT_STEP_MS) g_quit_hooks.sleep_ms(QUIT_STEP_MS);
  int save_waited = 0;
  while (save_busy() != 0 && save_waited < QUIT_SAVE_WAIT_MAX_MS) {
    g_quit_hooks.sleep_ms(QUIT_STEP_MS);
    save_waited += QUIT_STEP_MS;
  }
  std::printf("[quit] the game did not exit on its own; ending it (save in flight: %s, waited %d ms) -> exit 0\n",
              save_busy() != 0 ? "yes, gave up" : "no", save_waited);
  quit_end_process();
}
