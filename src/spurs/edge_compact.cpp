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
    const u16* tri = s->triangles[t];
    const u16 a = tri[0], b = tri[1], c = tri[2];
    old_to_new[a] = 1;
    old_to_new[b] = 1;
    old_to_new[c] = 1;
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
    u16* tri = s->triangles[t];
    const u16 a = old_to_new[tri[0]], b = old_to_new[tri[1]], c = old_to_new[tri[2]];
    tri[0] = a;
    tri[1] = b;
    tri[2] = c;
    tri[3] = 0;
  }
  op->compacted = 1;
  op->compacted_count = k;
}
