// The quit sequence: when the window is closed, every registered system-utility
// callback is asked to exit the game (status 0x101), the game gets a grace period to
// end the process itself, and otherwise the quit thread ends it with code 0, waiting a
// little longer while a save is being written.
#pragma once

// Requests the quit sequence once; later calls do nothing. Prints "[quit] requested
// (reason)" and starts the quit thread, then returns. When no thread can be started
// the process ends at once with code 0. A null reason reads "host".
void quit_request(const char* reason);
// Whether the quit sequence has been requested (long waits of other threads give up then).
bool quit_was_requested();
// The quit thread's body: queues the exit-game requests, waits, ends the process.
// Never returns.
[[noreturn]] void quit_grace_thread(void* unused);

// Seams of the quit thread; set before a request (tests inject them).
struct quit_hooks {
  // Sleeps ms milliseconds; every wait of the quit thread goes through it.
  void (*sleep_ms)(unsigned ms);
};
extern quit_hooks g_quit_hooks;
