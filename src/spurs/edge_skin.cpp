// Opcode 33: one control code per group of four vertices names the group's influences
// (one bone, one bone per vertex, a shared weighted list, or a weighted list per vertex);
// the blended transform of each lane is kept across groups, so code 0 reuses it. Lanes
// are 4-wide vectors: matrix rows, or a dual quaternion's real, dual and scale parts.
#include <immintrin.h>

#include <algorithm>

#include "spurs/edge_run.h"
#include "spurs/edge_skin.h"

namespace {

constexpr float k_float_max = 3.4028235e38f;
constexpr u32 k_bone_bytes = 48;   // a reference is a palette byte offset
constexpr u16 k_ref_more = 4;      // another influence follows
constexpr u32 k_lane_ref[4] = {1, 0, 3, 2};  // table 3 position of each lane within a step

enum skin_code : u8 { CODE_KEEP = 0, CODE_SINGLES = 2, CODE_ONE = 4, CODE_SHARED = 6, CODE_END = 8, CODE_LISTS = 10 };

// One lane's blended transform: matrix rows 0..2, or real part, dual part and scale.
struct lane_blend {
  __m128 row[3];
};

struct skin_streams {
  float* positions;
  float* normals;   // null: not processed
  float* tangents;  // null: not processed
  u32 room;         // elements all processed streams hold
};

const edge_stream* first_stream(const edge_op_context* op, u8 kind) {
  for (u32 i = 0; i < op->stream_count; i++) {
    if (op->streams[i].kind == kind) return op->streams[i].data != nullptr ? &op->streams[i] : nullptr;
  }
  return nullptr;
}

float* stream_data(const edge_stream* st) { return st != nullptr ? st->data : nullptr; }

inline __m128 shuffle_yzx(__m128 a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 0, 2, 1)); }
inline __m128 shuffle_zxy(__m128 a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 1, 0, 2)); }
// The cross product of the x, y, z parts (w of the result is 0 for finite inputs).
inline __m128 cross3(__m128 a, __m128 b) {
  return _mm_fmsub_ps(shuffle_yzx(a), shuffle_zxy(b), _mm_mul_ps(shuffle_zxy(a), shuffle_yzx(b)));
}
inline __m128 splat_w(__m128 a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 3, 3, 3)); }
inline __m128 keep_w(__m128 xyz, __m128 original) { return _mm_blend_ps(xyz, original, 8); }
inline __m128 clamp_max(__m128 v) { return _mm_min_ps(v, _mm_set1_ps(k_float_max)); }
inline __m128 abs4(__m128 v) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), v); }

// Scales x, y, z by the unrefined reciprocal-square-root estimate of their squared length.
inline __m128 normalize_estimate(__m128 v) {
  const __m128 len2 = _mm_dp_ps(v, v, 0x7F);
  return _mm_mul_ps(v, clamp_max(_mm_rsqrt_ps(abs4(len2))));
}

// ---- Matrix path ----------------------------------------------------------------------------------------

void transform_matrix(const lane_blend& m, const skin_streams& st, u32 vertex) {
  const __m128 one = _mm_set1_ps(1.0f);
  float* p = st.positions + 4 * vertex;
  const __m128 pos = _mm_loadu_ps(p);
  const __m128 p1 = _mm_blend_ps(pos, one, 8);
  const __m128 out = _mm_or_ps(_mm_or_ps(_mm_dp_ps(m.row[0], p1, 0xF1), _mm_dp_ps(m.row[1], p1, 0xF2)),
                               _mm_dp_ps(m.row[2], p1, 0xF4));
  _mm_storeu_ps(p, keep_w(out, pos));
  if (st.normals != nullptr) {
    // The cofactor matrix: the inverse transpose scaled by the determinant.
    const __m128 k0 = cross3(m.row[1], m.row[2]), k1 = cross3(m.row[2], m.row[0]), k2 = cross3(m.row[0], m.row[1]);
    float* n = st.normals + 4 * vertex;
    const __m128 nv = _mm_loadu_ps(n);
    const __m128 r = _mm_or_ps(_mm_or_ps(_mm_dp_ps(k0, nv, 0x71), _mm_dp_ps(k1, nv, 0x72)), _mm_dp_ps(k2, nv, 0x74));
    _mm_storeu_ps(n, keep_w(normalize_estimate(r), nv));
  }
  if (st.tangents != nullptr) {
    float* t = st.tangents + 4 * vertex;
    const __m128 tv = _mm_loadu_ps(t);
    const __m128 r = _mm_or_ps(_mm_or_ps(_mm_dp_ps(m.row[0], tv, 0x71), _mm_dp_ps(m.row[1], tv, 0x72)),
                               _mm_dp_ps(m.row[2], tv, 0x74));
    _mm_storeu_ps(t, keep_w(normalize_estimate(r), tv));
  }
}

// ---- Dual-quaternion path ---------------------------------------------------------------------------------

// Unit real part, and the dual part made orthogonal to it.
void normalize_dual(lane_blend& b) {
  const __m128 q = _mm_dp_ps(b.row[0], b.row[0], 0xFF);
  const __m128 e = clamp_max(_mm_rsqrt_ps(abs4(q)));
  const __m128 qee = _mm_mul_ps(_mm_mul_ps(q, e), e);
  const __m128 e1 = _mm_fmadd_ps(_mm_mul_ps(_mm_set1_ps(0.5f), e), _mm_sub_ps(_mm_set1_ps(1.0f), qee), e);
  b.row[0] = _mm_mul_ps(b.row[0], e1);
  b.row[1] = _mm_mul_ps(b.row[1], e1);
  b.row[1] = _mm_fnmadd_ps(_mm_dp_ps(b.row[0], b.row[1], 0xFF), b.row[0], b.row[1]);
}

// v rotated by the unit quaternion r: v + 2 rv x (rv x v + rw v).
inline __m128 rotate(__m128 r, __m128 rw, __m128 v) {
  const __m128 inner = _mm_fmadd_ps(rw, v, cross3(r, v));
  return _mm_fmadd_ps(_mm_set1_ps(2.0f), cross3(r, inner), v);
}

void transform_dual(const lane_blend& b, const skin_streams& st, u32 vertex) {
  const __m128 r = b.row[0], d = b.row[1], scale = b.row[2];
  const __m128 rw = splat_w(r), dw = splat_w(d);
  float* p = st.positions + 4 * vertex;
  const __m128 pos = _mm_loadu_ps(p);
  const __m128 a = _mm_add_ps(_mm_fmadd_ps(rw, pos, cross3(r, pos)), d);
  const __m128 u = _mm_add_ps(_mm_fnmadd_ps(dw, r, _mm_mul_ps(rw, d)), cross3(r, a));
  const __m128 moved = _mm_mul_ps(_mm_fmadd_ps(_mm_set1_ps(2.0f), u, pos), scale);
  _mm_storeu_ps(p, keep_w(moved, pos));
  if (st.normals != nullptr) {
    // The reciprocal estimate of the scale, refined once.
    const __m128 e = clamp_max(_mm_rcp_ps(scale));
    const __m128 inv = clamp_max(_mm_fmadd_ps(e, _mm_fnmadd_ps(scale, e, _mm_set1_ps(1.0f)), e));
    float* n = st.normals + 4 * vertex;
    const __m128 nv = _mm_loadu_ps(n);
    _mm_storeu_ps(n, keep_w(_mm_mul_ps(rotate(r, rw, nv), inv), nv));
  }
  if (st.tangents != nullptr) {
    float* t = st.tangents + 4 * vertex;
    const __m128 tv = _mm_loadu_ps(t);
    _mm_storeu_ps(t, keep_w(_mm_mul_ps(rotate(r, rw, tv), scale), tv));
  }
}

// ---- Control codes -------------------------------------------------------------------------------------

struct skin_walk {
  edge_op_context* op;
  const edge_scratch* s;
  bool dual;
  u32 i = 0, k = 0, j = 0;  // table 3, table 2, weights

  // A failure: the dual-quaternion path reports `info`, the matrix path leaves it.
  bool fail(u32 info) {
    if (dual) op->info = static_cast<u16>(info);
    return false;
  }
  bool bone(u16 ref, const float** rows) {
    const u32 entry = ref / k_bone_bytes;
    if (entry >= op->bone_count) return fail(entry);
    *rows = s->bones[entry];
    return true;
  }
};

// One step of a weighted list: the four lanes' bones and weights, and whether another
// step follows. Advances the table positions.
struct skin_step {
  const float* bone[4];
  float weight[4];
  bool more;
};

inline bool read_step(skin_walk& w, u8 code, skin_step& st) {
  const edge_op_context* op = w.op;
  if (w.j + 4 > op->skin_weight_count) return w.fail(code);
  if (code == CODE_SHARED) {
    if (w.k + 1 > op->skin_table2_count) return w.fail(code);
    const u16 ref = w.s->skin_table2[w.k];
    const float* rows;
    if (!w.bone(ref, &rows)) return false;
    for (u32 v = 0; v < 4; v++) st.bone[v] = rows;
    st.more = (ref & k_ref_more) != 0;
    w.k += 1;
  } else {
    if (w.i + 4 > op->skin_table3_count) return w.fail(code);
    for (u32 v = 0; v < 4; v++) {
      if (!w.bone(w.s->skin_table3[w.i + k_lane_ref[v]], &st.bone[v])) return false;
    }
    st.more = (w.s->skin_table3[w.i + 3] & k_ref_more) != 0;
    w.i += 4;
  }
  _mm_storeu_ps(st.weight, _mm_loadu_ps(w.s->skin_weights + w.j));
  w.j += 4;
  return true;
}

void take_rows(lane_blend& b, const float* rows) {
  for (u32 r = 0; r < 3; r++) b.row[r] = _mm_loadu_ps(rows + 4 * r);
}

// A weighted list: matrices sum their rows; dual quaternions first find each lane's
// reference (the heaviest real part, the first of equal weights), then sum with each
// weight's sign aligned to it.
bool blend_list(skin_walk& w, u8 code, lane_blend lanes[4]) {
  skin_walk start = w;
  skin_step st;
  __m128 ref[4];
  if (w.dual) {
    float heaviest[4];
    bool first = true;
    do {
      if (!read_step(w, code, st)) return false;
      for (u32 v = 0; v < 4; v++) {
        if (first || st.weight[v] > heaviest[v]) {
          ref[v] = _mm_loadu_ps(st.bone[v]);
          heaviest[v] = st.weight[v];
        }
      }
      first = false;
    } while (st.more);
    w = start;
  }
  for (u32 v = 0; v < 4; v++) {
    for (u32 r = 0; r < 3; r++) lanes[v].row[r] = _mm_setzero_ps();
  }
  do {
    if (!read_step(w, code, st)) return false;
    for (u32 v = 0; v < 4; v++) {
      const __m128 weight = _mm_set1_ps(st.weight[v]);
      const __m128 r0 = _mm_loadu_ps(st.bone[v]), r1 = _mm_loadu_ps(st.bone[v] + 4), r2 = _mm_loadu_ps(st.bone[v] + 8);
      if (!w.dual) {
        lanes[v].row[0] = _mm_fmadd_ps(weight, r0, lanes[v].row[0]);
        lanes[v].row[1] = _mm_fmadd_ps(weight, r1, lanes[v].row[1]);
        lanes[v].row[2] = _mm_fmadd_ps(weight, r2, lanes[v].row[2]);
        continue;
      }
      // A sign bit on the dot product (a product of -0.0 too) flips the weight.
      const bool flip = (_mm_movemask_ps(_mm_dp_ps(r0, ref[v], 0xFF)) & 1) != 0;
      const __m128 signed_weight = flip ? _mm_sub_ps(_mm_setzero_ps(), weight) : weight;
      lanes[v].row[0] = _mm_fmadd_ps(signed_weight, r0, lanes[v].row[0]);
      lanes[v].row[1] = _mm_fmadd_ps(signed_weight, r1, lanes[v].row[1]);
      lanes[v].row[2] = _mm_fmadd_ps(weight, r2, lanes[v].row[2]);
    }
  } while (st.more);
  return true;
}

// The lanes' transforms for one control code; false on a failure.
bool blend_group(skin_walk& w, u8 code, lane_blend lanes[4]) {
  const edge_op_context* op = w.op;
  switch (code) {
    case CODE_SINGLES: {
      if (w.i + 4 > op->skin_table3_count) return w.fail(code);
      const float* rows[4];
      for (u32 v = 0; v < 4; v++) {
        if (!w.bone(w.s->skin_table3[w.i + k_lane_ref[v]], &rows[v])) return false;
      }
      for (u32 v = 0; v < 4; v++) take_rows(lanes[v], rows[v]);
      w.i += 4;
      break;
    }
    case CODE_ONE: {
      if (w.k + 1 > op->skin_table2_count) return w.fail(code);
      const float* rows;
      if (!w.bone(w.s->skin_table2[w.k], &rows)) return false;
      for (u32 v = 0; v < 4; v++) take_rows(lanes[v], rows);
      w.k += 1;
      break;
    }
    case CODE_SHARED:
    case CODE_LISTS:
      if (!blend_list(w, code, lanes)) return false;
      break;
    default:
      return w.fail(code);
  }
  if (w.dual) {
    for (u32 v = 0; v < 4; v++) normalize_dual(lanes[v]);
  }
  return true;
}

}  // namespace

bool edge_op_skin(edge_op_context* op, edge_scratch* s, u8 flags) {
  const u32 m = flags & 7;
  const bool dual = (flags & 0x10) != 0;
  if (op->skin_tables_present == 0) {
    op->info = 1;
    return false;
  }
  const edge_stream* kinds[3] = {first_stream(op, 1), first_stream(op, 2), first_stream(op, 3)};
  skin_streams st{stream_data(kinds[0]), stream_data(kinds[1]), stream_data(kinds[2]), 0};
  if (dual) {
    if (op->dual_quaternion != 1 || (m != 1 && m != 7)) {
      op->info = static_cast<u16>(m);
      return false;
    }
    if (op->stream_count == 0 || st.positions == nullptr ||
        (m == 7 && (st.normals == nullptr || st.tangents == nullptr))) {
      op->info = static_cast<u16>(m);
      return false;
    }
    if (m == 1) st.normals = st.tangents = nullptr;
  } else {
    if (op->dual_quaternion != 0) {
      op->info = 2;
      return false;
    }
    if (op->stream_count == 0 || st.positions == nullptr) {
      op->info = 3;
      return false;
    }
    if (m < 3) st.normals = nullptr;
    if (m < 7) st.tangents = nullptr;
  }
  if (op->skin_control_length == 0) return true;
  // A group is written only where every stream it touches has room for it.
  st.room = edge_stream_room(*op, *kinds[0]);
  if (st.normals != nullptr) st.room = std::min(st.room, edge_stream_room(*op, *kinds[1]));
  if (st.tangents != nullptr) st.room = std::min(st.room, edge_stream_room(*op, *kinds[2]));

  const u32 vertices4 = (op->vertex_count + 3) & ~3u;
  lane_blend lanes[4] = {};
  skin_walk w{op, s, dual};
  const u32 codes = op->skin_control_length < EDGE_SKIN_ENTRIES ? op->skin_control_length : EDGE_SKIN_ENTRIES;
  for (u32 g = 0; g < codes; g++) {
    const u8 code = s->skin_control[g];
    if (code == CODE_END) return true;
    if (code != CODE_KEEP && !blend_group(w, code, lanes)) return false;
    if (4 * g >= vertices4 || 4 * g + 4 > st.room) continue;
    for (u32 v = 0; v < 4; v++) {
      if (dual) {
        transform_dual(lanes[v], st, 4 * g + v);
      } else {
        transform_matrix(lanes[v], st, 4 * g + v);
      }
    }
  }
  return true;
}

bool edge_op_skin_row(edge_run& r, const u8* cmd) { return edge_op_skin(r.op, r.scratch, cmd[1]); }
