// The headless stand-in device (see d3d12_standin_device.h).
#include "d3d12/d3d12_standin_device.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace {

struct standin_fence {
  u64 completed = 0;
  std::vector<u64> pending;  // signalled values not yet reached
};

struct standin_state {
  d3d12_standin_control control;
  std::vector<std::string> calls;
  std::map<d3d12_handle, standin_fence> fences;
  std::map<d3d12_handle, std::pair<d3d12_handle, u64>> armed;  // event -> fence, value
  d3d12_handle next_handle = 1;
  u32 live = 0;
  u64 clock_ms = 0;
  u32 back_buffer = 0;
};
standin_state g_s;  // render thread (or the test's thread) only

void log_call(const char* fmt, unsigned long long a, unsigned long long b, unsigned long long c) {
  char text[160];
  std::snprintf(text, sizeof text, fmt, a, b, c);
  g_s.calls.emplace_back(text);
}

bool removed() { return g_s.control.remove_at_ms != 0 && g_s.clock_ms >= g_s.control.remove_at_ms; }

u32 create_committed_resource(d3d12_heap_kind heap, u64 bytes, d3d12_handle* resource) {
  const d3d12_handle h = g_s.next_handle++;
  log_call("CreateCommittedResource(heap=%llu, bytes=%llu) -> %llu", heap, bytes, h);
  ++g_s.live;
  *resource = h;
  return D3D12_OK;
}

u32 create_fence(u64 initial, d3d12_handle* fence) {
  const d3d12_handle h = g_s.next_handle++;
  log_call("CreateFence(initial=%llu) -> %llu", initial, h, 0);
  g_s.fences[h].completed = initial;
  ++g_s.live;
  *fence = h;
  return D3D12_OK;
}

u32 signal(d3d12_handle queue, d3d12_handle fence, u64 value) {
  log_call("Signal(queue=%llu, fence=%llu, value=%llu)", queue, fence, value);
  standin_fence& f = g_s.fences[fence];
  if (g_s.control.complete_on_signal && !removed()) {
    f.completed = std::max(f.completed, value);
  } else {
    f.pending.push_back(value);
  }
  return D3D12_OK;
}

u64 fence_completed(d3d12_handle fence) {
  if (removed()) return ~0ull;  // a removed device reports every fence as passed
  return g_s.fences[fence].completed;
}

u32 set_event_on_completion(d3d12_handle fence, u64 value, d3d12_handle event) {
  log_call("SetEventOnCompletion(fence=%llu, value=%llu, event=%llu)", fence, value, event);
  g_s.armed[event] = {fence, value};
  return D3D12_OK;
}

bool wait_event(d3d12_handle event, u32 ms) {
  auto it = g_s.armed.find(event);
  if (it == g_s.armed.end()) {
    g_s.clock_ms += ms;
    return false;
  }
  if (g_s.fences[it->second.first].completed >= it->second.second) {
    g_s.armed.erase(it);
    return true;
  }
  g_s.clock_ms += ms;  // the whole slice passes unless the test made work complete in it
  if (g_s.control.complete_at_ms == 0 || g_s.clock_ms < g_s.control.complete_at_ms || removed()) return false;
  for (auto& [handle, f] : g_s.fences) {
    for (u64 v : f.pending) f.completed = std::max(f.completed, v);
    f.pending.clear();
  }
  g_s.control.complete_at_ms = 0;
  g_s.armed.erase(it);
  return true;
}

u32 reset_allocator(d3d12_handle allocator) {
  log_call("ResetAllocator(%llu)", allocator, 0, 0);
  return D3D12_OK;
}
u32 reset_list(d3d12_handle list, d3d12_handle allocator) {
  log_call("ResetList(%llu, allocator=%llu)", list, allocator, 0);
  return D3D12_OK;
}
u32 close_list(d3d12_handle list) {
  log_call("Close(%llu)", list, 0, 0);
  return D3D12_OK;
}
void execute(d3d12_handle queue, d3d12_handle list) { log_call("Execute(queue=%llu, list=%llu)", queue, list, 0); }
u32 present(d3d12_handle swap_chain, u32 sync_interval, u32 flags) {
  log_call("Present(%llu, sync=%llu, flags=%llu)", swap_chain, sync_interval, flags);
  g_s.back_buffer ^= 1;
  return D3D12_OK;
}
u32 current_back_buffer(d3d12_handle) { return g_s.back_buffer; }

u32 device_removed_reason() { return removed() ? g_s.control.removed_reason : 0; }

void release(d3d12_handle object) {
  log_call("Release(%llu)", object, 0, 0);
  if (g_s.live > 0) --g_s.live;
}

const d3d12_device_ops k_standin = {
    .create_committed_resource = create_committed_resource,
    .create_fence = create_fence,
    .signal = signal,
    .fence_completed = fence_completed,
    .set_event_on_completion = set_event_on_completion,
    .wait_event = wait_event,
    .device_removed_reason = device_removed_reason,
    .reset_allocator = reset_allocator,
    .reset_list = reset_list,
    .close_list = close_list,
    .execute = execute,
    .present = present,
    .current_back_buffer = current_back_buffer,
    .release = release,
};

}  // namespace

void d3d12_standin_install(const d3d12_standin_control& control) {
  g_s = standin_state{};
  g_s.control = control;
  g_d3d12_device = &k_standin;
}

d3d12_standin_control& d3d12_standin_control_now() { return g_s.control; }
const std::vector<std::string>& d3d12_standin_calls() { return g_s.calls; }
void d3d12_standin_clear_calls() { g_s.calls.clear(); }

void d3d12_standin_complete(d3d12_handle fence, u64 value) {
  standin_fence& f = g_s.fences[fence];
  f.completed = std::max(f.completed, value);
  std::erase_if(f.pending, [value](u64 v) { return v <= value; });
}

u64 d3d12_standin_clock_ms() { return g_s.clock_ms; }
u32 d3d12_standin_live_objects() { return g_s.live; }
