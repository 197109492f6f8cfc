// How a guest-shader pipeline description is read from a record's keys: constexpr, so
// that d3d12_fp_pipeline_values_win32.cpp checks the values against the Direct3D 12
// headers at compile time.
#pragma once
#include "guest_types.h"

// D3D12_CULL_MODE: none (1) when culling is off, front (2) when bit 1 is set, else back (3).
constexpr u32 d3d12_fp_cull_mode(u32 cull_key, bool cull_off) {
  if ((cull_key & 1) == 0 || cull_off) return 1;
  return (cull_key & 2) != 0 ? 2 : 3;
}
// A 3-bit comparison or stencil-operation code of the depth-stencil key + 1 is the
// Direct3D value.
constexpr u32 d3d12_fp_ds_code(u64 ds_key, u32 low_bit) { return static_cast<u32>((ds_key >> low_bit) & 7) + 1; }
// Blend fields of the blend key (Direct3D values); disabled blending: one, zero, add.
constexpr u32 k_d3d12_blend_one = 2, k_d3d12_blend_zero = 1, k_d3d12_blend_op_add = 1;
constexpr u32 d3d12_fp_blend_field(u32 blend_key, u32 low_bit, u32 bits) {
  return (blend_key >> low_bit) & ((1u << bits) - 1);
}
// DXGI colour format of a target from the surface format's low 5 bits (offscreen).
constexpr u32 d3d12_fp_colour_format(u32 colour_target_offset, u32 surface_format) {
  if (colour_target_offset == 0) return 28;  // R8G8B8A8_UNORM
  switch (surface_format & 0x1F) {
    case 11: return 10;  // R16G16B16A16_FLOAT
    case 12: return 2;   // R32G32B32A32_FLOAT
    case 13: return 41;  // R32_FLOAT
    default: return 28;
  }
}
