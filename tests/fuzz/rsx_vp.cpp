// Fuzz target of the vertex-program reader and translator: the input is a transform
// program as the method state keeps it (host-order words). The words are copied into a
// buffer of exactly their size, so that any read past the length is an out-of-bounds
// access; the first word also gives the boolean branch bits.
#include <cstring>
#include <vector>

#include "shaders/rsx_vp.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 16384 + 4) return 0;  // the program buffer's bound, and the branch bits
  u32 bits = 0;
  if (size >= 4) {
    std::memcpy(&bits, data, 4);
    data += 4;
    size -= 4;
  }
  std::vector<u32> words(size / 4);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 4);
  const u32* p = words.empty() ? nullptr : words.data();
  const u32 length = static_cast<u32>(size);  // a partial last word counts but is never read

  (void)rsx_vp_length(p, length);
  (void)rsx_vp_uses_bool_branch(p, length);
  rsx_vp_scan_result scan;
  (void)rsx_vp_scan(p, length, &scan);
  static char text[0x40000];
  rsx_vp_set_branch_bits(bits);
  (void)rsx_vp_to_hlsl(p, static_cast<u32>(words.size() * 4), text, sizeof text);
  (void)rsx_vp_to_hlsl_gpu_fetch(p, static_cast<u32>(words.size() * 4), bits & 0xFFFF, text, sizeof text);
  (void)rsx_vp_translate(p, static_cast<u32>(words.size() * 4), 0x0003, 1, text, 300);
  return 0;
}
