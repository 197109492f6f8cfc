// The mappings from RSX values to Direct3D 12 values that the render-state keys use, as
// tables (constexpr, so the Windows build checks them against the Direct3D headers).
#pragma once
#include "guest_types.h"

struct d3d12_value_code {
  u32 rsx;
  u32 code;
};

// Stencil operations: unlisted values keep (code 0); the Direct3D operation is code + 1.
inline constexpr d3d12_value_code k_d3d12_stencil_ops[] = {
    {0x1E00, 0}, {0, 1}, {0x1E01, 2}, {0x1E02, 3}, {0x1E03, 4}, {0x150A, 5}, {0x8507, 6}, {0x8508, 7},
};

// Blend factors: RSX value, colour factor, alpha factor; unlisted values are "one".
struct d3d12_factor_row {
  u32 rsx, colour, alpha;
};
inline constexpr d3d12_factor_row k_d3d12_blend_factors[] = {
    {0, 1, 1},        {0x300, 3, 5},    {0x301, 4, 6},    {0x302, 5, 5},    {0x303, 6, 6},
    {0x304, 7, 7},    {0x305, 8, 8},    {0x306, 9, 7},    {0x307, 10, 8},   {0x308, 11, 11},
    {0x8001, 14, 14}, {0x8002, 15, 15}, {0x8003, 14, 14}, {0x8004, 15, 15},
};
inline constexpr u32 D3D12_BLEND_VALUE_ONE = 2;

// Blend equations; unlisted values add.
inline constexpr d3d12_value_code k_d3d12_blend_ops[] = {{0x8007, 4}, {0x8008, 5}, {0x800A, 2}, {0x800B, 3}};
inline constexpr u32 D3D12_BLEND_OP_VALUE_ADD = 1;

// Comparison values are 0x200 + code: 0 never ... 7 always; the Direct3D value is code + 1.
constexpr u32 d3d12_compare_code_of(u32 rsx_func) { return rsx_func & 7; }

template <unsigned N>
constexpr u32 d3d12_table_lookup(const d3d12_value_code (&table)[N], u32 value, u32 fallback) {
  for (const d3d12_value_code& r : table)
    if (r.rsx == value) return r.code;
  return fallback;
}
constexpr u32 d3d12_stencil_op_code_of(u32 rsx_op) { return d3d12_table_lookup(k_d3d12_stencil_ops, rsx_op, 0); }
constexpr u32 d3d12_blend_op_of(u32 rsx_equation) {
  return d3d12_table_lookup(k_d3d12_blend_ops, rsx_equation, D3D12_BLEND_OP_VALUE_ADD);
}
constexpr u32 d3d12_blend_factor_of(u32 rsx_factor, bool alpha) {
  for (const d3d12_factor_row& r : k_d3d12_blend_factors)
    if (r.rsx == rsx_factor) return alpha ? r.alpha : r.colour;
  return D3D12_BLEND_VALUE_ONE;
}
