// EDGE index input and the two output preparations: opcode 12 loads the job's triangles
// (three big-endian u16 indices each) into the scratch's triangle array, opcode 27 turns
// run-length entries into the active-vertex list, opcode 39 writes the triangle list to
// emit into the staging area, and opcode 46 adds an empty output stream.
#include <cstring>

#include "guest_endian.h"
#include "spurs/edge_run.h"

namespace {

// The kind of the stream opcode 46 adds.
constexpr u8 EDGE_OUTPUT_STREAM_KIND = 41;

}  // namespace

// Opcode 12: a triangles at index data offset c, b of them held back from the draw. The
// array is filled up to a whole group of 8 triangles; an index whose bytes pass the bytes
// available reads as 0.
bool edge_op_load_triangles(edge_run& r, const u8* cmd) {
  const u32 c = edge_operand(cmd, 2), a = edge_operand(cmd, 4), b = edge_operand(cmd, 6);
  const u32 total = (a + 7) & ~7u;
  if ((cmd[1] & 0xF) != 0 || a < b || c > r.desc->available || total > EDGE_TRIANGLES) return false;
  edge_op_context* op = r.op;
  op->index_count_out = 3 * a;
  op->index_count_held = 3 * b;
  const u8* data = r.desc->stream + c;
  const u64 size = r.desc->available - c;
  u16(*t)[4] = r.scratch->triangles;
  for (u32 i = 0; i < total; i++) {
    const u64 at = 6 * u64{i};
    if (at + 6 <= size) {
      t[i][0] = be_load16(data + at);
      t[i][1] = be_load16(data + at + 2);
      t[i][2] = be_load16(data + at + 4);
    } else {
      for (u32 k = 0; k < 3; k++) t[i][k] = at + 2 * k + 2 <= size ? be_load16(data + at + 2 * k) : 0;
    }
    t[i][3] = 0;
  }
  return true;
}

// Opcode 27: k run-length entries at c (start vertex << 6 | run length) become the list
// of active vertex numbers.
bool edge_op_active_list(edge_run& r, const u8* cmd) {
  edge_op_context* op = r.op;
  const u32 c = edge_operand(cmd, 2), k = edge_operand(cmd, 4);
  u32 size = 0;
  const u8* src = edge_copy_or_stream(r, &size);
  if (u64{c} + 2u * k > size) {
    op->info = static_cast<u16>(c);
    return false;
  }
  u32 d = 0;
  for (u32 i = 0; i < k; i++) {
    const u32 e = be_load16(src + c + 2 * i);
    const u32 run = e & 0x3F, v = e >> 6;
    if (run == 0) continue;
    if (d + run > EDGE_VERTICES || v + run > op->vertex_count) {
      op->info = static_cast<u16>(v);
      return false;
    }
    for (u32 j = 0; j < run; j++) r.scratch->active[d++] = static_cast<u16>(v + j);
  }
  op->active_count = d;
  return true;
}

// Opcode 39: the triangles left to draw, in whole groups of 8, as big-endian u16
// triples into the staging area; the commit points the index array at them.
bool edge_op_emit_triangles(edge_run& r, const u8*) {
  edge_op_context* op = r.op;
  op->index_output = 1;
  op->index_staging_offset = op->staging_used;
  const u32 t = op->index_count_out > op->index_count_held ? (op->index_count_out - op->index_count_held) / 3 : 0;
  if (t == 0) return true;
  const u32 triangles = (t + 7) & ~7u, bytes = 6 * triangles;
  if (triangles > EDGE_TRIANGLES || op->staging_used + bytes > EDGE_STAGING_BYTES) return false;
  u8* out = r.scratch->staging + op->staging_used;
  const u16(*tri)[4] = r.scratch->triangles;
  for (u32 i = 0; i < triangles; i++, out += 6) {
    be_store16(out, tri[i][0]);
    be_store16(out + 2, tri[i][1]);
    be_store16(out + 4, tri[i][2]);
  }
  op->staging_used += bytes;
  return true;
}

// Opcode 46: an empty output stream of kind 41 for the output vertices (the compacted
// ones once the vertices were compacted), at least one group of 8 elements.
bool edge_op_add_output_stream(edge_run& r, const u8*) {
  edge_op_context* op = r.op;
  if (op->stream_count > EDGE_STREAMS - 1) return false;
  const u32 n = ((op->compacted != 0 ? op->compacted_count : op->output_vertex_count) + 7) & ~7u;
  const u32 bytes = 16 * (n > 8 ? n : 8);
  if (u64{op->arena_used} + bytes > EDGE_ARENA_BYTES) return false;
  float* data = r.scratch->arena + op->arena_used / sizeof(float);
  std::memset(data, 0, bytes);
  op->arena_used += bytes;
  edge_stream& st = op->streams[op->stream_count++];
  st = edge_stream{};
  st.kind = EDGE_OUTPUT_STREAM_KIND;
  st.in_compacted_order = op->compacted;
  st.data = data;
  st.count = bytes / 16;
  return true;
}
