// Skinning of the EDGE engine (opcode 33): each group of four vertices blends the bone
// transforms its control code names, as 3x4 matrices or as dual quaternions with a
// per-axis scale, and transforms positions (and normals and tangents) in place.
#pragma once
#include "spurs/edge_engine.h"

// Flags byte: bits 2..0 the attribute mode, bit 4 the dual-quaternion path. False on a
// failure, with `info` set as the path defines.
bool edge_op_skin(edge_op_context* op, edge_scratch* scratch, u8 flags);
