// Render-target readback into guest memory, for R8G8B8A8 colour targets. 1x1 targets are
// copied at the end of every replay into a small buffer of the back-buffer parity and
// written at the begin of the next replay of that parity (no extra GPU wait); main-memory
// targets a record wrote colour into are copied into one growing buffer and written right
// after the list was executed, after a full GPU wait, scaled back to guest size and in
// Morton order when the surface is swizzled. Render thread only.
#pragma once
#include "d3d12/d3d12_state.h"

inline constexpr u32 D3D12_READBACK_1X1_SLOTS = 4;      // 256 bytes each in a 1 KiB buffer
inline constexpr u32 D3D12_READBACK_MAIN_TARGETS = 64;  // main-memory targets per replay

struct d3d12_readback_entry {
  u32 target;
  u64 offset;
  u32 row_pitch;
};

struct d3d12_readback_state {
  d3d12_handle small[2];  // per parity, created on first need
  u32 slot_address[2][D3D12_READBACK_1X1_SLOTS];
  u32 slot_count[2];
  d3d12_handle main;
  u64 main_capacity;
  d3d12_readback_entry list[D3D12_READBACK_MAIN_TARGETS];
  u32 list_count;
  u64 running;
};
extern d3d12_readback_state g_d3d12_readback;

// Frame begin of parity frame_index & 1: that parity's 1x1 pixels into guest memory.
void d3d12_readback_frame_begin(d3d12_backend_state& s);
// Frame end, before Close: the 1x1 copies, then the main copies.
void d3d12_readback_copies(d3d12_backend_state& s);
// After Execute: wait for the GPU and write the main copies into guest memory.
void d3d12_readback_main_write(d3d12_backend_state& s);
// Forgets the buffers (releasing nothing) and re-reads the switches (tests).
void d3d12_readback_test_reset();
