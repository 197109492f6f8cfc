// Fuzz target of the fragment-program reader, translator and text patches: the input
// is a program as it sits in guest memory. The bytes are copied into a buffer of
// exactly their size, so that any read past max_len is an out-of-bounds access.
#include <cstring>
#include <vector>

#include "shaders/rsx_fp.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 0x10000) return 0;  // the renderer's bound
  std::vector<u8> program(data, data + size);
  const u8* p = program.empty() ? nullptr : program.data();
  u32 n = static_cast<u32>(size);

  static rsx_fp_constant_table table;
  (void)rsx_fp_length(p, n);
  (void)rsx_fp_scan_constants(p, n, &table);
  (void)rsx_fp_hash64(p, n, RSX_FP_HASH_SEED);
  (void)rsx_fp_hash32(p, n);
  u8 flags[16];
  std::memset(flags, 1, sizeof flags);
  (void)rsx_fp_texture_units(p, n);
  (void)rsx_fp_flagged_texture_units(p, n, flags);
  (void)rsx_fp_depth_compare_units(p, n, flags);

  static char text[0x40000];
  static rsx_fp_depth_compare compare[16];
  for (u32 i = 0; i < 16; ++i) compare[i] = {u8(i & 1), u8(i & 7), u8((i >> 1) & 1), u8((i >> 2) & 1)};
  u8 gamma[16], sign[16];
  for (u32 i = 0; i < 16; ++i) {
    gamma[i] = u8(i * 5);
    sign[i] = u8(i * 7);
  }
  struct variant { u32 control, cube, volume, in_buffer; bool extras; };
  const variant variants[] = {{0x40, 0, 0, 1, false}, {0xFFFFFFFFu, 0x0C, 0x30, 0, true}, {0x4E, 0, 0, 1, true}};
  for (const variant& v : variants) {
    u32 constants = 0;
    int r = rsx_fp_to_hlsl(p, n, v.control, v.cube, v.volume, v.in_buffer, v.extras ? compare : nullptr,
                           v.extras ? gamma : nullptr, v.extras ? sign : nullptr, text, sizeof text, &constants);
    if (r < 1) continue;
    rsx_fp_texture_size sizes[16];
    for (auto& s : sizes) s = {64, 16, 2};
    (void)rsx_fp_patch_texcoord_scale(text, sizeof text, 0xFFFF, sizes, v.cube, v.volume);
    (void)rsx_fp_patch_srgb_output(text, sizeof text);
    (void)rsx_fp_patch_alpha_test(text, sizeof text, 0x201);
  }
  return 0;
}
