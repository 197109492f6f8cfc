// The scalar model of the output writer's conversions (see edge_output_ref.h).
#include "edge_output_ref.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "guest_endian.h"

namespace {

u32 bits_of(float f) {
  u32 b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Works on the bits, with g holding the top four exponent bits. From 2^17 up, including infinities
// and NaN, the result is 0x7BFF whatever the sign; below 2^-15 it is 0 and the sign is lost.
// Between them sign and top exponent bit are joined to 14 lower bits: 1.0 = 0x3F800000 gives
// 0x3C00.
u16 half(float v) {
  const u32 b = bits_of(v), u = b >> 16, g = u & 0x7800;
  if (g > 0x4000) return 0x7BFF;
  if (g > 0x37FF) return static_cast<u16>((u & 0xC000) | ((b >> 13) & 0x3FFF));
  return 0;
}

// t clamped to [-2^31, 2147483520] (NaN to -2^31) and truncated; 2^31 and more saturate.
std::int32_t fixed(float t, bool* saturated) {
  *saturated = t >= 2147483648.0f;
  if (std::isnan(t)) return INT32_MIN;
  if (t < -2147483648.0f) t = -2147483648.0f;
  // 2147483520 is the largest float below 2^31. Without this clamp the cast below would be
  // undefined for larger values.
  if (t > 2147483520.0f) t = 2147483520.0f;
  return static_cast<std::int32_t>(t);
}

u16 int16(float v) {
  bool sat;
  // Truncation happens with 16 fraction bits still present, and the shift then rounds down: -3.7
  // becomes -242483 and ends as -4, not -3.
  const std::int32_t q = fixed(v * 65536.0f, &sat);
  if (sat) return 0x7FFF;
  return static_cast<u16>(q >> 16);
}

// Truncates; rounding to nearest comes from the 0.5 bias that the caller adds first.
u8 uint8(float v) {
  if (std::isnan(v) || v < 0.0f) return 0;
  if (v > 255.0f) return 255;
  return static_cast<u8>(static_cast<std::int32_t>(v));
}

}  // namespace

void edge_ref_write(u8* vertex, const float* e, const edge_ref_attribute& a) {
  // Indexed by format, which must be 0 to 6. Format 2 computes 32767.5 * v - 0.5, so 1 gives 32767
  // and -1 gives -32768.
  static const float fs[7] = {1, 1, 32767.5f, 1, 1, 255, 1}, fb[7] = {0, 0, -0.5f, 0, 0, 0.5f, 0.5f};
  static const u32 bytes[7] = {4, 2, 2, 2, 4, 1, 1};
  const u32 w = a.descriptor, f = (w >> 20) & 0xF, c = (w >> 16) & 0xF, written = c < 4 ? c : 4;
  const bool ranged = (w & 0x8000) != 0;
  float sc[4] = {1, 1, 1, 1}, bc[4] = {0, 0, 0, 0};
  if (ranged && c > 0) {
    for (u32 k = 0; k < written; k++) {
      // Together with the next line this yields (e - offset) / divisor as one scale and one bias.
      sc[k] = a.divisor[k] == 0.0f ? FLT_MAX : 1.0f / a.divisor[k];
      bc[k] = -a.offset[k] * sc[k];
    }
  }
  float cs[4], cb[4];
  for (u32 k = 0; k < 4; k++) {
    cs[k] = fs[f] * sc[k];
    cb[k] = std::fma(fs[f], bc[k], fb[f]);
  }
  u8* out = vertex + (w & 0xFF);
  // Packs x, y and z into 11, 11 and 10 bits from the low end. The word is written whatever the
  // count, and z uses its own constants for its narrower field.
  if (f == 4) {
    const float kx = 0.99951171875f, bx = 0.00048828125f, kz = 0.9990234375f, bz = 0.0009765625f;
    const float x = std::fma(e[0], cs[0] * kx, cb[0] * kx - bx);
    const float y = std::fma(e[1], cs[1] * kx, cb[1] * kx - bx);
    const float z = std::fma(e[2], cs[2] * kz, cb[2] * kz - bz);
    bool sx, sy, sz;
    const u32 qx = static_cast<u32>(fixed(x * 2147483648.0f, &sx));
    const u32 qy = static_cast<u32>(fixed(y * 2147483648.0f, &sy));
    const u32 qz = static_cast<u32>(fixed(z * 2147483648.0f, &sz));
    const u32 fx = sx ? 0x3FF : qx >> 21;
    const u32 fy = sy ? 0x1FF800 : (qy >> 10) & 0x3FF800;
    const u32 fz = sz ? 0x7FC00000 : qz & 0xFFC00000u;
    be_store32(out, fx | fy | fz);
    return;
  }
  for (u32 k = 0; k < written; k++, out += bytes[f]) {
    // Plain floats and halves skip the arithmetic when they have no range record; adding a zero
    // bias would turn -0.0 into +0.0.
    const bool scaled = ranged || (f != 0 && f != 1);
    const float v = scaled ? std::fma(e[k], cs[k], cb[k]) : e[k];
    switch (f) {
      case 0:
        be_store32(out, bits_of(v));
        break;
      case 1:
        be_store16(out, half(v));
        break;
      case 2:
      case 3:
        be_store16(out, int16(v));
        break;
      default:
        *out = uint8(v);
        break;
    }
  }
}
