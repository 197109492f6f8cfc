// Fence waits against the stand-in device: STUCK reports on the injected clock, a removed
// device, a closed window, and the deferred-release lists.
#include <gtest/gtest.h>

#include <string>

#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"

namespace {

struct D3d12Fence : ::testing::Test {
  void SetUp() override { start({}); }
  // The fence is created after the state reset because its handle is stored in that state.
  // Clearing the calls last drops the creation from the log, so tests can compare the whole list.
  void start(const d3d12_standin_control& control) {
    d3d12_standin_install(control);
    d3d12_state_reset();
    g_d3d12.queue = 100;
    g_d3d12.fence_event = 200;
    g_d3d12_device->create_fence(0, &g_d3d12.fence);
    d3d12_standin_clear_calls();
  }
  // Makes a small upload buffer that counts as one live object until a deferred list releases it.
  d3d12_handle buffer() {
    d3d12_handle h = 0;
    g_d3d12_device->create_committed_resource(D3D12_HEAP_UPLOAD, 256, &h);
    return h;
  }
  void TearDown() override { d3d12_state_reset(); }
};

TEST_F(D3d12Fence, StuckEveryTwoSecondsUntilTheDeviceIsRemoved) {
  d3d12_standin_control c;
  c.complete_on_signal = false;
  // Removal falls on the third two-second report. That line shows the fence at
  // 18446744073709551615, the all-ones value D3D12 gives for a removed device, and the wait ends
  // there.
  c.remove_at_ms = 6000;
  start(c);
  ::testing::internal::CaptureStdout();
  d3d12_wait_for_value("move_to_next_frame", d3d12_signal_next());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "[D3D12] move_to_next_frame STUCK 2s: want 1 got 0 removed=0x00000000\n"
            "[D3D12] move_to_next_frame STUCK 4s: want 1 got 0 removed=0x00000000\n"
            "[D3D12] move_to_next_frame STUCK 6s: want 1 got 18446744073709551615 removed=0x887A0005"
            " (device removed, giving up)\n");
  EXPECT_EQ(d3d12_standin_clock_ms(), 6000u);
}

TEST_F(D3d12Fence, ClosedWindowEndsAStuckWait) {
  d3d12_standin_control c;
  c.complete_on_signal = false;
  start(c);
  g_d3d12.window_closed = true;  // closed while the GPU hangs without removal
  ::testing::internal::CaptureStdout();
  // The device is never removed here, so the closed window alone ends the wait, after one report,
  // and the result is false.
  EXPECT_FALSE(d3d12_wait_for_value("vp_parity", d3d12_signal_next()));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[D3D12] vp_parity STUCK 2s: want 1 got 0 removed=0x00000000\n");
}

TEST_F(D3d12Fence, PassedFenceNeedsNoWaitAndEverySignalIsNew) {
  const u64 a = d3d12_signal_next();
  const u64 b = d3d12_signal_next();
  EXPECT_TRUE(d3d12_wait_for_value("move_to_next_frame", a));
  // Signals a value of its own, hence the third Signal in the list. No SetEventOnCompletion
  // appears, because each value has already completed when it is checked.
  d3d12_wait_for_gpu();
  EXPECT_EQ(d3d12_standin_calls(),
            (std::vector<std::string>{"Signal(queue=100, fence=1, value=1)", "Signal(queue=100, fence=1, value=2)",
                                      "Signal(queue=100, fence=1, value=3)"}));
  EXPECT_LT(a, b);
  EXPECT_EQ(d3d12_standin_clock_ms(), 0u);
}

TEST_F(D3d12Fence, CompletedLaterWakesTheWait) {
  d3d12_standin_control c;
  c.complete_on_signal = false;
  start(c);
  const u64 v = d3d12_signal_next();
  // Completes the value by hand before the wait begins, so the wait returns true and the clock
  // stays at 0.
  d3d12_standin_complete(g_d3d12.fence, v);
  EXPECT_TRUE(d3d12_wait_for_value("wait_for_gpu", v));
  EXPECT_EQ(d3d12_standin_clock_ms(), 0u);
}

TEST_F(D3d12Fence, DeferredListsReleaseByParityAndAll) {
  const d3d12_handle r0 = buffer(), p0 = buffer();
  d3d12_defer_release(r0);
  d3d12_defer_release_pipeline(p0);
  d3d12_defer_release(0);  // nothing to release
  // The frame index picks the list: r0 and p0 went to list 0, and r1 now goes to list 1.
  g_d3d12.frame_index = 1;
  const d3d12_handle r1 = buffer();
  d3d12_defer_release(r1);
  EXPECT_EQ(d3d12_standin_live_objects(), 4u);  // the fence and three objects
  d3d12_release_deferred_parity(0);
  // Releasing list 0 takes the resource and the pipeline together, leaving the fence and r1.
  EXPECT_EQ(d3d12_standin_live_objects(), 2u);
  EXPECT_EQ(g_d3d12.deferred_release_lists[0].resource_count, 0u);
  EXPECT_EQ(g_d3d12.deferred_release_lists[1].resource_count, 1u);
  d3d12_release_deferred_all();
  EXPECT_EQ(d3d12_standin_live_objects(), 1u);
}

TEST_F(D3d12Fence, FullListSynchronisesBeforeReleasing) {
  d3d12_standin_control c;
  c.complete_on_signal = false;
  c.remove_at_ms = 2000;  // the synchronisation gives up rather than hang the test
  start(c);
  // Fills the list of the current frame to its capacity, so the next deferral finds no room.
  for (u32 i = 0; i < D3D12_DEFERRED_RESOURCES; ++i) d3d12_defer_release(buffer());
  d3d12_standin_clear_calls();
  ::testing::internal::CaptureStdout();
  const d3d12_handle extra = buffer();
  d3d12_defer_release(extra);
  ::testing::internal::GetCapturedStdout();
  const std::vector<std::string>& calls = d3d12_standin_calls();
  ASSERT_GE(calls.size(), 3u);
  // The signal and its wait come before the first release.
  EXPECT_EQ(calls[1], "Signal(queue=100, fence=1, value=1)");
  EXPECT_EQ(calls[2], "SetEventOnCompletion(fence=1, value=1, event=200)");
  EXPECT_EQ(calls[3].rfind("Release(", 0), 0u);
  // The extra buffer is stored after the list was emptied, so it sits alone in slot 0 and is not
  // released with the others.
  EXPECT_EQ(g_d3d12.deferred_release_lists[0].resource_count, 1u);
  EXPECT_EQ(g_d3d12.deferred_release_lists[0].resources[0], extra);
}

}  // namespace
