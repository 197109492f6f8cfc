// The texture formats' host values are Direct3D 12 values: checked here, at compile
// time, against the headers of the Windows build.
#include <d3d12.h>

#include "d3d12/rsx_tex_format.h"

static_assert(RSX_TEX_CLASS_FORMATS[0] == DXGI_FORMAT_R8_UNORM);
static_assert(RSX_TEX_CLASS_FORMATS[1] == DXGI_FORMAT_R8G8_UNORM);
static_assert(RSX_TEX_CLASS_FORMATS[2] == DXGI_FORMAT_R8G8B8A8_UNORM);
static_assert(RSX_TEX_CLASS_FORMATS[3] == DXGI_FORMAT_BC1_UNORM);
static_assert(RSX_TEX_CLASS_FORMATS[4] == DXGI_FORMAT_BC2_UNORM);
static_assert(RSX_TEX_CLASS_FORMATS[5] == DXGI_FORMAT_BC3_UNORM);
static_assert(RSX_TEX_CLASS_FORMATS[6] == DXGI_FORMAT_R16_UNORM);
static_assert(RSX_TEX_CLASS_FORMATS[7] == DXGI_FORMAT_R16G16_UNORM);
static_assert(RSX_TEX_CLASS_FORMATS[8] == DXGI_FORMAT_R16G16_FLOAT);
static_assert(RSX_TEX_CLASS_FORMATS[9] == DXGI_FORMAT_R16G16B16A16_FLOAT);
static_assert(RSX_TEX_CLASS_FORMATS[10] == DXGI_FORMAT_R32_FLOAT);
static_assert(RSX_TEX_CLASS_FORMATS[11] == DXGI_FORMAT_R32G32B32A32_FLOAT);

// The mapping encoding, and the three mappings TEX_REMAP_ID forces.
static_assert(rsx_tex_encode_mapping(0, 1, 2, 3) == D3D12_ENCODE_SHADER_4_COMPONENT_MAPPING(0, 1, 2, 3));
static_assert(rsx_tex_encode_mapping(0, 1, 2, 3) == D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING);
static_assert(rsx_tex_encode_mapping(5, 4, 2, 1) == D3D12_ENCODE_SHADER_4_COMPONENT_MAPPING(5, 4, 2, 1));
static_assert(rsx_tex_encode_mapping(1, 2, 3, 0) == 0x10D1);
static_assert(rsx_tex_encode_mapping(2, 1, 0, 3) == 0x160A);
static_assert(D3D12_SHADER_COMPONENT_MAPPING_FORCE_VALUE_0 == 4 && D3D12_SHADER_COMPONENT_MAPPING_FORCE_VALUE_1 == 5);
