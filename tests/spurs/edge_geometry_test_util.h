// What the EDGE geometry opcodes' tests share: a cleared op context over this thread's
// scratch, streams set up directly in the arena, and the run's float mode.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "guest_types.h"
#include "spurs/edge_engine.h"

// The float mode of a run (flush to zero, denormals are zero, round toward zero) for the
// life of a test.
struct edge_test_float_mode {
  u32 saved = cpu_mxcsr_get();
  edge_test_float_mode() { cpu_mxcsr_set(saved | 0xE040); }
  ~edge_test_float_mode() { cpu_mxcsr_set(saved); }
};

class EdgeGeometry : public ::testing::Test {
 protected:
  edge_op_context op{};
  edge_scratch* s = nullptr;
  edge_test_float_mode mode;
  void SetUp() override {
    s = edge_scratch_for_thread();
    ASSERT_NE(s, nullptr);
    op = edge_op_context{};
    op.float_param = 1.0f;
  }
  // A stream of `kind` holding `elements` (four floats each), padded to groups of 8.
  float* stream(u8 kind, const std::vector<float>& elements, u32 count = 0) {
    const u32 n = count != 0 ? count : static_cast<u32>(elements.size() / 4);
    float* data = edge_stream_find_or_add(&op, s, kind, n);
    EXPECT_NE(data, nullptr);
    if (data == nullptr) return nullptr;
    std::memset(data, 0, ((n + 7) & ~7u) * 16);
    std::memcpy(data, elements.data(), elements.size() * sizeof(float));
    if (kind == 1) op.position_stream = data;
    return data;
  }
  void triangles(const std::vector<u16>& indices, u32 held_triangles = 0) {
    for (size_t t = 0; t * 3 < indices.size(); t++) {
      for (u32 c = 0; c < 3; c++) s->triangles[t][c] = 3 * t + c < indices.size() ? indices[3 * t + c] : 0;
      s->triangles[t][3] = 0x5A5A;
    }
    op.index_count_out = static_cast<u32>(indices.size());
    op.index_count_held = 3 * held_triangles;
  }
};
