// The end of an EDGE run: the staged output goes into newly allocated guest space, then
// the RSX commands that point the game's command buffer at it are written into the hole
// the game left there (see edge_dma.h).
#include <cstring>

#include "guest_endian.h"
#include "spurs/edge_dma.h"
#include "spurs/edge_run.h"

namespace {

// RSX method headers: (argument count << 18) | method; 0x40000000 marks a method whose
// arguments all go to the same register.
constexpr u32 RSX_SEMAPHORE_OFFSET = 0x00041D6C;
constexpr u32 RSX_BACKEND_RELEASE = 0x00041D74;
constexpr u32 RSX_INVALIDATE_VERTEX_CACHE = 0x00041710;
constexpr u32 RSX_VERTEX_ARRAY_OFFSET = 0x00041680;  // + 4 x attribute slot
constexpr u32 RSX_INDEX_ARRAY_ADDRESS = 0x0004181C;
constexpr u32 RSX_INDEX_ARRAY_FORMAT = 0x00041820;
constexpr u32 RSX_BEGIN_END = 0x00041808;
constexpr u32 RSX_DRAW_INDEX_RANGES = 0x40001824;
constexpr u32 RSX_INDEX_FORMAT_16 = 0x10;
constexpr u32 RSX_PRIMITIVE_TRIANGLES = 5;
constexpr u32 RSX_INDICES_PER_RANGE = 256;

// The words of the command hole: appended while they fit, the rest dropped.
struct hole_words {
  u32 ea;
  u32 capacity;  // usable words
  u32 count = 0;
  u8 bytes[EDGE_CMD_HOLE_BYTES] = {};
  hole_words(u32 hole_ea, u32 words) : ea(hole_ea), capacity(words) {}
  void add(u32 w) {
    if (count < capacity) be_store32(bytes + 4 * count++, w);
  }
  bool full() const { return count >= capacity; }
  // Bytes of the 128-byte line after the next word.
  u32 room_after_next() const { return 124 - ((ea + 4 * count) & 0x7F); }
};

// The RSX vertex array commands of output slot k: one per attribute of the slot's table
// in format block A whose kind feeds an attribute slot.
void add_slot_arrays(hole_words& h, const edge_op_context* op, const edge_scratch* s, u32 k) {
  const u32 length = op->block_a_length;
  if (2 + 2 * k + 2 > length) return;
  const u32 table = be_load16(s->block_a + 2 + 2 * k);
  if (table == 0 || table + 4 > length) return;
  const u32 n = be_load16(s->block_a + table);
  if (table + 4 + 4 * n > length) return;
  for (u32 i = 0; i < n; i++) {
    const u32 w = be_load32(s->block_a + table + 4 + 4 * i);
    const u8 kind = static_cast<u8>(w >> 24);
    if (kind == 0) continue;
    for (u32 m = 0; m < 16; m++) {
      if (op->attribute_ids[m] != kind) continue;
      h.add(RSX_VERTEX_ARRAY_OFFSET + 4 * m);
      h.add(op->slot_ea[k] + (w & 0xFF) - op->offset_delta);
      break;
    }
  }
}

// The index array and the indexed triangle draws: ranges of at most 256 indices, as many
// under one header as fit in what is left of the header's 128-byte line, so that no draw
// header and its arguments cross a line.
void add_draws(hole_words& h, const edge_op_context* op) {
  const u32 offset = op->index_ea - op->offset_delta;
  h.add(RSX_INDEX_ARRAY_ADDRESS);
  h.add(offset & 0x7FFFFFFF);
  h.add(RSX_INDEX_ARRAY_FORMAT);
  h.add(RSX_INDEX_FORMAT_16 | offset >> 31);
  if (op->index_count_out <= op->index_count_held) return;
  u32 left = op->index_count_out - op->index_count_held, first = 0;
  h.add(RSX_BEGIN_END);
  h.add(RSX_PRIMITIVE_TRIANGLES);
  while (left > 0 && !h.full()) {
    const u32 room = h.room_after_next();
    if (room <= 3) {
      h.add(0);  // the header would be the last word of its line
      continue;
    }
    const u32 ranges = (left + RSX_INDICES_PER_RANGE - 1) / RSX_INDICES_PER_RANGE;
    const u32 n = room / 4 < ranges ? room / 4 : ranges;
    h.add(RSX_DRAW_INDEX_RANGES | n << 18);
    for (u32 i = 0; i < n; i++) {
      const u32 m = left < RSX_INDICES_PER_RANGE ? left : RSX_INDICES_PER_RANGE;
      h.add((m - 1) << 24 | first);
      first += m;
      left -= m;
    }
  }
  if (((h.ea + 4 * h.count) & 0x7C) == 0x7C) h.add(0);
  h.add(RSX_BEGIN_END);
  h.add(0);
}

}  // namespace

u32 edge_staging_flush(edge_op_context* op, edge_scratch* scratch, const edge_dma_ops* ops, u32* ea) {
  // 1. Nothing staged.
  *ea = 0;
  if (op->staging_used == 0) return EDGE_STATUS_OK;
  // 2. Output space; without it the command hole is closed with a zero word.
  const u32 request[8] = {op->record_base,    op->index_word,     op->staging_used,   op->ring_mode,
                          op->ring_record[0], op->ring_record[1], op->ring_record[2], op->ring_record[3]};
  u32 answer[2] = {0, 0};
  if (!ops->alloc(ops->ctx, request, answer) || answer[0] == 0) {
    if (op->cmd_hole_ea != 0) {
      const u8 zero[4] = {};
      ops->put_flush(ops->ctx, op->cmd_hole_ea, zero, 4, 0);
    }
    return EDGE_STATUS_ALLOC_FAIL;
  }
  // 3. The ring's current position moves past this allocation.
  op->ring_record[2] = answer[1];
  // 4. Whole 16-byte units, in puts of at most 16 KiB.
  const u32 size = (op->staging_used + 15) & ~15u;
  std::memset(scratch->staging + op->staging_used, 0, size - op->staging_used);
  for (u32 at = 0; at < size; at += EDGE_PUT_PIECE_BYTES) {
    const u32 piece = size - at < EDGE_PUT_PIECE_BYTES ? size - at : EDGE_PUT_PIECE_BYTES;
    if (!ops->put(ops->ctx, answer[0] + at, scratch->staging + at, piece)) return EDGE_STATUS_ERROR;
  }
  // 5.
  *ea = answer[0];
  op->staging_used = 0;
  return EDGE_STATUS_OK;
}

void edge_staging_fixup(edge_op_context* op, u32 ea) {
  if (op->index_output != 0 && op->index_address_fixed == 0) {
    op->index_ea = ea + op->index_staging_offset;
    op->index_address_fixed = 1;
  }
  for (u32 k = 0; k < EDGE_OUTPUT_SLOTS; k++) {
    if (op->slot_written[k] == 0 || op->slot_address_fixed[k] != 0) continue;
    op->slot_ea[k] = ea + op->slot_staging_offset[k];
    op->slot_address_fixed[k] = 1;
  }
}

u32 edge_commit(edge_op_context* op, edge_scratch* scratch, const edge_dma_ops* ops) {
  // 1. The staged output.
  if (op->staging_used != 0) {
    u32 ea = 0;
    const u32 status = edge_staging_flush(op, scratch, ops, &ea);
    if (status != EDGE_STATUS_OK) return status;
    edge_staging_fixup(op, ea);
  }
  // 2. The semaphore hole: the RSX releases the ring's new current position once it has
  // read this job's commands (the pending ring record goes first).
  if (op->ring_mode == 1 && op->semaphore_hole_ea != 0) {
    u8 words[16];
    be_store32(words, RSX_SEMAPHORE_OFFSET);
    be_store32(words + 4, op->ring_record[3] & 0xFF0);
    be_store32(words + 8, RSX_BACKEND_RELEASE);
    be_store32(words + 12, op->ring_record[2]);
    if (!ops->put_flush(ops->ctx, op->semaphore_hole_ea, words, sizeof words, 1)) return EDGE_STATUS_ERROR;
  }
  // 3. The command hole.
  if (op->cmd_hole_ea != 0 && op->cmd_hole_size != 0) {
    if (op->cmd_hole_size > EDGE_CMD_HOLE_BYTES) return EDGE_STATUS_ERROR;
    hole_words h(op->cmd_hole_ea, op->cmd_hole_size / 4);
    if (op->ring_mode != 0) {
      h.add(RSX_INVALIDATE_VERTEX_CACHE);
      h.add(0);
    }
    for (u32 k = 0; k < EDGE_OUTPUT_SLOTS; k++) {
      if (op->slot_written[k] != 0 && op->slot_address_fixed[k] != 0) add_slot_arrays(h, op, scratch, k);
    }
    if (op->index_output != 0) add_draws(h, op);
    if (!ops->put_flush(ops->ctx, op->cmd_hole_ea, h.bytes, op->cmd_hole_size, 0)) return EDGE_STATUS_ERROR;
  }
  return EDGE_STATUS_OK;
}

bool edge_op_end(edge_run& r, const u8*) {
  r.done = true;
  r.status = edge_commit(r.op, r.scratch, r.ops);
  return r.status == EDGE_STATUS_OK;
}
