// The EDGE output stream writer (opcode 42): one output slot's vertex buffer, laid out as
// the slot's output format record in format block A says, converted from the float4
// attribute streams and written big-endian into the staging area, from where a staging
// flush or the commit puts it into the job's output space.
//
// Eight vertices per step: eight elements are loaded (through the remap after a
// compaction, one lane at a time), transposed into x, y, z and w vectors, scaled, biased
// and converted with 8-lane arithmetic under the run's float mode, then scattered at the
// vertex stride. The slot is zeroed once before the attributes are written.
#include <immintrin.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "guest_endian.h"
#include "spurs/edge_dma.h"
#include "spurs/edge_run.h"

namespace {

struct component_format {
  float scale, bias;
  u8 bytes;  // per component; the packed format writes one 4-byte word whatever the count
};

// By format code: 32-bit float, 16-bit float, s16 normalised, s16, packed 11:11:10, u8
// normalised, u8.
constexpr component_format k_formats[7] = {
    {1.0f, 0.0f, 4}, {1.0f, 0.0f, 2}, {32767.5f, -0.5f, 2}, {1.0f, 0.0f, 2},
    {1.0f, 0.0f, 4}, {255.0f, 0.5f, 1}, {1.0f, 0.5f, 1},
};
constexpr u32 FORMAT_F32 = 0, FORMAT_F16 = 1, FORMAT_PACKED = 4;

// Bytes one attribute of format f and component count c occupies in a vertex.
u32 attribute_bytes(u32 f, u32 c) {
  if (f == FORMAT_PACKED) return 4;
  return k_formats[f].bytes * (c < 4 ? c : 4);
}

float be_float(const u8* p) {
  const u32 bits = be_load32(p);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// ---- 8-lane conversions ----------------------------------------------------------------

// Sign, exponent rebiased and the top 10 mantissa bits, truncated; exponents from 144 up
// (infinities and NaNs too) give 0x7BFF, exponents below 112 give 0.
__m256i to_half(__m256 v) {
  const __m256i b = _mm256_castps_si256(v);
  const __m256i u = _mm256_srli_epi32(b, 16);
  const __m256i g = _mm256_and_si256(u, _mm256_set1_epi32(0x7800));
  const __m256i big = _mm256_cmpgt_epi32(g, _mm256_set1_epi32(0x4000));
  const __m256i mid = _mm256_cmpgt_epi32(g, _mm256_set1_epi32(0x37FF));
  const __m256i h = _mm256_or_si256(_mm256_and_si256(u, _mm256_set1_epi32(0xC000)),
                                    _mm256_and_si256(_mm256_srli_epi32(b, 13), _mm256_set1_epi32(0x3FFF)));
  const __m256i r = _mm256_and_si256(mid, h);
  return _mm256_blendv_epi8(r, _mm256_set1_epi32(0x7BFF), big);
}

// v x 2^k clamped to [-2^31, 2147483520] (a NaN to -2^31) and truncated to an integer:
// a product of 2^31 or more lands on 2147483520, whose fields saturate alike.
__m256i to_fixed(__m256 v, float two_power) {
  const __m256 t = _mm256_mul_ps(v, _mm256_set1_ps(two_power));
  const __m256 lo = _mm256_max_ps(t, _mm256_set1_ps(-2147483648.0f));  // a NaN takes the second operand
  return _mm256_cvttps_epi32(_mm256_min_ps(lo, _mm256_set1_ps(2147483520.0f)));
}

__m256i to_int16(__m256 v) { return _mm256_srai_epi32(to_fixed(v, 65536.0f), 16); }

__m256i to_uint8(__m256 v) {
  const __m256 lo = _mm256_max_ps(v, _mm256_setzero_ps());
  return _mm256_cvttps_epi32(_mm256_min_ps(lo, _mm256_set1_ps(255.0f)));
}

// The 11:11:10 word: x in bits 10 to 0, y in 21 to 11, z in 31 to 22, each a
// two's-complement field taken from the top of its fixed-point value.
__m256i to_packed(const __m256 e[4], const float cs[4], const float cb[4]) {
  constexpr float k11 = 0.99951171875f, b11 = 0.00048828125f, k10 = 0.9990234375f, b10 = 0.0009765625f;
  const __m256 x = _mm256_fmadd_ps(e[0], _mm256_set1_ps(cs[0] * k11), _mm256_set1_ps(cb[0] * k11 - b11));
  const __m256 y = _mm256_fmadd_ps(e[1], _mm256_set1_ps(cs[1] * k11), _mm256_set1_ps(cb[1] * k11 - b11));
  const __m256 z = _mm256_fmadd_ps(e[2], _mm256_set1_ps(cs[2] * k10), _mm256_set1_ps(cb[2] * k10 - b10));
  const __m256i qx = to_fixed(x, 2147483648.0f), qy = to_fixed(y, 2147483648.0f), qz = to_fixed(z, 2147483648.0f);
  const __m256i fx = _mm256_srli_epi32(qx, 21);
  const __m256i fy = _mm256_and_si256(_mm256_srli_epi32(qy, 10), _mm256_set1_epi32(0x3FF800));
  const __m256i fz = _mm256_and_si256(qz, _mm256_set1_epi32(static_cast<int>(0xFFC00000u)));
  return _mm256_or_si256(fx, _mm256_or_si256(fy, fz));
}

// Loads elements j0 to j0 + 7 (through the remap when given) as x, y, z, w vectors.
void load_transposed(const float* data, const u16* remap, u32 j0, __m256 e[4]) {
  __m128 v[8];
  for (u32 l = 0; l < 8; l++) v[l] = _mm_loadu_ps(data + 4 * (remap != nullptr ? remap[j0 + l] : j0 + l));
  const __m256 r0 = _mm256_insertf128_ps(_mm256_castps128_ps256(v[0]), v[4], 1);
  const __m256 r1 = _mm256_insertf128_ps(_mm256_castps128_ps256(v[1]), v[5], 1);
  const __m256 r2 = _mm256_insertf128_ps(_mm256_castps128_ps256(v[2]), v[6], 1);
  const __m256 r3 = _mm256_insertf128_ps(_mm256_castps128_ps256(v[3]), v[7], 1);
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpacklo_ps(r2, r3);
  const __m256 t2 = _mm256_unpackhi_ps(r0, r1), t3 = _mm256_unpackhi_ps(r2, r3);
  e[0] = _mm256_shuffle_ps(t0, t1, 0x44);
  e[1] = _mm256_shuffle_ps(t0, t1, 0xEE);
  e[2] = _mm256_shuffle_ps(t2, t3, 0x44);
  e[3] = _mm256_shuffle_ps(t2, t3, 0xEE);
}

// Scatters `lanes` values of `bytes` each (big-endian) at out + lane x stride.
void scatter(u8* out, u32 stride, u32 lanes, __m256i v, u32 bytes) {
  u32 w[8];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), v);
  for (u32 l = 0; l < lanes; l++, out += stride) {
    if (bytes == 4) {
      be_store32(out, w[l]);
    } else if (bytes == 2) {
      be_store16(out, static_cast<u16>(w[l]));
    } else {
      *out = static_cast<u8>(w[l]);
    }
  }
}

// One attribute for `count` output vertices (a multiple of 4) at out, stride apart.
void write_attribute(u8* out, u32 stride, u32 count, const float* data, const u16* remap, u32 f, u32 c, bool ranged,
                     const float cs[4], const float cb[4]) {
  const u32 written = c < 4 ? c : 4, bytes = k_formats[f].bytes;
  for (u32 j0 = 0; j0 < count; j0 += 8, out += 8 * stride) {
    const u32 lanes = count - j0 < 8 ? count - j0 : 8;
    __m256 e[4];
    load_transposed(data, remap, j0, e);
    if (f == FORMAT_PACKED) {
      scatter(out, stride, lanes, to_packed(e, cs, cb), 4);
      continue;
    }
    for (u32 k = 0; k < written; k++) {
      __m256 v = e[k];
      const bool scaled = ranged || (f != FORMAT_F32 && f != FORMAT_F16);
      if (scaled) v = _mm256_fmadd_ps(v, _mm256_set1_ps(cs[k]), _mm256_set1_ps(cb[k]));
      __m256i w;
      switch (f) {
        case FORMAT_F32:
          w = _mm256_castps_si256(v);  // unscaled, the element's bits as they are
          break;
        case FORMAT_F16:
          w = to_half(v);
          break;
        case 2:
        case 3:
          w = to_int16(v);
          break;
        default:  // 5, 6
          w = to_uint8(v);
          break;
      }
      scatter(out + k * bytes, stride, lanes, w, bytes);
    }
  }
}

}  // namespace

// Opcode 42: output slot (flags >> 4) & 7. Every read of the record (descriptors, range
// table, range records) stays within block A's length, and every attribute must fit in
// the vertex stride, so that no vertex is written past its slot.
bool edge_op_write_output_stream(edge_run& r, const u8* cmd) {
  edge_op_context* op = r.op;
  edge_scratch* scratch = r.scratch;
  const u8* a = scratch->block_a;
  const u32 length = op->block_a_length;
  const auto fail = [&](u32 status) {
    r.status = status;
    return false;
  };
  // 1, 2. The slot's record.
  const u32 s = (cmd[1] >> 4) & 7;
  if (length < 2 * s + 4) {
    op->info = static_cast<u16>(s);
    return fail(EDGE_STATUS_ERROR);
  }
  const u32 d = be_load16(a + 2 + 2 * s);
  if (d == 0 || length < d + 4) {
    op->info = static_cast<u16>(d);
    return fail(EDGE_STATUS_ERROR);
  }
  // 3. Its descriptors lie within block A.
  const u32 n = be_load16(a + d), stride = be_load16(a + d + 2);
  if (d + 4 + 4 * n > length) {
    op->info = static_cast<u16>(d);
    return fail(EDGE_STATUS_ERROR);
  }
  // 4.
  const u32 count = op->compacted != 0 ? op->compacted_count : op->output_vertex_count;
  const u32 count4 = (count + 3) & ~3u;
  const u64 size = u64{count4} * stride;
  if (size > EDGE_STAGING_BYTES) return fail(EDGE_STATUS_ERROR);
  // 5. Placement: behind the staged data on a 16-byte boundary, or at the start after a
  // flush when it no longer fits.
  u32 at = (op->staging_used + 15) & ~15u;
  if (at + size > EDGE_STAGING_BYTES) {
    u32 ea = 0;
    const u32 status = edge_staging_flush(op, scratch, r.ops, &ea);
    if (status != EDGE_STATUS_OK) return fail(status);
    edge_staging_fixup(op, ea);
    at = op->staging_used;
  } else {
    std::memset(scratch->staging + op->staging_used, 0, at - op->staging_used);
    op->staging_used = at;
  }
  // 6.
  op->slot_written[s] = 1;
  op->slot_address_fixed[s] = 0;
  op->slot_staging_offset[s] = at;
  u8* out = scratch->staging + at;
  std::memset(out, 0, size);
  op->staging_used += static_cast<u32>(size);
  // 7.
  if (n == 0 || op->stream_count == 0) return true;
  // 8. The attributes.
  for (u32 i = 0; i < n; i++) {
    const u32 w = be_load32(a + d + 4 + 4 * i);
    const u8 kind = static_cast<u8>(w >> 24);
    const edge_stream* stream = nullptr;
    for (u32 k = 0; k < op->stream_count; k++) {
      if (op->streams[k].kind == kind) {
        stream = &op->streams[k];
        break;
      }
    }
    if (stream == nullptr || stream->data == nullptr) continue;
    const u16* remap = op->compacted != 0 && stream->in_compacted_order != 1 ? scratch->remap : nullptr;
    const u32 f = (w >> 20) & 0xF, c = (w >> 16) & 0xF;
    const bool ranged = (w & 0x8000) != 0;
    float sc[4] = {1.0f, 1.0f, 1.0f, 1.0f}, bc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    if (ranged && c > 0) {
      const u32 table = d + 4 + 4 * n + 2 * ((w >> 8) & 0xF);
      if (table + 2 > length) return fail(EDGE_STATUS_ERROR);
      const u32 rec = be_load16(a + table), used = c < 4 ? c : 4;
      if (rec + 4 * c + 4 * used > length) return fail(EDGE_STATUS_ERROR);
      for (u32 k = 0; k < used; k++) {
        const float div = be_float(a + rec + 4 * k), off = be_float(a + rec + 4 * c + 4 * k);
        sc[k] = div == 0.0f ? FLT_MAX : 1.0f / div;
        bc[k] = -off * sc[k];
      }
    }
    if (f > 6) return fail(EDGE_STATUS_ERROR);
    if ((w & 0xFF) + attribute_bytes(f, c) > stride) return fail(EDGE_STATUS_ERROR);
    float cs[4], cb[4];
    for (u32 k = 0; k < 4; k++) {
      cs[k] = k_formats[f].scale * sc[k];
      cb[k] = std::fma(k_formats[f].scale, bc[k], k_formats[f].bias);
    }
    write_attribute(out + (w & 0xFF), stride, count4, stream->data, remap, f, c, ranged, cs, cb);
  }
  return true;
}
