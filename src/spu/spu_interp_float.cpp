// The SPU interpreter's floating-point operations. Single precision follows the SPU's
// own model, not IEEE: an exponent field of 0 is zero, 255 is an ordinary exponent,
// results are truncated toward zero to 24 significant bits, an overflow saturates to
// the largest magnitude and an underflow or a zero result is +0. Exact results are
// built from integer mantissas, so no host rounding mode can change them. Double
// precision uses the host's arithmetic with the SPU's zero and NaN rules.
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "spu/spu_interp.h"
#include "spu/spu_limits.h"
#include "spu/spu_interp_ops.h"
#include "spu_entry.h"

namespace {

constexpr u32 SIGN = 0x80000000u;
constexpr u64 DP_NAN = 0x7FF8000000000000ull;
constexpr u32 SP_NAN_NARROWED = 0x7FC00000u;

constexpr u32 k_recip[32] = {0x7FFBE0, 0x7F87A6, 0x70EF72, 0x708B40, 0x638B12, 0x633AEA, 0x5792C4, 0x574AA0,
                             0x4CCA7E, 0x4C9262, 0x430A44, 0x42D62A, 0x3A2E12, 0x39FDFA, 0x3215E4, 0x31F1D2,
                             0x2AA9BE, 0x2A85AC, 0x23D59A, 0x23BD8E, 0x1D8576, 0x1D8576, 0x17AD5A, 0x17AD5A,
                             0x124543, 0x124543, 0x0D392D, 0x0D392D, 0x08851A, 0x08851A, 0x041D07, 0x041D07};
constexpr u32 k_rsqrt[64] = {
    0x350160, 0x34E954, 0x2F993D, 0x2F993D, 0x2AA523, 0x2AA523, 0x26190D, 0x26190D, 0x21E4F9, 0x21E4F9, 0x1E00E9,
    0x1E00E9, 0x1A5CD9, 0x1A5CD9, 0x16F8CB, 0x16F8CB, 0x13CCC0, 0x13CCC0, 0x10CCB3, 0x10CCB3, 0x0E00AA, 0x0E00AA,
    0x0B58A1, 0x0B58A1, 0x08D498, 0x08D498, 0x067491, 0x067491, 0x043089, 0x043089, 0x020C83, 0x020C83, 0x7FFDF4,
    0x7FD1DE, 0x7859C8, 0x783DBA, 0x71559C, 0x71559C, 0x6AE57C, 0x6AE57C, 0x64F561, 0x64F561, 0x5F7149, 0x5F7149,
    0x5A4D33, 0x5A4D33, 0x55811F, 0x55811F, 0x51050F, 0x51050F, 0x4CC8FE, 0x4CC8FE, 0x48D0F0, 0x48D0F0, 0x4510E4,
    0x4510E4, 0x4180D7, 0x4180D7, 0x3E24CC, 0x3E24CC, 0x3AF4C3, 0x3AF4C3, 0x37E8BA, 0x37E8BA};

std::atomic<bool> g_fast_path{true};

u32 expo(u32 x) { return (x >> 23) & 0xFF; }
bool normal(u32 x) { const u32 e = expo(x); return e != 0 && e != 255; }
bool is_zero(u32 x) { return expo(x) == 0; }

// An exact value: (-1)^sign x mant x 2^lsb (mant 0 is zero).
struct exact {
  u32 sign;
  u64 mant;
  i32 lsb;
};

exact exact_of(u32 x) { return {x >> 31, (1ull << 23) | (x & 0x7FFFFF), static_cast<i32>(expo(x)) - 150}; }

// The value truncated toward zero to 24 significant bits, saturated above exponent 255
// and +0 below exponent 1. `short_by_one` says the true magnitude is slightly less than
// mant (a remainder was shifted out of a subtraction): truncation then takes mant - 1.
u32 truncate_to_single(u32 sign, u64 mant, i32 lsb, bool short_by_one) {
  if (short_by_one) mant--;
  if (mant == 0) return 0;
  const i32 top = 63 - std::countl_zero(mant);
  const i32 biased = lsb + top + 127;
  if (biased > 255) return sign << 31 | 0x7FFFFFFF;
  if (biased < 1) return 0;
  const u64 m24 = top >= 23 ? mant >> (top - 23) : mant << (23 - top);
  return sign << 31 | static_cast<u32>(biased) << 23 | static_cast<u32>(m24 & 0x7FFFFF);
}

// x + y exactly, then truncated. The larger magnitude is placed with its top bit at bit
// 62; the smaller is aligned to it, and what falls below bit 0 is only remembered.
u32 add_exact(exact x, exact y) {
  if (y.mant == 0) return truncate_to_single(x.sign, x.mant, x.lsb, false);
  if (x.mant == 0) return truncate_to_single(y.sign, y.mant, y.lsb, false);
  auto top_of = [](const exact& v) { return v.lsb + (63 - std::countl_zero(v.mant)); };
  auto put_high = [](exact& v) {
    const int up = std::countl_zero(v.mant) - 1;
    v.mant <<= up;
    v.lsb -= up;
  };
  put_high(x);
  put_high(y);
  if (top_of(y) > top_of(x) || (top_of(y) == top_of(x) && y.mant > x.mant)) std::swap(x, y);
  const i32 down = x.lsb - y.lsb;  // >= 0: both tops at bit 62, x's the higher
  u64 small = 0;
  bool sticky = false;
  if (down >= 64) {
    sticky = true;
  } else {
    small = y.mant >> down;
    sticky = down > 0 && (y.mant & ((1ull << down) - 1)) != 0;
  }
  if (x.sign == y.sign) return truncate_to_single(x.sign, x.mant + small, x.lsb, false);
  return truncate_to_single(x.sign, x.mant - small, x.lsb, sticky);
}

exact product(u32 a, u32 b) {
  const exact x = exact_of(a), y = exact_of(b);
  return {x.sign ^ y.sign, x.mant * y.mant, x.lsb + y.lsb};
}

// The double-precision shortcut, run in the SPU's mode (round toward zero): when every
// operand is a normal host float and the double result's low 29 mantissa bits are zero
// with a normal single exponent, that result is the exact result truncated to 24 bits
// (truncations compose). Otherwise false, and the exact path decides.
bool fast_result(double d, u32* out) {
  u64 b;
  std::memcpy(&b, &d, 8);
  if ((b & ((1ull << 29) - 1)) != 0) return false;
  const i32 e = static_cast<i32>((b >> 52) & 0x7FF) - 1023 + 127;
  if (e < 1 || e > 254) return false;
  const float f = static_cast<float>(d);
  std::memcpy(out, &f, 4);
  return true;
}
double wide(u32 x) { float f; std::memcpy(&f, &x, 4); return f; }

u32 fa(u32 a, u32 b) {
  u32 r;
  if (g_fast_path.load(std::memory_order_relaxed) && normal(a) && normal(b) && fast_result(wide(a) + wide(b), &r)) return r;
  if (is_zero(a)) return is_zero(b) ? 0 : b;
  if (is_zero(b)) return a;
  return add_exact(exact_of(a), exact_of(b));
}

u32 fm(u32 a, u32 b) {
  u32 r;
  if (g_fast_path.load(std::memory_order_relaxed) && normal(a) && normal(b) && fast_result(wide(a) * wide(b), &r)) return r;
  if (is_zero(a) || is_zero(b)) return 0;
  const exact p = product(a, b);
  return truncate_to_single(p.sign, p.mant, p.lsb, false);
}

// a x b + c with one truncation; negate_product and negate_addend make fms and fnms.
u32 fused(u32 a, u32 b, u32 c, bool negate_product, bool negate_addend) {
  const u32 c_signed = negate_addend ? c ^ SIGN : c;
  u32 r;
  if (g_fast_path.load(std::memory_order_relaxed) && normal(a) && normal(b) && normal(c) &&
      fast_result(std::fma(negate_product ? -wide(a) : wide(a), wide(b), wide(c_signed)), &r))
    return r;
  if (is_zero(a) || is_zero(b)) return is_zero(c) ? 0 : c_signed;
  exact p = product(a, b);
  if (negate_product) p.sign ^= 1;
  if (is_zero(c)) return truncate_to_single(p.sign, p.mant, p.lsb, false);
  return add_exact(p, exact_of(c_signed));
}

// Ordered keys: zero-exponent operands are 0 (so +0 equals -0).
i64 value_key(u32 x) {
  if (is_zero(x)) return 0;
  const i64 m = x & 0x7FFFFFFF;
  return (x & SIGN) ? -m : m;
}
u32 magnitude(u32 x) { return is_zero(x) ? 0 : x & 0x7FFFFFFF; }

u32 int_to_single(u32 sign, u64 magnitude_bits, i32 lsb) { return truncate_to_single(sign, magnitude_bits, lsb, false); }

u32 frest(u32 x) {
  const u32 e = expo(x);
  const u32 exp = e == 0 ? 255 : e >= 253 ? 0 : 253 - e;
  return (x & SIGN) | exp << 23 | k_recip[(x >> 18) & 0x1F];
}

u32 frsqest(u32 x) {
  const u32 e = expo(x);
  const u32 exp = e == 0 ? 255 : 190 - ((e + 1) >> 1);
  return exp << 23 | k_rsqrt[(x >> 18) & 0x3F];
}

u32 fi(u32 x, u32 y) {
  const u32 ye = expo(y);
  if (ye == 0) return 0;
  const u64 yf = y & 0x7FFFFF, xf = x & 0x7FFFFF;
  const u64 w = ((1ull << 32) | ((yf >> 10) & 0x1FFF) << 19) - (xf & 0x7FFFF) * (yf & 0x3FF);
  if (w & (1ull << 32)) return (y & SIGN) | ye << 23 | static_cast<u32>((w & 0xFFFFFFFF) >> 9);
  if (ye == 1) return 0;
  return (y & SIGN) | (ye - 1) << 23 | static_cast<u32>(((2 * w) & 0xFFFFFFFF) >> 9);
}

// Double precision: the two doubles of a register, high word in the lower lane.
u64 dword(const spu_reg& r, int k) { return static_cast<u64>(r.w[2 * k]) << 32 | r.w[2 * k + 1]; }
void set_dword(spu_reg& r, int k, u64 v) {
  r.w[2 * k] = static_cast<u32>(v >> 32);
  r.w[2 * k + 1] = static_cast<u32>(v);
}
double dp_in(u64 bits) {
  if (((bits >> 52) & 0x7FF) == 0) bits &= 1ull << 63;  // a zero exponent is a signed zero
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}
u64 dp_out(double d, bool negate) {
  if (std::isnan(d)) return DP_NAN;
  if (negate) d = -d;
  u64 bits;
  std::memcpy(&bits, &d, 8);
  return bits;
}
bool dp_nan(u64 bits) { return ((bits >> 52) & 0x7FF) == 0x7FF && (bits & 0xFFFFFFFFFFFFFull) != 0; }

// cflts/cfltu: the scaled value truncated toward zero and saturated; false for a lane the
// interpreter does not model (a shift past what it represents, with I8 of 14 or less).
bool float_to_int(u32 x, u32 i8, bool is_signed, u32* out) {
  if (is_zero(x)) {
    *out = 0;
    return true;
  }
  // The value is the 24-bit mantissa x 2^(exponent - 150), scaled by 2^(173 - I8).
  const i32 shift = static_cast<i32>(expo(x)) + 23 - static_cast<i32>(i8);
  const bool negative = (x & SIGN) != 0;
  if (i8 <= 14 && ((is_signed && shift > 263) || (!is_signed && !negative && shift > 264))) return false;
  const u64 m = (1ull << 23) | (x & 0x7FFFFF);
  u64 mag;
  if (shift >= 40) mag = ~0ull;  // far past 32 bits: saturates
  else if (shift >= 0) mag = m << shift;
  else mag = shift <= -64 ? 0 : m >> -shift;
  if (is_signed) {
    if (!negative) *out = mag >= 0x7FFFFFFFull ? 0x7FFFFFFFu : static_cast<u32>(mag);
    else *out = mag >= 0x80000000ull ? 0x80000000u : static_cast<u32>(0 - static_cast<u32>(mag));
  } else {
    *out = negative ? 0 : mag >= 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(mag);
  }
  return true;
}

// The run driver's floating-point mode (toward zero, denormals flushed) for one
// instruction, whichever path reached the interpreter, so that it gives the bits
// translated code gives.
struct spu_fp_mode {
  u32 saved = cpu_mxcsr_get();
  spu_fp_mode() { if ((saved | SPU_MXCSR_BITS) != saved) cpu_mxcsr_set(saved | SPU_MXCSR_BITS); }
  ~spu_fp_mode() { if ((saved | SPU_MXCSR_BITS) != saved) cpu_mxcsr_set(saved); }
};

int execute(spu_context* ctx, spu_op op, u32 w);

}  // namespace

void spu_interp_float_fast_path(bool on) { g_fast_path.store(on, std::memory_order_relaxed); }

int spu_interp_float(spu_context* ctx, spu_op op, u32 w) {
  const spu_fp_mode mode;
  return execute(ctx, op, w);
}

namespace {

VM_NOINLINE int execute(spu_context* ctx, spu_op op, u32 w) {
  spu_reg* g = ctx->gpr;
  const u32 rt_i = w & 0x7F, ra_i = (w >> 7) & 0x7F, rb_i = (w >> 14) & 0x7F;
  const spu_reg ra = g[ra_i], rb = g[rb_i];
  spu_reg r = g[rt_i];
  const u32 i8 = (w >> 14) & 0xFF;
  switch (op) {
    case SPU_OP_fa: for (int i = 0; i < 4; i++) r.w[i] = fa(ra.w[i], rb.w[i]); break;
    case SPU_OP_fs: for (int i = 0; i < 4; i++) r.w[i] = fa(ra.w[i], rb.w[i] ^ SIGN); break;
    case SPU_OP_fm: for (int i = 0; i < 4; i++) r.w[i] = fm(ra.w[i], rb.w[i]); break;
    case SPU_OP_fma: case SPU_OP_fms: case SPU_OP_fnms: {
      const spu_reg rc = g[w & 0x7F];
      const u32 dst = (w >> 21) & 0x7F;
      spu_reg out;
      for (int i = 0; i < 4; i++) {
        if (op == SPU_OP_fma) out.w[i] = fused(ra.w[i], rb.w[i], rc.w[i], false, false);
        else if (op == SPU_OP_fms) out.w[i] = fused(ra.w[i], rb.w[i], rc.w[i], false, true);
        else out.w[i] = fused(ra.w[i], rb.w[i], rc.w[i], true, false);
      }
      g[dst] = out;
      return 0;
    }
    case SPU_OP_fceq: for (int i = 0; i < 4; i++) r.w[i] = value_key(ra.w[i]) == value_key(rb.w[i]) ? ~0u : 0; break;
    case SPU_OP_fcgt: for (int i = 0; i < 4; i++) r.w[i] = value_key(ra.w[i]) > value_key(rb.w[i]) ? ~0u : 0; break;
    case SPU_OP_fcmeq: for (int i = 0; i < 4; i++) r.w[i] = magnitude(ra.w[i]) == magnitude(rb.w[i]) ? ~0u : 0; break;
    case SPU_OP_fcmgt: for (int i = 0; i < 4; i++) r.w[i] = magnitude(ra.w[i]) > magnitude(rb.w[i]) ? ~0u : 0; break;
    case SPU_OP_csflt:
      for (int i = 0; i < 4; i++) {
        const i64 v = static_cast<i32>(ra.w[i]);
        r.w[i] = int_to_single(v < 0 ? 1 : 0, static_cast<u64>(v < 0 ? -v : v), static_cast<i32>(i8) - 155);
      }
      break;
    case SPU_OP_cuflt: for (int i = 0; i < 4; i++) r.w[i] = int_to_single(0, ra.w[i], static_cast<i32>(i8) - 155); break;
    case SPU_OP_cflts: case SPU_OP_cfltu:
      for (int i = 0; i < 4; i++) {
        if (!float_to_int(ra.w[i], i8, op == SPU_OP_cflts, &r.w[i])) {
          std::fprintf(stderr, "[spu_interp] unmodelled cflts/cfltu lane (%s I8=%u lane=%d in=0x%08X) (0x%08X) at LS 0x%05X\n",
                       op == SPU_OP_cflts ? "cflts" : "cfltu", i8, i, ra.w[i], w, ctx->pc & SPU_LS_MASK);
          ctx->run_state = 4;
          return 1;
        }
      }
      break;
    case SPU_OP_frest: for (int i = 0; i < 4; i++) r.w[i] = frest(ra.w[i]); break;
    case SPU_OP_frsqest: for (int i = 0; i < 4; i++) r.w[i] = frsqest(ra.w[i]); break;
    case SPU_OP_fi: for (int i = 0; i < 4; i++) r.w[i] = fi(ra.w[i], rb.w[i]); break;
    case SPU_OP_dfa: case SPU_OP_dfs: case SPU_OP_dfm:
      for (int k = 0; k < 2; k++) {
        const u64 x = dword(ra, k), y = dword(rb, k);
        if (dp_nan(x) || dp_nan(y)) { set_dword(r, k, DP_NAN); continue; }
        const double a = dp_in(x), b = dp_in(y);
        set_dword(r, k, dp_out(op == SPU_OP_dfa ? a + b : op == SPU_OP_dfs ? a - b : a * b, false));
      }
      break;
    case SPU_OP_dfma: case SPU_OP_dfms: case SPU_OP_dfnma: case SPU_OP_dfnms:
      for (int k = 0; k < 2; k++) {
        const u64 x = dword(ra, k), y = dword(rb, k), z = dword(r, k);  // the addend is rt
        if (dp_nan(x) || dp_nan(y) || dp_nan(z)) { set_dword(r, k, DP_NAN); continue; }
        const double a = dp_in(x), b = dp_in(y), c = dp_in(z);
        const bool sub = op == SPU_OP_dfms || op == SPU_OP_dfnms;
        const double v = std::fma(a, b, sub ? -c : c);
        set_dword(r, k, dp_out(v, op == SPU_OP_dfnma || op == SPU_OP_dfnms));
      }
      break;
    case SPU_OP_fesd:
      for (int k = 0; k < 2; k++) {
        const u32 x = ra.w[2 * k];
        u64 out;
        if (is_zero(x)) out = static_cast<u64>(x & SIGN) << 32;
        else if (expo(x) == 255) out = (x & 0x7FFFFF) == 0 ? (static_cast<u64>(x & SIGN) << 32 | 0x7FF0000000000000ull) : DP_NAN;
        else {
          float f;
          std::memcpy(&f, &x, 4);
          out = dp_out(static_cast<double>(f), false);
        }
        set_dword(r, k, out);
      }
      break;
    case SPU_OP_frds:
      for (int k = 0; k < 2; k++) {
        const u64 x = dword(ra, k);
        u32 out;
        if (dp_nan(x)) out = SP_NAN_NARROWED;
        else if (((x >> 52) & 0x7FF) == 0) out = static_cast<u32>(x >> 32) & SIGN;
        else {
          const float f = static_cast<float>(dp_in(x));
          std::memcpy(&out, &f, 4);
        }
        r.w[2 * k] = out;
        r.w[2 * k + 1] = 0;
      }
      break;
    default:
      spu_interp_unimplemented(ctx, spu_op_name(op), w);
      return 1;
  }
  g[rt_i] = r;
  return 0;
}

}  // namespace
