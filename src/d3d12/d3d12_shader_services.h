// The renderer's side of the shader translation's seams: the HLSL compiler and the
// per-draw vertex shaders' renderer services, both answered through the device seam
// and the renderer's state.
#pragma once

// Fills g_rsx_shader_compiler and g_rsx_vp_renderer; bring-up calls it once the device
// exists.
void d3d12_shader_services_install();
// Replay step 5: builds the vertex-program pipelines once a program of at least one
// instruction was uploaded and they are not built yet.
void d3d12_vp_pipelines_frame_begin();
