// The headless renderer stand-in of the Linux build: no window; it "opens" at once,
// is never closed and presents nothing; the logging back end stands in for the renderer.
#include <cstdio>

#include "d3d12/d3d12.h"

i32 rsx_backend_init(u32, u32, const char*) {
  d3d12_register_log_backend();
  return 0;
}
i32 d3d12_pump_messages() { return 0; }
void d3d12_present_gate() {}
bool d3d12_place_window(bool, int, int) { return false; }  // no window to place
