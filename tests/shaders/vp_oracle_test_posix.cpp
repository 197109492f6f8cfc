// The outside oracles of the vertex-program texts, natively: glslang compiles every
// fixture's plain and fetch text (and a whole-buffer program), spirv-tools validates
// them and shows the registers the root signature "VP" expects.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "guest_kit.h"
#include "shader_tools_posix.h"
#include "shaders/rsx_vp_cache.h"
#include "shaders/rsx_vp_cache_internal.h"
#include "test_compiler.h"
#include "vp_fixtures.h"

namespace {

// Compiles a vertex (or pixel) text and validates the SPIR-V; empty on success, else
// the log. Registers keep their numbers as bindings (b0 -> 0, b2 -> 2, t20 -> 20).
std::string compile(const std::string& dir, const std::string& name, const std::string& text, const char* stage = "vert",
                    std::string* spv_out = nullptr) {
  std::string src = dir + "/" + name + ".hlsl", spv = dir + "/" + name + ".spv", log;
  shader_tool_write(src, text.data(), text.size());
  // The -D flag makes glslang read the source as HLSL, -V asks for SPIR-V under Vulkan rules, and
  // -S names the stage because the .hlsl suffix does not tell it. Paths are quoted so that a
  // directory with spaces stays one argument. On failure the text follows the log, so the failed
  // EXPECT_EQ prints both.
  if (shader_tool_run(std::string(VELMORA_GLSLANG) + " -D -V -S " + stage + " -e main -o '" + spv + "' '" + src + "'", &log) != 0)
    return "glslang: " + log + "\n" + text;
  if (shader_tool_run(std::string(VELMORA_SPIRV_VAL) + " '" + spv + "'", &log) != 0) return "spirv-val: " + log + "\n" + text;
  // Set only after validation has passed; on the failure returns the caller's string keeps its old
  // value.
  if (spv_out) *spv_out = spv;
  return "";
}

// A missing tool fails the test instead of skipping it. The helper returns void because the ASSERT
// macros leave through a plain return.
void require_tools() {
  ASSERT_STRNE(VELMORA_GLSLANG, "") << "glslangValidator (glslang-tools) was not found at configure time";
  ASSERT_STRNE(VELMORA_SPIRV_VAL, "") << "spirv-val (spirv-tools) was not found at configure time";
  ASSERT_STRNE(VELMORA_SPIRV_DIS, "") << "spirv-dis (spirv-tools) was not found at configure time";
}

}  // namespace

// The parameter is an index into vp_fixtures().
class VpCompile : public ::testing::TestWithParam<size_t> {};

TEST_P(VpCompile, PlainAndFetchTextsCompile) {
  require_tools();
  const vp_fixture& f = vp_fixtures()[GetParam()];
  const std::string dir = shader_tool_dir("vp_compile");
  vp_result plain = vp_translate(f.program, f.branch_bits);
  // A failed translation leaves the text empty, so stop here rather than show a compiler error
  // about an empty source.
  ASSERT_GE(plain.instructions, 1);
  EXPECT_EQ(compile(dir, std::string(f.name) + "_plain", plain.text), "");
  // The branch bits are passed again because vp_translate sets them on each call; leaving them out
  // would translate this variant under 0.
  vp_result fetch = vp_translate(f.program, f.branch_bits, true);
  ASSERT_GE(fetch.instructions, 1);
  EXPECT_EQ(compile(dir, std::string(f.name) + "_fetch", fetch.text), "");
}

// The fixture name becomes part of the test name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, VpCompile, ::testing::Range<size_t>(0, vp_fixtures().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::string(vp_fixtures()[info.param].name); });

TEST(VpOracle, AWholeProgramBufferCompiles) {
  require_tools();
  // Every fixture's instructions one after the other, the end bits cleared but the last,
  // filling the 1,024-slot buffer with straight code after them.
  vpb::program all;
  // 1,024 slots of 4 words make 4,096 words. The end bit is bit 0 of an instruction's fourth word,
  // hence i % 4 == 3; i restarts with each fixture, so each must hold whole instructions.
  for (const vp_fixture& f : vp_fixtures())
    for (size_t i = 0; i < f.program.words.size() && all.words.size() < 4096; ++i)
      all.words.push_back((i % 4 == 3) ? (f.program.words[i] & ~1u) : f.program.words[i]);
  while (all.words.size() < 4096) all.add(vpb::insn().vec(vpb::VADD).vtemp(5).src0(vpb::r(5)).src2(vpb::c()).constant(7));
  all.finish();
  vp_result r = vp_translate(all, 0x5);
  // The full count shows that no end bit left inside the buffer cut the program short.
  ASSERT_EQ(r.instructions, 1024);
  EXPECT_EQ(compile(shader_tool_dir("vp_whole"), "whole", r.text), "");
}

// A text with wrong register numbers can still compile and validate, so the bindings are read back
// from the disassembly.
TEST(VpOracle, RegistersMatchTheRootSignature) {
  require_tools();
  const std::string dir = shader_tool_dir("vp_registers");
  vp_result r = vp_translate(vp_fixtures()[0].program, 0, true);
  ASSERT_GE(r.instructions, 1);
  std::string spv;
  ASSERT_EQ(compile(dir, "fetch", r.text, "vert", &spv), "");
  std::string dis;
  ASSERT_EQ(shader_tool_run(std::string(VELMORA_SPIRV_DIS) + " '" + spv + "'", &dis), 0) << dis;
  const std::string found = shader_tool_bindings(dis);
  for (const char* want : {"VPConst Binding 0", "GPUVtxDesc Binding 2", "gf_raw Binding 20"})
    EXPECT_NE(found.find(want), std::string::npos) << want << "\n" << found;
}

TEST(VpOracle, CapturedPerDrawShadersCompile) {
  require_tools();
  const std::string dir = kit_test_dir();
  // The variables are set before the caches are reset. The end of the test keeps the same order,
  // unsetting them first and resetting again, so that later tests do not start with this capture
  // setup.
  host_env_set("RSX_CAP_DIR", dir.c_str());
  host_env_set("RSX_NO_SHADER_DISK_CACHE", "1");
  test_compiler_install();
  rsx_shader_cache_test_reinit();
  rsx_vp_cache_test_reset();
  auto state = std::make_unique<rsx_state>();
  rsx_state_reset(state.get());
  // Bit 31 of control0 turns on vertex texture 2, which the captured header must show as
  // vtex_en=0x4, that is 1 << 2.
  state->vertex_textures[2].control0 = 0x80000000u;
  const std::vector<vp_fixture>& fixtures = vp_fixtures();
  for (size_t i = 0; i < fixtures.size(); ++i) {
    const vpb::program& p = fixtures[i].program;
    std::memcpy(state->program.words, p.words.data(), p.words.size() * 4);
    state->program.length = p.bytes();
    // The words are overwritten in place in the same state, so the flag has to announce each new
    // program.
    state->program.changed = 1;
    state->shader.branch_bits = fixtures[i].branch_bits;
    const i32 slot = rsx_vp_shader_for_draw(state.get());
    ASSERT_GE(slot, 0) << fixtures[i].name;
    char name[32];
    // The returned slot names the captured file: slot 3 is read from vs_03.hlsl.
    std::snprintf(name, sizeof name, "/vs_%02d.hlsl", slot);
    const std::vector<u8> bytes = kit_file_bytes(dir + name);
    const std::string text(bytes.begin(), bytes.end());
    char head[96];
    std::snprintf(head, sizeof head, "/* vs_idx=%d instrs=%u vstart=0 vtex_en=0x4 */\n", slot, p.count());
    // Only the start is compared, so the header must be the first thing in the file. An empty file
    // fails here without throwing, since substr(0, n) accepts an empty string.
    EXPECT_EQ(text.substr(0, std::strlen(head)), head) << fixtures[i].name;
    EXPECT_EQ(compile(dir, std::string("captured_") + fixtures[i].name, text), "") << fixtures[i].name;
  }
  rsx_vp_cache_test_reset();
  g_rsx_shader_compiler = nullptr;
  host_env_unset("RSX_CAP_DIR");
  host_env_unset("RSX_NO_SHADER_DISK_CACHE");
  rsx_shader_cache_test_reinit();
  rsx_vp_cache_test_reset();
}

TEST(VpOracle, ThePipelinePixelTextsCompile) {
  require_tools();
  const std::string dir = shader_tool_dir("vp_pixel_texts");
  // These texts are fixed constants and need no translation, only the pixel stage in place of the
  // default vertex one.
  EXPECT_EQ(compile(dir, "vpps", k_rsx_vpps_text, "frag"), "");
  EXPECT_EQ(compile(dir, "vppsc", k_rsx_vppsc_text, "frag"), "");
}
