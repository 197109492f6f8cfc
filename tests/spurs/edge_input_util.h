// What the EDGE vertex input and output tests share: a job image built from commands
// and data blocks at fixed stream offsets, format block A with its attribute tables, and
// a run through the interpreter with the entry's own operations table.
#pragma once
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "edge_test_util.h"
#include "guest_endian.h"
#include "spurs/edge_dma.h"
#include "spurs/edge_engine.h"

// A float as the big-endian bytes the stream holds.
inline void edge_put_f32(std::vector<u8>& b, float f) {
  u32 bits;
  std::memcpy(&bits, &f, 4);
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<u8>(bits >> s));
}
inline u32 edge_bits(float f) {
  u32 bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}
inline float edge_float(u32 bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Format block A: the length word, the eight slot offsets, then attribute tables and
// range records appended on 4-byte boundaries.
struct format_a {
  std::vector<u8> b = std::vector<u8>(18, 0);
  void align() {
    while (b.size() % 4 != 0) b.push_back(0);
  }
  // Slot `slot`'s table: count, stride, the descriptors, then the range table.
  u16 table(u32 slot, u16 stride, const std::vector<u32>& descriptors, const std::vector<u16>& ranges = {}) {
    align();
    const u16 at = static_cast<u16>(b.size());
    be_store16(b.data() + 2 + 2 * slot, at);
    b.resize(b.size() + 4);
    be_store16(b.data() + at, static_cast<u16>(descriptors.size()));
    be_store16(b.data() + at + 2, stride);
    for (u32 w : descriptors) {
      b.resize(b.size() + 4);
      be_store32(b.data() + b.size() - 4, w);
    }
    for (u16 r : ranges) {
      b.resize(b.size() + 2);
      be_store16(b.data() + b.size() - 2, r);
    }
    return at;
  }
  // Floats appended (a range record: divisors then offsets); their offset.
  u16 floats(const std::vector<float>& values) {
    align();
    const u16 at = static_cast<u16>(b.size());
    for (float f : values) edge_put_f32(b, f);
    return at;
  }
  // Patches the range table entry r of the table at `table` with `count` descriptors.
  void set_range(u16 table_at, u32 count, u32 r, u16 record) { be_store16(b.data() + table_at + 4 + 4 * count + 2 * r, record); }
  std::vector<u8> bytes() const {
    std::vector<u8> out = b;
    be_store16(out.data(), static_cast<u16>(out.size()));
    return out;
  }
};

// An attribute descriptor: kind, format, component count, byte offset, and a range
// record number when `range` >= 0.
inline u32 edge_attr(u8 kind, u32 format, u32 count, u32 offset, int range = -1) {
  u32 w = u32{kind} << 24 | format << 20 | count << 16 | (offset & 0xFF);
  if (range >= 0) w |= 0x8000u | static_cast<u32>(range) << 8;
  return w;
}

// Stream offsets of the data blocks the commands of these tests point at.
inline constexpr u32 EDGE_AT_COUNTS = 0x100, EDGE_AT_BLOCK_A = 0x200, EDGE_AT_BLOCK_B = 0x1200,
                     EDGE_AT_DATA = 0x2200;

// Commands, then data blocks each at its stream offset.
inline std::vector<u8> edge_job(stream_bytes cmds, std::initializer_list<std::pair<u32, std::vector<u8>>> blocks) {
  std::vector<u8> b = cmds.sized().b;
  for (const auto& [at, bytes] : blocks) {
    if (b.size() < at + bytes.size()) b.resize(at + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), b.begin() + at);
  }
  return b;
}

// The vertex-count table with one entry {base, extra}.
inline std::vector<u8> edge_counts(u16 base, u16 extra = 0) {
  return {static_cast<u8>(base >> 8), static_cast<u8>(base), static_cast<u8>(extra >> 8), static_cast<u8>(extra), 0, 0, 0, 0};
}

// Opcode 7 (entry 0 of the table at EDGE_AT_COUNTS) and opcode 8 (block A, and block B
// when `with_b`).
inline stream_bytes& edge_counts_and_blocks(stream_bytes& s, bool with_b = false) {
  return s.cmd(7, 0, {EDGE_AT_COUNTS, 0, 0}).cmd(8, 0, {EDGE_AT_BLOCK_A, static_cast<u16>(with_b ? EDGE_AT_BLOCK_B : 0)});
}

// Opcode 9 of slot `slot` with vertex data at g and the attribute mask.
inline stream_bytes& edge_unpack(stream_bytes& s, u32 slot, u16 g, u32 mask) {
  return s.cmd(9, static_cast<u8>(slot << 3), {g, static_cast<u16>(mask >> 16), static_cast<u16>(mask)});
}

// Runs the bytes through the interpreter with the entry's operations table.
inline edge_run_result edge_run_bytes(const std::vector<u8>& bytes, u32 index_word = 0) {
  edge_dma_context dma{};
  const edge_dma_ops ops = edge_dma_ops_for(&dma);
  const edge_stream_desc desc{bytes.data(), static_cast<u32>(bytes.size()), index_word};
  edge_run_result r{};
  edge_stream_execute(&r, &desc, &ops, edge_scratch_for_thread());
  return r;
}

// Element j of the first stream of `kind` of the last run (null when there is none).
inline const float* edge_element(u8 kind, u32 j) {
  const edge_op_context* op = edge_last_op_context();
  for (u32 i = 0; i < op->stream_count; i++) {
    if (op->streams[i].kind == kind && op->streams[i].data != nullptr) return op->streams[i].data + 4 * j;
  }
  return nullptr;
}
