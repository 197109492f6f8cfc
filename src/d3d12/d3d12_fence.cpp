// The one place the renderer waits for the GPU, and the deferred-release lists.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "d3d12/d3d12.h"
#include "d3d12/d3d12_state.h"

// Holds the shared backend state and orders CPU work against the GPU with one fence.
// d3d12_signal_next queues an increasing value and the wait functions block until the fence
// reaches it. Handles passed to the defer functions are parked in one of two lists, picked by the
// low bit of frame_index, until a drain releases them. A drain does not wait, so its caller must
// know that the GPU is done with that list.
d3d12_backend_state g_d3d12;

static_assert(std::is_trivially_copyable_v<d3d12_backend_state>, "the state block is zeroed as bytes");
void d3d12_state_reset() { std::memset(&g_d3d12, 0, sizeof g_d3d12); }
const d3d12_device_ops* g_d3d12_device = nullptr;

// Expects the event to be armed for value already; value itself is only printed. Waiting in slices
// lets a stuck GPU be reported after each one, and false means the wait was given up with the
// fence not known to be reached.
bool d3d12_wait_fence(const char* step, u64 value) {
  const d3d12_device_ops& dev = *g_d3d12_device;
  for (u32 waited_s = 0;;) {
    if (dev.wait_event(g_d3d12.fence_event, D3D12_FENCE_SLICE_MS)) return true;
    waited_s += D3D12_FENCE_SLICE_MS / 1000;
    const u32 removed = dev.device_removed_reason();
    std::printf("[D3D12] %s STUCK %us: want %llu got %llu removed=0x%08lX%s\n", step, waited_s,
                static_cast<unsigned long long>(value), static_cast<unsigned long long>(dev.fence_completed(g_d3d12.fence)),
                static_cast<unsigned long>(removed), removed != 0 ? " (device removed, giving up)" : "");
    std::fflush(stdout);
    if (removed != 0) return false;
    // A GPU that stopped without removal must not keep the window from closing.
    if (d3d12_pump_messages() != 0 || g_d3d12.window_closed) {
      // Remembered so that later waits also give up after their first slice that times out.
      g_d3d12.window_closed = true;
      return false;
    }
  }
}

u64 d3d12_signal_next() {
  // Incremented before use, so the first value after a state reset is 1.
  const u64 value = ++g_d3d12.last_signalled;
  g_d3d12_device->signal(g_d3d12.queue, g_d3d12.fence, value);
  return value;
}

bool d3d12_wait_for_value(const char* step, u64 value) {
  const d3d12_device_ops& dev = *g_d3d12_device;
  // A value already reached needs no event.
  if (dev.fence_completed(g_d3d12.fence) >= value) return true;
  dev.set_event_on_completion(g_d3d12.fence, value, g_d3d12.fence_event);
  return d3d12_wait_fence(step, value);
}

// The new signal queues behind the work already submitted, so reaching it means that work has
// finished.
void d3d12_wait_for_gpu() { d3d12_wait_for_value("wait_for_gpu", d3d12_signal_next()); }

namespace {

void drain(d3d12_deferred_list& l) {
  for (u32 i = 0; i < l.resource_count; ++i) {
    if (l.resources[i] != 0) g_d3d12_device->release(l.resources[i]);
    l.resources[i] = 0;
  }
  for (u32 i = 0; i < l.pipeline_count; ++i) {
    if (l.pipelines[i] != 0) g_d3d12_device->release(l.pipelines[i]);
    l.pipelines[i] = 0;
  }
  l.resource_count = 0;
  l.pipeline_count = 0;
}

// Frames alternate between the two lists: frame 6 uses list 0 and frame 7 uses list 1.
d3d12_deferred_list& current_list() { return g_d3d12.deferred_release_lists[g_d3d12.frame_index & 1]; }

}  // namespace

void d3d12_defer_release(d3d12_handle resource) {
  if (resource == 0) return;
  // A full list is emptied on the spot, which resets its count to 0 and keeps the store below
  // within the array.
  if (current_list().resource_count == D3D12_DEFERRED_RESOURCES) {
    d3d12_wait_for_gpu();  // nothing listed is in use after this
    d3d12_release_deferred_all();
  }
  d3d12_deferred_list& l = current_list();
  l.resources[l.resource_count++] = resource;
}

void d3d12_defer_release_pipeline(d3d12_handle pipeline) {
  if (pipeline == 0) return;
  if (current_list().pipeline_count == D3D12_DEFERRED_PIPELINES) {
    d3d12_wait_for_gpu();
    d3d12_release_deferred_all();
  }
  d3d12_deferred_list& l = current_list();
  l.pipelines[l.pipeline_count++] = pipeline;
}

void d3d12_release_deferred_parity(u32 parity) { drain(g_d3d12.deferred_release_lists[parity & 1]); }

void d3d12_release_deferred_all() {
  for (d3d12_deferred_list& l : g_d3d12.deferred_release_lists) drain(l);
}

void d3d12_rest() {
  d3d12_backend_state& s = g_d3d12;
  if (!s.backend_ready || g_d3d12_device == nullptr) return;
  const d3d12_device_ops& dev = *g_d3d12_device;
  const u64 v = d3d12_signal_next();
  if (dev.fence_completed(s.fence) >= v) return;
  // One bounded wait, unlike d3d12_wait_for_value: on a timeout it simply returns, so callers
  // cannot take the GPU to be idle afterwards.
  if (dev.set_event_on_completion(s.fence, v, s.fence_event) == D3D12_OK) dev.wait_event(s.fence_event, D3D12_REST_WAIT_MS);
}
