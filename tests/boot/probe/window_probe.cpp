// The game's window without a game: runs start-up's render thread for real (the
// renderer stand-in's window, its placement, message pump and close) and waits, so
// that a script can look at the window and close it. Closing it ends the process with
// code 0 through the default quit; otherwise it gives up with code 3.
//   window_probe [seconds]
#include <cstdio>
#include <cstdlib>

#include "boot/boot.h"
#include "boot/render_loop.h"
#include "host/host.h"

static void render_thread(void*) { host_window_thread(nullptr); }

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  rsx_init_event = host_event_create(true, false);
  host_thread_handle* t = host_thread_start(render_thread, nullptr, BOOT_RENDER_STACK, "rsx render");
  if (t == nullptr || !host_event_wait(rsx_init_event, BOOT_RSX_WAIT_MS)) {
    std::printf("[probe] the render thread did not come up\n");
    return 2;
  }
  std::printf("[probe] window up\n");
  std::fflush(stdout);
  host_sleep_ms(static_cast<unsigned>(seconds) * 1000u);
  std::printf("[probe] nobody closed the window\n");
  return 3;
}
