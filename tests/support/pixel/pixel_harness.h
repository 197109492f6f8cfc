// A pixel harness for translated shaders (native build only): compiles a vertex and a
// pixel HLSL text with glslang's library, registers placed as the glslang checks place
// them (t0-t15 at bindings 0-15, s0-s15 at 16-31, b0 and b1 at 32 and 33), and draws a
// triangle list on the software Vulkan driver into a small target; returns the pixels.
// Vertices are 256 bytes (ATTR0-ATTR15, 16 float4), or, for the fetch variant, raw
// bytes at t20 (a storage buffer) with descriptors at b2 and no vertex attributes. The viewport has a negative height,
// so that Direct3D's clip space (y up) comes out upright: row 0 is the top.
#pragma once
#include <string>
#include <vector>

#include "guest_types.h"

struct pixel_texture {
  u32 width = 0, height = 0;
  std::vector<u8> rgba;   // width * height * 4 bytes, row 0 first
  bool linear = false;    // linear filtering, else point; both clamp to the edge
};

struct pixel_draw {
  std::string vertex_hlsl, pixel_hlsl;
  bool float_target = false;      // R32G32B32A32_FLOAT, else R8G8B8A8_UNORM
  u32 width = 8, height = 8;
  std::vector<float> vertices;    // 64 floats per vertex
  std::vector<float> b0, b1;      // constant blocks (VPConst, PSConstants), float4s
  // Fetch variant: with raw bytes, `vertices` is ignored and `vertex_count` vertices are
  // drawn from SV_VertexID; gf_raw at t20, GPUVtxDesc (u32 words) at b2.
  std::vector<u8> raw_bytes;
  std::vector<u32> b2;
  u32 vertex_count = 0;
  std::vector<pixel_texture> textures;  // unit n; missing units get a 1x1 black texture
  bool texture_array = true;      // rsx_tex[16] at t0, else rsx_tex0..15 each at its tN
};

struct pixel_result {
  bool ok = false;
  std::string error;              // compile, link, pairing or Vulkan failure
  u32 width = 0, height = 0;
  std::vector<float> rgba;        // width * height * 4, 0-1 for the UNORM target
  const float* at(u32 x, u32 y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

pixel_result pixel_harness_draw(const pixel_draw& draw);

// One triangle that covers the whole target, with ATTRn = `attrs[n]` at every vertex
// except ATTR0 (the position); a full-screen pass-through text goes with it.
std::vector<float> pixel_fullscreen_triangle(const std::vector<std::vector<float>>& attrs_per_vertex);
