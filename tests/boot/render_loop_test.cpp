// The render thread's schedule and present rule, on an injected clock and renderer.
#include <gtest/gtest.h>

#include "boot/boot.h"
#include "boot/render_loop.h"

namespace {

// The counters record what the loop called, and the last three fields are set by tests to steer
// what the fakes answer.
struct fake_world {
  u64 now = 0;
  u32 vblanks = 0, flips = 0, drains = 0, presents = 0, pumps = 0, quits = 0;
  i32 flip_requests = 0;
  bool flip_pending = false;
  bool window_closed = false;
};
// The fakes capture nothing and reach their state through this one object, so it has to be reset
// before each test.
fake_world g;

constexpr u64 FREQ = 10000000;  // the counter of the fake clock: 10 MHz

// Puts back a zeroed world and then the clock, renderer and hooks that read it. Clearing
// g_boot_hooks first drops whatever another test left in fields not assigned here.
void install_fakes() {
  g = fake_world{};
  g_render_clock = {[] { return g.now; }, [] { return FREQ; }};
  g_render_ops = {[](u32, u32, const char*) { return 0; }, [] {
                    ++g.pumps;
                    return g.window_closed ? -1 : 0;
                  },
                  [] { ++g.presents; }, [](bool, int, int) { return true; }, nullptr};
  g_boot_hooks = {};
  g_boot_hooks.fifo_kick_wait = [](u32) {};
  g_boot_hooks.tick_vblank = [] { ++g.vblanks; };
  g_boot_hooks.tick_flip = [] { ++g.flips; };
  // Reading the flag also clears it, so one pending flip is handed out once and a second tick
  // cannot present it again.
  g_boot_hooks.take_flip_pending = [] {
    const bool was = g.flip_pending;
    g.flip_pending = false;
    return was ? 1 : 0;
  };
  g_boot_hooks.flip_request_count = [] { return g.flip_requests; };
  g_boot_hooks.rsx_process_fifo = [] { ++g.drains; };
  g_boot_hooks.quit_request = [](const char*) { ++g.quits; };
}

class RenderLoop : public ::testing::Test {
 protected:
  void SetUp() override { install_fakes(); }
  void TearDown() override { g_boot_hooks = {}; }
};

// A tick is due at its number times the frequency divided by 60, rounded down. Tick 1 is therefore
// due at count 166666, and one count earlier runs nothing. At one second tick 60 is just due,
// which gives 1 + 1 + 59 = 61 ticks in all.
TEST_F(RenderLoop, TicksFollowTheCounterAtSixtyHertz) {
  render_loop_state st;
  render_loop_begin(st, true);
  EXPECT_EQ(render_loop_pass(st), 1u);  // tick 0 is due at the start
  EXPECT_EQ(render_loop_pass(st), 0u);
  g.now = FREQ / 60 - 1;
  EXPECT_EQ(render_loop_pass(st), 0u);
  g.now = FREQ / 60;
  EXPECT_EQ(render_loop_pass(st), 1u);
  g.now = FREQ;  // one second: ticks 2..60 are due
  EXPECT_EQ(render_loop_pass(st), 59u);
  EXPECT_EQ(g.vblanks, 61u);
  EXPECT_EQ(g.flips, 61u);
}

// Ticks 0 to 300 are due, but a pass stops at 240. The other 61 are dropped rather than carried
// over, and a new schedule starts at the current time. The total is 240 + 1 + 1 = 242.
TEST_F(RenderLoop, AStallRunsAtMost240TicksThenRebases) {
  render_loop_state st;
  render_loop_begin(st, true);
  g.now = 5 * FREQ;  // 301 ticks are due after a 5 s stall
  EXPECT_EQ(render_loop_pass(st), 240u);
  EXPECT_EQ(st.b, g.now);
  EXPECT_EQ(st.k, 0u);
  EXPECT_EQ(render_loop_pass(st), 1u);  // the fresh schedule's tick 0, due at once
  EXPECT_EQ(render_loop_pass(st), 0u);
  g.now += FREQ / 60;
  EXPECT_EQ(render_loop_pass(st), 1u);  // then one tick per 1/60 s from the stall's end
  EXPECT_EQ(g.vblanks, 242u);
}

// The tick number here is 600,000,000,000; multiplied by 1 GHz it gives 6e20, far beyond 64 bits,
// although the final result of 1e19 + 5 fits. The second case checks the fraction: 61 ticks are
// one second plus 16,666,666 counts.
TEST_F(RenderLoop, TickDueTimeDoesNotOverflow) {
  render_loop_state st{1000000000, 5, 60ull * 1000000000ull * 10, 0, true};  // 1 GHz, k far in the future
  EXPECT_EQ(render_tick_due(st), 5 + 10ull * 1000000000ull * 1000000000ull);
  st.k = 61;
  EXPECT_EQ(render_tick_due(st), 5 + 1000000000ull + 1000000000ull / 60);
}

TEST_F(RenderLoop, EveryPassPresentsUntilTheFirstFlipRequest) {
  render_loop_state st;
  render_loop_begin(st, true);
  render_loop_pass(st);
  render_loop_pass(st);
  render_loop_pass(st);
  EXPECT_EQ(g.presents, 3u);
  EXPECT_EQ(g.pumps, 3u);
  EXPECT_EQ(g.drains, 3u + 1u);  // once per pass, plus tick 0's drain

  g.flip_requests = 1;  // the game asks for its first flip
  render_loop_pass(st);
  EXPECT_EQ(g.presents, 4u);
  render_loop_pass(st);
  render_loop_pass(st);
  EXPECT_EQ(g.presents, 4u);  // no new request: no present

  // The request count stays at 1, so the fifth present can come only from the pending flip.
  g.flip_pending = true;  // a flip became pending: the tick's present-and-drain shows it
  g.now = FREQ / 60;
  render_loop_pass(st);
  EXPECT_EQ(g.presents, 5u);
  EXPECT_EQ(st.last_flip_count, 1);
}

// A negative result from the message pump asks for quit once and marks the renderer as gone. Later
// passes keep the guest's vblank and flip ticks going but leave out the pump, drain and present.
TEST_F(RenderLoop, AfterTheWindowClosesOnlyTicksRun) {
  render_loop_state st;
  render_loop_begin(st, true);
  g.window_closed = true;
  render_loop_pass(st);
  EXPECT_EQ(g.quits, 1u);
  EXPECT_FALSE(st.renderer_live);
  // Copied after the closing pass, which already ran tick 0, so one second later exactly ticks 1
  // to 60 are added.
  const fake_world before = g;
  g.now = FREQ;
  // Even a waiting flip must not reach the renderer now.
  g.flip_pending = true;
  render_loop_pass(st);
  render_loop_pass(st);
  EXPECT_EQ(g.vblanks, before.vblanks + 60u);
  EXPECT_EQ(g.flips, before.flips + 60u);
  EXPECT_EQ(g.presents, before.presents);
  EXPECT_EQ(g.drains, before.drains);
  EXPECT_EQ(g.pumps, before.pumps);
  EXPECT_EQ(g.quits, 1u);
}

TEST_F(RenderLoop, AFailedRendererRunsOnlyTicks) {
  render_loop_state st;
  // The schedule starts at time 0 although the renderer failed, so ticks 0 and 1 are both due at
  // the next line's time.
  render_loop_begin(st, false);
  g.now = FREQ / 60;
  EXPECT_EQ(render_loop_pass(st), 2u);
  EXPECT_EQ(g.presents + g.drains + g.pumps, 0u);
}

// With a frequency of zero all ticks would be due at the start time, and each pass would run up to
// its limit.
TEST_F(RenderLoop, ZeroFrequencyFallsBackToTenMegahertz) {
  g_render_clock.frequency = [] { return u64{0}; };
  render_loop_state st;
  render_loop_begin(st, true);
  EXPECT_EQ(st.f, RENDER_FREQ_FALLBACK);
}

// A non-zero full-screen value wins over any size. Otherwise both sides must be positive and
// differ from 1280x720 as a pair, so 1280x800 is centred, while a size with one side missing
// leaves the window alone.
TEST(RenderPlacement, OnlyFullScreenOrAnotherCompleteSizeMovesTheWindow) {
  struct place_case {
    int fullscreen, width, height;
    render_placement expect;
  } cases[] = {
      {0, 0, 0, RENDER_PLACE_NONE},         {0, 1280, 720, RENDER_PLACE_NONE},
      {0, 1600, 0, RENDER_PLACE_NONE},      {0, 0, 900, RENDER_PLACE_NONE},
      {0, -5, 900, RENDER_PLACE_NONE},      {0, 1600, 900, RENDER_PLACE_CENTRED},
      {0, 1280, 800, RENDER_PLACE_CENTRED}, {1, 0, 0, RENDER_PLACE_FULLSCREEN},
      {2, 1280, 720, RENDER_PLACE_FULLSCREEN},
  };
  for (const place_case& c : cases) {
    EXPECT_EQ(render_placement_for(c.fullscreen, c.width, c.height), c.expect)
        << c.fullscreen << " " << c.width << "x" << c.height;
  }
}

}  // namespace
