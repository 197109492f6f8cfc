// The swizzled (Morton) texel order of RSX surfaces and textures. Pure functions.
#pragma once
#include "guest_types.h"

// Smallest k >= 0 with 2^k >= v (0 for v <= 1).
u32 rsx_tex_log2_ceil(u32 v);
// Texel index of (x, y) in swizzled order for a surface of 2^log2_w x 2^log2_h texels:
// the low bits of x and y interleave (x in the even bits), and the high bits of the
// longer side, (x >> m) | (y >> m) with m the shorter side's log2, follow from bit 2m.
// With either log2 0 the index is x | y.
u32 rsx_tex_morton(u32 x, u32 y, u32 log2_w, u32 log2_h);
