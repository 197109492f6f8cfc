// Triangle culling and vertex compaction of the EDGE engine: the triangles that cannot
// produce a pixel leave the job's triangle list, and (opcode 38) the vertices no kept
// triangle uses leave the vertex numbering.
#pragma once
#include "spurs/edge_engine.h"

// One vertex's record in the culling workspace: window coordinates relative to the
// scissor rectangle's minimum and the clip flags.
struct edge_cull_vertex {
  float x;
  float y;
  u32 flags;  // EDGE_CLIP_* bits
  u32 zero;
};
static_assert(sizeof(edge_cull_vertex) == 16, "a record is one 16-byte element of the workspace");

inline constexpr u32 EDGE_CLIP_BEHIND = 1;  // clip w < 0
inline constexpr u32 EDGE_CLIP_FAR = 2;     // clip z > abs(clip w)
inline constexpr u32 EDGE_CLIP_NEAR = 4;    // clip z < -abs(clip w)
// Triangle indices no kept triangle uses in the old-to-new table.
inline constexpr u16 EDGE_VERTEX_UNUSED = 0xFFFF;

// Culls the triangle list in place (the held-back triangles are dropped) and, with
// `compact`, numbers the used vertices anew. A no-operation without a culling block or a
// position stream, or with more vertices than the workspace holds.
void edge_op_cull_triangles(edge_op_context* op, edge_scratch* scratch, bool compact);

// Projects `count` vertices (rounded up to 8) into records; `coef` holds the four window
// coefficient rows x, y, then the matrix rows z and w (16 floats each as k = 0..3), and
// `size` the scissor width and height.
void edge_cull_project(const float* positions, u32 count, const float coef[16], const float size[2],
                       edge_cull_vertex* records);

// Opcode 38's vertex numbering over the first `kept` triangles: the old-to-new table in
// the scratch's vertex flags, the new-to-old remap table, `compacted` and
// `compacted_count`.
void edge_compact_vertices(edge_op_context* op, edge_scratch* scratch, u32 kept);
