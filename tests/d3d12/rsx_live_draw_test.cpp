// The live-draw hooks: the display-buffer table, the vertex-state trace, and the blit
// and resolve hooks that never take the work from the RSX side.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "d3d12/rsx_live_draw.h"
#include "gcm/rsx_state.h"
#include "host/host.h"

namespace {

// These tests drive the hooks directly and judge them by the text they print to stderr and by
// g_rsx_live, the state they all share. Switches come from environment variables, and the tests
// set a variable first and call the reset functions after it, so that the new value takes effect.
// The fixture clears both around each test, which keeps one test's switches and table entries out
// of the next. Where a call must have no effect, a copy of the whole state is compared byte for
// byte.
struct RsxLiveDraw : ::testing::Test {
  void SetUp() override {
    // A value inherited from the shell would otherwise switch tracing on in tests that expect
    // silence.
    host_env_unset("RSX_VERTEX_STATE_TRACE");
    rsx_live_test_reset();
  }
  void TearDown() override {
    host_env_unset("RSX_VERTEX_STATE_TRACE");
    host_env_unset("RSX_LIVE_DRAW");
    rsx_method_test_reset();
    rsx_live_test_reset();
  }
};

// Takes a plain function pointer, so the lambdas passed in can't capture locals. GoogleTest allows
// one stderr capture at a time, so `run` must not start its own.
std::string captured_stderr_of(void (*run)()) {
  ::testing::internal::CaptureStderr();
  run();
  return ::testing::internal::GetCapturedStderr();
}

// Ids up to 7 are recorded; 8 and 0xFFFFFFFF are refused without a trace. A zero width or height
// is still stored and printed, but the entry is marked not valid.
TEST_F(RsxLiveDraw, DisplayBuffersAreRecordedWithTheirValidity) {
  struct row {
    u32 id, location, offset, pitch, width, height;
    u32 valid;
    const char* line;  // null: nothing recorded or printed
  } rows[] = {
      {0, 0, 0x00100000, 5120, 1280, 720, 1, "[live-draw] display buffer 0 = loc0:0x00100000 pitch=5120 1280x720\n"},
      {7, 1, 0x0ABCDEF0, 2560, 640, 480, 1, "[live-draw] display buffer 7 = loc1:0x0ABCDEF0 pitch=2560 640x480\n"},
      {3, 0, 0x00200000, 5120, 0, 720, 0, "[live-draw] display buffer 3 = loc0:0x00200000 pitch=5120 0x720\n"},
      {4, 0, 0x00300000, 5120, 1280, 0, 0, "[live-draw] display buffer 4 = loc0:0x00300000 pitch=5120 1280x0\n"},
      {8, 0, 0x00400000, 5120, 1280, 720, 0, nullptr},
      {0xFFFFFFFF, 0, 0x00400000, 5120, 1280, 720, 0, nullptr},
  };
  for (const row& r : rows) {
    rsx_live_test_reset();
    // Planting 5 in each entry shows two things at once: recording a buffer clears its own
    // source_surface, and the other entries keep theirs.
    for (auto& e : g_rsx_live.display) e.source_surface = 5;  // a resolve recorded before
    const rsx_live_state before = g_rsx_live;
    ::testing::internal::CaptureStderr();
    rsx_live_set_display_buffer(r.id, r.location, r.offset, r.pitch, r.width, r.height);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (r.line == nullptr) {
      EXPECT_EQ(err, "") << r.id;
      // A refused id must leave the whole state as it was, not just the table.
      EXPECT_EQ(std::memcmp(&before, &g_rsx_live, sizeof before), 0) << r.id;
      continue;
    }
    EXPECT_EQ(err, r.line);
    const rsx_live_display_entry& e = g_rsx_live.display[r.id];
    EXPECT_EQ(e.location, r.location);
    EXPECT_EQ(e.offset, r.offset);
    EXPECT_EQ(e.pitch, r.pitch);
    EXPECT_EQ(e.width, r.width);
    EXPECT_EQ(e.height, r.height);
    EXPECT_EQ(e.valid, r.valid) << r.id;
    EXPECT_EQ(e.source_surface, 0u) << r.id;
    for (u32 other = 0; other < GCM_DISPLAY_BUFFERS; other++) {
      if (other != r.id) {
        EXPECT_EQ(g_rsx_live.display[other].source_surface, 5u) << r.id << " " << other;
      }
    }
  }
}

// The GCM library's display-buffer records reach the table only with live drawing on,
// as local-memory buffers.
TEST_F(RsxLiveDraw, TheLibraryHookForwardsOnlyWithLiveDrawingOn) {
  const gcm_display_buffer buffer{0x00500000, 5120, 1280, 720};
  for (const char* live : {"0", "0x1", "1", "yes"}) {
    host_env_set("RSX_LIVE_DRAW", live);
    rsx_method_test_reset();
    rsx_live_test_reset();
    ::testing::internal::CaptureStderr();
    rsx_live_display_buffer_hook(2, buffer);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The first character decides, so "0x1" counts as off although it is a non-zero number, and
    // "yes" counts as on.
    const bool on = live[0] != '0';
    if (!on) {
      EXPECT_EQ(err, "") << live;
      EXPECT_EQ(g_rsx_live.display[2].valid, 0u) << live;
      continue;
    }
    EXPECT_EQ(err, "[live-draw] display buffer 2 = loc0:0x00500000 pitch=5120 1280x720\n") << live;
    EXPECT_EQ(g_rsx_live.display[2].valid, 1u);
    EXPECT_EQ(g_rsx_live.display[2].offset, 0x00500000u);
  }
}

TEST_F(RsxLiveDraw, BlitsAndResolvesAreNeverTaken) {
  // The blit and the first resolve below target this buffer's offset, so even work aimed at a
  // known display buffer is declined.
  rsx_live_set_display_buffer(0, 0, 0x100000, 5120, 1280, 720);
  const rsx_live_state before = g_rsx_live;
  const std::string err = captured_stderr_of([] {
    rsx_live_blit(true, 0x1000, 256, false, 0x100000, 5120, 64, 64);
    // A result of 0 means the hook did not take the work.
    EXPECT_EQ(rsx_live_resolve(false, 0x200000, 5120, 0x80000, 0x80000, false, 0x100000, 5120, 0, 0, 640, 360), 0);
    EXPECT_EQ(rsx_live_resolve(true, 0, 0, 0x100000, 0x100000, true, 0, 0, 0, 0, 0, 0), 0);
    rsx_live_display_resolve(false, 0x200000, false, 0x100000);
  });
  EXPECT_EQ(err, "");
  EXPECT_EQ(std::memcmp(&before, &g_rsx_live, sizeof before), 0);
  EXPECT_FALSE(g_rsx_live.context_ready);
}

// The canonical method drops the subchannel in bits 13 to 15 and the two low bits: 0x7740 is
// subchannel 3, method 0x1740, and 0x1FC3 becomes 0x1FC0. Traced are 0x1FC0 and the ranges 0x0900
// to 0x097C and 0x1740 to 0x177C; the rows with a null line sit just outside them or elsewhere.
TEST_F(RsxLiveDraw, VertexStateMethodsAreTracedUnderTheirSwitch) {
  struct row {
    u32 raw, arg;
    const char* line;  // null: not traced
  } rows[] = {
      {0x1FC0, 0x12345678, "[rsx-vstate] frame=0 raw=0x1FC0 sub=0 canonical=0x1FC0 arg=0x12345678\n"},
      {0x1FC3, 1, "[rsx-vstate] frame=0 raw=0x1FC3 sub=0 canonical=0x1FC0 arg=0x00000001\n"},
      {0x1FC4, 1, nullptr},
      {0x0900, 2, "[rsx-vstate] frame=0 raw=0x0900 sub=0 canonical=0x0900 arg=0x00000002\n"},
      {0x097C, 3, "[rsx-vstate] frame=0 raw=0x097C sub=0 canonical=0x097C arg=0x00000003\n"},
      {0x0980, 3, nullptr},
      {0x08FC, 3, nullptr},
      {0x1740, 4, "[rsx-vstate] frame=0 raw=0x1740 sub=0 canonical=0x1740 arg=0x00000004\n"},
      {0x177C, 4, "[rsx-vstate] frame=0 raw=0x177C sub=0 canonical=0x177C arg=0x00000004\n"},
      {0x1780, 4, nullptr},
      {0x1D8C, 0xFFFFFF00, nullptr},
      {0x1740 | 3 << 13, 5, "[rsx-vstate] frame=0 raw=0x7740 sub=3 canonical=0x1740 arg=0x00000005\n"},
      {0x1FC0 | 7 << 13, 6, "[rsx-vstate] frame=0 raw=0xFFC0 sub=7 canonical=0x1FC0 arg=0x00000006\n"},
  };
  // Off comes first because the variable, once set, stays set until TearDown.
  for (const bool on : {false, true}) {
    if (on) host_env_set("RSX_VERTEX_STATE_TRACE", "1");
    rsx_live_test_reset();
    for (const row& r : rows) {
      ::testing::internal::CaptureStderr();
      rsx_live_vertex_state(r.raw, r.arg);
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(err, on && r.line ? r.line : "") << std::hex << r.raw << " " << on;
    }
  }
}

TEST_F(RsxLiveDraw, OnlyTheFirst512VertexStateMethodsAreTraced) {
  host_env_set("RSX_VERTEX_STATE_TRACE", "1");
  rsx_live_test_reset();
  const std::string err = captured_stderr_of([] {
    // 511 traced calls leave room for exactly one more.
    for (u32 i = 0; i < RSX_LIVE_VSTATE_TRACES - 1; i++) {
      rsx_live_vertex_state(0x1740, i);
      // If untraced methods used up the limit, the 0xAAAA call below would no longer be printed.
      rsx_live_vertex_state(0x1D8C, i);  // not counted
    }
    rsx_live_vertex_state(0x0900, 0xAAAA);  // the 512th
    rsx_live_vertex_state(0x1FC0, 0xBBBB);  // the 513th
  });
  std::size_t lines = 0;
  // Searching again from one past each hit counts every tag once.
  for (std::size_t at = err.find("[rsx-vstate]"); at != std::string::npos; at = err.find("[rsx-vstate]", at + 1)) ++lines;
  EXPECT_EQ(lines, RSX_LIVE_VSTATE_TRACES);
  EXPECT_NE(err.find("arg=0x0000AAAA"), std::string::npos);
  EXPECT_EQ(err.find("arg=0x0000BBBB"), std::string::npos);
}

}  // namespace
