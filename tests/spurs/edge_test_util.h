// What the EDGE engine's tests share: a command-stream builder and a fake job whose local
// store holds the words the entry reads (the job context, the stream, the engine context
// and the index word).
#pragma once
#include <algorithm>
#include <memory>
#include <vector>

#include "guest_endian.h"
#include "spu_context.h"

// A stream under construction: the length word, then commands of opcode, flags and
// big-endian u16 operands.
struct stream_bytes {
  std::vector<u8> b{0, 0};
  stream_bytes& cmd(u8 op, u8 flags = 0, std::vector<u16> operands = {}) {
    b.push_back(op);
    b.push_back(flags);
    for (u16 v : operands) {
      b.push_back(static_cast<u8>(v >> 8));
      b.push_back(static_cast<u8>(v));
    }
    return *this;
  }
  stream_bytes& length(u16 n) {
    b[0] = static_cast<u8>(n >> 8);
    b[1] = static_cast<u8>(n);
    return *this;
  }
  stream_bytes& sized() { return length(static_cast<u16>(b.size())); }
  stream_bytes& at(size_t offset) {
    if (b.size() < offset) b.resize(offset, 0);
    return *this;
  }
  // Raw bytes at the end (data blocks the commands point at).
  stream_bytes& raw(const std::vector<u8>& bytes) {
    b.insert(b.end(), bytes.begin(), bytes.end());
    return *this;
  }
  stream_bytes& u16s(std::initializer_list<u16> words) {
    for (u16 v : words) raw({static_cast<u8>(v >> 8), static_cast<u8>(v)});
    return *this;
  }
  stream_bytes& u32s(std::initializer_list<u32> words) {
    for (u32 v : words) raw({static_cast<u8>(v >> 24), static_cast<u8>(v >> 16), static_cast<u8>(v >> 8), static_cast<u8>(v)});
    return *this;
  }
};

inline constexpr u32 EDGE_TEST_JOB = 0x3000, EDGE_TEST_STREAM = 0x8000, EDGE_TEST_ENGINE = 0x14000;

struct fake_job {
  std::unique_ptr<spu_context> ctx{new spu_context{}};
  explicit fake_job(const std::vector<u8>& stream, u32 index_word = 3) {
    ctx->ls_ptr = ctx->ls;
    ctx->gpr[3].w[0] = EDGE_TEST_JOB;
    be_store32(ctx->ls + EDGE_TEST_JOB + 0x90, EDGE_TEST_STREAM);
    be_store32(ctx->ls + 0x14840, EDGE_TEST_ENGINE);
    be_store32(ctx->ls + EDGE_TEST_ENGINE, index_word);
    std::copy(stream.begin(), stream.end(), ctx->ls + EDGE_TEST_STREAM);
  }
};
