// The render-state keys carry Direct3D 12 values: checked here, at compile time,
// against the Direct3D 12 headers of the Windows build.
#include <d3d12.h>

#include "d3d12/d3d12_key_tables.h"

// Comparison code + 1 is the Direct3D comparison.
static_assert(d3d12_compare_code_of(0x200) + 1 == D3D12_COMPARISON_FUNC_NEVER);
// The low three bits carry the code: 0x201 & 7 is 1, and 1 + 1 is 2, the value of LESS.
static_assert(d3d12_compare_code_of(0x201) + 1 == D3D12_COMPARISON_FUNC_LESS);
static_assert(d3d12_compare_code_of(0x202) + 1 == D3D12_COMPARISON_FUNC_EQUAL);
static_assert(d3d12_compare_code_of(0x203) + 1 == D3D12_COMPARISON_FUNC_LESS_EQUAL);
static_assert(d3d12_compare_code_of(0x204) + 1 == D3D12_COMPARISON_FUNC_GREATER);
static_assert(d3d12_compare_code_of(0x205) + 1 == D3D12_COMPARISON_FUNC_NOT_EQUAL);
static_assert(d3d12_compare_code_of(0x206) + 1 == D3D12_COMPARISON_FUNC_GREATER_EQUAL);
// The top of the range: 0x207 gives code 7, so ALWAYS is 8.
static_assert(d3d12_compare_code_of(0x207) + 1 == D3D12_COMPARISON_FUNC_ALWAYS);

// Stencil operation code + 1 is the Direct3D operation.
static_assert(d3d12_stencil_op_code_of(0x1E00) + 1 == D3D12_STENCIL_OP_KEEP);
// RSX value 0 has a row of its own with code 1. Without that row it would fall back to code 0 and
// turn into KEEP.
static_assert(d3d12_stencil_op_code_of(0) + 1 == D3D12_STENCIL_OP_ZERO);
static_assert(d3d12_stencil_op_code_of(0x1E01) + 1 == D3D12_STENCIL_OP_REPLACE);
// 0x1E02 and 0x1E03 stop at the limits, while 0x8507 and 0x8508 below wrap around. Swapping the
// pairs would still compile elsewhere, so the difference is pinned here.
static_assert(d3d12_stencil_op_code_of(0x1E02) + 1 == D3D12_STENCIL_OP_INCR_SAT);
static_assert(d3d12_stencil_op_code_of(0x1E03) + 1 == D3D12_STENCIL_OP_DECR_SAT);
static_assert(d3d12_stencil_op_code_of(0x150A) + 1 == D3D12_STENCIL_OP_INVERT);
static_assert(d3d12_stencil_op_code_of(0x8507) + 1 == D3D12_STENCIL_OP_INCR);
static_assert(d3d12_stencil_op_code_of(0x8508) + 1 == D3D12_STENCIL_OP_DECR);

// Blend factors, colour and alpha, are Direct3D blend values.
static_assert(d3d12_blend_factor_of(0, false) == D3D12_BLEND_ZERO);
// 1 has no row in the table, so this checks the fallback, D3D12_BLEND_VALUE_ONE.
static_assert(d3d12_blend_factor_of(1, false) == D3D12_BLEND_ONE);
static_assert(d3d12_blend_factor_of(0x300, false) == D3D12_BLEND_SRC_COLOR);
// Direct3D 12 does not accept colour factors in the alpha slots, so the alpha column replaces
// them: 0x300 is 3 for colour and 5 for alpha. The same holds for 0x301, 0x306 and 0x307.
static_assert(d3d12_blend_factor_of(0x300, true) == D3D12_BLEND_SRC_ALPHA);
static_assert(d3d12_blend_factor_of(0x301, false) == D3D12_BLEND_INV_SRC_COLOR);
static_assert(d3d12_blend_factor_of(0x301, true) == D3D12_BLEND_INV_SRC_ALPHA);
static_assert(d3d12_blend_factor_of(0x302, false) == D3D12_BLEND_SRC_ALPHA);
static_assert(d3d12_blend_factor_of(0x303, false) == D3D12_BLEND_INV_SRC_ALPHA);
static_assert(d3d12_blend_factor_of(0x304, false) == D3D12_BLEND_DEST_ALPHA);
static_assert(d3d12_blend_factor_of(0x305, false) == D3D12_BLEND_INV_DEST_ALPHA);
static_assert(d3d12_blend_factor_of(0x306, false) == D3D12_BLEND_DEST_COLOR);
static_assert(d3d12_blend_factor_of(0x306, true) == D3D12_BLEND_DEST_ALPHA);
static_assert(d3d12_blend_factor_of(0x307, false) == D3D12_BLEND_INV_DEST_COLOR);
static_assert(d3d12_blend_factor_of(0x307, true) == D3D12_BLEND_INV_DEST_ALPHA);
static_assert(d3d12_blend_factor_of(0x308, false) == D3D12_BLEND_SRC_ALPHA_SAT);
static_assert(d3d12_blend_factor_of(0x8001, false) == D3D12_BLEND_BLEND_FACTOR);
static_assert(d3d12_blend_factor_of(0x8002, false) == D3D12_BLEND_INV_BLEND_FACTOR);
// 0x8003 and 0x8004 share the codes 14 and 15 with 0x8001 and 0x8002, as both pairs read the one
// blend factor set on the command list.
static_assert(d3d12_blend_factor_of(0x8003, true) == D3D12_BLEND_BLEND_FACTOR);
static_assert(d3d12_blend_factor_of(0x8004, true) == D3D12_BLEND_INV_BLEND_FACTOR);

// Blend operations.
static_assert(d3d12_blend_op_of(0x8006) == D3D12_BLEND_OP_ADD);
// 0x8006 above has no row and passes through the add fallback; the four from here on test the
// table itself.
static_assert(d3d12_blend_op_of(0x800A) == D3D12_BLEND_OP_SUBTRACT);
static_assert(d3d12_blend_op_of(0x800B) == D3D12_BLEND_OP_REV_SUBTRACT);
static_assert(d3d12_blend_op_of(0x8007) == D3D12_BLEND_OP_MIN);
static_assert(d3d12_blend_op_of(0x8008) == D3D12_BLEND_OP_MAX);
