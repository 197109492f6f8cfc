// The staging copies of the replay on the stand-in device: after pass 1 and before the
// first draw, the used part of the current vertex-ring half goes to the start of the
// GPU-local staging buffer that pass 2 binds (from the half the capture wrote, which
// alternates), the buffer leaves COPY_DEST for the vertex state; a replay with nothing
// in the ring copies nothing.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "d3d12/d3d12.h"
#include "d3d12/d3d12_record.h"
#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "gcm/rsx_state.h"
#include "guest_kit.h"
#include "shaders/rsx_vp_cache.h"

namespace {

u32 zero() { return 0; }
bool open_headless(u32, u32, const char*, u64* w) {
  *w = 7;
  return true;
}
void no_destroy() {}
void no_title(const char*) {}

// MOV o[0] = v[0]; MOV o[1] = v[3] (the last instruction).
constexpr u32 k_program[8] = {0x401F8000, 0x0040000D, 0x8106C043, 0x6021FF80,
                              0x401F8000, 0x0040030D, 0x8106C043, 0x6021FF85};

rsx_state g_state;

struct Staging : ::testing::Test {
  d3d12_window_ops saved_window{};
  d3d12_gcm_view saved_gcm{};
  void SetUp() override {
    kit_guest_space();
    saved_window = g_d3d12_window;
    saved_gcm = g_d3d12_gcm;
    g_d3d12_window = {open_headless, no_destroy, no_title};
    rsx_vp_cache_test_reset();
    d3d12_standin_install({});
    d3d12_switches_test_reset();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(rsx_backend_init(1280, 720, "t"), 0);
    g_d3d12_gcm = {zero, zero, nullptr, nullptr, nullptr};
    rsx_state_reset(&g_state);
    g_d3d12.capture.rsx_state_ptr = &g_state;
    for (u32 i = 0; i < 8; ++i) g_state.program.words[i] = k_program[i];
    g_state.program.length = 32;
    g_state.program.changed = 1;
    g_state.arrays[0] = {0x142, 0x100000, 4, 1, 2, 0, 1};
    render_frame();
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    d3d12_standin_clear_calls();
  }
  void TearDown() override {
    g_d3d12_window = saved_window;
    g_d3d12_gcm = saved_gcm;
    rsx_vp_cache_test_reset();
    d3d12_state_reset();
  }
  // The calls of one replay from its first CopyBufferRegion or barrier of the vertex
  // staging buffer up to its first draw.
  static std::vector<std::string> replay() {
    d3d12_standin_clear_calls();
    ::testing::internal::CaptureStderr();
    render_frame();
    ::testing::internal::GetCapturedStderr();
    return d3d12_standin_calls();
  }
};

TEST_F(Staging, TheDrawnHalfReachesTheStagingBufferBeforeTheDraw) {
  const d3d12_handle stage = g_d3d12.vp.vertex_stage, ring = g_d3d12.vp.vertex_ring;
  ASSERT_NE(stage, 0u);
  ASSERT_NE(ring, 0u);
  for (u32 frame = 0; frame < 2; ++frame) {
    const u64 half = g_d3d12.ring_parity & 1;
    draw_arrays(&g_d3d12, 5, 0, 3);  // three vertices of 256 bytes
    ASSERT_EQ(g_d3d12.record_count, 1u);
    const std::vector<std::string> calls = replay();
    const std::string copy = "CopyBufferRegion(dst=" + std::to_string(stage) + "+0 <- src=" + std::to_string(ring) + "+" +
                             std::to_string(half << 28) + ", 768 bytes)";
    const std::string to_copy = "ResourceBarrier(" + std::to_string(stage) + ", 0x1 -> 0x400)";
    const std::string to_vertex = "ResourceBarrier(" + std::to_string(stage) + ", 0x400 -> 0x1)";
    size_t at_copy = calls.size(), at_draw = calls.size(), at_back = calls.size(), at_first = calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i] == copy && at_copy == calls.size()) at_copy = i;
      if (calls[i] == to_vertex && at_back == calls.size()) at_back = i;
      if (calls[i] == to_copy && at_first == calls.size()) at_first = i;
      if (calls[i].rfind("DrawInstanced(3, 1, 0, 0)", 0) == 0 && at_draw == calls.size()) at_draw = i;
    }
    ASSERT_LT(at_copy, calls.size()) << "frame " << frame << ": no " << copy;
    EXPECT_LT(at_copy, at_back) << frame;
    EXPECT_LT(at_back, at_draw) << frame;
    if (frame == 0) {
      EXPECT_EQ(at_first, calls.size()) << "the buffer starts in COPY_DEST";
    } else {
      EXPECT_LT(at_first, at_copy) << "from the vertex state back to COPY_DEST";
    }
  }
  EXPECT_EQ(d3d12_standin_state_errors(), 0u);
  // Nothing drawn, nothing copied.
  for (const std::string& c : replay()) EXPECT_EQ(c.find("CopyBufferRegion(dst=" + std::to_string(stage)), std::string::npos) << c;
}

}  // namespace
