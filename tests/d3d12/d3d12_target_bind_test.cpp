// Render targets in pass 2 on the stand-in device: which targets a record binds, the
// clears a bind and a clear record issue, viewports scaled to the bound target, write
// counts, the depth-to-colour conversion and the back buffer bound again after the pass,
// read back from the call trace and from the targets' memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "d3d12/d3d12_pass2.h"
#include "d3d12/d3d12_sampler_cache.h"
#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "d3d12/d3d12_target.h"
#include "d3d12/d3d12_target_bind.h"
#include "d3d12/d3d12_target_prepass.h"
#include "gcm/gcm.h"
#include "guest_kit.h"
#include "host/host.h"
#include "shaders/rsx_vp_cache.h"

namespace {

// Builds draw and clear records by hand, runs the target prepass and pass 2 over them, and
// compares the resulting calls with exact trace text. The records and frame counters live in
// g_d3d12 and the targets in g_d3d12_targets, so a test can change a record and replay again to
// act out a following frame. Target indices are looked up after the replay, because the prepass is
// what assigns them. The handles here are plain distinct numbers.
constexpr d3d12_handle k_list = 20, k_root = 21, k_vpps = 30, k_vppsc = 31;
// Expected strings spell some of these out: 60 is the heap of the back buffer views, 61 that of
// the shared depth buffer, and 63 the one with the shader views. Changing a value here means
// changing those strings too.
constexpr d3d12_handle k_rtv = 60, k_dsv = 61, k_offscreen = 62, k_srv = 63;

// Keeps the calls that begin with the prefix, in call order. The result is a copy, so it outlives
// the next clearing of the trace. Callers end a name with its bracket, or go on into the arguments
// to pick out one view.
std::vector<std::string> calls_from(const char* prefix) {
  std::vector<std::string> out;
  for (const std::string& c : d3d12_standin_calls())
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  return out;
}

// SetUp clears each module's state before it fills in g_d3d12, and TearDown clears it again,
// because all of it is global and would carry targets or switches into the next test.
struct D3d12TargetBind : ::testing::Test {
  void SetUp() override {
    kit_guest_space();
    d3d12_standin_install({});
    d3d12_state_reset();
    d3d12_targets_reset();
    d3d12_pass2_test_reset();
    d3d12_target_bind_test_reset();
    d3d12_sampler_cache_test_reset();
    gcm_test_reset();
    d3d12_backend_state& s = g_d3d12;
    s.device = 1;
    s.list = k_list;
    s.vp_root = k_root;
    s.rtv_heap = k_rtv;
    s.dsv_heap = k_dsv;
    s.offscreen_rtv_heap = k_offscreen;
    s.srv_heap = k_srv;
    // Equal render and guest sizes go with a scale of 1; the viewport test sets its own scale.
    s.render_width = s.guest_width = 1280;
    s.render_height = s.guest_height = 720;
    s.present_serial = 1;
    s.render_count = 1;
    // The vertex-program pipelines are marked ready with invented handles, so the draws have
    // something to bind without a build.
    g_rsx_vp_pipelines.ready = true;
    g_rsx_vp_pipelines.coverage = k_vpps;
    g_rsx_vp_pipelines.colour = k_vppsc;
  }
  void TearDown() override {
    g_rsx_vp_pipelines = {};
    d3d12_release_deferred_all();
    d3d12_targets_reset();
    d3d12_target_bind_test_reset();
    d3d12_sampler_cache_test_reset();
    d3d12_state_reset();
    gcm_test_reset();
  }
  // Appends a plain three-vertex draw and returns a reference into the record array, so a test can
  // adjust the record after adding it, or even between two replays. The record is wiped first,
  // then gets the defaults. A zeta_offset left at 0 means the shared depth buffer.
  static rsx_draw_record& add(u32 colour_offset, u32 w = 64, u32 h = 64) {
    rsx_draw_record& r = g_d3d12.records[g_d3d12.record_count];
    r = {};
    r.guest_shaders = 1;
    r.vertex_count = 3;
    r.colour_target_offset = colour_offset;
    r.colour_location = D3D12_LOC_LOCAL;
    r.zeta_location = D3D12_LOC_LOCAL;
    r.clip_width = w;
    r.clip_height = h;
    r.surface_format = 0x108;
    r.colour_write_mask = 0x01010101;
    // All three indices name the record itself. Assigning one record over another copies them as
    // well, so the copy then points at the first record's slots.
    r.constant_slot = r.fp_constant_slot = r.texture_source_record = g_d3d12.record_count;
    r.viewport[2] = w;
    r.viewport[3] = h;
    // 4096 exceeds the targets' sides in these tests, so the scissor in the trace comes from the
    // viewport and the target size.
    r.scissor[2] = r.scissor[3] = 4096;
    r.vs_slot = -1;
    // -1 stands for no target, as 0 is a valid index.
    for (i32& t : r.unit_colour_target) t = -1;
    for (i32& t : r.unit_depth_target) t = -1;
    ++g_d3d12.record_count;
    return r;
  }
  // A clear goes by clear_mask; the write mask is zeroed, so the expected colour clears cannot
  // depend on it.
  static rsx_draw_record& add_clear(u32 colour_offset, u32 mask, u32 w = 64, u32 h = 64) {
    rsx_draw_record& r = add(colour_offset, w, h);
    r.is_clear = 1;
    r.clear_mask = mask;
    r.colour_write_mask = 0;
    return r;
  }
  // The prepass must come first: it creates or grows the targets and fills in the per-unit target
  // indices that pass 2 reads. The trace is cleared between the two, so the tests see the calls of
  // pass 2 alone. The records stay in place for another replay.
  static void replay() {
    d3d12_target_prepass(g_d3d12);
    d3d12_standin_clear_calls();
    d3d12_pass2(g_d3d12);
  }
  static std::string rtv(i32 n) { return std::to_string(k_offscreen) + ":" + std::to_string(n); }
  // The heap of the depth targets is not one of the constants above but is read from the target
  // state, so call this after a replay. Target n has its view in slot n.
  static std::string dsv(i32 n) {
    return std::to_string(g_d3d12_targets.depth_dsv_heap) + ":" + std::to_string(n);
  }
};

// The record names a depth offset of its own, yet a draw to the display buffer must stay on the
// shared depth buffer. As nothing was unbound, the closing bind of the back buffer is missing too.
TEST_F(D3d12TargetBind, ADisplayTargetRecordDrawsIntoTheBackBuffer) {
  rsx_draw_record& r = add(0, 1280, 720);  // the display buffer
  r.zeta_offset = 0x800000;
  r.depth_stencil_key = 3;
  replay();
  EXPECT_TRUE(calls_from("OMSetRenderTargets(").empty()) << "the back buffer and the shared depth buffer stay bound";
  EXPECT_TRUE(calls_from("ClearDepthStencilView(").empty());
  EXPECT_EQ(calls_from("DrawInstanced(").size(), 1u);
}

TEST_F(D3d12TargetBind, SwitchingTargetsBindsClearsAndRebindsTheScreen) {
  add(0x100000);             // offscreen, shared depth buffer
  rsx_draw_record& b = add(0x100000);
  b.zeta_offset = 0x800000;  // and now its own depth target
  b.depth_stencil_key = 3;
  add(0, 1280, 720);         // back to the screen
  add(0x200000);             // the last record leaves an offscreen target bound
  replay();
  const i32 c1 = d3d12_colour_target_find(0x100000, D3D12_LOC_LOCAL), c2 = d3d12_colour_target_find(0x200000, D3D12_LOC_LOCAL);
  const i32 d = d3d12_depth_target_find(0x800000, D3D12_LOC_LOCAL);
  ASSERT_GE(c1, 0);
  ASSERT_GE(d, 0);
  // Four records give four binds, the second changing only the depth view. The fifth, in its
  // different form, is the return to the back buffer after the pass.
  EXPECT_EQ(calls_from("OMSetRenderTargets("),
            (std::vector<std::string>{"OMSetRenderTargets(1 rtv [" + rtv(c1) + "], dsv=61:0)",
                                      "OMSetRenderTargets(1 rtv [" + rtv(c1) + "], dsv=" + dsv(d) + ")",
                                      "OMSetRenderTargets(1 rtv [60:0], dsv=61:0)",
                                      "OMSetRenderTargets(1 rtv [" + rtv(c2) + "], dsv=61:0)",
                                      "OMSetRenderTargets(rtv=60:0, dsv=61:0)"}));
  // The shared buffer is cleared at binds one, three and four, but not when the back buffer is
  // bound again at the end.
  EXPECT_EQ(calls_from("ClearDepthStencilView("),
            (std::vector<std::string>{"ClearDepthStencilView(61:0, flags=3, depth=1.000, stencil=0)",
                                      "ClearDepthStencilView(" + dsv(d) + ", flags=3, depth=1.000, stencil=0)",
                                      "ClearDepthStencilView(61:0, flags=3, depth=1.000, stencil=0)",
                                      "ClearDepthStencilView(61:0, flags=3, depth=1.000, stencil=0)"}))
      << "the shared depth buffer at every bind of it, a depth target at its first bind";
  EXPECT_EQ(g_d3d12_targets.depth[d].cleared, 1u);
  // Key 3 makes the draw count as a depth write. The depth conversion test relies on the same
  // counter.
  EXPECT_EQ(g_d3d12_targets.depth[d].write_count, 2u) << "its clear and one draw with depth writes";
  EXPECT_EQ(d3d12_standin_calls().back(), "RSSetViewports+Scissor(1280x720)") << "the composite's full window";
  EXPECT_EQ(g_d3d12_targets.colour[c1].state, D3D12_ST_RENDER_TARGET);
  EXPECT_EQ(d3d12_standin_state_errors(), 0u);
}

// At 3/2 the target is 1280 * 3 / 2 = 1920 wide, and the viewport 100, 50, 200x100 becomes 150,
// 75, 300x150. The scissor is given as edges, so its right side is 150 + 300 = 450.
TEST_F(D3d12TargetBind, ViewportsScaleToTheBoundTarget) {
  g_d3d12.scale = {3, 2};
  rsx_draw_record& a = add(0x100000, 1280, 720);
  a.viewport[0] = 100;
  a.viewport[1] = 50;
  a.viewport[2] = 200;
  a.viewport[3] = 100;
  add(0x900000, 16, 16);
  replay();
  const i32 n = d3d12_colour_target_find(0x100000, D3D12_LOC_LOCAL);
  ASSERT_GE(n, 0);
  EXPECT_EQ(g_d3d12_targets.colour[n].host_width, 1920u);
  // Two records could give four viewports, but the second record's own equals the default of its
  // bind and is not issued again.
  EXPECT_EQ(calls_from("RSSetViewports("),
            (std::vector<std::string>{"RSSetViewports(0.0, 0.0, 1920.0x1080.0, depth 0.00..1.00)+Scissor(0, 0, 1920, 1080)",
                                      "RSSetViewports(150.0, 75.0, 300.0x150.0, depth 0.00..1.00)+Scissor(150, 75, 450, 225)",
                                      "RSSetViewports(0.0, 0.0, 16.0x16.0, depth 0.00..1.00)+Scissor(0, 0, 16, 16)"}))
      << "the bind's default, then the record's scaled by 3/2; a 16x16 target is not scaled";
}

TEST_F(D3d12TargetBind, ADepthTargetGrownInPlaceIsClearedAgain) {
  rsx_draw_record& r = add(0x100000);
  r.zeta_offset = 0x800000;
  r.depth_stencil_key = 1;
  replay();
  const i32 d = d3d12_depth_target_find(0x800000, D3D12_LOC_LOCAL);
  ASSERT_GE(d, 0);
  EXPECT_EQ(calls_from(("ClearDepthStencilView(" + dsv(d)).c_str()).size(), 1u);
  // Moving on both counters makes the second replay a new frame over the same record.
  g_d3d12.present_serial = 2;
  ++g_d3d12.render_count;
  r.clip_width = 128;  // the next frame needs it larger
  replay();
  // The index must stay the same while the width goes from 64 to 128. The contents do not survive
  // the growth, so the clear has to come again although this index was cleared in the first frame.
  EXPECT_EQ(d3d12_depth_target_find(0x800000, D3D12_LOC_LOCAL), d);
  EXPECT_EQ(g_d3d12_targets.depth[d].guest_width, 128u);
  EXPECT_EQ(calls_from(("ClearDepthStencilView(" + dsv(d)).c_str()).size(), 1u) << "cleared again at its first bind";
}

TEST_F(D3d12TargetBind, ARecordSamplingItsOwnDepthTargetDrawsWithoutIt) {
  rsx_draw_record& w = add(0x100000);
  w.zeta_offset = 0x800000;
  w.depth_stencil_key = 3;
  rsx_draw_record& r = add(0x100000);
  r.zeta_offset = 0x800000;
  r.depth_stencil_key = 0;  // no depth test: samples it instead
  r.textures[0].valid = 1;
  r.textures[0].offset = 0x800000;
  r.textures[0].location = D3D12_LOC_LOCAL;
  r.textures[0].format = 0x92;
  replay();
  const i32 d = d3d12_depth_target_find(0x800000, D3D12_LOC_LOCAL);
  ASSERT_GE(d, 0);
  // The prepass has matched the texture's offset to the depth target, which is how pass 2 can tell
  // that the record samples it.
  EXPECT_EQ(r.unit_depth_target[0], d);
  const std::vector<std::string> binds = calls_from("OMSetRenderTargets(");
  // Two records and the closing bind of the back buffer. The second record keeps its colour target
  // and is bound again only for its depth view.
  ASSERT_EQ(binds.size(), 3u);
  EXPECT_NE(binds[0].find("dsv=" + dsv(d)), std::string::npos);
  EXPECT_NE(binds[1].find("dsv=61:0"), std::string::npos) << "the second record binds the shared depth buffer";
}

TEST_F(D3d12TargetBind, ClearRecords) {
  // Back buffer 1 is current, so the screen's colour clear must name 60:1.
  g_d3d12.frame_index = 1;
  rsx_draw_record& a = add_clear(0x100000, 0x10);  // one colour bit clears all four channels
  a.clear_colour[0] = 0.2f;
  a.clear_colour[1] = 0.4f;
  a.clear_colour[2] = 0.6f;
  a.clear_colour[3] = 0.8f;
  rsx_draw_record& b = add_clear(0x100000, 0x2);  // stencil only, on the depth target
  b.zeta_offset = 0x800000;
  b.clear_stencil = 0x5A;
  b.clear_depth = 0.25f;
  // 0xF1 joins the four colour bits and the depth bit, so the depth clear carries flags=1. Its
  // depth is 0.000 because clear_depth was left at zero.
  rsx_draw_record& c = add_clear(0, 0xF1, 1280, 720);  // the screen: colour and depth
  c.clear_colour[2] = 1.0f;
  replay();
  const i32 n = d3d12_colour_target_find(0x100000, D3D12_LOC_LOCAL);
  const i32 d = d3d12_depth_target_find(0x800000, D3D12_LOC_LOCAL);
  ASSERT_GE(n, 0);
  ASSERT_GE(d, 0);
  EXPECT_EQ(calls_from("ClearRenderTargetView("),
            (std::vector<std::string>{"ClearRenderTargetView(" + rtv(n) + ", 0.200, 0.400, 0.600, 0.800)",
                                      "ClearRenderTargetView(60:1, 0.000, 0.000, 1.000, 0.000)"}));
  // A bind's own clear comes before the one the record asks for: the depth target is first set to
  // 1.0 and 0, then its stencil alone to 0x5A, which is 90. The 0.250 is traced but not selected
  // by flags=2.
  EXPECT_EQ(calls_from("ClearDepthStencilView("),
            (std::vector<std::string>{"ClearDepthStencilView(61:0, flags=3, depth=1.000, stencil=0)",  // a's bind
                                      "ClearDepthStencilView(" + dsv(d) + ", flags=3, depth=1.000, stencil=0)",  // first bind
                                      "ClearDepthStencilView(" + dsv(d) + ", flags=2, depth=0.250, stencil=90)",
                                      "ClearDepthStencilView(61:0, flags=3, depth=1.000, stencil=0)",  // c's bind
                                      "ClearDepthStencilView(61:0, flags=1, depth=0.000, stencil=0)"}));
  EXPECT_EQ(g_d3d12_targets.depth[d].write_count, 2u) << "its first-bind clear and the stencil clear";
  EXPECT_TRUE(calls_from("DrawInstanced(").empty()) << "clear records draw nothing";
  const u8* m = d3d12_standin_memory(g_d3d12_targets.colour[n].resource);
  ASSERT_NE(m, nullptr);
  // Each channel is the colour times 255: 0.2 gives 51 and 0.8 gives 204. The next line checks the
  // last texel, so the clear must reach the whole 64x64 target.
  EXPECT_EQ(std::vector<u8>(m, m + 4), (std::vector<u8>{51, 102, 153, 204}));
  EXPECT_EQ(std::vector<u8>(m + 64 * 64 * 4 - 4, m + 64 * 64 * 4), (std::vector<u8>{51, 102, 153, 204}));
}

TEST_F(D3d12TargetBind, DepthIsConvertedIntoItsColourViewOnceWritten) {
  rsx_draw_record& w = add(0, 128, 64);
  w.depth_only = 1;
  w.zeta_offset = 0x800000;
  w.depth_stencil_key = 3;
  w.colour_write_mask = 0;
  rsx_draw_record& r = add(0x100000, 128, 64);
  r.textures[1].valid = 1;
  r.textures[1].offset = 0x800000;
  r.textures[1].location = D3D12_LOC_LOCAL;
  r.textures[1].format = 0x85;
  // r samples while the depth target is still bound (no conversion), the next record
  // converts, and the one after finds it converted already.
  for (u32 k = 2; k < 4; ++k) {
    add(0x100000, 128, 64) = r;
    // The assignment above also copied record 1's slots; only constant_slot is set back to the
    // record's own number.
    g_d3d12.records[k].constant_slot = k;
  }
  replay();
  const i32 d = d3d12_depth_target_find(0x800000, D3D12_LOC_LOCAL);
  const i32 view = d3d12_colour_target_find(0x800000, D3D12_LOC_LOCAL);
  const i32 c = d3d12_colour_target_find(0x100000, D3D12_LOC_LOCAL);
  ASSERT_GE(d, 0);
  ASSERT_GE(view, 0);
  ASSERT_GE(c, 0);
  EXPECT_EQ(calls_from("D3DCompile(dsconv").size(), 2u) << "built once";
  // The conversion draws three vertices just as the records do, so one prefix counts them all.
  EXPECT_EQ(calls_from("DrawInstanced(3, 1, 0, 0)").size(), 5u) << "one conversion and the four draws";
  // Equal counts mark the colour view as up to date, which is why the last record does not convert
  // again. A new depth write would make them differ.
  EXPECT_EQ(g_d3d12_targets.depth[d].converted_count, g_d3d12_targets.depth[d].write_count);
  // The conversion reads the depth as a texture, and afterwards the target must be back in the
  // state that later depth writes need.
  EXPECT_EQ(g_d3d12_targets.depth[d].state, D3D12_ST_DEPTH_WRITE);
  EXPECT_EQ(d3d12_standin_state_errors(), 0u);
  // The conversion takes over the output binding, so the record's own targets follow it again. The
  // last record finds them bound and adds no call.
  EXPECT_EQ(calls_from("OMSetRenderTargets("),
            (std::vector<std::string>{"OMSetRenderTargets(0 rtv [], dsv=" + dsv(d) + ")",  // depth only
                                      "OMSetRenderTargets(1 rtv [" + rtv(c) + "], dsv=61:0)",
                                      "OMSetRenderTargets(1 rtv [" + rtv(view) + "], no dsv)",  // the conversion
                                      "OMSetRenderTargets(1 rtv [" + rtv(c) + "], dsv=61:0)",
                                      "OMSetRenderTargets(rtv=60:0, dsv=61:0)"}));
  EXPECT_EQ(calls_from("ClearDepthStencilView("),
            (std::vector<std::string>{"ClearDepthStencilView(" + dsv(d) + ", flags=3, depth=1.000, stencil=0)",
                                      "ClearDepthStencilView(61:0, flags=3, depth=1.000, stencil=0)"}))
      << "the rebind after the conversion does not clear the shared depth buffer";
  EXPECT_EQ(calls_from("SetGraphicsRootSignature(").size(), 3u) << "VP, dsconv, VP: the pass's bindings came back";
  // Depth targets take two slots each in heap 63, starting at 1040, so target 1 would be read from
  // 1042.
  EXPECT_EQ(calls_from(("SetGraphicsRootDescriptorTable(0, heap=63, slot=" + std::to_string(1040 + 2 * d) + ")").c_str()).size(), 1u);
}

TEST_F(D3d12TargetBind, ABrokenConversionShaderIsReportedOnceAndSkipped) {
  d3d12_standin_control_now().failures.push_back({"D3DCompile(dsconv_ps", D3D12_E_FAIL});
  rsx_draw_record& w = add(0, 128, 64);
  w.depth_only = 1;
  w.zeta_offset = 0x800000;
  w.depth_stencil_key = 3;
  rsx_draw_record& r = add(0x100000, 128, 64);
  // The values go by position, so they have to be kept in step with the order of the unit's
  // members.
  r.textures[1] = {0, 0x800000, 128, 64, 0x85, 0, 0, 0, 0, 1, 0, 0, 0, 0, D3D12_LOC_LOCAL};
  // The third record is needed to reach the conversion: the second still finds the depth target
  // bound and samples without one.
  add(0x100000, 128, 64) = r;
  testing::internal::CaptureStdout();
  replay();
  ++g_d3d12.render_count;
  replay();
  // Flushes first, so that text still in the stdout buffer is part of the capture.
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[D3D12] depth copy shader: ?\n"), std::string::npos);
  // The first and the last match are the same place only if the message was printed once over both
  // replays.
  EXPECT_EQ(out.find("depth copy shader"), out.rfind("depth copy shader")) << "never tried again";
  EXPECT_EQ(calls_from("D3DCompile(dsconv_ps").size(), 0u) << "not in the second replay";
}

TEST_F(D3d12TargetBind, RtRebindIssuesTheTargetsBeforeEachDraw) {
  host_env_set("RT_REBIND", "1");
  // The switch has to be set before this reset, and the reset is repeated after it is unset, so
  // that neither value outlasts its use.
  d3d12_target_bind_test_reset();
  rsx_draw_record& r = add(0x100000);
  r.mrt_offsets[0] = 0x200000;
  r.colour_b_location = D3D12_LOC_LOCAL;
  // Both records name the same two colour targets, so without the switch the second would need no
  // bind of its own.
  add(0x100000) = r;
  replay();
  host_env_unset("RT_REBIND");
  d3d12_target_bind_test_reset();
  const i32 a = d3d12_colour_target_find(0x100000, 1), b = d3d12_colour_target_find(0x200000, 1);
  const std::string both = "OMSetRenderTargets(2 rtv [" + rtv(a) + " " + rtv(b) + "], dsv=61:0)";
  EXPECT_EQ(calls_from("OMSetRenderTargets("), (std::vector<std::string>{both, both, both, "OMSetRenderTargets(rtv=60:0, dsv=61:0)"}))
      << "the bind, then once before each of the two draws";
}

}  // namespace
