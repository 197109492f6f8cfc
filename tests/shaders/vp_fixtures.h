// Vertex-program fixtures shared by the golden-text tests, the compile checks and the
// pixel tests: each is a program with the branch bits it is translated under and the
// substrings its text must (not) hold.
#pragma once
#include <string>
#include <vector>

#include "shaders/rsx_vp.h"
#include "vp_builder.h"

struct vp_fixture {
  const char* name;
  vpb::program program;
  u32 branch_bits = 0;
  std::vector<std::string> has;    // substrings of the plain text
  std::vector<std::string> lacks;  // substrings it must not hold
  int instructions = -2;           // expected result (-2: the program's count)
};

const std::vector<vp_fixture>& vp_fixtures();

// Translation into a string (empty on failure), with the branch bits set first.
struct vp_result {
  int instructions;
  std::string text;
};
inline vp_result vp_translate(const vpb::program& p, u32 branch_bits = 0, bool gpu_fetch = false,
                              u32 available = 0xFFFF, u32 capacity = 0x40000) {
  std::vector<char> out(capacity ? capacity : 1);
  rsx_vp_set_branch_bits(branch_bits);
  vp_result r{};
  r.instructions = gpu_fetch ? rsx_vp_to_hlsl_gpu_fetch(p.words.data(), p.bytes(), available, out.data(), capacity)
                             : rsx_vp_to_hlsl(p.words.data(), p.bytes(), out.data(), capacity);
  if (r.instructions > 0) r.text = out.data();
  return r;
}
