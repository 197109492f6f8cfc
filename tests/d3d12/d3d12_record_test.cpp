// Draw records: the ring pressure test and the flush, the colour-target resolve and the
// display fields, recorded and screen clears with the clear-present, the state snapshot
// and texture binds, driven through the operations table on the stand-in device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "d3d12/d3d12.h"
#include "d3d12/d3d12_record.h"
#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "gcm/gcm.h"
#include "gcm/gcm_pacing.h"
#include "gcm/rsx_state.h"
#include "guest_kit.h"
#include "host/host.h"

namespace {

constexpr u32 k_display0 = 0, k_display1 = 0x400000;
constexpr u32 k_offscreen = 0x1000000;
constexpr u32 k_main_dma = 0xFEED0001;

u32 g_flip_count = 0;
u32 fake_flip_count() { return g_flip_count; }
u32 fake_display_offset() { return 0; }
u32 fake_is_display(u32 offset) { return offset == k_display0 || offset == k_display1 ? 1 : 0; }

// The backend keeps a pointer to this state from d3d12_set_render_target in SetUp. Tests therefore
// change its fields directly, and the next clear or snapshot sees them without another push.
rsx_state g_state;

bool presented() {
  for (const std::string& c : d3d12_standin_calls())
    if (c.rfind("Present(", 0) == 0) return true;
  return false;
}
// A replay submits its command list whether or not it presents, so Execute without Present marks a
// replay that showed nothing.
bool executed() {
  for (const std::string& c : d3d12_standin_calls())
    if (c.rfind("Execute(", 0) == 0) return true;
  return false;
}

// Drives the recording side with made-up handles, the fake display queries above and g_state. A
// test starts on display buffer 0 with a clip equal to the guest size; one that wants colour
// clears recorded first moves to k_offscreen.
struct D3d12Records : ::testing::Test {
  void SetUp() override {
    d3d12_standin_install({});
    d3d12_state_reset();
    d3d12_capture_test_reset();
    d3d12_switches_test_reset();
    g_d3d12.queue = 100;
    g_d3d12.fence_event = 200;
    g_d3d12.swap_chain = 300;
    g_d3d12.allocators[0] = 10;
    g_d3d12.allocators[1] = 11;
    g_d3d12.list = 20;
    g_d3d12.present_enable = true;
    g_d3d12.backend_ready = true;
    g_d3d12.guest_width = 1280;
    g_d3d12.guest_height = 720;
    g_d3d12_device->create_fence(0, &g_d3d12.fence);
    // create_fence may leave an entry in the trace, which is cleared so that tests can require an
    // empty one.
    d3d12_standin_clear_calls();
    g_d3d12_gcm = {};
    g_d3d12_gcm.flip_request_count = fake_flip_count;
    g_d3d12_gcm.current_display_offset = fake_display_offset;
    g_d3d12_capture_gcm.offset_is_display = fake_is_display;
    g_flip_count = 0;
    rsx_state_reset(&g_state);
    g_state.surface.clip_width = 1280;
    g_state.surface.clip_height = 720;
    g_state.surface.format = 0x148;
    g_state.surface.zeta_offset = 0x800000;
    target(k_display0, false);
    d3d12_set_render_target(&g_d3d12, &g_state);
  }
  void TearDown() override {
    for (const char* v : {"RSX_ACCUM_FRAME", "CLEAR_RGB", "RT_DISPLAY_BY_SIZE"}) host_env_unset(v);
    d3d12_capture_test_reset();
    d3d12_switches_test_reset();
    d3d12_state_reset();
    g_d3d12_capture_gcm.offset_is_display = cellGcmOffsetIsDisplay;
  }
  // Colour target A at offset, in main memory or local.
  void target(u32 offset, bool main) {
    g_state.surface.colour_target = 1;
    g_state.surface.colour_offset[0] = offset;
    g_state.surface.colour_dma[0] = main ? k_main_dma : 0xFEED0000;
  }
  // A record that draws on-screen (as a draw of the capture would leave it).
  void onscreen_draw() {
    // colour_target_offset stays 0, the value d3d12_resolve_target gives for the screen.
    rsx_draw_record& r = g_d3d12.records[g_d3d12.record_count++];
    r = {};
    r.guest_shaders = 1;
  }
};

// A clear tests the pressure before it adds its record: the 6,140th sees 6,139 and passes, the
// next sees 6,140, replays them and then becomes record 0. present_enable has to be true again
// after a replay that did not present.
TEST_F(D3d12Records, PressureTestReplaysAt6140RecordsWithoutPresenting) {
  target(k_offscreen, false);
  for (u32 i = 0; i < 6140; ++i) backend_clear(&g_d3d12, 0xF3, 0xFF000000, 1.0f, 0);
  ASSERT_EQ(g_d3d12.record_count, 6140u);
  EXPECT_FALSE(executed());  // 6,139 records never replayed
  backend_clear(&g_d3d12, 0xF3, 0xFF102030, 1.0f, 0);
  EXPECT_TRUE(executed());
  EXPECT_FALSE(presented());
  EXPECT_TRUE(g_d3d12.present_enable);
  ASSERT_EQ(g_d3d12.record_count, 1u);  // the clear is record 0
  EXPECT_EQ(g_d3d12.records[0].is_clear, 1u);
  EXPECT_NEAR(g_d3d12.records[0].clear_colour[0], 0x10 / 255.0, 1e-6);
}

// The VP ring's limit lies 0x40000 bytes below its size of 0x10000000: position 0x0FFC0000 still
// passes and one byte more replays. The index ring behaves alike at 0x3F0000.
TEST_F(D3d12Records, PressureTestOnRingPositions) {
  struct ring_case {
    const char* name;
    u32 vp, index;
    bool replays;
  } cases[] = {
      {"below both margins", 0x0FFC0000, 0x3F0000, false},
      {"VP ring past its margin", 0x0FFC0001, 0, true},
      {"index ring past its margin", 0, 0x3F0001, true},
  };
  target(k_offscreen, false);
  for (const ring_case& c : cases) {
    g_d3d12.record_count = 0;
    // Leaves one record to replay, made before this case's positions are set. The count then tells
    // the outcomes apart: 1 after a replay, where only the second clear remains, and 2 without.
    backend_clear(&g_d3d12, 0xF3, 0, 1.0f, 0);
    g_d3d12.capture.vp_position = c.vp;
    g_d3d12.capture.index_position = c.index;
    d3d12_standin_clear_calls();
    backend_clear(&g_d3d12, 0xF3, 0, 1.0f, 0);
    EXPECT_EQ(executed(), c.replays) << c.name;
    EXPECT_EQ(g_d3d12.record_count, c.replays ? 1u : 2u) << c.name;
  }
}

// The size test looks at the sides and not at the area: 32x64 passes on its height, while 63x63
// fails with 3,969 pixels. A clip of 0x0 stands for 1280x720 here. The mask must also hold a
// colour bit, of which 0x10 alone is enough.
TEST_F(D3d12Records, GuestTargetWritesNeedAColourWriteOfMoreThan63Pixels) {
  struct write_case {
    const char* name;
    bool main;
    u32 clip_w, clip_h, mask;
    bool writes;
  } cases[] = {
      {"main 64x32", true, 64, 32, 0xF0, true},
      {"main 32x64", true, 32, 64, 0x10, true},
      {"main 63x63", true, 63, 63, 0xF0, false},
      {"main, depth only", true, 64, 64, 0x03, false},
      {"local 1280x720", false, 1280, 720, 0xF0, false},
      {"main, clip 0x0 counts the guest size", true, 0, 0, 0xF0, true},
  };
  for (const write_case& c : cases) {
    // The flag belongs to a whole frame, so each case begins a new one; otherwise an earlier true
    // case could hide a false one.
    d3d12_capture_frame_reset();
    target(k_offscreen, c.main);
    g_state.surface.clip_width = c.clip_w;
    g_state.surface.clip_height = c.clip_h;
    backend_clear(&g_d3d12, c.mask, 0, 1.0f, 0);
    EXPECT_EQ(g_d3d12.capture.frame_writes_guest_target, c.writes) << c.name;
  }
}

// A frame that touched only local memory gives the flush nothing to bring up to date, so its
// record stays. Once a clear of a main-memory target joins it, both records are replayed together,
// without a present, and the count returns to 0.
TEST_F(D3d12Records, FlushReplaysOnlyFramesThatWroteGuestMemory) {
  target(k_offscreen, false);
  backend_clear(&g_d3d12, 0xF3, 0, 1.0f, 0);
  backend_flush(&g_d3d12);
  EXPECT_FALSE(executed());
  EXPECT_EQ(g_d3d12.record_count, 1u);  // kept for the present gate
  target(k_offscreen, true);
  backend_clear(&g_d3d12, 0xF3, 0, 1.0f, 0);
  backend_flush(&g_d3d12);
  EXPECT_TRUE(executed());
  EXPECT_FALSE(presented());
  EXPECT_EQ(g_d3d12.record_count, 0u);
  EXPECT_TRUE(g_d3d12.present_enable);
}

// The result is the offset of the first colour target, or 0 for the screen and for no target.
// Selector 1 takes A, 2 takes B; 0x13, 0x17 and 0x1F take A and put B, then C, then D in mrt. A
// clip of 0x0 or with a side above 4096 keeps the offset but gives size 0x0.
TEST_F(D3d12Records, ResolveTarget) {
  struct target_case {
    const char* name;
    u32 colour_target, a, b, clip_w, clip_h;
    u32 result, w, h, mrt[3];
  } cases[] = {
      {"A offscreen", 1, k_offscreen, 0x2000000, 640, 360, k_offscreen, 640, 360, {0, 0, 0}},
      {"B alone", 2, k_offscreen, 0x2000000, 640, 360, 0x2000000, 640, 360, {0, 0, 0}},
      {"no colour target", 0, k_offscreen, 0, 640, 360, 0, 640, 360, {0, 0, 0}},
      {"0x13: A and B", 0x13, k_offscreen, 0x2000000, 64, 64, k_offscreen, 64, 64, {0x2000000, 0, 0}},
      {"0x17: A, B and C", 0x17, k_offscreen, 0x2000000, 64, 64, k_offscreen, 64, 64, {0x2000000, 0x3000000, 0}},
      {"0x1F: A to D", 0x1F, k_offscreen, 0x2000000, 64, 64, k_offscreen, 64, 64, {0x2000000, 0x3000000, 0x4000000}},
      {"a display buffer is on-screen", 1, k_display1, 0, 1280, 720, 0, 1280, 720, {0, 0, 0}},
      {"clip 0x0", 1, k_offscreen, 0, 0, 0, k_offscreen, 0, 0, {0, 0, 0}},
      {"clip side above 4096", 1, k_offscreen, 0, 4097, 16, k_offscreen, 0, 0, {0, 0, 0}},
      {"clip 4096x4096", 1, k_offscreen, 0, 4096, 4096, k_offscreen, 4096, 4096, {0, 0, 0}},
  };
  // C and D hold offsets in every row, so a zero in the expected mrt shows that the selector left
  // them out and not that they were empty.
  g_state.surface.colour_offset[2] = 0x3000000;
  g_state.surface.colour_offset[3] = 0x4000000;
  for (const target_case& c : cases) {
    g_state.surface.colour_target = c.colour_target;
    g_state.surface.colour_offset[0] = c.a;
    g_state.surface.colour_offset[1] = c.b;
    g_state.surface.clip_width = c.clip_w;
    g_state.surface.clip_height = c.clip_h;
    // Filled with junk, so that an output left unwritten would show, even one expected to be 0.
    u32 w = 99, h = 99, mrt[3] = {9, 9, 9};
    EXPECT_EQ(d3d12_resolve_target(&w, &h, mrt), c.result) << c.name;
    EXPECT_EQ(w, c.w) << c.name;
    EXPECT_EQ(h, c.h) << c.name;
    EXPECT_EQ((std::vector<u32>{mrt, mrt + 3}), (std::vector<u32>{c.mrt, c.mrt + 3})) << c.name;
  }
  g_d3d12.capture.rsx_state_ptr = nullptr;
  u32 w = 1, h = 1, mrt[3] = {1, 1, 1};
  EXPECT_EQ(d3d12_resolve_target(&w, &h, mrt), 0u);
  EXPECT_EQ(w + h + mrt[0] + mrt[1] + mrt[2], 0u);
}

// With the switch on, a single target whose clip equals the guest's 1280x720 counts as the screen
// even though no display buffer has its offset. Halving the width is enough to make it offscreen
// again.
TEST_F(D3d12Records, DisplayBySizeRoutesAGuestSizedTargetOnScreen) {
  host_env_set("RT_DISPLAY_BY_SIZE", "1");
  d3d12_capture_switches_test_reset();
  target(k_offscreen, false);
  u32 w, h, mrt[3];
  EXPECT_EQ(d3d12_resolve_target(&w, &h, mrt), 0u);
  g_state.surface.colour_target = 0x13;  // more than one target: never by size
  EXPECT_EQ(d3d12_resolve_target(&w, &h, mrt), k_offscreen);
  g_state.surface.colour_target = 1;
  g_state.surface.clip_width = 640;
  EXPECT_EQ(d3d12_resolve_target(&w, &h, mrt), k_offscreen);
}

// depth_only is 1 when there is no colour target, or when colour A and depth share an offset and
// the mask has no colour bit: 0x01 and 0x02 qualify, 0x13 does not. Without a depth format, or
// with zeta at 0, both the depth offset and the flag are 0.
TEST_F(D3d12Records, DisplayFieldsAndTheDepthOnlyRule) {
  struct depth_case {
    const char* name;
    u32 format, colour_target, colour_a, zeta, mask;
    u32 zeta_offset, depth_only;
  } cases[] = {
      {"no colour target", 0x148, 0, k_offscreen, 0x800000, 0x03, 0x800000, 1},
      {"depth in the colour target's place", 0x148, 1, 0x800000, 0x800000, 0x01, 0x800000, 1},
      {"stencil only there", 0x148, 1, 0x800000, 0x800000, 0x02, 0x800000, 1},
      {"with a colour bit", 0x148, 1, 0x800000, 0x800000, 0x13, 0x800000, 0},
      {"another colour target", 0x148, 1, k_offscreen, 0x800000, 0x03, 0x800000, 0},
      {"no depth format", 0x108, 0, k_offscreen, 0x800000, 0x03, 0, 0},
      {"zeta at 0", 0x148, 0, k_offscreen, 0, 0x03, 0, 0},
  };
  for (const depth_case& c : cases) {
    g_d3d12.record_count = 0;
    g_state.surface.format = c.format;
    g_state.surface.colour_target = c.colour_target;
    g_state.surface.colour_offset[0] = c.colour_a;
    g_state.surface.zeta_offset = c.zeta;
    backend_clear(&g_d3d12, c.mask, 0, 1.0f, 0);
    ASSERT_EQ(g_d3d12.record_count, 1u) << c.name;
    EXPECT_EQ(g_d3d12.records[0].zeta_offset, c.zeta_offset) << c.name;
    EXPECT_EQ(g_d3d12.records[0].depth_only, c.depth_only) << c.name;
  }
  // Locations and pitches: the primary is B when the colour target is B.
  g_d3d12.record_count = 0;
  g_state.surface.format = 0x148;
  g_state.surface.colour_target = 2;
  g_state.surface.colour_offset[1] = k_offscreen;
  for (u32 i = 0; i < 4; ++i) g_state.surface.colour_pitch[i] = 256 * (i + 1);
  g_state.surface.colour_dma[0] = 0xFEED0000;
  g_state.surface.colour_dma[1] = k_main_dma;
  g_state.surface.zeta_dma = k_main_dma;
  backend_clear(&g_d3d12, 0xF0, 0, 1.0f, 0);
  const rsx_draw_record& r = g_d3d12.records[0];
  // Location 2 is main memory and 1 local. B is both the primary and colour B, hence the same
  // location and pitch twice; C's DMA was not set by the test and counts as local.
  EXPECT_EQ(r.colour_location, 2);
  EXPECT_EQ(r.colour_b_location, 2);
  EXPECT_EQ(r.colour_c_location, 1);
  EXPECT_EQ(r.zeta_location, 2);
  EXPECT_EQ(r.colour_pitch, 512u);
  EXPECT_EQ(r.colour_b_pitch, 512u);
  EXPECT_EQ(r.colour_d_pitch, 1024u);
  EXPECT_TRUE(g_d3d12.capture.frame_writes_guest_target);
}

TEST_F(D3d12Records, RecordedClearFields) {
  target(k_offscreen, false);
  // The colour arrives as A, R, G, B from the top byte down and is stored as R, G, B, A in 0 to 1:
  // 0x80FF4020 becomes 1, 64/255, 32/255 and 128/255.
  backend_clear(&g_d3d12, 0x13, 0x80FF4020, 0.25f, 0x1A7);  // the stencil is the low byte
  ASSERT_EQ(g_d3d12.record_count, 1u);
  const rsx_draw_record& r = g_d3d12.records[0];
  EXPECT_EQ(r.is_clear, 1u);
  EXPECT_EQ(r.guest_shaders, 1u);
  EXPECT_EQ(r.reserved_index, -1);
  EXPECT_EQ(r.colour_target_offset, k_offscreen);
  EXPECT_EQ(r.clear_mask, 0x13u);
  EXPECT_EQ(r.clear_stencil, 0xA7);
  EXPECT_EQ(r.clear_depth, 0.25f);
  EXPECT_EQ(r.surface_format, 0x148u);
  EXPECT_EQ((std::vector<f32>{r.clear_colour, r.clear_colour + 4}),
            (std::vector<f32>{1.0f, 0x40 / 255.0f, 0x20 / 255.0f, 0x80 / 255.0f}));
  EXPECT_EQ(r.clip_width, 1280u);
}

// Only red, green and blue come from the switch; alpha is still the clear's own, 0x40 / 255.
TEST_F(D3d12Records, ClearRgbReplacesTheClearColour) {
  host_env_set("CLEAR_RGB", "0.5,0.25,1");
  d3d12_capture_switches_test_reset();
  target(k_offscreen, false);
  backend_clear(&g_d3d12, 0xF0, 0x40FFFFFF, 1.0f, 0);
  const f32* c = g_d3d12.records[0].clear_colour;
  EXPECT_EQ((std::vector<f32>{c, c + 4}), (std::vector<f32>{0.5f, 0.25f, 1.0f, 0x40 / 255.0f}));
}

// A colour clear of the display surface does not become a record. It sets the screen colour and,
// with on-screen records waiting, presents them, at most once per flip request; records that may
// not go yet are kept.
TEST_F(D3d12Records, ScreenClears) {
  // Without records: only the screen clear colour changes.
  backend_clear(&g_d3d12, 0xF3, 0xFF336699, 1.0f, 0);
  EXPECT_EQ(g_d3d12.record_count, 0u);
  EXPECT_TRUE(d3d12_standin_calls().empty());
  EXPECT_NEAR(g_d3d12.screen_clear_colour[1], 0x66 / 255.0, 1e-6);
  EXPECT_TRUE(g_d3d12.capture.screen_cleared);
  // A depth-only clear of the display surface is recorded.
  backend_clear(&g_d3d12, 0x03, 0, 1.0f, 0);
  EXPECT_EQ(g_d3d12.record_count, 1u);
  // After on-screen drawing the clear presents the records once.
  g_flip_count = 5;
  onscreen_draw();
  backend_clear(&g_d3d12, 0xF3, 0xFF000000, 1.0f, 0);
  EXPECT_TRUE(presented());
  EXPECT_EQ(g_d3d12.clear_presents, 1u);
  EXPECT_EQ(g_d3d12.clear_present_flip_count, 5u);
  EXPECT_EQ(g_d3d12.clears_since_present, 1u);
  EXPECT_EQ(g_d3d12.record_count, 0u);
  // A second one before the next flip request stops at the flip-count check.
  d3d12_standin_clear_calls();
  onscreen_draw();
  backend_clear(&g_d3d12, 0xF3, 0xFF000000, 1.0f, 0);
  EXPECT_TRUE(d3d12_standin_calls().empty());
  EXPECT_EQ(g_d3d12.record_count, 1u);
  // The next flip request lets the next one present.
  g_flip_count = 6;
  // Nothing new is drawn: the record held back above is what this clear presents.
  backend_clear(&g_d3d12, 0xF3, 0xFF000000, 1.0f, 0);
  EXPECT_TRUE(presented());
  EXPECT_EQ(g_d3d12.clear_presents, 2u);
}

// The first present sets the largest count to 20, a quarter of which is 5. Four records one flip
// later count as a partial frame and are held; at flip 3, two after the decision at flip 1, the
// same four are presented, so a small frame is not held for good.
TEST_F(D3d12Records, ClearPresentSkipsPartialFramesUntilTwoFlips) {
  g_flip_count = 1;
  for (u32 i = 0; i < 20; ++i) onscreen_draw();
  backend_clear(&g_d3d12, 0xF3, 0, 1.0f, 0);  // largest count 20
  ASSERT_EQ(g_d3d12.clear_presents, 1u);
  g_flip_count = 2;
  for (u32 i = 0; i < 4; ++i) onscreen_draw();  // below a quarter of 20
  backend_clear(&g_d3d12, 0xF3, 0, 1.0f, 0);
  EXPECT_EQ(g_d3d12.clear_presents, 1u);
  EXPECT_EQ(g_d3d12.record_count, 4u);
  g_flip_count = 3;  // two flips after the last decision
  backend_clear(&g_d3d12, 0xF3, 0, 1.0f, 0);
  EXPECT_EQ(g_d3d12.clear_presents, 2u);
}

TEST_F(D3d12Records, AccumulatedFramesWaitForThePresentGate) {
  host_env_set("RSX_ACCUM_FRAME", "1");
  d3d12_capture_switches_test_reset();
  onscreen_draw();
  backend_clear(&g_d3d12, 0xF3, 0, 1.0f, 0);
  EXPECT_TRUE(d3d12_standin_calls().empty());
  EXPECT_EQ(g_d3d12.record_count, 1u);
  EXPECT_EQ(g_d3d12.clear_presents, 0u);
}

// With no state to copy, the snapshot fills in defaults, which differ with its second argument:
// blending is on for false and off for true. It also takes the constant slot from record_count and
// advances the count itself, so the two calls get slots 0 and 1 although neither record is in the
// array.
TEST_F(D3d12Records, SnapshotWithoutAState) {
  g_d3d12.capture.rsx_state_ptr = nullptr;
  rsx_draw_record r{};
  r.vs_slot = -1;
  d3d12_state_snapshot(&r, false);
  EXPECT_EQ(r.fp_program, 0u);
  EXPECT_EQ(r.shader_control, 0x40u);
  EXPECT_EQ(r.colour_write_mask, 15u);
  EXPECT_EQ(r.blend_enable, 1u);
  // Packed as in SnapshotCopiesTheState, except that the field from bit 11 holds 2 where that key
  // has 5: D3D12's ONE in place of SRC_ALPHA as the source factor for alpha.
  EXPECT_EQ(r.blend_key, 0x0126118Bu);
  EXPECT_EQ((std::vector<u32>{r.scissor, r.scissor + 4}), (std::vector<u32>{0, 0, 4096, 4096}));
  EXPECT_EQ(r.topology, 4u);
  EXPECT_EQ(r.unit_colour_target[15], -1);
  EXPECT_EQ(r.constant_slot, 0u);
  EXPECT_EQ(g_d3d12.record_count, 1u);
  rsx_draw_record immediate{};
  d3d12_state_snapshot(&immediate, true);
  EXPECT_EQ(immediate.blend_enable, 0u);
  EXPECT_EQ(immediate.blend_key, 0u);
  EXPECT_EQ(immediate.constant_slot, 1u);
}

TEST_F(D3d12Records, SnapshotCopiesTheState) {
  g_state.shader.program = 0x1234561;
  g_state.shader.control = 0xFF;
  g_state.shader.packer = 7;
  g_state.stencil.ref = 0x42;
  g_state.draw.serial = 9;
  g_state.blend.enable = 1;
  // Each word has two halves, one for colour and one for alpha, equal here. The GL numbers 0x0302,
  // 0x0303 and 0x8006 become D3D12's 5, 6 and 1, which the key below packs above the enable bit.
  g_state.blend.sfactor = 0x03020302;
  g_state.blend.dfactor = 0x03030303;
  g_state.blend.equation = 0x80068006;
  // One byte per channel; the two set here come out as red and blue, 1 | 4 = 5.
  g_state.colour_mask.mask = 0x00010001;
  target(k_offscreen, true);
  g_state.surface.clip_width = 64;
  g_state.surface.clip_height = 64;
  rsx_draw_record r{};
  d3d12_state_snapshot(&r, false);
  EXPECT_EQ(r.fp_program, 0x1234561u);
  // Of 0xFF, bits 1 to 3 and bit 6 come through: 0x0E | 0x40. Bit 6 is also set in the default
  // used without a state.
  EXPECT_EQ(r.shader_control, 0x4Eu);
  EXPECT_EQ(r.shader_packer, 7u);
  EXPECT_EQ(r.stencil_ref, 0x42u);
  EXPECT_EQ(r.begin_end_serial, 9u);
  EXPECT_EQ(r.blend_key, 1u | 5u << 1 | 6u << 6 | 5u << 11 | 6u << 16 | 1u << 21 | 1u << 24);
  EXPECT_EQ(r.colour_write_mask, 5u);
  EXPECT_EQ(r.colour_target_offset, k_offscreen);
  EXPECT_EQ(r.colour_location, 2);
  EXPECT_EQ(r.surface_format, 0x148u);
  EXPECT_TRUE(g_d3d12.capture.frame_writes_guest_target);
}

// ---- Texture binds -----------------------------------------------------------------------

rsx_texture_unit texture(u32 offset, u32 format_byte, u32 w, u32 h, u32 location = 1) {
  rsx_texture_unit t{};
  t.offset = offset;
  // Levels from bit 16, the format byte from bit 8 and the memory in the low bits: format 0xA5 at
  // location 1 gives 0x0003A501. control3 carries the pitch, 256, in its low bits.
  t.format = 3u << 16 | format_byte << 8 | location;
  t.image_rect = w << 16 | h;
  t.control3 = 0xFFF00000 | 256;
  t.control1 = 0xAAE4;
  return t;
}

// A valid bind fills the unit's table entry with decoded fields and a resolved address. A rejected
// one leaves the earlier entry standing, so records go on using the last accepted texture.
TEST_F(D3d12Records, BindTextureTable) {
  kit_guest_space();
  const u32 local = cellGcmResolveLocated(1, 0x100000);
  rsx_texture_unit t = texture(0x100000, 0xA5, 64, 32);  // A8R8G8B8, linear
  bind_texture(&g_d3d12, 2, &t);
  const bound_texture_unit& b = g_d3d12.capture.bound_texture_table[2];
  EXPECT_EQ(b.valid, 1u);
  EXPECT_EQ(b.address, local);
  EXPECT_EQ(b.format, 0xA5u);
  EXPECT_EQ(b.width, 64u);
  EXPECT_EQ(b.height, 32u);
  EXPECT_EQ(b.pitch, 256u);
  EXPECT_EQ(b.mip_count, 3u);
  EXPECT_EQ(b.remap, 0xAAE4u);
  EXPECT_EQ(b.location, 1);
  // A format the replay cannot sample, or an empty image, leaves the binding.
  for (rsx_texture_unit other : {texture(0x200000, 0x82, 64, 32), texture(0x200000, 0x85, 0, 32)}) {
    bind_texture(&g_d3d12, 2, &other);
    EXPECT_EQ(g_d3d12.capture.bound_texture_table[2].offset, 0x100000u);
  }
  // The records copy the table.
  rsx_draw_record r{};
  d3d12_state_snapshot(&r, false);
  EXPECT_EQ(r.textures[2].offset, 0x100000u);
  EXPECT_EQ(r.textures[0].valid, 0u);
}

// Binding format 0x81 makes that texture the atlas. The upload survives a new bind of equal size
// and is dropped when the width goes from 64 to 128. Binding format 0x85 on unit 0 ends the atlas,
// although nothing has replaced the texture on unit 3.
TEST_F(D3d12Records, AtlasFollowsTheLastBind) {
  kit_guest_space();
  rsx_texture_unit b8 = texture(0x300000, 0x81, 64, 64);
  bind_texture(&g_d3d12, 3, &b8);
  const d3d12_atlas_texture& a = g_d3d12.capture.atlas;
  EXPECT_TRUE(a.bound);
  EXPECT_TRUE(a.dirty);
  EXPECT_EQ(a.width, 64u);
  EXPECT_EQ(a.address, cellGcmResolveLocated(1, 0x300000));
  g_d3d12.capture.atlas.uploaded = true;
  bind_texture(&g_d3d12, 3, &b8);
  EXPECT_TRUE(a.uploaded);  // same size: kept
  rsx_texture_unit bigger = texture(0x300000, 0x81, 128, 64);
  bind_texture(&g_d3d12, 3, &bigger);
  EXPECT_FALSE(a.uploaded);
  rsx_texture_unit argb = texture(0x100000, 0x85, 64, 64);
  bind_texture(&g_d3d12, 0, &argb);
  EXPECT_FALSE(a.bound);
  rsx_draw_record r{};
  d3d12_state_snapshot(&r, false);
  EXPECT_EQ(r.atlas_textured, 0u);
}

// Both flips are counted, but the second frame drew only into a main-memory target, so it is
// submitted without a present. Buffer id 9 is stored as 1.
TEST_F(D3d12Records, FlipSlotPresentsOnScreenFrames) {
  onscreen_draw();
  d3d12_backend_flip(&g_d3d12, 9);
  EXPECT_TRUE(presented());
  EXPECT_EQ(g_d3d12.capture.display_buffer_id, 1u);
  d3d12_standin_clear_calls();
  target(k_offscreen, true);
  backend_clear(&g_d3d12, 0xF0, 0, 1.0f, 0);
  d3d12_backend_flip(&g_d3d12, 0);
  EXPECT_TRUE(executed());
  EXPECT_FALSE(presented());
  EXPECT_EQ(g_d3d12.stats.flips, 2u);
}

// Goes through rsx_method and g_rsx_state instead of calling the table with g_state, so the
// pointer stored by the fixture must be replaced by the pushes around begin and end. The clear
// then resolves its target from that state.
TEST_F(D3d12Records, MethodStateReachesTheTable) {
  rsx_method_test_reset();
  rsx_state_reset(&g_rsx_state);
  d3d12_register_backend();
  g_rsx_state.surface.colour_target = 1;
  g_rsx_state.surface.colour_offset[0] = k_offscreen;
  g_rsx_state.surface.clip_width = 128;
  g_rsx_state.surface.clip_height = 128;
  rsx_method(&g_rsx_state, 0x1808, 5);  // SET_BEGIN_END: the state pushes keep the state
  rsx_method(&g_rsx_state, 0x1808, 0);
  EXPECT_EQ(g_d3d12.capture.rsx_state_ptr, &g_rsx_state);
  rsx_method(&g_rsx_state, 0x1D94, 0xF3);  // CLEAR_SURFACE
  ASSERT_EQ(g_d3d12.record_count, 1u);
  EXPECT_EQ(g_d3d12.records[0].colour_target_offset, k_offscreen);
  EXPECT_EQ(g_d3d12.records[0].clip_width, 128u);
  // Unregistered, or methods sent by later tests could still reach this backend.
  rsx_set_backend(nullptr);
  rsx_method_test_reset();
}

}  // namespace

namespace {

// Describes a 16x4 display buffer at offset 0, its pitch of 64 being 16 pixels of 4 bytes.
bool fake_scanout(u32* offset, u32* pitch, u32* width, u32* height) {
  *offset = 0;
  *pitch = 64;
  *width = 16;
  *height = 4;
  return true;
}
void fake_local_window(u32* address, u32* size) {
  *address = 0xC0000000;
  *size = 0x10000000;
}
bool scanned_out() {
  for (const std::string& c : d3d12_standin_calls())
    if (c.rfind("CopyTextureRegion(texture=", 0) == 0) return true;
  return false;
}

// A frame whose only content is a screen clear shows the clear colour, not the display
// buffer's stale memory; a frame after it with nothing drawn scans out again.
TEST_F(D3d12Records, AScreenClearKeepsTheScanOutAway) {
  kit_guest_space();
  g_d3d12_gcm.current_scanout = fake_scanout;
  g_d3d12_gcm.local_window = fake_local_window;
  d3d12_switches_test_reset();
  backend_clear(&g_d3d12, 0xF0, 0xFF336699, 1.0f, 0);
  render_frame();
  EXPECT_TRUE(presented());
  EXPECT_FALSE(scanned_out());
  // render_frame takes the flag down, which is why the second frame, with no clear before it,
  // scans out.
  EXPECT_FALSE(g_d3d12.capture.screen_cleared);
  d3d12_standin_clear_calls();
  render_frame();
  EXPECT_TRUE(scanned_out());
}

}  // namespace

namespace {

// The switches that change a bound texture's address: the IO map first
// (TEX_RESOLVE_AUTO), or the other memory when only it holds data (TEX_PROBE).
TEST_F(D3d12Records, TextureAddressSwitches) {
  kit_guest_space();
  // Offset 0x200000 now names two places: 0x31000000 through the IO map and another address in
  // local memory. The bound address therefore tells which way a case was resolved.
  ASSERT_EQ(cellGcm_syscall_iomap(0x31000000, 0x200000, 0x100000), 0u);
  const u32 local = cellGcmResolveLocated(1, 0x200000);
  struct address_case {
    const char* name;
    const char* env;
    u32 location;     // of the format word
    u8 local_byte, main_byte;
    u32 address;
  } cases[] = {
      {"local, no switch", nullptr, 1, 0, 0, local},
      {"main, no switch", nullptr, 2, 0, 0, 0x31000000},
      {"resolve through the IO map", "TEX_RESOLVE_AUTO", 1, 0, 0, 0x31000000},
      {"probe: local empty, main holds data", "TEX_PROBE", 1, 0, 9, 0x31000000},
      {"probe: both empty", "TEX_PROBE", 1, 0, 0, local},
      {"probe: local holds data", "TEX_PROBE", 1, 9, 9, local},
  };
  for (const address_case& c : cases) {
    // A case must see one switch at most, so the previous one's is removed and the switches are
    // reset before the bind.
    for (const char* v : {"TEX_RESOLVE_AUTO", "TEX_PROBE"}) host_env_unset(v);
    if (c.env) host_env_set(c.env, "1");
    d3d12_capture_switches_test_reset();
    // Byte 7 rather than byte 0, so a probe that looked at the first byte alone would miss the
    // data.
    kit_write8(local + 7, c.local_byte);
    kit_write8(0x31000000 + 7, c.main_byte);
    rsx_texture_unit t = texture(0x200000, 0x85, 16, 16, c.location);
    bind_texture(&g_d3d12, 1, &t);
    EXPECT_EQ(g_d3d12.capture.bound_texture_table[1].address, c.address) << c.name;
    // The location stays the one in the format word, even where a switch moved the address to main
    // memory.
    EXPECT_EQ(g_d3d12.capture.bound_texture_table[1].location, c.location == 2 ? 2 : 1) << c.name;
  }
  for (const char* v : {"TEX_RESOLVE_AUTO", "TEX_PROBE"}) host_env_unset(v);
  gcm_test_reset();  // the IO map
}

}  // namespace
