// The headless window of the Linux build: it "opens" at once and shows nothing; its
// pump answers 0 until a test closes it (window_closed). The device is the stand-in;
// D3D12_STANDIN_TRACE=FILE writes its call trace to FILE, so a headless run shows what
// the renderer recorded.
#include <cstdio>

#include "d3d12/d3d12.h"
#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "ppu/env_switch.h"

bool d3d12_window_open(u32, u32, const char*, u64* window) {
  *window = 1;  // headless: any non-zero value
  return true;
}
void d3d12_window_destroy() {}
void d3d12_window_set_title(const char*) {}
i32 d3d12_pump_messages() { return g_d3d12.window_closed ? -1 : 0; }
bool d3d12_place_window(bool, int, int) { return false; }  // no window to place

const d3d12_device_ops* d3d12_platform_device() {
  d3d12_standin_install({});
  const char* trace = env_text("D3D12_STANDIN_TRACE");
  if (trace != nullptr && !d3d12_standin_trace_to(trace))
    std::fprintf(stderr, "[D3D12] D3D12_STANDIN_TRACE: %s does not open for writing\n", trace);
  return g_d3d12_device;
}
