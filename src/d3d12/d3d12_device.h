// The device seam: exactly the Direct3D 12 and DXGI operations the renderer calls, as
// one table over small integer handles (0 = none). The Windows build fills it with the
// real calls (d3d12_device_win32.cpp); both builds have the headless stand-in device
// (d3d12_standin_device.h) that tests install. Results are HRESULT values (0 = success).
#pragma once
#include "guest_types.h"

using d3d12_handle = u64;

inline constexpr u32 D3D12_OK = 0;
inline constexpr u32 D3D12_E_FAIL = 0x80004005;
inline constexpr u32 D3D12_E_NOTIMPL = 0x80004001;
inline constexpr u32 D3D12_E_DEVICE_REMOVED = 0x887A0005;

enum d3d12_heap_kind : u32 { D3D12_HEAP_DEFAULT = 1, D3D12_HEAP_UPLOAD = 2, D3D12_HEAP_READBACK = 3 };

struct d3d12_device_ops {
  // A committed buffer of bytes in the heap.
  u32 (*create_committed_resource)(d3d12_heap_kind heap, u64 bytes, d3d12_handle* resource);
  // Fences. signal: the queue sets the fence to value once the work before it is done.
  u32 (*create_fence)(u64 initial, d3d12_handle* fence);
  u32 (*signal)(d3d12_handle queue, d3d12_handle fence, u64 value);
  u64 (*fence_completed)(d3d12_handle fence);
  // Arms event to fire once the fence reaches value.
  u32 (*set_event_on_completion)(d3d12_handle fence, u64 value, d3d12_handle event);
  // Waits up to ms for the event; true when it fired.
  bool (*wait_event)(d3d12_handle event, u32 ms);
  // The device-removed reason; 0 while the device works.
  u32 (*device_removed_reason)();
  // Command recording and submission (one direct list over per-back-buffer allocators).
  u32 (*reset_allocator)(d3d12_handle allocator);
  u32 (*reset_list)(d3d12_handle list, d3d12_handle allocator);
  u32 (*close_list)(d3d12_handle list);
  void (*execute)(d3d12_handle queue, d3d12_handle list);
  // Present(sync interval, flags); the swap chain's current back-buffer index after it.
  u32 (*present)(d3d12_handle swap_chain, u32 sync_interval, u32 flags);
  u32 (*current_back_buffer)(d3d12_handle swap_chain);
  // Drops the renderer's reference to an object.
  void (*release)(d3d12_handle object);
};

// The device the renderer uses: the real one on Windows after bring-up, or a test's.
extern const d3d12_device_ops* g_d3d12_device;
