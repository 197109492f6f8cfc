// Helpers of the shader tests: translation into a string, and substring checks.
#pragma once
#include <string>
#include <vector>

#include "shaders/rsx_fp.h"

// Gives the shader tests one call that translates a program with default or adjusted options and
// returns the instruction count, constant count and text.
struct fp_options {
  u32 shader_control = 0x40;   // full registers, no depth output
  u32 cube_mask = 0, volume_mask = 0;
  u32 constants_in_buffer = 1;
  const rsx_fp_depth_compare* depth = nullptr;
  const u8* gamma = nullptr;
  const u8* sign = nullptr;
  u32 capacity = 0x40000;
};

struct fp_result {
  int instructions;
  u32 constants;
  std::string text;
};

inline fp_result fp_translate(const std::vector<u8>& bytes, const fp_options& o = {}) {
  // At least one element, so that out.data() is a usable pointer even for capacity 0.
  std::vector<char> out(o.capacity ? o.capacity : 1);
  fp_result r{};
  r.constants = 0xDEAD;
  r.instructions = rsx_fp_to_hlsl(bytes.data(), static_cast<u32>(bytes.size()), o.shader_control, o.cube_mask,
                                  o.volume_mask, o.constants_in_buffer, o.depth, o.gamma, o.sign, out.data(),
                                  o.capacity, &r.constants);
  // On failure the text stays empty, so substring searches find nothing.
  if (r.instructions > 0) r.text = out.data();
  return r;
}
