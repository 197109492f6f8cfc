// EDGE vertex input: the job's packed vertex attributes become attribute streams of
// float4 elements in the scratch's arena, one stream per attribute kind, each element
// starting as (0, 0, 0, 1). Opcode 9 reads attributes laid out per vertex at a stride
// (formats f32, half, s16 normalised, s16, u8 normalised, u8); opcode 10 reads
// bit-packed fixed-point components and maps them through per-component scales, biases
// and integer offsets. Both compute under the run's float mode (round toward zero,
// denormals flushed), so the divisions and fused multiply-adds round as the job's own.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "guest_endian.h"
#include "spurs/edge_run.h"

namespace {

float from_bits(u32 bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// The stream a vertex input opcode adds: an array of whole groups of 8 elements for the
// run's vertex count at the end of the arena; kind 1 is also the position stream.
float* add_input_stream(edge_op_context* op, edge_scratch* scratch, u8 kind) {
  const u64 bytes = 16 * ((u64{op->vertex_count} + 7) & ~u64{7});
  if (op->stream_count >= EDGE_STREAMS || op->arena_used + bytes > EDGE_ARENA_BYTES) return nullptr;
  float* data = scratch->arena + op->arena_used / sizeof(float);
  op->arena_used += static_cast<u32>(bytes);
  edge_stream& st = op->streams[op->stream_count++];
  st = edge_stream{};
  st.kind = kind;
  st.data = data;
  st.count = static_cast<u32>(bytes / 16);
  if (kind == 1) op->position_stream = data;
  return data;
}

// Bytes per component of an input format, 0 for a format opcode 9 does not read.
constexpr u8 k_input_component_bytes[16] = {4, 2, 2, 2, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// One input component of format F at p.
template <u32 F>
float unpack_component(const u8* p) {
  if constexpr (F == 0) return from_bits(be_load32(p));
  if constexpr (F == 1) return edge_half_to_float(be_load16(p));
  if constexpr (F == 2) return static_cast<float>(static_cast<std::int16_t>(be_load16(p))) / 32767.0f;
  if constexpr (F == 3) return static_cast<float>(static_cast<std::int16_t>(be_load16(p)));
  if constexpr (F == 5) return static_cast<float>(p[0]) / 255.0f;
  if constexpr (F == 6) return static_cast<float>(p[0]);
}

// The first `written` components of `count` vertices at src, stride apart, into e.
template <u32 F>
void unpack_attribute(float* e, const u8* src, u32 stride, u32 count, u32 written) {
  constexpr u32 bytes = k_input_component_bytes[F];
  for (u32 j = 0; j < count; j++, src += stride, e += 4) {
    for (u32 k = 0; k < written; k++) e[k] = unpack_component<F>(src + k * bytes);
  }
}

// By format: the unpacking loop, null for a format the input does not have.
using unpack_fn = void (*)(float*, const u8*, u32, u32, u32);
constexpr unpack_fn k_unpack[7] = {unpack_attribute<0>, unpack_attribute<1>, unpack_attribute<2>, unpack_attribute<3>,
                                   nullptr,             unpack_attribute<5>, unpack_attribute<6>};

// `n` bits starting at bit `bit` of the bit data (most significant bit first), the
// bytes at or past `size` reading as 0; the value is kept modulo 2^32.
u32 read_bits(const u8* data, u32 size, u64 bit, u32 n) {
  u32 v = 0;
  for (u32 i = 0; i < n; i++, bit++) {
    const u64 byte = bit >> 3;
    const u32 b = byte < size ? (data[byte] >> (7 - (bit & 7))) & 1 : 0;
    v = v << 1 | b;
  }
  return v;
}

// The 8 bytes at `byte` as a big-endian u64, bytes at or past `size` reading as 0.
u64 load64_padded(const u8* data, u32 size, u64 byte) {
  if (byte + 8 <= size) return be_load64(data + byte);
  u64 v = 0;
  for (u32 i = 0; i < 8; i++) v = v << 8 | (byte + i < size ? data[byte + i] : 0);
  return v;
}

}  // namespace

float edge_half_to_float(u16 h) {
  const u32 sign = u32{h & 0x8000u} << 16;
  const u32 exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FFu;
  if (exponent == 0x1F) return from_bits(sign | 0x7F800000u | mantissa << 13);  // infinities, NaNs
  if (exponent != 0) return from_bits(sign | (exponent + 112) << 23 | mantissa << 13);
  if (mantissa == 0) return from_bits(sign);
  // A subnormal half is a normal single: shift the leading one into the hidden bit.
  u32 e = 113, m = mantissa;
  while ((m & 0x400u) == 0) {
    m <<= 1;
    e--;
  }
  return from_bits(sign | e << 23 | (m & 0x3FFu) << 13);
}

// Opcode 9: the attributes of slot (flags >> 3) & 7's table in format block A selected
// by the mask, at vertex data offset g and the table's stride.
bool edge_op_unpack_vertices(edge_run& r, const u8* cmd) {
  edge_op_context* op = r.op;
  const u8* a = r.scratch->block_a;
  const u32 s = (cmd[1] >> 3) & 7, g = edge_operand(cmd, 2), mask = be_load32(cmd + 4);
  // 1. The slot's attribute table.
  const u32 length = op->block_a_length;
  if (length < 2 * s + 4) return false;
  const u32 d = be_load16(a + 2 + 2 * s);
  if (length < d + 4) return false;
  const u32 n = be_load16(a + d);
  if (length < d + 4 * n + 4) return false;
  // 2. The vertex data.
  const u32 stride = be_load16(a + d + 2);
  const u32 count = op->vertex_count;
  if (u64{count} * stride + g > r.desc->available) return false;
  const u32 elements = (count + 7) & ~7u;
  // 3. One stream per selected attribute.
  for (u32 i = 0; i < n; i++) {
    if ((mask >> (i % 32) & 1) == 0) continue;
    const u32 w = be_load32(a + d + 4 + 4 * i);
    float* e = add_input_stream(op, r.scratch, static_cast<u8>(w >> 24));
    if (e == nullptr) return false;
    for (u32 j = 0; j < elements; j++) {
      e[4 * j] = e[4 * j + 1] = e[4 * j + 2] = 0.0f;
      e[4 * j + 3] = 1.0f;
    }
    const u32 c = (w >> 16) & 0xF;
    if (count == 0 || c == 0) continue;
    const u32 format = (w >> 20) & 0xF, bytes = k_input_component_bytes[format];
    if (format > 6 || k_unpack[format] == nullptr) return false;
    const u32 written = c < 4 ? c : 4;
    // The last vertex's last component must lie within the bytes available too: an
    // attribute offset beyond the stride would otherwise read past the local store.
    const u64 first = u64{g} + (w & 0xFF);
    if (first + u64{count - 1} * stride + written * bytes > r.desc->available) return false;
    k_unpack[format](e, r.desc->stream + first, stride, count, written);
  }
  return true;
}

// Opcode 10: the fixed-point record (flags >> 4) & 0xF of format block B over the bit
// data at K. A component's field value c lands in the mantissa of 1.0 (c << 2 above the
// float's 1.0 bits, plus the record's integer offset) before the scale and bias.
bool edge_op_unpack_fixed_point(edge_run& r, const u8* cmd) {
  edge_op_context* op = r.op;
  const u32 k = (cmd[1] >> 4) & 0xF, bit_data = edge_operand(cmd, 2);
  // 1.
  if (op->block_b_length < 8 * k + 16 || bit_data > r.desc->available || op->stream_count > EDGE_STREAMS - 1) {
    return false;
  }
  // 2. The record and its parameters.
  const u8* rec = r.scratch->block_b + 8 + 8 * k;
  const u8 kind = rec[0], flags = rec[1];
  const u32 p = flags & 0xF, at = be_load16(rec + 2);
  const bool has_offsets = (flags & 0x20) != 0;
  if ((has_offsets ? p << 3 : p << 2) + at > EDGE_FORMAT_BLOCK_BYTES - 16) return false;
  const u8* params = ((flags & 0x40) != 0 ? r.scratch->block_b : r.scratch->block_a) + at;
  float scale[4], bias[4];
  u32 offset[4] = {};
  for (u32 c = 0; c < 4; c++) {
    scale[c] = from_bits(be_load32(params + 4 * c));
    bias[c] = from_bits(be_load32(params + 4 * p + 4 * c));
    if (has_offsets) offset[c] = be_load32(params + 8 * p + 4 * c);
  }
  // 3.
  float* e = add_input_stream(op, r.scratch, kind);
  if (e == nullptr) return false;
  const u32 elements = (op->vertex_count + 7) & ~7u;
  const u32 width[4] = {rec[4], rec[5], rec[6], rec[7]};
  const u32 total = width[0] + width[1] + width[2] + width[3];
  // 4, 5. Every element maps its four field values (0 for the padding vertices).
  const u8* data = r.desc->stream + bit_data;
  const u32 size = r.desc->available - bit_data;
  for (u32 j = 0; j < elements; j++) {
    u32 field[4] = {};
    if (total != 0 && j < op->vertex_count) {
      const u64 bit = u64{j} * total;
      if (total <= 57) {
        // One 8-byte read holds every field of the vertex.
        u64 bits = load64_padded(data, size, bit >> 3) << (bit & 7);
        for (u32 c = 0; c < 4; c++) {
          if (width[c] == 0) continue;
          field[c] = static_cast<u32>(bits >> (64 - width[c]));
          bits <<= width[c];
        }
      } else {
        u64 at_bit = bit;
        for (u32 c = 0; c < 4; c++) {
          field[c] = read_bits(data, size, at_bit, width[c]);
          at_bit += width[c];
        }
      }
    }
    for (u32 c = 0; c < 4; c++) {
      e[4 * j + c] = std::fma(scale[c], from_bits(((field[c] << 2) | 0x3F800000u) + offset[c]), bias[c]);
    }
  }
  return true;
}
