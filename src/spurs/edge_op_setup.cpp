// The EDGE setup and table opcodes: the job setup block (output addresses, ring record,
// skip word), vertex counts, format blocks, the culling block, the object matrix, the
// partner table and the parameter block. They load the op context and the scratch from
// the stream (operands are byte offsets from its start, checked against the bytes
// available) and compute nothing. Every check comes before any state changes.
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

// A format block (its u16 length word included) at stream offset `at` is at most 4,096
// bytes and lies within the bytes available.
bool format_block_fits(const edge_run& r, u32 at) {
  if (!edge_in_stream(r, at, 2)) return false;
  const u32 l = be_load16(r.desc->stream + at);
  return l <= EDGE_FORMAT_BLOCK_BYTES && edge_in_stream(r, at, l);
}

// Copies a block that fits into `dst` and zero-fills the rest of it.
void load_format_block(const edge_run& r, u32 at, u8* dst, u32* length) {
  const u32 l = be_load16(r.desc->stream + at);
  std::memcpy(dst, r.desc->stream + at, l);
  std::memset(dst + l, 0, EDGE_FORMAT_BLOCK_BYTES - l);
  *length = l;
}

}  // namespace

// The 144-byte job setup block: attribute ids, the output base, the RSX offset delta,
// the skip word, the command hole and the semaphore hole (whose presence selects ring
// mode). A skip word of 0 ends the job without output (status 2), 0xFFFFFFFF hands it
// to the translated job (status 1).
bool edge_op_job_setup(edge_run& r, const u8* cmd) {
  const u32 o = edge_operand(cmd, 2);
  // 1.
  if (!edge_in_stream(r, o, EDGE_SETUP_BLOCK_BYTES)) {
    r.status = EDGE_STATUS_ERROR;
    return false;
  }
  // 2.
  const u8* b = r.desc->stream + o;
  edge_op_context* op = r.op;
  std::memcpy(op->attribute_ids, b, 16);
  op->record_base = be_load32(b + 16);
  op->offset_delta = be_load32(b + 20);
  op->skip_word_ea = be_load32(b + 24);
  op->cmd_hole_ea = be_load32(b + 32);
  op->cmd_hole_size = be_load32(b + 36);
  op->semaphore_hole_ea = be_load32(b + 40);
  op->ring_mode = op->semaphore_hole_ea != 0;
  // 3. This job's output record: ring start, ring end, current position, label.
  if (op->ring_mode != 0) {
    u8 record[16];
    if (!r.ops->get(r.ops->ctx, op->record_base + 16 * op->index_word, record, sizeof record)) {
      r.status = EDGE_STATUS_ERROR;
      return false;
    }
    for (u32 k = 0; k < 4; k++) op->ring_record[k] = be_load32(record + 4 * k);
  }
  // 4. The skip word.
  if (op->skip_word_ea != 0) {
    u8 word[4];
    if (!r.ops->get(r.ops->ctx, op->skip_word_ea, word, sizeof word)) {
      r.status = EDGE_STATUS_ERROR;
      return false;
    }
    const u32 skip = be_load32(word);
    if (skip == 0xFFFFFFFFu) {
      r.status = EDGE_STATUS_UNSUPPORTED;
      return false;
    }
    if (skip == 0) {
      if (op->cmd_hole_ea != 0) {
        const u8 zero[4] = {};
        r.ops->put_flush(r.ops->ctx, op->cmd_hole_ea, zero, sizeof zero, 0);
      }
      r.status = EDGE_STATUS_SKIPPED;
      return false;
    }
  }
  return true;
}

// The entry i of the vertex-count table at t: base and extra counts, at most 4,096 in all.
bool edge_op_vertex_counts(edge_run& r, const u8* cmd) {
  const u64 at = u64{edge_operand(cmd, 2)} + 8u * edge_operand(cmd, 4);
  if (!edge_in_stream(r, at, 8)) return false;
  const u8* e = r.desc->stream + at;
  const u32 base = be_load16(e), extra = be_load16(e + 2);
  if (base + extra > EDGE_VERTICES) return false;
  edge_op_context* op = r.op;
  op->base_vertex_count = base;
  op->extra_vertex_count = extra;
  op->vertex_count = base + extra;
  op->output_vertex_count = base + extra;
  return true;
}

// Format block A at a (the output slots' attribute tables) and B at b (0: none).
bool edge_op_format_blocks(edge_run& r, const u8* cmd) {
  const u32 a = edge_operand(cmd, 2), b = edge_operand(cmd, 4);
  // Both blocks are checked before either is copied.
  if (!format_block_fits(r, a) || (b != 0 && !format_block_fits(r, b))) return false;
  load_format_block(r, a, r.scratch->block_a, &r.op->block_a_length);
  if (b == 0) {
    std::memset(r.scratch->block_b, 0, EDGE_FORMAT_BLOCK_BYTES);
    r.op->block_b_length = 0;
  } else {
    load_format_block(r, b, r.scratch->block_b, &r.op->block_b_length);
  }
  return true;
}

// The 96-byte culling block: mode bytes, the scissor, the view-projection matrix and the
// viewport.
bool edge_op_cull_block(edge_run& r, const u8* cmd) {
  const u32 o = edge_operand(cmd, 2);
  if (!edge_in_stream(r, o, EDGE_CULL_BLOCK_BYTES)) return false;
  const u8* b = r.desc->stream + o;
  edge_op_context* op = r.op;
  std::memcpy(op->cull_bytes, b, 3);
  for (u32 k = 0; k < 4; k++) op->cull_u16[k] = be_load16(b + 8 + 2 * k);
  for (u32 k = 0; k < 20; k++) op->cull_floats[k] = be_float(b + 16 + 4 * k);
  op->cull_block_present = 1;
  return true;
}

// The object matrix: sixteen floats, row-major.
bool edge_op_matrix(edge_run& r, const u8* cmd) {
  const u32 o = edge_operand(cmd, 2);
  if (!edge_in_stream(r, o, 64)) return false;
  for (u32 k = 0; k < 16; k++) r.op->matrix[k] = be_float(r.desc->stream + o + 4 * k);
  r.op->matrix_present = 1;
  return true;
}

// The partner table: n u16 vertex numbers (the morph partners).
bool edge_op_partner_table(edge_run& r, const u8* cmd) {
  const u32 o = edge_operand(cmd, 2), n = edge_operand(cmd, 4);
  if (n > EDGE_VERTICES || !edge_in_stream(r, o, 2u * n)) return false;
  for (u32 k = 0; k < n; k++) r.scratch->partners[k] = be_load16(r.desc->stream + o + 2 * k);
  r.op->partner_table_present = 1;
  r.op->partner_count = n;
  return true;
}

// The parameter block: sixteen words, a record count at +64, the records at +80; kept
// in the scratch as they are.
bool edge_op_param_block(edge_run& r, const u8* cmd) {
  const u32 o = edge_operand(cmd, 2);
  if (!edge_in_stream(r, o, EDGE_PARAM_HEADER_BYTES + 16)) return false;
  const u32 c = be_load32(r.desc->stream + o + EDGE_PARAM_HEADER_BYTES);
  if (c > EDGE_PARAM_RECORDS || !edge_in_stream(r, u64{o} + EDGE_PARAM_HEADER_BYTES + 16, u64{c} * EDGE_PARAM_RECORD_BYTES)) {
    return false;
  }
  u8* dst = r.scratch->parameters;
  std::memcpy(dst, r.desc->stream + o, EDGE_PARAM_HEADER_BYTES);
  std::memcpy(dst + EDGE_PARAM_HEADER_BYTES, r.desc->stream + o + EDGE_PARAM_HEADER_BYTES + 16,
              c * EDGE_PARAM_RECORD_BYTES);
  return true;
}
