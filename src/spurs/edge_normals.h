// Vertex normals and tangents of the EDGE engine (opcode 34), made anew from the job's
// triangles and current positions.
#pragma once
#include "spurs/edge_engine.h"

// Flags bit 0: area-weighted normals into the kind-2 stream; bit 1: texture-space tangents
// into the kind-3 stream from the kind-5 coordinates. False on a failure (info unchanged).
bool edge_op_normals_tangents(edge_op_context* op, edge_scratch* scratch, u8 flags);
