// The headless stand-in device: records every call with its arguments (a call trace
// tests compare), tracks resource states, backs buffers and textures with host memory
// and performs copies and target clears on it (draws are only recorded), completes
// fences when work is executed or when a test says, waits on an injected clock instead
// of sleeping, and fails a call or reports removal on request.
#pragma once
#include <string>
#include <vector>

#include "d3d12/d3d12_device.h"

// A call whose trace text begins with prefix answers result instead (D3D12_OK: no rule).
struct d3d12_standin_failure {
  std::string prefix;
  u32 result = D3D12_E_FAIL;
};

struct d3d12_standin_control {
  bool complete_on_signal = true;     // false: fences move only by d3d12_standin_complete
  u64 complete_at_ms = 0;             // injected clock time when every pending signal completes
  u64 remove_at_ms = 0;               // injected clock time when the device is removed (0: never)
  u32 removed_reason = D3D12_E_DEVICE_REMOVED;
  // The adapters enumeration finds (default: one hardware adapter).
  std::vector<d3d12_adapter_desc> adapters = {{"Stand-in GPU", 0x10DE, 0x1, false, 1ull << 30}};
  u32 warp_result = D3D12_OK;         // EnumWarpAdapter's answer
  bool tearing = false;               // whether tearing presents are allowed
  bool fill_clears = true;            // false: target clears are recorded, the memory left
                                      // as it is (benchmarks of the renderer's own work)
  std::vector<d3d12_standin_failure> failures;
};

// Installs the stand-in as g_d3d12_device, with a fresh state and control.
void d3d12_standin_install(const d3d12_standin_control& control);
d3d12_standin_control& d3d12_standin_control_now();
// The calls so far, one text each ("Signal(queue=3, fence=1, value=3)"), and forgetting
// them. At most D3D12_STANDIN_TRACE_MAX are kept (a long headless run stays bounded).
inline constexpr std::size_t D3D12_STANDIN_TRACE_MAX = 1u << 16;
const std::vector<std::string>& d3d12_standin_calls();
void d3d12_standin_clear_calls();
// Also writes every call's text as a line to the file at path (null: stops), at most
// D3D12_STANDIN_TRACE_MAX lines; false when the file does not open.
bool d3d12_standin_trace_to(const char* path);
// Completes every signal pending on the fence up to and including value.
void d3d12_standin_complete(d3d12_handle fence, u64 value);
// The injected clock, in milliseconds waited so far.
u64 d3d12_standin_clock_ms();
// Objects created and not yet released.
u32 d3d12_standin_live_objects();
// Barriers whose "before" state was not the resource's tracked state.
u32 d3d12_standin_state_errors();
// Every guest-shader pipeline description created so far, in order (reset on install).
const std::vector<d3d12_graphics_pipeline_desc>& d3d12_standin_graphics_pipelines();
// The source text of every shader compiled so far, by the name it was compiled as,
// in order (reset on install): what the stand-in's blobs stand for.
struct d3d12_standin_source {
  std::string name, profile, text;
};
const std::vector<d3d12_standin_source>& d3d12_standin_sources();
// Every sampler state created so far with its heap slot, in order (reset on install).
struct d3d12_standin_sampler {
  u32 slot;
  d3d12_sampler_state state;
};
const std::vector<d3d12_standin_sampler>& d3d12_standin_samplers();
// The host memory behind a resource (nullptr when none) and its tracked state.
u8* d3d12_standin_memory(d3d12_handle resource);
d3d12_state d3d12_standin_state(d3d12_handle resource);
