// EDGE table opcodes that copy data into the scratch: the gather (opcode 26), which
// fetches a list of guest ranges into the stream copy (so that a later jump can run
// commands gathered there), and the blend-shape block (opcode 28).
#include <cstring>

#include "guest_endian.h"
#include "spurs/edge_run.h"

namespace {

// The gather list's limits: its size in bytes, and the size of one element.
constexpr u32 EDGE_GATHER_LIST_BYTES = 2048, EDGE_GATHER_ELEMENT_MAX = 16384;

}  // namespace

// Opcode 26: the list of f / 8 elements {2 bytes unused, u16 size, u32 guest address} at
// d (in the stream copy when this command runs from it), fetched back to back into the
// stream copy at e.
bool edge_op_gather(edge_run& r, const u8* cmd) {
  edge_op_context* op = r.op;
  const u32 d = edge_operand(cmd, 2), f = edge_operand(cmd, 4), e = edge_operand(cmd, 6);
  const u8* source = r.in_copy != 0 ? r.scratch->stream_copy : r.desc->stream;
  const u32 end = r.in_copy != 0 ? EDGE_STREAM_COPY_BYTES : r.desc->available;
  // 1.
  if (f % 8 != 0 || u64{d} + f > end) {
    op->info = static_cast<u16>(d);
    return false;
  }
  if (f > EDGE_GATHER_LIST_BYTES) {
    op->info = static_cast<u16>(f / 8);
    return false;
  }
  // 2, 3. The elements, read before the copy may overwrite the list.
  u32 elements[2 * EDGE_GATHER_LIST_BYTES / 8];
  u32 count = 0;
  u64 total = 0;
  for (u32 i = 0; i < f / 8; i++) {
    const u8* el = source + d + 8 * i;
    const u32 size = be_load16(el + 2);
    if (size > EDGE_GATHER_ELEMENT_MAX) {
      op->info = static_cast<u16>(size);
      return false;
    }
    if (size == 0) continue;
    elements[2 * count] = size;
    elements[2 * count + 1] = be_load32(el + 4);
    count++;
    total += size;
  }
  if (total + e > EDGE_STREAM_COPY_BYTES) {
    op->info = static_cast<u16>(e);
    return false;
  }
  // 4.
  edge_copy_stream(r);
  if (count == 0) return true;
  if (!r.ops->get_list(r.ops->ctx, elements, count, r.scratch->stream_copy + e)) {
    op->info = static_cast<u16>(e);
    return false;
  }
  return true;
}

// Opcode 28: the blend-shape block at o, its u16 length word included (2 to 1,024 bytes).
bool edge_op_blend_block(edge_run& r, const u8* cmd) {
  edge_op_context* op = r.op;
  const u32 o = edge_operand(cmd, 2);
  u32 size = 0;
  const u8* src = edge_copy_or_stream(r, &size);
  if (u64{o} + 2 > size) {
    op->info = static_cast<u16>(o);
    return false;
  }
  const u32 length = be_load16(src + o);
  if (length < 2 || length > EDGE_BLEND_BLOCK_BYTES || u64{o} + length > size) {
    op->info = static_cast<u16>(length);
    return false;
  }
  std::memcpy(r.scratch->blend_block, src + o, length);
  op->blend_block_length = length;
  return true;
}
