// The guest-shader pipeline description carries Direct3D 12 values: checked here, at
// compile time, against the Direct3D 12 headers of the Windows build.
#include <d3d12.h>

#include "d3d12/d3d12_fp_pipeline_tables.h"

static_assert(d3d12_fp_cull_mode(0, false) == D3D12_CULL_MODE_NONE);
static_assert(d3d12_fp_cull_mode(1, true) == D3D12_CULL_MODE_NONE);
static_assert(d3d12_fp_cull_mode(3, false) == D3D12_CULL_MODE_FRONT);
static_assert(d3d12_fp_cull_mode(1, false) == D3D12_CULL_MODE_BACK);

static_assert(k_d3d12_blend_one == D3D12_BLEND_ONE);
static_assert(k_d3d12_blend_zero == D3D12_BLEND_ZERO);
static_assert(k_d3d12_blend_op_add == D3D12_BLEND_OP_ADD);

// Depth function codes 0-7 of the key: never .. always.
static_assert(d3d12_fp_ds_code(0u << 2, 2) == D3D12_COMPARISON_FUNC_NEVER);
static_assert(d3d12_fp_ds_code(3u << 2, 2) == D3D12_COMPARISON_FUNC_LESS_EQUAL);
static_assert(d3d12_fp_ds_code(7u << 2, 2) == D3D12_COMPARISON_FUNC_ALWAYS);
// Stencil operation codes 0-7: keep .. decrement.
static_assert(d3d12_fp_ds_code(0u << 9, 9) == D3D12_STENCIL_OP_KEEP);
static_assert(d3d12_fp_ds_code(7u << 9, 9) == D3D12_STENCIL_OP_DECR);

static_assert(d3d12_fp_colour_format(0, 12) == DXGI_FORMAT_R8G8B8A8_UNORM);
static_assert(d3d12_fp_colour_format(1, 11) == DXGI_FORMAT_R16G16B16A16_FLOAT);
static_assert(d3d12_fp_colour_format(1, 12) == DXGI_FORMAT_R32G32B32A32_FLOAT);
static_assert(d3d12_fp_colour_format(1, 13) == DXGI_FORMAT_R32_FLOAT);
static_assert(D3D12_DEPTH_WRITE_MASK_ALL == 1 && D3D12_COLOR_WRITE_ENABLE_ALL == 0xF);
