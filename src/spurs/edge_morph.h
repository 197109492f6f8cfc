// Blend shapes and morphs of the EDGE engine: opcode 29 adds one weighted shape of
// bit-packed fixed-point deltas to the active vertices of a stream; opcode 35 moves the
// job's extra vertices toward their partner vertices.
#pragma once
#include "spurs/edge_engine.h"

// The bytes the shape's bit data is read from: the stream copy once the stream was
// copied, else the stream itself.
struct edge_blend_source {
  const u8* bytes;
  u32 size;
};

// Descriptor `index` of the blend-shape block; `bit_offset` the byte offset of the bit
// data in `source`; `weight` a signed 4.12 fixed-point number. False with `info` set.
bool edge_op_apply_blend_shape(edge_op_context* op, const edge_scratch* scratch, const edge_blend_source& source,
                               u8 index, u16 bit_offset, u16 weight);
// Extra vertex j moves by 1 - float_param toward its partner's element in every stream.
// False when a partner (or the extra vertices) lie past the vertex count.
bool edge_op_morph(edge_op_context* op, const edge_scratch* scratch);
