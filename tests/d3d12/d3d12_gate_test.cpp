// The present gate and the frame replay's fencing, as call traces of the stand-in device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "d3d12/d3d12.h"
#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "host/host.h"

namespace {

u32 g_flip_count = 0;
u32 g_display_offset = 0;
u32 fake_flip_count() { return g_flip_count; }
u32 fake_display_offset() { return g_display_offset; }

using trace = std::vector<std::string>;

struct D3d12Gate : ::testing::Test {
  void SetUp() override { start({}); }
  void start(const d3d12_standin_control& control) {
    d3d12_standin_install(control);
    d3d12_state_reset();
    g_d3d12.queue = 100;
    g_d3d12.fence_event = 200;
    g_d3d12.swap_chain = 300;
    g_d3d12.allocators[0] = 10;
    g_d3d12.allocators[1] = 11;
    g_d3d12.list = 20;
    g_d3d12.present_enable = true;
    g_d3d12.backend_ready = true;
    g_d3d12_device->create_fence(0, &g_d3d12.fence);
    d3d12_standin_clear_calls();
    g_d3d12_gcm = {fake_flip_count, fake_display_offset, nullptr, nullptr, nullptr};
    g_flip_count = 0;
    g_display_offset = 0;
    d3d12_switches_test_reset();
  }
  void TearDown() override {
    host_env_unset("GCM_GUEST_FB");
    host_env_unset("D3D12_DROP_STATS_EVERY");
    host_env_unset("D3D12_VSYNC");
    d3d12_switches_test_reset();
    d3d12_state_reset();
  }
  void record(bool is_clear, u32 offset) {
    rsx_draw_record& r = g_d3d12.records[g_d3d12.record_count++];
    r = {};
    r.is_clear = is_clear ? 1 : 0;
    r.colour_target_offset = offset;
  }
};

// One replay on back buffer fb whose work the fence value v follows (the fixture's back
// buffers and heaps are handle 0, its clear colour zero).
trace replay(u32 fb, u64 v, bool presents) {
  const std::string b = std::to_string(fb);
  trace t = {"ResetAllocator(" + std::to_string(10 + fb) + ")", "ResetList(20, allocator=" + std::to_string(10 + fb) + ")",
             "ResourceBarrier(0, 0x0 -> 0x4)", "OMSetRenderTargets(rtv=0:" + b + ", dsv=0:0)"};
  if (presents) {
    t.push_back("ClearRenderTargetView(0:" + b + ", 0.000, 0.000, 0.000, 0.000)");
    t.push_back("ClearDepthStencilView(0:0, depth=1.000, stencil=0)");
  }
  t.insert(t.end(), {"RSSetViewports+Scissor(0x0)", "ResourceBarrier(0, 0x4 -> 0x0)", "Close(20)", "Execute(queue=100, list=20)"});
  if (presents) t.push_back("Present(300, sync=1, flags=0)");
  t.push_back("Signal(queue=100, fence=1, value=" + std::to_string(v) + ")");
  return t;
}
trace operator+(trace a, const trace& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(D3d12Gate, EmptyFramesPresentUntilContentWasSeen) {
  d3d12_present_gate();
  EXPECT_EQ(d3d12_standin_calls(), replay(0, 1, true));
  record(false, 0);
  d3d12_present_gate();
  EXPECT_TRUE(g_d3d12.seen_content);
  d3d12_standin_clear_calls();
  d3d12_present_gate();  // no records after content: nothing at all
  EXPECT_TRUE(d3d12_standin_calls().empty());
  EXPECT_EQ(g_d3d12.stats.flips, 3u);
  EXPECT_EQ(g_d3d12.stats.rendered, 2u);
}

TEST_F(D3d12Gate, OffscreenFramesReplayWithoutPresenting) {
  struct offscreen_case {
    u32 display, target;
    u64 with_flipped;
  } cases[] = {{0, 0x200000, 0}, {0x100000, 0x200000, 0}, {0x100000, 0x100000, 1}};
  for (const offscreen_case& c : cases) {
    start({});
    g_display_offset = c.display;
    for (int i = 0; i < 10; ++i) record(false, c.target);
    record(true, 0);  // a clear of the on-screen target is not a draw to it
    d3d12_present_gate();
    EXPECT_EQ(d3d12_standin_calls(), replay(0, 1, false));
    EXPECT_EQ(g_d3d12.stats.deferred_no_offset0_draw, 1u);
    EXPECT_EQ(g_d3d12.stats.with_draw_to_flipped_buffer, c.with_flipped);
    EXPECT_EQ(g_d3d12.stats.last_display_offset, c.display);
    EXPECT_TRUE(g_d3d12.present_enable);
  }
}

TEST_F(D3d12Gate, ClearPresentOfTheSameFlipKeepsTheRecords) {
  g_flip_count = 5;
  g_d3d12.clear_presents = 1;
  g_d3d12.clear_present_flip_count = 5;
  record(false, 0);
  d3d12_present_gate();
  EXPECT_TRUE(d3d12_standin_calls().empty());
  EXPECT_EQ(g_d3d12.record_count, 1u);
  EXPECT_EQ(g_d3d12.stats.flips, 0u);
  g_flip_count = 6;
  d3d12_present_gate();
  EXPECT_EQ(d3d12_standin_calls(), replay(0, 1, true));
}

TEST_F(D3d12Gate, GuestFramebufferPresentsEveryFrameWithRecords) {
  host_env_set("GCM_GUEST_FB", "1");
  d3d12_switches_test_reset();
  record(false, 0x300000);
  d3d12_present_gate();
  EXPECT_EQ(d3d12_standin_calls(), replay(0, 1, true));
}

TEST_F(D3d12Gate, NotReadyOnlyCounts) {
  g_d3d12.backend_ready = false;
  record(false, 0);
  d3d12_present_gate();
  EXPECT_TRUE(d3d12_standin_calls().empty());
  EXPECT_EQ(g_d3d12.stats.flips, 1u);
  EXPECT_EQ(g_d3d12.stats.rendered, 0u);
  EXPECT_EQ(g_d3d12.stats.deferred_no_offset0_draw, 0u);
}

TEST_F(D3d12Gate, DropStatsEverySixtiethFlipWhileSomethingDropped) {
  host_env_set("D3D12_DROP_STATS_EVERY", "60");
  d3d12_switches_test_reset();
  g_d3d12.backend_ready = false;
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 60; ++i) d3d12_present_gate();  // nothing dropped: silent at 60
  g_d3d12.stats.upload_empty = 3;
  g_d3d12.stats.draw_calls = 7;
  for (int i = 0; i < 60; ++i) d3d12_present_gate();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[D3D12 drops] flips=120 rendered=0 deferred_no_offset0_draw=0 (with_draw_to_flipped_buffer=0 "
            "last_display_offset=0x0) draw_calls=7 not_ready=0 bad_count=0 no_vp_resources=0 prim_unwired=0 "
            "upload_empty=3 records_full=0 vp_guest_fp=0 vp_fallback_ps=0\n");
}

// VP_SUBMIT=2 lists the routing of the first two gate calls that have records (calls
// without records are not counted), on standard error; the third call is silent.
TEST_F(D3d12Gate, SubmitListingForTheFirstCallsWithRecords) {
  host_env_set("VP_SUBMIT", "2");
  d3d12_switches_test_reset();
  ::testing::internal::CaptureStderr();
  d3d12_present_gate();  // no records: not listed
  auto guest_draw = [&](u32 offset) {
    record(false, offset);
    g_d3d12.records[g_d3d12.record_count - 1].guest_shaders = 1;
  };
  record(true, 0);
  guest_draw(0x100000);
  guest_draw(0x200000);
  guest_draw(0x100000);
  record(false, 0x100000);  // a basic-path draw offscreen
  d3d12_present_gate();     // offscreen only: replayed, not presented
  guest_draw(0);
  d3d12_present_gate();
  guest_draw(0);
  d3d12_present_gate();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[PRESENTGATE] is_vp=3 not_vp=1\n"
            "[PRESENTGATE] targets: 0x00100000 x3 0x00200000 x1\n"
            "[PRESENTGATE] records=5 onscreen=0 offscreen=4 clears=1 has_display=0 seen_content=0 -> render_frame=SKIPPED\n"
            "[PRESENTGATE] is_vp=1 not_vp=0\n"
            "[PRESENTGATE] targets: 0x00000000 x1\n"
            "[PRESENTGATE] records=1 onscreen=1 offscreen=0 clears=0 has_display=1 seen_content=1 -> render_frame=YES\n");
  host_env_unset("VP_SUBMIT");
}

// Replays with and without Present, on a GPU that finishes only when told: each
// allocator is reset, and each ring half refilled, only after the fence passed the
// value signalled after the work that used it.
TEST_F(D3d12Gate, ReplaysWaitForTheWorkOfTheirAllocatorAndRingHalf) {
  d3d12_standin_control c;
  c.complete_on_signal = false;
  start(c);
  g_d3d12.seen_content = true;
  auto frame = [&](bool on_screen) {
    record(false, on_screen ? 0 : 0x200000);
    d3d12_present_gate();
  };
  frame(true);  // back buffer 0, ring half 0, value 1
  EXPECT_EQ(d3d12_standin_calls(), replay(0, 1, true));
  d3d12_standin_clear_calls();
  frame(true);  // back buffer 1, half 1: neither used yet, no wait
  EXPECT_EQ(d3d12_standin_calls(), replay(1, 2, true));
  d3d12_standin_clear_calls();
  d3d12_standin_complete(g_d3d12.fence, 1);
  frame(false);  // back buffer 0 (value 1 passed), half 0: a flush without Present
  EXPECT_EQ(d3d12_standin_calls(), replay(0, 3, false));
  d3d12_standin_clear_calls();
  // Still back buffer 0, whose last work (value 3) has not finished: it waits first.
  d3d12_standin_control_now().complete_at_ms = d3d12_standin_clock_ms() + 1000;
  frame(true);
  EXPECT_EQ(d3d12_standin_calls(), trace{"SetEventOnCompletion(fence=1, value=3, event=200)"} + replay(0, 4, true));
  EXPECT_EQ(g_d3d12.present_serial, 4u);  // 1 from the first replay, +1 per present
  EXPECT_EQ(g_d3d12.render_count, 4u);
  EXPECT_EQ(g_d3d12.frame_fence_value, 4u);
}

}  // namespace
