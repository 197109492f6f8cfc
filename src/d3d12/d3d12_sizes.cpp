// Render size and depth-buffer size from the resolution scale.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "d3d12/d3d12_state.h"

// Reduces the chosen scale to a fraction in lowest terms and applies it to sides in whole numbers:
// a res_scale of 1.5 becomes 150/100, gcd 50, so 3/2. A non-empty res_scale decides alone, giving
// 1/1 when out of range; only without one is the render width tried against the guest width.
d3d12_scale d3d12_resolve_scale(const char* res_scale, const char* render_width, u32 guest_width) {
  if (res_scale != nullptr && res_scale[0] != '\0') {
    const double v = std::strtod(res_scale, nullptr);
    // Written as a negated range test so that a NaN is refused too.
    if (!(v >= D3D12_SCALE_MIN && v <= D3D12_SCALE_MAX)) return {1, 1};
    const u32 n = static_cast<u32>(std::lround(v * 100.0));  // halves away from zero
    const u32 g = std::gcd(n, 100u);
    return {n / g, 100 / g};
  }
  if (render_width != nullptr && render_width[0] != '\0' && guest_width != 0) {
    const long w = std::strtol(render_width, nullptr, 10);
    if (w >= static_cast<long>(D3D12_RENDER_WIDTH_MIN) && w <= static_cast<long>(D3D12_RENDER_WIDTH_MAX)) {
      const u32 g = std::gcd(static_cast<u32>(w), guest_width);
      return {static_cast<u32>(w) / g, guest_width / g};
    }
  }
  return {1, 1};
}

u32 d3d12_scaled_side(u32 side, d3d12_scale scale) {
  if (scale.den == 0 || scale.num == scale.den) return side;
  // Half the divisor rounds to nearest: 721 at 3/2 is (2163 + 1) / 2 = 1082.
  const u64 v = (static_cast<u64>(side) * scale.num + scale.den / 2) / scale.den;
  return v < 1 ? 1 : static_cast<u32>(v);
}

void d3d12_depth_size(u32 render_width, u32 render_height, d3d12_scale scale, u32* width, u32* height) {
  const bool scaled = scale.den != 0 && scale.num != scale.den;
  const u32 scaled_min = scaled ? d3d12_scaled_side(D3D12_DEPTH_MIN_SIDE, scale) : 0;
  *width = std::max({D3D12_DEPTH_MIN_SIDE, render_width, scaled_min});
  *height = std::max({D3D12_DEPTH_MIN_SIDE, render_height, scaled_min});
}
