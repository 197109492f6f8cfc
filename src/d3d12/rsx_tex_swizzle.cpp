#include "d3d12/rsx_tex_swizzle.h"

u32 rsx_tex_log2_ceil(u32 v) {
  u32 k = 0;
  while (k < 32 && (u64{1} << k) < v) ++k;
  return k;
}

u32 rsx_tex_morton(u32 x, u32 y, u32 log2_w, u32 log2_h) {
  if (log2_w == 0 || log2_h == 0) return x | y;
  const u32 m = log2_w < log2_h ? log2_w : log2_h;
  u32 index = 0;
  for (u32 k = 0; k < m; ++k) {
    index |= ((x >> k) & 1) << (2 * k);
    index |= ((y >> k) & 1) << (2 * k + 1);
  }
  // m is at most 31 here, so 2m can reach 62: the high part is shifted in 64 bits.
  const u64 high = u64{(x >> m) | (y >> m)} << (2 * m);
  return index | static_cast<u32>(high);
}
