// Pass 2 of the replay: the guest-shader draw records into the command list with root
// signature "VP" (the pass set-up, then per record the pipeline, stencil reference and
// blend factor, viewport and scissor, SRV and sampler tables, the constant blocks, the
// GPU-fetch bindings, vertex and index buffers and the draw), each binding issued only
// when it changed. Render thread only.
#pragma once
#include "d3d12/d3d12_state.h"

// Root parameters of root signature "VP" as pass 2 binds them.
inline constexpr u32 D3D12_VP_PARAM_B0 = 0;
inline constexpr u32 D3D12_VP_PARAM_TEXTURES = 1;
inline constexpr u32 D3D12_VP_PARAM_B1 = 2;
inline constexpr u32 D3D12_VP_PARAM_SAMPLER0 = 3;  // unit n at 3 + n
inline constexpr u32 D3D12_VP_PARAM_T20 = 19;
inline constexpr u32 D3D12_VP_PARAM_B2 = 20;

// The view-heap slot of this frame's first record texture views (the texture pass fills
// them); null: slot 0.
extern u32 (*g_d3d12_frame_srv_base)();

// Runs pass 2 when the vertex-program pipelines are ready and records exist.
void d3d12_pass2(d3d12_backend_state& s);
// For tests: forgets the listing counts and re-reads the switches.
void d3d12_pass2_test_reset();
