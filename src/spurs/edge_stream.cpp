// The EDGE command stream: the length table, the linear pre-scan, and the interpreter
// with its control opcodes (jump, call, return, stream flag, float parameter, no-op,
// signal) and the opcode table. Every run computes with flush-to-zero,
// denormals-are-zero and round-toward-zero, and restores the caller's float mode on
// every way out.
#include <cstring>

#include "guest_endian.h"
#include "spurs/edge_engine.h"
#include "spurs/edge_run.h"

const u8 k_edge_command_length[EDGE_OPCODES] = {
    1, 2, 2, 1, 2, 2, 4, 4, 3, 4,  // 0..9
    2, 3, 4, 7, 2, 2, 2, 3, 2, 2,  // 10..19
    3, 4, 2, 3, 10, 3, 4, 3, 2, 3,  // 20..29
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 30..39
    2, 1, 1, 2, 1, 2, 1,            // 40..46
};

namespace {

// The limit of a pass: the bytes available, or the length word when it is at least 4
// and within them.
u32 stream_limit(const u8* stream, u32 available) {
  const u32 length = be_load16(stream);
  return length < 4 || available < length ? available : length;
}

u64 opcode_bit(u32 opcode) { return 1ull << (opcode < 63 ? opcode : 63); }

// Floating-point mode of a run, restored however the run ends.
struct edge_float_mode {
  u32 saved;
  edge_float_mode() : saved(cpu_mxcsr_get()) { cpu_mxcsr_set(saved | 0xE040); }
  ~edge_float_mode() { cpu_mxcsr_set(saved); }
  edge_float_mode(const edge_float_mode&) = delete;
  edge_float_mode& operator=(const edge_float_mode&) = delete;
};

thread_local edge_op_context t_op;

}  // namespace

void edge_copy_stream(edge_run& r) {
  if (r.op->stream_copied) return;
  const u32 n = r.desc->available < EDGE_STREAM_COPY_BYTES ? r.desc->available : EDGE_STREAM_COPY_BYTES;
  std::memcpy(r.scratch->stream_copy, r.desc->stream, n);
  std::memset(r.scratch->stream_copy + n, 0, EDGE_STREAM_COPY_BYTES + EDGE_STREAM_COPY_PAD - n);
  r.op->stream_copied = 1;
}

namespace {

// ---- Opcode handlers: false stops the run ------------------------------------------------------------

bool op_jump(edge_run& r, const u8* cmd) {
  edge_copy_stream(r);
  r.position = edge_operand(cmd, 2);
  r.in_copy = 1;
  return true;
}

bool op_call(edge_run& r, const u8* cmd) {
  if (r.depth >= EDGE_CALL_DEPTH) return false;
  edge_copy_stream(r);
  r.calls[r.depth++] = {r.position, r.in_copy};
  r.position = edge_operand(cmd, 2);
  r.in_copy = 1;
  return true;
}

bool op_return(edge_run& r, const u8*) {
  if (r.depth == 0) return false;
  const edge_call_frame f = r.calls[--r.depth];
  r.position = f.position;
  r.in_copy = f.in_copy;
  return true;
}

bool op_stream_flag(edge_run& r, const u8* cmd) {
  const u32 at = edge_operand(cmd, 2);
  if (at >= r.desc->available) return false;
  r.op->stream_flag = r.desc->stream[at] != 0;
  return true;
}

bool op_float_param(edge_run& r, const u8* cmd) {
  const u32 at = edge_operand(cmd, 2);
  if (u64{at} + 4 <= r.desc->available) {
    const u32 bits = be_load32(r.desc->stream + at);
    std::memcpy(&r.op->float_param, &bits, 4);
  }
  return true;
}

bool op_nop(edge_run&, const u8*) { return true; }

bool op_signal(edge_run& r, const u8*) {
  if (r.ops->signal != nullptr) r.ops->signal(r.ops->ctx);
  return true;
}

bool op_rejected(edge_run& r, const u8*) {
  r.status = EDGE_STATUS_UNSUPPORTED;
  return false;
}

// Opcodes whose handlers are not built: the run falls back to the translated job.
bool op_not_built(edge_run& r, const u8*) {
  r.status = EDGE_STATUS_UNSUPPORTED;
  return false;
}

struct edge_opcode_row {
  bool (*run)(edge_run& r, const u8* cmd);
  bool fails_with_info;  // a failure reports the op context's info
};

constexpr edge_opcode_row NB = {op_not_built, false};
constexpr edge_opcode_row NBI = {op_not_built, true};
constexpr edge_opcode_row REJ = {op_rejected, false};

// By opcode: the handler and the failure column.
const edge_opcode_row k_opcodes[EDGE_OPCODES] = {
    {edge_op_end, false},   // 0 end and commit
    {op_jump, false},       // 1
    {op_call, false},       // 2
    {op_return, false},     // 3
    {edge_op_job_setup, true},  // 4 job setup
    {op_stream_flag, false},  // 5
    REJ,                    // 6
    {edge_op_vertex_counts, false},  // 7 vertex counts
    {edge_op_format_blocks, false},  // 8 format blocks
    {edge_op_unpack_vertices, false},     // 9 unpack attributes
    {edge_op_unpack_fixed_point, false},  // 10 unpack fixed-point attributes
    REJ,                    // 11
    {edge_op_load_triangles, false},  // 12 load triangles
    REJ,                    // 13
    {edge_op_cull_block, false},  // 14 culling block
    {edge_op_matrix, false},      // 15 matrix
    REJ, REJ, REJ,          // 16, 17, 18
    {op_float_param, false},  // 19
    {edge_op_partner_table, false},  // 20 partner table
    REJ, REJ, REJ,          // 21, 22, 23
    {edge_op_skin_tables, false},  // 24 skinning tables
    {edge_op_bone_matrices, true},  // 25 bones
    {edge_op_gather, true},         // 26 gather
    {edge_op_active_list, true},  // 27 active list
    {edge_op_blend_block, true},  // 28 blend block
    {edge_op_blend_shape_row, true},  // 29 blend shape
    {op_nop, false},        // 30
    {op_signal, false},     // 31
    REJ,                    // 32
    {edge_op_skin_row, true},               // 33 skinning
    {edge_op_normals_tangents_row, true},   // 34 normals and tangents
    {edge_op_morph_row, false},             // 35 morph
    REJ,                    // 36
    {edge_op_cull, false},  // 37 culling
    {edge_op_cull, false},  // 38 culling and vertex compaction
    {edge_op_emit_triangles, false},  // 39 triangle list
    REJ, REJ,               // 40, 41
    {edge_op_write_output_stream, true},  // 42 output stream
    REJ, REJ,               // 43, 44
    {edge_op_param_block, false},  // 45 parameter block
    {edge_op_add_output_stream, false},  // 46 output attribute stream
};

}  // namespace

u64 edge_stream_scan(const u8* stream, u32 available) {
  if (stream == nullptr || available < 4) return 0;
  const u32 limit = stream_limit(stream, available);
  u64 mask = 0;
  for (u32 pos = 2; pos + 2 <= limit;) {
    const u32 opcode = stream[pos];
    if (opcode >= EDGE_OPCODES) return mask | EDGE_MASK_MALFORMED;
    mask |= 1ull << opcode;
    pos += 2u * k_edge_command_length[opcode];
    if (pos > limit) return mask | EDGE_MASK_MALFORMED;
    if (opcode == 0) return mask;
  }
  return mask;
}

bool edge_stream_supported(u64 mask) { return mask != 0 && (mask & EDGE_REJECT_MASK) == 0; }

const edge_op_context* edge_last_op_context() { return &t_op; }

void edge_stream_execute(edge_run_result* out, const edge_stream_desc* desc, const edge_dma_ops* ops,
                         edge_scratch* scratch) {
  *out = edge_run_result{};
  if (desc == nullptr || desc->stream == nullptr || ops == nullptr || scratch == nullptr || desc->available < 4) {
    out->status = EDGE_STATUS_ERROR;
    return;
  }
  out->mask = edge_stream_scan(desc->stream, desc->available);
  if (!edge_stream_supported(out->mask)) {
    out->status = EDGE_STATUS_UNSUPPORTED;
    return;
  }
  edge_float_mode float_mode;
  t_op = edge_op_context{};
  t_op.index_word = desc->index_word;
  t_op.float_param = 1.0f;
  edge_run r{};
  r.result = out;
  r.desc = desc;
  r.ops = ops;
  r.scratch = scratch;
  r.op = &t_op;
  r.limit = stream_limit(desc->stream, desc->available);
  r.position = 2;
  while (!r.done) {
    const u8* base = r.in_copy ? scratch->stream_copy : desc->stream;
    const u32 limit = r.in_copy ? EDGE_STREAM_COPY_BYTES : r.limit;
    if (r.position + 2 > limit || out->command_count >= EDGE_MAX_COMMANDS) {
      out->status = EDGE_STATUS_ERROR;
      out->info = static_cast<u16>(r.position);
      return;
    }
    const u8* cmd = base + r.position;
    const u32 opcode = cmd[0];
    if (opcode >= EDGE_OPCODES) {
      out->mask |= opcode_bit(opcode);
      out->status = EDGE_STATUS_UNSUPPORTED;
      out->op = static_cast<u8>(opcode);
      out->flags = cmd[1];
      return;
    }
    out->mask |= 1ull << opcode;
    const u32 next = r.position + 2u * k_edge_command_length[opcode];
    if (next > limit) {
      out->status = EDGE_STATUS_ERROR;
      out->op = static_cast<u8>(opcode);
      out->flags = cmd[1];
      out->info = static_cast<u16>(r.position);
      return;
    }
    out->command_count++;
    r.position = next;
    const edge_opcode_row& row = k_opcodes[opcode];
    if (!row.run(r, cmd)) {
      out->status = r.status != 0 ? r.status : EDGE_STATUS_ERROR;
      out->op = static_cast<u8>(opcode);
      out->flags = cmd[1];
      if (row.fails_with_info) out->info = t_op.info;
      return;
    }
  }
  out->status = r.status;
}
