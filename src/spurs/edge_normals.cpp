// Opcode 34: face normals weighted by area, and texture-space tangents weighted by twice
// the triangle's area, scattered into their vertices and normalised. The main triangles
// feed all three vertices; the held-back triangles at the end of the list feed their
// first vertex only.
#include <cmath>
#include <cstring>

#include "spurs/edge_normals.h"
#include "spurs/edge_run.h"

namespace {

constexpr u8 k_kind_normals = 2, k_kind_tangents = 3, k_kind_texcoords = 5;

// a x b - c x d with one rounding of the second product.
inline float fms(float a, float b, float c, float d) { return std::fma(a, b, -(c * d)); }

// The output stream of `kind`: the first existing one when it holds `room` elements (null
// when it is smaller), else a new one.
float* output_stream(edge_op_context* op, edge_scratch* s, u8 kind, u32 room) {
  // Only the first stream of the kind is judged. One without data is not refused here but left to
  // edge_stream_find_or_add.
  for (u32 i = 0; i < op->stream_count; i++) {
    const edge_stream& st = op->streams[i];
    if (st.kind != kind) continue;
    if (st.data != nullptr && edge_stream_room(*op, st) < room) return nullptr;
    break;
  }
  return edge_stream_find_or_add(op, s, kind, room);
}

const edge_stream* first_stream(const edge_op_context* op, u8 kind) {
  for (u32 i = 0; i < op->stream_count; i++) {
    if (op->streams[i].kind == kind) return &op->streams[i];
  }
  return nullptr;
}

// Main triangles come first in the array, so an index below `main` tells which sort a triangle is.
struct triangle_list {
  const u16 (*tri)[4];
  u32 main;  // main triangles, then `held` held-back ones
  u32 held;
};

// Must pass before the indices are used, since they address positions, coordinates and output
// elements directly.
bool indices_below(const u16* t, u32 v) { return t[0] < v && t[1] < v && t[2] < v; }

// Sums unnormalised cross products. Their length is twice the triangle's area, so larger triangles
// pull harder on a shared vertex, and the caller normalises only after the whole list is summed.
bool accumulate_normals(const triangle_list& list, const float* pos, float* normals, u32 v) {
  for (u32 t = 0; t < list.main + list.held; t++) {
    const u16* tri = list.tri[t];
    if (!indices_below(tri, v)) return false;
    const float* p0 = pos + 4 * tri[0];
    const float* p1 = pos + 4 * tri[1];
    const float* p2 = pos + 4 * tri[2];
    const float e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    const float e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
    // The cross product e1 x e2: edges (1,0,0) and (0,1,0) give (0,0,1), so the winding order
    // decides the side the normal points to.
    const float n[3] = {fms(e1[1], e2[2], e1[2], e2[1]), fms(e2[0], e1[2], e1[0], e2[2]), fms(e1[0], e2[1], e1[1], e2[0])};
    const u32 receivers = t < list.main ? 3 : 1;
    for (u32 c = 0; c < receivers; c++) {
      float* out = normals + 4 * tri[c];
      out[0] += n[0];
      out[1] += n[1];
      out[2] += n[2];
    }
  }
  return true;
}

// For each axis, solves for how the position changes along u, which comes to (dv2 * e1 - dv1 * e2)
// / det. The result is then weighted by the length of the edges' cross product.
bool accumulate_tangents(const triangle_list& list, const float* pos, const float* uv, float* tangents, u32 v) {
  for (u32 t = 0; t < list.main + list.held; t++) {
    const u16* tri = list.tri[t];
    if (!indices_below(tri, v)) return false;
    const float* p0 = pos + 4 * tri[0];
    const float* p1 = pos + 4 * tri[1];
    const float* p2 = pos + 4 * tri[2];
    const float* t0 = uv + 4 * tri[0];
    const float* t1 = uv + 4 * tri[1];
    const float* t2 = uv + 4 * tri[2];
    const float du1 = t1[0] - t0[0], dv1 = t1[1] - t0[1], du2 = t2[0] - t0[0], dv2 = t2[1] - t0[1];
    // Twice the signed area in texture space; it is 0 when the coordinates are collapsed or lie on
    // a line.
    const float det = fms(du1, dv2, dv1, du2);
    float e1[3], e2[3], tangent[3];
    for (u32 a = 0; a < 3; a++) {
      e1[a] = p1[a] - p0[a];
      e2[a] = p2[a] - p0[a];
      const float big_a = fms(dv1, e2[a], dv2, e1[a]);
      const float big_b = fms(du2, e1[a], du1, e2[a]);
      // big_b only enters this length; the tangent itself uses big_a and det.
      const float len2 = std::fma(big_b, big_b, std::fma(big_a, big_a, det * det));
      if (len2 > 0.0f) {
        const float r = 1.0f / std::sqrt(len2);
        float k = det * r;
        // With det at 0 the quotient would divide by zero, so the axis keeps -big_a * r, which is
        // finite. Otherwise r cancels out: du1 = dv2 = 1, dv1 = du2 = 0 and e1 = 2 give big_a =
        // -2, det = 1 and a tangent of 2.
        if (k == 0.0f) k = 1.0f;
        tangent[a] = (big_a * -r) / k;
      } else {
        // Reached when all three terms are 0, or when the length is a NaN.
        tangent[a] = 0.0f;
      }
    }
    const float cx = fms(e1[1], e2[2], e1[2], e2[1]);
    const float cy = fms(e1[2], e2[0], e1[0], e2[2]);
    const float cz = fms(e1[0], e2[1], e1[1], e2[0]);
    // Legs of 2 and 3 at a right angle give a weight of 6; a triangle without area adds nothing.
    const float weight = std::sqrt(std::fma(cz, cz, std::fma(cy, cy, cx * cx)));
    const u32 receivers = t < list.main ? 3 : 1;
    for (u32 c = 0; c < receivers; c++) {
      float* out = tangents + 4 * tri[c];
      out[0] = std::fma(weight, tangent[0], out[0]);
      out[1] = std::fma(weight, tangent[1], out[1]);
      out[2] = std::fma(weight, tangent[2], out[2]);
      // Set, not summed. A vertex that no triangle feeds keeps the 0 from the caller's memset
      // until normalisation.
      out[3] = 1.0f;
    }
  }
  return true;
}

}  // namespace

bool edge_op_normals_tangents(edge_op_context* op, edge_scratch* s, u8 flags) {
  if ((flags & 3) == 0) return true;
  const u32 v = op->vertex_count;
  const u32 out = op->index_count_out, held = op->index_count_held;
  // Both counts are in indices and must be whole triangles; held <= out keeps the subtraction for
  // the main count from wrapping.
  if (v == 0 || op->position_stream == nullptr || out % 3 != 0 || held > out || held % 3 != 0) return false;
  if (out / 3 > EDGE_TRIANGLES) return false;  // more than the triangle array holds
  // Output streams are sized and cleared in whole groups of 8: 13 vertices take 16 elements.
  const u32 v8 = (v + 7) & ~7u;
  // 36 indices with 6 held back give 10 main and 2 held triangles.
  const triangle_list list{s->triangles, (out - held) / 3, held / 3};

  if ((flags & 1) != 0) {
    float* normals = output_stream(op, s, k_kind_normals, v8);
    if (normals == nullptr) return false;
    // The accumulation adds to what is there, and a reused stream may hold older values.
    std::memset(normals, 0, size_t{v8} * 16);
    if (!accumulate_normals(list, op->position_stream, normals, v)) return false;
    edge_normalize_xyz(normals, v);
  }
  if ((flags & 2) != 0) {
    // The coordinates are checked before the tangent stream is sought or added. If both flags are
    // set, the normals are already finished when this fails.
    const edge_stream* uv = first_stream(op, k_kind_texcoords);
    if (uv == nullptr || uv->data == nullptr || edge_stream_room(*op, *uv) < v) return false;
    float* tangents = output_stream(op, s, k_kind_tangents, v8);
    if (tangents == nullptr) return false;
    std::memset(tangents, 0, size_t{v8} * 16);
    if (!accumulate_tangents(list, op->position_stream, uv->data, tangents, v)) return false;
    edge_normalize_xyz(tangents, v);
  }
  return true;
}

bool edge_op_normals_tangents_row(edge_run& r, const u8* cmd) { return edge_op_normals_tangents(r.op, r.scratch, cmd[1]); }
