// The state of one EDGE run that the opcode handlers see, and the handlers that live
// outside the interpreter. A handler answers false to stop the run; it may set
// `status` to the run's status for that failure (0 leaves the interpreter's status 4).
#pragma once
#include "spurs/edge_engine.h"

struct edge_call_frame {
  u32 position;
  u8 in_copy;
};

struct edge_run {
  edge_run_result* result;
  const edge_stream_desc* desc;
  const edge_dma_ops* ops;
  edge_scratch* scratch;
  edge_op_context* op;
  u32 position;
  u32 limit;  // the pre-scan limit of the LS stream
  u8 in_copy;
  edge_call_frame calls[EDGE_CALL_DEPTH];
  u32 depth;
  bool done;   // opcode 0 ended the run
  u32 status;  // a handler's own status for a failure (0: the run's status 4)
};

// Operand `at` bytes into a command: a big-endian u16.
inline u16 edge_operand(const u8* cmd, u32 at) { return static_cast<u16>(cmd[at] << 8 | cmd[at + 1]); }
// [offset, offset + size) lies within the stream's bytes available.
inline bool edge_in_stream(const edge_run& r, u64 offset, u64 size) { return offset + size <= r.desc->available; }
// Copies the stream into the scratch's stream copy on the first call of a run (jumps,
// calls and the gather run from the copy).
void edge_copy_stream(edge_run& r);
// Where the table opcodes that read "the copy once there is one" read from: the stream
// copy (its 65,536 bytes) once the stream was copied, else the stream (its bytes available).
inline const u8* edge_copy_or_stream(const edge_run& r, u32* size) {
  if (r.op->stream_copied != 0) {
    *size = EDGE_STREAM_COPY_BYTES;
    return r.scratch->stream_copy;
  }
  *size = r.desc->available;
  return r.desc->stream;
}

// Opcode 0: the commit; its status becomes the run's.
bool edge_op_end(edge_run& r, const u8* cmd);
// The setup and table opcodes.
bool edge_op_job_setup(edge_run& r, const u8* cmd);       // 4
bool edge_op_vertex_counts(edge_run& r, const u8* cmd);   // 7
bool edge_op_format_blocks(edge_run& r, const u8* cmd);   // 8
bool edge_op_cull_block(edge_run& r, const u8* cmd);      // 14
bool edge_op_matrix(edge_run& r, const u8* cmd);          // 15
bool edge_op_partner_table(edge_run& r, const u8* cmd);   // 20
bool edge_op_param_block(edge_run& r, const u8* cmd);     // 45
// Vertex and index input (edge_unpack.cpp, edge_index.cpp).
bool edge_op_unpack_vertices(edge_run& r, const u8* cmd);     // 9
bool edge_op_unpack_fixed_point(edge_run& r, const u8* cmd);  // 10
bool edge_op_load_triangles(edge_run& r, const u8* cmd);      // 12
bool edge_op_active_list(edge_run& r, const u8* cmd);         // 27
bool edge_op_emit_triangles(edge_run& r, const u8* cmd);      // 39
bool edge_op_add_output_stream(edge_run& r, const u8* cmd);   // 46
// The output stream writer (edge_output.cpp): its status becomes the run's.
bool edge_op_write_output_stream(edge_run& r, const u8* cmd);  // 42
// The remaining table opcodes (edge_table_skin.cpp, edge_table_copy.cpp).
bool edge_op_skin_tables(edge_run& r, const u8* cmd);     // 24
bool edge_op_bone_matrices(edge_run& r, const u8* cmd);   // 25
bool edge_op_gather(edge_run& r, const u8* cmd);          // 26
bool edge_op_blend_block(edge_run& r, const u8* cmd);     // 28
// The exact single of an IEEE half: subnormal halves become normal singles, infinities
// and NaNs keep their sign and mantissa (a signalling NaN stays signalling).
float edge_half_to_float(u16 h);
// The geometry opcodes: culling and compaction, skinning, normals and tangents, blend
// shapes and morphs (each a row wrapper over the handler its file names).
bool edge_op_cull(edge_run& r, const u8* cmd);              // 37 cull, 38 cull and compact
bool edge_op_skin_row(edge_run& r, const u8* cmd);          // 33
bool edge_op_normals_tangents_row(edge_run& r, const u8* cmd);  // 34
bool edge_op_blend_shape_row(edge_run& r, const u8* cmd);   // 29
bool edge_op_morph_row(edge_run& r, const u8* cmd);         // 35
