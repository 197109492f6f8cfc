// The fixture of the indexed-draw tests: guest memory with one vertex array (vertex i
// has attribute 0 = (i, 0, 0, 1)), an index array written by each case, and the VP
// vertex ring and index ring as host memory, on the stand-in device.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "d3d12/d3d12_index.h"
#include "d3d12/d3d12_record.h"
#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "d3d12/d3d12_vertex.h"
#include "gcm/gcm.h"
#include "gcm/gcm_pacing.h"
#include "gcm/rsx_state.h"
#include "guest_kit.h"

struct D3d12IndexedFixture : ::testing::Test {
  static constexpr u32 k_array = 0x100000;   // local offset of the vertex array
  static constexpr u32 k_indices = 0x80000;  // local offset of the index array
  static constexpr u32 k_array_vertices = 64;

  static u32 f2u(f32 f) {
    u32 u;
    std::memcpy(&u, &f, 4);
    return u;
  }
  static u32 no_display(u32 offset) { return offset == 0 ? 1 : 0; }

  void SetUp() override {
    kit_guest_space();
    d3d12_standin_install({});
    d3d12_state_reset();
    d3d12_capture_test_reset();
    d3d12_vertex_test_reset();
    d3d12_upload_test_reset();
    d3d12_switches_test_reset();
    d3d12_index_test_reset();
    d3d12_backend_state& s = g_d3d12;
    s.queue = 100;
    s.swap_chain = 300;
    s.allocators[0] = 10;
    s.allocators[1] = 11;
    s.list = 20;
    g_d3d12_device->create_fence(0, &s.fence);
    s.present_enable = true;
    s.backend_ready = true;
    s.pipeline_ready = true;
    s.guest_width = 1280;
    s.guest_height = 720;
    ring = static_cast<u8*>(std::calloc(2, D3D12_VP_RING_HALF));
    index_ring = static_cast<u8*>(std::calloc(2, D3D12_INDEX_RING_HALF_BYTES));
    s.vp_root = 2;
    s.vp.vertex_ring = 3;
    s.vp.vertex_map = ring;
    s.vp.index_ring = 4;
    s.vp.index_map = index_ring;
    g_d3d12_capture_gcm.offset_is_display = no_display;
    rsx_state_reset(&state);
    state.program.length = 16;
    state.surface.clip_width = 1280;
    state.surface.clip_height = 720;
    const u32 base = cellGcmResolveLocated(1, k_array);
    for (u32 i = 0; i < k_array_vertices; ++i) kit_write32(base + 4 * i, f2u(static_cast<f32>(i)));
    state.arrays[0] = {0x142, k_array, 4, 1, 2, 0, 1};
    state.draw.index_address = k_indices;
    state.draw.index_dma = 0x10;  // local memory, 16-bit indices
    s.capture.rsx_state_ptr = &state;
    d3d12_standin_clear_calls();
  }
  void TearDown() override {
    d3d12_capture_test_reset();
    d3d12_index_test_reset();
    d3d12_state_reset();
    g_d3d12_capture_gcm.offset_is_display = cellGcmOffsetIsDisplay;
    std::free(ring);
    std::free(index_ring);
  }
  // Writes the index array from position 0 (16- or 32-bit by the format word).
  void indices(std::initializer_list<u32> values, u32 at = 0) {
    const u32 base = cellGcmResolveLocated(1, k_indices);
    const bool is16 = ((state.draw.index_dma >> 4) & 0xF) == 1;
    u32 i = at;
    for (u32 v : values) {
      if (is16) kit_write16(base + 2 * i, static_cast<u16>(v));
      else kit_write32(base + 4 * i, v);
      ++i;
    }
  }
  // Indices count written into the current half of the index ring from position at.
  std::vector<u32> ring_indices(u32 at, u32 count) const {
    const u32* half = reinterpret_cast<const u32*>(index_ring + (g_d3d12.ring_parity & 1) * D3D12_INDEX_RING_HALF_BYTES);
    return std::vector<u32>(half + at, half + at + count);
  }
  // Attribute-0 x of host vertex k of the current half.
  u32 host_x(u32 k) const {
    f32 x;
    std::memcpy(&x, ring + (g_d3d12.ring_parity & 1) * u64{D3D12_VP_RING_HALF} + 256ull * k, 4);
    return static_cast<u32>(x);
  }
  std::vector<u32> host_xs(u32 from, u32 count) const {
    std::vector<u32> out;
    for (u32 k = 0; k < count; ++k) out.push_back(host_x(from + k));
    return out;
  }
  rsx_state state;
  u8* ring = nullptr;
  u8* index_ring = nullptr;
};
