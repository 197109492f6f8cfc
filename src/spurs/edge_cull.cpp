// Opcodes 37 and 38: every vertex is projected once, eight at a time, into window
// coordinates relative to the scissor rectangle with its clip flags; then each triangle
// is tested in order (shared clip plane, scissor bounds, behind the eye, back face and
// zero area, pixel coverage) and the kept ones are moved down the list in place.
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "spurs/edge_cull.h"
#include "spurs/edge_run.h"

namespace {

// -0.2514534: the window bias of the culling modes, and the sample-mode cell table.
constexpr u32 k_mode_bias_bits = 0xBE80BE80u;
constexpr u8 k_sample_cell[4][4] = {{3, 0, 1, 2}, {3, 3, 3, 3}, {3, 3, 3, 3}, {3, 0, 1, 2}};
constexpr float k_float_max = 3.4028235e38f;

float bits_float(u32 bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Conversion toward zero; out-of-range values give the processor's integer indefinite.
i32 trunc_i32(float v) { return _mm_cvttss_si32(_mm_set_ss(v)); }

// M = A, or A x B with each element accumulated over the inner index in order.
void cull_matrix(const edge_op_context* op, float m[16]) {
  const float* a = op->cull_floats;
  if (op->matrix_present != 1) {
    std::memcpy(m, a, 16 * sizeof(float));
    return;
  }
  const float* b = op->matrix;
  for (u32 i = 0; i < 4; i++) {
    for (u32 j = 0; j < 4; j++) {
      float acc = a[4 * i] * b[j];
      for (u32 k = 1; k < 4; k++) acc = std::fma(a[4 * i + k], b[4 * k + j], acc);
      m[4 * i + j] = acc;
    }
  }
}

// Maximum and minimum that keep a NaN, so that a NaN coordinate fails every bound test
// instead of being passed over.
float max_nan(float a, float b) { return (a > b || a != a) ? a : b; }
float min_nan(float a, float b) { return (a < b || a != a) ? a : b; }

bool sample_mode(u8 cull_mode) { return (cull_mode & 0xFB) == 1; }

struct cull_setup {
  const edge_op_context* op;
  u32 clip_mask;
  float w, h;
  __m128 size;  // (w, h, w, h)
};

// Tests 1 to 5 of one triangle: true keeps it. Records are (x, y, flags, 0).
bool keep_triangle(const cull_setup& c, const u32* r0, const u32* r1, const u32* r2) {
  const u32 f0 = r0[2], f1 = r1[2], f2 = r2[2];
  if ((f0 & f1 & f2 & c.clip_mask) != 0) return false;
  const __m128 p0 = _mm_loadu_ps(reinterpret_cast<const float*>(r0));
  const __m128 p1 = _mm_loadu_ps(reinterpret_cast<const float*>(r1));
  const __m128 p2 = _mm_loadu_ps(reinterpret_cast<const float*>(r2));
  // x and y at once: max and min of the three, and the scissor bounds. A NaN coordinate
  // fails every comparison of its axis, as scalar maxima that keep the NaN would.
  const __m128 hi = _mm_max_ps(_mm_max_ps(p2, p1), p0), lo = _mm_min_ps(_mm_min_ps(p2, p1), p0);
  const __m128 nan = _mm_or_ps(_mm_cmpunord_ps(p0, p1), _mm_cmpunord_ps(p2, p2));
  const __m128 outside = _mm_or_ps(_mm_cmplt_ps(hi, _mm_setzero_ps()), _mm_cmpgt_ps(lo, c.size));
  if ((_mm_movemask_ps(_mm_andnot_ps(nan, outside)) & 3) != 0) return false;
  if (((f0 | f1 | f2) & EDGE_CLIP_BEHIND) != 0) return true;
  const float x0 = _mm_cvtss_f32(p0), y0 = _mm_cvtss_f32(_mm_movehdup_ps(p0));
  const float x1 = _mm_cvtss_f32(p1), y1 = _mm_cvtss_f32(_mm_movehdup_ps(p1));
  const float x2 = _mm_cvtss_f32(p2), y2 = _mm_cvtss_f32(_mm_movehdup_ps(p2));
  float xmax = _mm_cvtss_f32(hi), xmin = _mm_cvtss_f32(lo);
  float ymax = _mm_cvtss_f32(_mm_movehdup_ps(hi)), ymin = _mm_cvtss_f32(_mm_movehdup_ps(lo));
  if ((_mm_movemask_ps(nan) & 3) != 0) {
    // The extremes as NaN-keeping maxima, for the coverage test.
    xmax = max_nan(max_nan(x2, x1), x0);
    xmin = min_nan(min_nan(x2, x1), x0);
    ymax = max_nan(max_nan(y2, y1), y0);
    ymin = min_nan(min_nan(y2, y1), y0);
  }
  const edge_op_context* op = c.op;
  if (op->stream_flag == 0) {
    const float a = x0 - x2, b = y0 - y2, cc = x1 - x2, d = y1 - y2;
    float eps = ((std::fabs(a) + std::fabs(cc)) + std::fabs(b)) + std::fabs(d);
    eps = std::fma(eps, 0x1p-23f, 0x1p-46f);
    const float area = std::fma(cc, b, std::fma(-d, a, eps));
    if (area == eps) return false;
    const float signed_area = op->cull_bytes[1] != 0 ? -area : area;
    if (signed_area < 0.0f) return false;
  }
  const float xmax1 = xmax + 0x1p-5f, ymax1 = ymax + 0x1p-5f;
  const u8 mode = op->cull_bytes[0];
  if (sample_mode(mode)) {
    const i32 xl = trunc_i32(4.0f * xmin), xh = trunc_i32(4.0f * xmax1);
    if (xl >= xh) return false;
    const i32 yl = trunc_i32(4.0f * ymin), yh = trunc_i32(4.0f * ymax1);
    if (yl >= yh) return false;
    if (static_cast<u32>(xl ^ xh) > 3 || static_cast<u32>(yl ^ yh) > 3) return true;
    const u32 q = (static_cast<u32>(xl) & ~3u) | k_sample_cell[yl & 3][xl & 3];
    if (q < static_cast<u32>(xh)) return true;
    return !((yl & 3) == 0 && (xl & 3) == 1);
  }
  const i32 m = mode == 0 ? ~1 : ~0;
  const i32 xl = trunc_i32(xmin + xmin), xh = trunc_i32(xmax1 + xmax1) & m;
  if (xh <= xl) return false;
  const i32 yl = trunc_i32(ymin + ymin), yh = trunc_i32(ymax1 + ymax1) & m;
  return yh > yl;
}

}  // namespace

void edge_cull_project(const float* positions, u32 count, const float coef[16], const float size[2],
                       edge_cull_vertex* records) {
  const __m256 cx0 = _mm256_set1_ps(coef[0]), cx1 = _mm256_set1_ps(coef[1]), cx2 = _mm256_set1_ps(coef[2]),
               cx3 = _mm256_set1_ps(coef[3]);
  const __m256 cy0 = _mm256_set1_ps(coef[4]), cy1 = _mm256_set1_ps(coef[5]), cy2 = _mm256_set1_ps(coef[6]),
               cy3 = _mm256_set1_ps(coef[7]);
  const __m256 mz0 = _mm256_set1_ps(coef[8]), mz1 = _mm256_set1_ps(coef[9]), mz2 = _mm256_set1_ps(coef[10]),
               mz3 = _mm256_set1_ps(coef[11]);
  const __m256 mw0 = _mm256_set1_ps(coef[12]), mw1 = _mm256_set1_ps(coef[13]), mw2 = _mm256_set1_ps(coef[14]),
               mw3 = _mm256_set1_ps(coef[15]);
  const __m256 width = _mm256_set1_ps(size[0]), height = _mm256_set1_ps(size[1]);
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), big = _mm256_set1_ps(k_float_max);
  const __m256 bias = _mm256_set1_ps(-0x1p-6f);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 bit0 = _mm256_castsi256_ps(_mm256_set1_epi32(1)), bit1 = _mm256_castsi256_ps(_mm256_set1_epi32(2)),
               bit2 = _mm256_castsi256_ps(_mm256_set1_epi32(4));
  for (u32 base = 0; base < count; base += 8) {
    const float* p = positions + 4 * base;
    // Vertices (0, 4), (1, 5), (2, 6), (3, 7) side by side, then transposed to x, y, z.
    const __m256 r0 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)), _mm_loadu_ps(p + 16), 1);
    const __m256 r1 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 4)), _mm_loadu_ps(p + 20), 1);
    const __m256 r2 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 8)), _mm_loadu_ps(p + 24), 1);
    const __m256 r3 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 12)), _mm_loadu_ps(p + 28), 1);
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpacklo_ps(r2, r3);
    const __m256 t2 = _mm256_unpackhi_ps(r0, r1), t3 = _mm256_unpackhi_ps(r2, r3);
    const __m256 x = _mm256_shuffle_ps(t0, t1, 0x44), y = _mm256_shuffle_ps(t0, t1, 0xEE);
    const __m256 z = _mm256_shuffle_ps(t2, t3, 0x44);

    const __m256 hx = _mm256_fmadd_ps(cx0, x, _mm256_fmadd_ps(cx1, y, _mm256_fmadd_ps(cx2, z, cx3)));
    const __m256 hy = _mm256_fmadd_ps(cy0, x, _mm256_fmadd_ps(cy1, y, _mm256_fmadd_ps(cy2, z, cy3)));
    const __m256 cz = _mm256_fmadd_ps(mz0, x, _mm256_fmadd_ps(mz1, y, _mm256_fmadd_ps(mz2, z, mz3)));
    const __m256 cw = _mm256_fmadd_ps(mw0, x, _mm256_fmadd_ps(mw1, y, _mm256_fmadd_ps(mw2, z, mw3)));
    const __m256 aw = _mm256_andnot_ps(sign, cw);
    const __m256 inv = _mm256_min_ps(_mm256_div_ps(one, aw), big);
    const __m256 behind = _mm256_cmp_ps(cw, zero, _CMP_LT_OQ);
    __m256 wx = _mm256_fmadd_ps(hx, inv, bias), wy = _mm256_fmadd_ps(hy, inv, bias);
    wx = _mm256_blendv_ps(wx, _mm256_add_ps(wx, width), behind);
    wy = _mm256_blendv_ps(wy, _mm256_add_ps(wy, height), behind);
    const __m256 far = _mm256_cmp_ps(aw, cz, _CMP_LT_OQ);
    const __m256 near = _mm256_cmp_ps(cz, _mm256_xor_ps(aw, sign), _CMP_LT_OQ);
    const __m256 flags = _mm256_or_ps(_mm256_and_ps(behind, bit0),
                                      _mm256_or_ps(_mm256_and_ps(far, bit1), _mm256_and_ps(near, bit2)));

    // Back to records {x, y, flags, 0}.
    const __m256 u0 = _mm256_unpacklo_ps(wx, wy), u1 = _mm256_unpacklo_ps(flags, zero);
    const __m256 u2 = _mm256_unpackhi_ps(wx, wy), u3 = _mm256_unpackhi_ps(flags, zero);
    const __m256 v0 = _mm256_shuffle_ps(u0, u1, 0x44), v1 = _mm256_shuffle_ps(u0, u1, 0xEE);
    const __m256 v2 = _mm256_shuffle_ps(u2, u3, 0x44), v3 = _mm256_shuffle_ps(u2, u3, 0xEE);
    float* out = reinterpret_cast<float*>(records + base);
    _mm_storeu_ps(out, _mm256_castps256_ps128(v0));
    _mm_storeu_ps(out + 4, _mm256_castps256_ps128(v1));
    _mm_storeu_ps(out + 8, _mm256_castps256_ps128(v2));
    _mm_storeu_ps(out + 12, _mm256_castps256_ps128(v3));
    _mm_storeu_ps(out + 16, _mm256_extractf128_ps(v0, 1));
    _mm_storeu_ps(out + 20, _mm256_extractf128_ps(v1, 1));
    _mm_storeu_ps(out + 24, _mm256_extractf128_ps(v2, 1));
    _mm_storeu_ps(out + 28, _mm256_extractf128_ps(v3, 1));
  }
}

void edge_op_cull_triangles(edge_op_context* op, edge_scratch* s, bool compact) {
  const u32 n = op->output_vertex_count;
  if (op->cull_block_present != 1 || op->position_stream == nullptr || n > EDGE_VERTICES) return;

  float m[16];
  cull_matrix(op, m);
  const u8 mode = op->cull_bytes[0];
  const float wb = (mode != 0 ? bits_float(k_mode_bias_bits) : 0.0f) + (sample_mode(mode) ? 0.3125f : 0.5f);
  const u16* sc = op->cull_u16;
  const float size[2] = {static_cast<float>(i32{sc[1]} - i32{sc[0]}), static_cast<float>(i32{sc[3]} - i32{sc[2]})};
  const float* vp = op->cull_floats + 16;
  const float ox = (vp[1] - static_cast<float>(sc[0])) + wb, oy = (vp[3] - static_cast<float>(sc[2])) + wb;
  float coef[16];
  for (u32 k = 0; k < 4; k++) {
    coef[k] = std::fma(m[k], vp[0], ox * m[12 + k]);
    coef[4 + k] = std::fma(m[4 + k], vp[2], oy * m[12 + k]);
    coef[8 + k] = m[8 + k];
    coef[12 + k] = m[12 + k];
  }
  edge_cull_project(op->position_stream, n, coef, size, reinterpret_cast<edge_cull_vertex*>(s->cull_work));

  u32 t = op->index_count_out > op->index_count_held ? (op->index_count_out - op->index_count_held) / 3 : 0;
  if (t > EDGE_TRIANGLES) t = EDGE_TRIANGLES;
  cull_setup c{op, op->cull_bytes[2] == 0 ? 7u : EDGE_CLIP_BEHIND, size[0], size[1], _mm_setr_ps(size[0], size[1], size[0], size[1])};
  const u32(*rec)[4] = s->cull_work;
  u32 kept = 0;
  for (u32 i = 0; i < t; i++) {
    const u16 i0 = s->triangles[i][0], i1 = s->triangles[i][1], i2 = s->triangles[i][2];
    // An index past the vertex count names no vertex record: the triangle goes.
    const bool keep = i0 < n && i1 < n && i2 < n && keep_triangle(c, rec[i0], rec[i1], rec[i2]);
    u16* out = s->triangles[kept];
    out[0] = i0;
    out[1] = i1;
    out[2] = i2;
    out[3] = i0;
    kept += keep ? 1 : 0;
  }
  op->index_count_out = 3 * kept;
  op->index_count_held = 0;
  if (compact) edge_compact_vertices(op, s, kept);
}

bool edge_op_cull(edge_run& r, const u8* cmd) {
  edge_op_cull_triangles(r.op, r.scratch, cmd[0] == 38);
  return true;
}
