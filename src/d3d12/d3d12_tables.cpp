// The renderer's built-in tables: the two root signatures, the built-in shaders and the
// VP-path buffers with their sizes. Data only; bring-up walks them.
#include "d3d12/d3d12_state.h"

namespace {

// Supplies constant rows from which bring-up makes root signatures, shaders and buffers. The basic
// layout suits the two small shader pairs: 16 root constants fill the four matrix columns and one
// table holds t0. The VP layout serves draws with their own constants, 16 textures and 16
// samplers. A row's position is its root parameter index, so code that binds by index depends on
// the order here.
constexpr d3d12_root_param k_basic_params[] = {
    {D3D12_RP_CONSTANTS, 0, 16, D3D12_VIS_VERTEX},  // b0: the four mvp columns
    {D3D12_RP_SRV_TABLE, 0, 1, D3D12_VIS_PIXEL},    // t0
};

// Parameter 3 + n holds sampler n.
constexpr d3d12_root_param sampler(u32 n) { return {D3D12_RP_SAMPLER_TABLE, n, 1, D3D12_VIS_PIXEL}; }

// Indices 0 to 2 are the constants and textures, 3 to 18 the samplers, 19 the raw vertex bytes and
// 20 the fetch descriptors. A row inserted in the middle shifts those after it.
constexpr d3d12_root_param k_vp_params[] = {
    {D3D12_RP_CBV, 0, 1, D3D12_VIS_VERTEX},        // b0: per-draw vertex constants
    {D3D12_RP_SRV_TABLE, 0, 16, D3D12_VIS_PIXEL},  // t0-t15
    {D3D12_RP_CBV, 1, 1, D3D12_VIS_PIXEL},         // b1: fragment constants
    sampler(0), sampler(1), sampler(2), sampler(3), sampler(4), sampler(5), sampler(6), sampler(7),
    sampler(8), sampler(9), sampler(10), sampler(11), sampler(12), sampler(13), sampler(14), sampler(15),
    {D3D12_RP_SRV, 20, 1, D3D12_VIS_VERTEX},  // t20: raw vertex bytes
    {D3D12_RP_CBV, 2, 1, D3D12_VIS_VERTEX},   // b2: fetch descriptors
};

// The matrix product is written out by columns with w taken as 1, so HLSL's matrix packing order
// plays no part.
constexpr const char k_vs_basic[] =
    "cbuffer MVP : register(b0) { float4 mvp_col0; float4 mvp_col1; float4 mvp_col2; float4 mvp_col3; };\n"
    "struct VSIn { float3 pos : POSITION; float4 col : COLOR; };\n"
    "struct VSOut { float4 pos : SV_Position; float4 col : COLOR; };\n"
    "VSOut main(VSIn i) {\n"
    "  VSOut o;\n"
    "  o.pos = mvp_col0 * i.pos.x + mvp_col1 * i.pos.y + mvp_col2 * i.pos.z + mvp_col3;\n"
    "  o.col = i.col;\n"
    "  return o;\n"
    "}\n";

constexpr const char k_ps_basic[] =
    "float4 main(float4 pos : SV_Position, float4 col : COLOR) : SV_Target { return col; }\n";

constexpr const char k_vs_tex[] =
    "cbuffer MVP : register(b0) { float4 c0; float4 c1; float4 c2; float4 c3; };\n"
    "struct VSIn { float3 pos : POSITION; float4 col : COLOR; float2 uv : TEXCOORD; };\n"
    "struct VSOut { float4 pos : SV_Position; float4 col : COLOR; float2 uv : TEXCOORD; };\n"
    "VSOut main(VSIn i) {\n"
    "  VSOut o;\n"
    "  o.pos = c0 * i.pos.x + c1 * i.pos.y + c2 * i.pos.z + c3;\n"
    "  o.col = i.col;\n"
    "  o.uv = i.uv;\n"
    "  return o;\n"
    "}\n";

// Only red is read, as coverage that scales the vertex alpha. A uv of (0.1, 0.5) samples at (1.0,
// 4.59).
constexpr const char k_ps_tex[] =
    "Texture2D t0 : register(t0);\n"
    "SamplerState s0 : register(s0);\n"
    "float4 main(float4 pos : SV_Position, float4 col : COLOR, float2 uv : TEXCOORD) : SV_Target {\n"
    "  float coverage = t0.Sample(s0, float2(uv.x * 10.0, uv.y * 8.0 + 0.59)).r;\n"
    "  return float4(col.rgb, col.a * coverage);\n"
    "}\n";

// Two buffer rows are products instead: 2 x 6144 x 8448 is 99 MiB and 2 x 6144 x 4096 is 48 MiB.
// Both last factors are multiples of 256, the alignment D3D12 requires of constant buffer views.
constexpr u64 k_mib = 1ull << 20;

}  // namespace

const d3d12_root_signature_desc k_d3d12_root_basic = {"basic", k_basic_params, 2, true, true};
// The count is written by hand and must follow the array: 3 + 16 samplers + 2 = 21.
const d3d12_root_signature_desc k_d3d12_root_vp = {"VP", k_vp_params, 21, false, false};

const d3d12_shader_source k_d3d12_shaders[4] = {
    {"vs_basic", "vs_5_0", k_vs_basic},
    {"ps_basic", "ps_5_0", k_ps_basic},
    {"vs_tex", "vs_5_0", k_vs_tex},
    {"ps_tex", "ps_5_0", k_ps_tex},
};

// In creation order; d3d12_init.cpp decides which are made.
const d3d12_vp_buffer_row k_d3d12_vp_buffer_rows[11] = {
    {"VP vertex ring", D3D12_HEAP_UPLOAD, 512 * k_mib},
    {"vertex staging copy", D3D12_HEAP_DEFAULT, 256 * k_mib},
    {"index staging copy", D3D12_HEAP_DEFAULT, 16 * k_mib},
    {"static vertex cache", D3D12_HEAP_DEFAULT, 192 * k_mib},
    {"static index cache", D3D12_HEAP_DEFAULT, 16 * k_mib},
    {"raw vertex bytes", D3D12_HEAP_UPLOAD, 128 * k_mib},
    {"fetch descriptors", D3D12_HEAP_UPLOAD, 6 * k_mib},
    {"raw vertex staging copy", D3D12_HEAP_DEFAULT, 64 * k_mib},
    {"index ring", D3D12_HEAP_UPLOAD, 32 * k_mib},
    {"per-draw vertex constants", D3D12_HEAP_UPLOAD, 2ull * 6144 * 8448},
    {"fragment constants", D3D12_HEAP_UPLOAD, 2ull * 6144 * 4096},
};
