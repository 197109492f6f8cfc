// A scalar model of the EDGE output writer's conversions, for the writer's tests: one
// attribute of one vertex at a time, each step as the writer's description gives it.
// Built with FMA so its fused multiply-adds round under the float mode the caller sets.
#pragma once
#include "guest_types.h"

struct edge_ref_attribute {
  u32 descriptor;         // kind, format, count, range flag and number, byte offset
  float divisor[4], offset[4];  // the range record's values (read when the flag is set)
};

// Writes `attribute` for output vertex j of element e (x, y, z, w) into `vertex`.
void edge_ref_write(u8* vertex, const float* e, const edge_ref_attribute& attribute);
