// The headless window of the Linux build: it "opens" at once and presents nothing; its
// pump answers 0 until a test closes it (window_closed); the logging back end stands in
// for the renderer's operations.
#include <cstdio>

#include "d3d12/d3d12.h"
#include "d3d12/d3d12_state.h"

i32 rsx_backend_init(u32, u32, const char*) {
  d3d12_register_log_backend();
  return 0;
}
i32 d3d12_pump_messages() { return g_d3d12.window_closed ? -1 : 0; }
bool d3d12_place_window(bool, int, int) { return false; }  // no window to place
