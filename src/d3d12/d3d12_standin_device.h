// The headless stand-in device: records every call with its arguments (a call trace
// tests compare), completes fences when work is executed or when a test says, waits on
// an injected clock instead of sleeping, and fails or reports removal on request.
#pragma once
#include <string>
#include <vector>

#include "d3d12/d3d12_device.h"

struct d3d12_standin_control {
  bool complete_on_signal = true;     // false: fences move only by d3d12_standin_complete
  u64 complete_at_ms = 0;             // injected clock time when every pending signal completes
  u64 remove_at_ms = 0;               // injected clock time when the device is removed (0: never)
  u32 removed_reason = D3D12_E_DEVICE_REMOVED;
};

// Installs the stand-in as g_d3d12_device, with a fresh state and control.
void d3d12_standin_install(const d3d12_standin_control& control);
d3d12_standin_control& d3d12_standin_control_now();
// The calls so far, one text each ("Signal(fence=1, value=3)"), and forgetting them.
const std::vector<std::string>& d3d12_standin_calls();
void d3d12_standin_clear_calls();
// Completes every signal pending on the fence up to and including value.
void d3d12_standin_complete(d3d12_handle fence, u64 value);
// The injected clock, in milliseconds waited so far.
u64 d3d12_standin_clock_ms();
// Objects created and not yet released.
u32 d3d12_standin_live_objects();
