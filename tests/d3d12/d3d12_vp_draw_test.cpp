// The renderer's vertex-program services after a real bring-up on the stand-in device:
// the replay builds the vertex-program pipelines once a program is uploaded (and tries a
// program the compiler refused only once it changed), and guest-shader draws get their
// vertex shader's cache slot and attribute mask.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "d3d12/d3d12.h"
#include "d3d12/d3d12_record.h"
#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "gcm/rsx_state.h"
#include "guest_kit.h"
#include "host/host.h"
#include "shaders/rsx_vp_cache.h"

namespace {

u32 zero() { return 0; }
bool open_headless(u32, u32, const char*, u64* w) {
  *w = 7;
  return true;
}
void no_destroy() {}
void no_title(const char*) {}

rsx_state g_state;

// MOV o[0] = v[0]; MOV o[1] = v[3] (the last instruction).
constexpr u32 k_program[8] = {0x401F8000, 0x0040000D, 0x8106C043, 0x6021FF80,
                              0x401F8000, 0x0040030D, 0x8106C043, 0x6021FF85};

// A file of the working folder, whole ("" when there is none).
std::string file_text(const char* name) {
  std::ifstream f(name, std::ios::binary);
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
}
u32 count_of(const std::string& text, const char* piece) {
  u32 n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

u32 count_calls(const char* prefix) {
  u32 n = 0;
  for (const std::string& c : d3d12_standin_calls()) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

struct VpDraw : ::testing::Test {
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
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    g_d3d12_gcm = {zero, zero, nullptr, nullptr, nullptr};
    rsx_state_reset(&g_state);
    g_d3d12.capture.rsx_state_ptr = &g_state;
    d3d12_standin_clear_calls();
  }
  void TearDown() override {
    g_d3d12_window = saved_window;
    g_d3d12_gcm = saved_gcm;
    rsx_vp_cache_test_reset();
    d3d12_state_reset();
  }
  void upload(u32 instructions) {
    for (u32 i = 0; i < 4 * instructions; ++i) g_state.program.words[i] = k_program[i % 8];
    g_state.program.length = 16 * instructions;
    g_state.program.changed = 1;
  }
  // Replays, with standard error captured.
  std::string replays(u32 n) {
    ::testing::internal::CaptureStderr();
    for (u32 i = 0; i < n; ++i) render_frame();
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(VpDraw, PipelinesAreBuiltOnceAProgramIsUploaded) {
  replays(2);
  EXPECT_EQ(count_calls("CreateGraphicsPipelineState(vpps"), 0u);  // no program yet
  upload(2);
  const std::string err = replays(3);
  EXPECT_TRUE(g_rsx_vp_pipelines.ready);
  EXPECT_EQ(count_calls("CreateGraphicsPipelineState(vpps,"), 1u);
  EXPECT_EQ(count_calls("CreateGraphicsPipelineState(vppsc,"), 1u);
  EXPECT_NE(err.find("[VP] pipeline ready (2 instrs)"), std::string::npos) << err;
}

TEST_F(VpDraw, ARefusedProgramIsTriedAgainOnlyOnceItChanged) {
  d3d12_standin_control_now().failures.push_back({"D3DCompile(vp,", D3D12_E_FAIL});
  upload(2);
  std::string err = replays(4);
  EXPECT_FALSE(g_rsx_vp_pipelines.ready);
  EXPECT_EQ(count_calls("D3DCompile(vp,"), 1u);
  EXPECT_NE(err.find("[VP] VS compile FAIL"), std::string::npos) << err;
  upload(4);  // a longer program
  err = replays(2);
  EXPECT_EQ(count_calls("D3DCompile(vp,"), 2u);
}

TEST_F(VpDraw, GuestShaderDrawsGetTheirVertexShader) {
  upload(2);
  g_state.arrays[0] = {0x142, 0x100000, 4, 1, 2, 0, 1};
  draw_arrays(&g_d3d12, 5, 0, 3);
  ASSERT_EQ(g_d3d12.record_count, 1u);
  const rsx_draw_record& r = g_d3d12.records[0];
  EXPECT_EQ(r.guest_shaders, 1u);
  ASSERT_GE(r.vs_slot, 0);
  EXPECT_NE(g_rsx_vs_cache[r.vs_slot].vertex_shader, 0u);
  // The services the vertex-program side reads.
  ASSERT_NE(g_rsx_vp_renderer.current_state, nullptr);
  EXPECT_EQ(g_rsx_vp_renderer.current_state(), &g_state);
  ASSERT_NE(g_rsx_vp_renderer.texture0_address, nullptr);
  EXPECT_EQ(g_rsx_vp_renderer.texture0_address(), 0u);  // no texture bound
}

// VP_DUMP writes the pipeline shader to vp_dump.hlsl with its [VPRAW] words, and the
// first four per-draw shaders to vp2_dump.hlsl; RSX_DBG_VP writes the first per-draw
// shader drawn with its texture on unit 0 to duck_vp.hlsl, once. The files land in the
// working folder (the test's build folder), and are removed afterwards.
TEST_F(VpDraw, VpDumpAndDbgVpWriteTheirFiles) {
  const char* const files[] = {"vp_dump.hlsl", "vp2_dump.hlsl", "duck_vp.hlsl"};
  for (const char* f : files) std::remove(f);
  host_env_set("VP_DUMP", "1");
  host_env_set("RSX_DBG_VP", "1c0000");
  rsx_vp_cache_test_reset();  // the switches are read again
  const auto saved_texture0 = g_rsx_vp_renderer.texture0_address;
  g_rsx_vp_renderer.texture0_address = [] { return 0x1C0000u; };
  g_state.arrays[0] = {0x142, 0x100000, 4, 1, 2, 0, 1};
  ::testing::internal::CaptureStderr();
  // Six programs, six shaders: n - 1 moves to o[0], then the last instruction.
  for (u32 n = 2; n <= 7; ++n) {
    for (u32 i = 0; i < 4 * n; ++i) g_state.program.words[i] = k_program[(i < 4 * (n - 1) ? 0 : 4) + i % 4];
    g_state.program.length = 16 * n;
    g_state.program.changed = 1;
    draw_arrays(&g_d3d12, 5, 0, 3);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  g_rsx_vp_renderer.texture0_address = saved_texture0;
  host_env_unset("VP_DUMP");
  host_env_unset("RSX_DBG_VP");
  rsx_vp_cache_test_reset();

  const std::string pipeline = file_text("vp_dump.hlsl"), draws = file_text("vp2_dump.hlsl"),
                    duck = file_text("duck_vp.hlsl");
  for (const char* f : files) std::remove(f);
  EXPECT_NE(pipeline.find("main"), std::string::npos) << pipeline;
  EXPECT_NE(err.find("[VP] dumped vp_dump.hlsl (2 instrs)"), std::string::npos) << err;
  EXPECT_NE(err.find("[VPRAW]  d0=401F8000 d1=0040000D d2=8106C043 d3=6021FF80"), std::string::npos) << err;
  EXPECT_EQ(count_of(draws, "/* per-draw VS hash pending, "), 4u) << draws;
  EXPECT_EQ(draws.rfind("/* per-draw VS hash pending, 2 instrs */\n", 0), 0u) << draws;
  EXPECT_EQ(duck.rfind("/* duck VP, 2 instrs, tex0=0x1C0000 */", 0), 0u) << duck;
  EXPECT_EQ(count_of(err, "[DUCKVP] wrote duck_vp.hlsl (2 instrs)"), 1u) << err;
}

}  // namespace
