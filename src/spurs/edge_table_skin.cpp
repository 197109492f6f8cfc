// The EDGE skinning tables (opcode 24) and bone matrices (opcode 25), loaded from the
// stream into the scratch for the skinning opcode. Opcode 25 can also turn each rigid-
// plus-scale matrix into {rotation quaternion, dual part, row scales}, computed in
// single precision under the run's float mode with a refined reciprocal square root.
#include <immintrin.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "guest_endian.h"
#include "spurs/edge_run.h"

namespace {

float be_float(const u8* p) {
  const u32 bits = be_load32(p);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// The single nearest 1/255 (bits 0x3B808081): weights are bytes times it.
constexpr float EDGE_WEIGHT_SCALE = 0.003921569f;
// Skinning table limits in bytes, and the control byte appended after the control bytes.
constexpr u32 EDGE_SKIN_CONTROL_MAX = 0x3FFF, EDGE_SKIN_TABLE_MAX = 32769, EDGE_SKIN_CONTROL_END = 8;

// The processor's reciprocal-square-root estimate of |s|, refined by one Newton step.
float rsq(float s) {
  const float estimate = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(std::fabs(s))));
  const float y = estimate < FLT_MAX ? estimate : FLT_MAX;
  const float p = s * y;
  const float e = std::fma(-p, y, 1.0f);
  return std::fma(0.5f * y, e, y);
}

// The quaternion's components in the order of the case that built it, by
// 16 x (trace < 0) + 8 x (first diagonal largest) + 4 x (second above third), in bytes
// of one entry of four.
constexpr u8 k_quaternion_order[32] = {
    0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3,  // trace >= 0
    1, 0, 3, 2, 2, 3, 0, 1, 3, 2, 1, 0, 3, 2, 1, 0,  // trace < 0: third, second, first largest
};

// Rows r0, r1, r2 of four in place: quaternion, dual part, (row lengths, 1).
void to_dual_quaternion(float* m) {
  float inv[3], len2[3];
  for (u32 i = 0; i < 3; i++) {
    const float* row = m + 4 * i;
    len2[i] = std::fma(row[0], row[0], std::fma(row[1], row[1], row[2] * row[2]));
    inv[i] = len2[i] > 0.0f ? rsq(len2[i]) : 0.0f;
  }
  const auto n = [&](u32 i, u32 j) { return m[4 * i + j] * inv[i]; };
  const float d0 = n(0, 0), d1 = n(1, 1), d2 = n(2, 2);
  const float trace = (d1 + d0) + d2;
  const bool negative = trace < 0.0f;
  const bool first = d0 > d1 && d0 > d2, second = d1 > d2;
  float a = 1.0f, b = 1.0f, c = 1.0f;
  if (negative) {
    if (first) {
      b = c = -1.0f;
    } else if (second) {
      a = c = -1.0f;
    } else {
      a = b = -1.0f;
    }
  }
  const float k[4] = {
      std::fma(-a, n(1, 2), n(2, 1)),
      std::fma(-b, n(2, 0), n(0, 2)),
      std::fma(-c, n(0, 1), n(1, 0)),
      std::fma(c, d2, std::fma(b, d1, std::fma(a, d0, 1.0f))),
  };
  const float sum = std::fma(k[3], k[3], std::fma(k[2], k[2], std::fma(k[0], k[0], k[1] * k[1])));
  const float norm = sum > 0.0f ? rsq(sum) : 0.0f;
  const u32 index = (negative ? 16 : 0) + (negative && first ? 8 : 0) + (negative && second ? 4 : 0);
  const u8* order = k_quaternion_order + (index & 0x1C);
  float q[4];
  for (u32 i = 0; i < 4; i++) q[i] = k[order[i]] * norm;
  const float tx = m[3] * inv[0] * -0.5f, ty = m[7] * inv[1] * -0.5f, tz = m[11] * inv[2] * -0.5f;
  const float dual[4] = {
      q[1] * tz - tx * q[3] - q[2] * ty,
      q[2] * tx - ty * q[3] - q[0] * tz,
      q[0] * ty - tz * q[3] - tx * q[1],
      q[0] * tx + q[1] * ty + q[2] * tz,
  };
  std::memcpy(m, q, sizeof q);
  std::memcpy(m + 4, dual, sizeof dual);
  m[8] = len2[0] * inv[0];
  m[9] = len2[1] * inv[1];
  m[10] = len2[2] * inv[2];
  m[11] = 1.0f;
}

}  // namespace

// Opcode 24: control bytes (with the end byte 8 appended), two u16 tables and the
// weights (bytes scaled to [0, 1]); every range is checked before anything is copied.
bool edge_op_skin_tables(edge_run& r, const u8* cmd) {
  const u32 o1 = edge_operand(cmd, 2), l1 = edge_operand(cmd, 4), o2 = edge_operand(cmd, 6), l2 = edge_operand(cmd, 8),
            o3 = edge_operand(cmd, 10), l3 = edge_operand(cmd, 12), o4 = edge_operand(cmd, 14), n4 = edge_operand(cmd, 18);
  if (edge_operand(cmd, 16) != 0 || !edge_in_stream(r, o1, l1) || !edge_in_stream(r, o2, l2) || !edge_in_stream(r, o3, l3) ||
      !edge_in_stream(r, o4, n4) || l1 > EDGE_SKIN_CONTROL_MAX || l2 > EDGE_SKIN_TABLE_MAX || l3 > EDGE_SKIN_TABLE_MAX ||
      n4 > EDGE_SKIN_ENTRIES) {
    return false;
  }
  edge_scratch* s = r.scratch;
  edge_op_context* op = r.op;
  const u8* stream = r.desc->stream;
  std::memcpy(s->skin_control, stream + o1, l1);
  s->skin_control[l1] = EDGE_SKIN_CONTROL_END;
  op->skin_control_length = l1 + 1;
  for (u32 i = 0; i < l2 / 2; i++) s->skin_table2[i] = be_load16(stream + o2 + 2 * i);
  op->skin_table2_count = l2 / 2;
  for (u32 i = 0; i < l3 / 2; i++) s->skin_table3[i] = be_load16(stream + o3 + 2 * i);
  op->skin_table3_count = l3 / 2;
  for (u32 i = 0; i < n4; i++) s->skin_weights[i] = static_cast<float>(stream[o4 + i]) * EDGE_WEIGHT_SCALE;
  op->skin_weight_count = n4;
  op->skin_tables_present = 1;
  return true;
}

// Opcode 25: n bone matrices at o, three rows of four (flags & 0xF) or a column-major
// 4x4 whose fourth row is dropped; flag 0x10 converts them to dual quaternions.
bool edge_op_bone_matrices(edge_run& r, const u8* cmd) {
  edge_op_context* op = r.op;
  const u8 f = cmd[1];
  const u32 o = edge_operand(cmd, 2), n = edge_operand(cmd, 4);
  const bool rows = (f & 0xF) != 0;
  if (n > EDGE_BONES || !edge_in_stream(r, o, u64{n} * (rows ? 48 : 64))) {
    op->info = static_cast<u16>(n);
    return false;
  }
  const u8* src = r.desc->stream + o;
  for (u32 b = 0; b < n; b++) {
    float* m = r.scratch->bones[b];
    if (rows) {
      for (u32 k = 0; k < 12; k++) m[k] = be_float(src + 48 * b + 4 * k);
    } else {
      for (u32 i = 0; i < 3; i++) {
        for (u32 j = 0; j < 4; j++) m[4 * i + j] = be_float(src + 64 * b + 4 * (4 * j + i));
      }
    }
  }
  if ((f & 0x10) != 0 && n > 0) {
    for (u32 b = 0; b < n; b++) to_dual_quaternion(r.scratch->bones[b]);
  }
  op->dual_quaternion = (f & 0x10) >> 4;
  op->bone_count = n;
  return true;
}
