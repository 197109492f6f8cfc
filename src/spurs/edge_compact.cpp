// Opcode 38's vertex compaction: the vertices the kept triangles use get new numbers, by
// groups of four from the last group down (ascending within a group); the triangles are
// rewritten to the new numbers and the remap table says which vertex each new one was.
#include "spurs/edge_cull.h"

void edge_compact_vertices(edge_op_context* op, edge_scratch* s, u32 kept) {
  const u32 n = op->output_vertex_count;
  u16* old_to_new = s->vertex_flags;
  u16* remap = s->remap;
  for (u32 v = 0; v < n; v++) old_to_new[v] = EDGE_VERTEX_UNUSED;
  // The culling pass keeps no triangle with an index at or past n.
  for (u32 t = 0; t < kept; t++) {
    for (u32 c = 0; c < 3; c++) old_to_new[s->triangles[t][c]] = 1;
  }
  u32 k = 0;
  for (u32 group = (n + 3) & ~3u; group >= 4; group -= 4) {
    for (u32 v = group - 4; v < group && v < n; v++) {
      if (old_to_new[v] == EDGE_VERTEX_UNUSED) continue;
      old_to_new[v] = static_cast<u16>(k);
      remap[k++] = static_cast<u16>(v);
    }
  }
  for (u32 tail = k; tail < ((k + 7) & ~7u); tail++) remap[tail] = 0;
  for (u32 t = 0; t < kept; t++) {
    for (u32 c = 0; c < 3; c++) s->triangles[t][c] = old_to_new[s->triangles[t][c]];
    s->triangles[t][3] = 0;
  }
  op->compacted = 1;
  op->compacted_count = k;
}
