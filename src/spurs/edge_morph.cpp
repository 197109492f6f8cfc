// Opcodes 29 and 35: a weighted blend shape added to the active vertices of one stream,
// and the extra vertices morphed toward their partners.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "guest_endian.h"
#include "spurs/edge_morph.h"
#include "spurs/edge_run.h"

namespace {

// Descriptor layout as read below: byte 0 is the stream kind, byte 1 the flags with the component
// count in the low four bits, bytes 2 and 3 the offset of the parameters, bytes 4 to 7 the four
// field widths.
constexpr u32 k_descriptor_bytes = 8, k_descriptors_at = 8;
// A field is shifted left by 2 into a float's 23-bit mantissa, so 21 bits is the widest that stays
// clear of the exponent.
constexpr u32 k_max_width = 21;
constexpr u8 k_flag_offsets = 0x20, k_flag_in_blend_block = 0x40;

float from_bits(u32 bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// `width` bits from bit `at` of `src`, most significant bit first; bytes past `size`
// read as 0.
u32 read_bits(const u8* src, u32 size, u64 at, u32 width) {
  // Without this return, a zero width at bit 0 would wrap `at + width - 1`.
  if (width == 0) return 0;
  const u64 first = at / 8, last = (at + width - 1) / 8;
  u64 acc = 0;
  for (u64 b = first; b <= last; b++) acc = acc << 8 | (b < size ? src[b] : 0);
  // Bits loaded after the field's end. For at = 5 and width = 6, two bytes are loaded and 16 - 11
  // = 5 low bits are dropped.
  const u32 spare = static_cast<u32>((last + 1) * 8 - (at + width));
  return static_cast<u32>(acc >> spare) & ((1u << width) - 1);
}

edge_stream* first_stream(edge_op_context* op, u8 kind) {
  for (u32 i = 0; i < op->stream_count; i++) {
    if (op->streams[i].kind == kind) return &op->streams[i];
  }
  return nullptr;
}

}  // namespace

// All checks come before the first write, so a failure leaves the stream's elements as they were.
bool edge_op_apply_blend_shape(edge_op_context* op, const edge_scratch* s, const edge_blend_source& source,
                               u8 index, u16 bit_offset, u16 weight) {
  // 4.12 fixed point: 0x1000 gives 1.0 and 0xF800 gives -0.5.
  const float w = static_cast<float>(static_cast<i16>(weight)) * 0x1p-12f;
  // A zero weight succeeds before the descriptor is looked at, so even an index past the block
  // passes here.
  if (w == 0.0f || op->active_count == 0) return true;
  if (op->blend_block_length < k_descriptors_at + k_descriptor_bytes * index + k_descriptor_bytes) {
    op->info = index;
    return false;
  }
  const u8* d = s->blend_block + k_descriptors_at + k_descriptor_bytes * index;
  const u8 kind = d[0], flags = d[1];
  const u32 m = flags & 0xF;
  if (kind == 0) {
    op->info = 0;
    return false;
  }
  if (m >= 5) {
    op->info = kind;
    return false;
  }
  if (m == 0) return true;
  const u8* widths = d + 4;
  for (u32 k = 0; k < 4; k++) {
    if (widths[k] > k_max_width) {
      op->info = widths[k];
      return false;
    }
  }
  const u32 param_at = be_load16(d + 2);
  const bool offsets = (flags & k_flag_offsets) != 0;
  const bool in_blend = (flags & k_flag_in_blend_block) != 0;
  const u8* block = in_blend ? s->blend_block : s->block_a;
  const u32 block_length = in_blend ? op->blend_block_length : op->block_a_length;
  // The parameters are m scales, then m biases, then (with the offsets flag) m integer words: 8 or
  // 12 bytes per component. Three components with offsets take 36 bytes.
  if (m * (offsets ? 12 : 8) + param_at > block_length) {
    op->info = static_cast<u16>(param_at);
    return false;
  }
  float scale[4] = {}, bias[4] = {};
  u32 offset[4] = {};
  for (u32 k = 0; k < m; k++) {
    scale[k] = from_bits(be_load32(block + param_at + 4 * k));
    bias[k] = from_bits(be_load32(block + param_at + 4 * (m + k)));
    if (offsets) offset[k] = be_load32(block + param_at + 4 * (2 * m + k));
  }
  edge_stream* target = first_stream(op, kind);
  if (target == nullptr || target->data == nullptr) {
    op->info = kind;
    return false;
  }
  // Widths of components past m count too, because their fields still take up room in the bit
  // data.
  const u32 g = u32{widths[0]} + widths[1] + widths[2] + widths[3];
  // The bit total is rounded up to bytes: 10 vertices of 33 bits need 42. Passing this also means
  // bit_offset is at most source.size, so the subtraction below can't wrap.
  if ((u64{op->active_count} * g + 7) / 8 + bit_offset > source.size) {
    op->info = bit_offset;
    return false;
  }
  // An active vertex past the target's array would be written outside it.
  const u32 room = edge_stream_room(*op, *target);
  for (u32 j = 0; j < op->active_count; j++) {
    if (s->active[j] >= room) {
      op->info = kind;
      return false;
    }
  }
  const u8* bits = source.bytes + bit_offset;
  const u32 bits_size = source.size - bit_offset;
  for (u32 j = 0; j < op->active_count; j++) {
    float* e = target->data + 4 * s->active[j];
    // Fields are packed by position in the active list, not by vertex number.
    u64 at = u64{j} * g;
    for (u32 k = 0; k < 4; k++) {
      const u32 field = read_bits(bits, bits_size, at, widths[k]);
      at += widths[k];
      if (k >= m) continue;
      // The field becomes mantissa bits above 1.0f, and the offset is added to the bit pattern,
      // not to the float. With a zero offset, field 0x100000 gives 1.5.
      const float x = from_bits(((field << 2) | 0x3F800000u) + offset[k]);
      // Adds w * (scale * x + bias) to the component; a vertex listed twice in the active list
      // would receive both deltas.
      e[k] = std::fma(w, std::fma(scale[k], x, bias[k]), e[k]);
    }
  }
  return true;
}

// The extra vertices sit behind the base ones, so extra vertex j is element base + j. Partners are
// checked as they are reached, so a false return can leave earlier elements already moved.
bool edge_op_morph(edge_op_context* op, const edge_scratch* s) {
  if (op->partner_table_present != 1 || op->extra_vertex_count == 0) return true;
  const float f = op->float_param > 0.0f ? op->float_param : 0.0f;  // a NaN counts as 0
  // At 1 or more the extra vertices stay where they are; at 0 they land on their partners.
  if (f >= 1.0f) return true;
  const u32 k = std::min(op->partner_count, op->extra_vertex_count);
  const u32 base = op->base_vertex_count, v = op->vertex_count;
  if (base + k > v) return false;
  if (op->stream_count == 0 || op->partner_count == 0) return true;
  // A float_param of 0.25 moves each vertex 0.75 of the way.
  const float toward = 1.0f - f;
  for (u32 i = 0; i < op->stream_count; i++) {
    const edge_stream& st = op->streams[i];
    if (st.data == nullptr) continue;
    if (edge_stream_room(*op, st) < v) return false;  // a stream without room for every vertex
    for (u32 j = 0; j < k; j++) {
      // A partner may itself be an extra vertex; if its j is lower, its already moved value is
      // used, so the loop order matters.
      const u32 p = s->partners[j];
      if (p >= v) return false;
      float* e = st.data + 4 * (base + j);
      const float* q = st.data + 4 * p;
      for (u32 c = 0; c < 4; c++) e[c] = std::fma(q[c] - e[c], toward, e[c]);
    }
  }
  return true;
}

bool edge_op_blend_shape_row(edge_run& r, const u8* cmd) {
  // After a copy the bound is the whole copy buffer, not the length of the original stream.
  const edge_blend_source source = r.op->stream_copied ? edge_blend_source{r.scratch->stream_copy, EDGE_STREAM_COPY_BYTES}
                                                       : edge_blend_source{r.desc->stream, r.desc->available};
  return edge_op_apply_blend_shape(r.op, r.scratch, source, cmd[1], edge_operand(cmd, 2), edge_operand(cmd, 4));
}

bool edge_op_morph_row(edge_run& r, const u8*) { return edge_op_morph(r.op, r.scratch); }
