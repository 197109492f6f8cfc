// The texts the fragment-program pipelines compile, as FP_DUMP writes them: built for a
// textured, coloured program (r0 = TEX(unit 0, tc0) x col0) plain, with an alpha test and
// with sRGB output, each text of fp_dump.hlsl (split at its header) compiled by glslang
// and validated, with the alpha-test and sRGB patches present where the state asks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "d3d12/d3d12_constants.h"
#include "d3d12/d3d12_fp_pipeline.h"
#include "d3d12/d3d12_shader_services.h"
#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "fp_builder.h"
#include "gcm/gcm.h"
#include "guest_kit.h"
#include "shader_tools_posix.h"
#include "shaders/rsx_shader_cache.h"
#include "shaders/rsx_vp_cache.h"

namespace {

// Offset of the program in location 1. The draw records carry it with 1 or-ed in, so the dump
// header shows 0x00340001.
constexpr u32 k_program = 0x340000;
const char* const k_glslang_args =
    " -D -V -S frag -e main --shift-texture-binding 0 --shift-sampler-binding 16 --shift-UBO-binding 32";

// Draws the same program under three states, then splits the dump into texts and checks them one
// by one against the rows that produced them.
TEST(FpPipelineDump, TheDumpedTextsCompileWithTheirPatches) {
  ASSERT_STRNE(VELMORA_GLSLANG, "") << "glslangValidator (glslang-tools) was not found at configure time";
  ASSERT_STRNE(VELMORA_SPIRV_VAL, "") << "spirv-val (spirv-tools) was not found at configure time";
  kit_guest_space();
  fpb::program p;
  p.add(fpb::op(fpb::TEX).to(0).src0(fpb::in()).input_attr(fpb::TC0).tex(0));
  p.add(fpb::op(fpb::MUL).to(0).src0(fpb::r(0)).src1(fpb::in()).input_attr(fpb::COL0));
  const std::vector<u8>& bytes = p.end();
  kit_write_bytes(cellGcmResolveLocated(1, k_program), bytes.data(), static_cast<u32>(bytes.size()));

  const std::string dir = shader_tool_dir("fp_pipeline_dump");
  // The dump is opened by a bare file name, so the test works inside its own directory and returns
  // to the previous one afterwards.
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  // Texts from an earlier run must not be counted among the three expected below.
  std::remove("fp_dump.hlsl");
  // Both switches are set before the cache and pipeline set-up that follows.
  host_env_set("FP_DUMP", "8");
  host_env_set("RSX_NO_SHADER_DISK_CACHE", "1");
  rsx_shader_cache_init();
  d3d12_standin_install({});
  d3d12_state_reset();
  d3d12_constants_test_reset();
  d3d12_fp_pipeline_test_reset();
  d3d12_shader_services_install();
  g_d3d12.device = 1;
  g_d3d12.vp_root = 2;
  g_d3d12.scale = {1, 1};
  // The pipelines need a vertex shader too; these draws only need a blob to exist, not real code.
  g_d3d12_device->create_blob(16, &g_rsx_vp_pipelines.vertex_shader);

  // Row order matters: texts[i] is compared with rows[i]. The two flags say which patches the text
  // must hold.
  struct row {
    const char* name;
    u32 alpha_key, control, packer;
    bool alpha, srgb;
  } rows[] = {
      {"plain", 0, 0x40, 0, false, false},
      {"alpha test: greater", 0x10480, 0x40, 0, true, false},
      {"sRGB output", 0, 0x00, 1, false, true},
  };
  for (const row& c : rows) {
    rsx_draw_record r{};
    r.guest_shaders = 1;
    r.fp_program = k_program | 1;
    r.vs_slot = -1;
    r.colour_write_mask = 0xF;
    r.alpha_test_key = c.alpha_key;
    r.shader_control = c.control;
    r.shader_packer = c.packer;
    d3d12_fp_pipeline_for_record(r);
    EXPECT_NE(r.pso, 0u) << c.name;
  }
  // Read while the working directory is still the dump's; the inner block closes the stream before
  // the clean-up.
  std::string dump;
  {
    std::ifstream f("fp_dump.hlsl", std::ios::binary);
    dump.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  host_env_unset("FP_DUMP");
  host_env_unset("RSX_NO_SHADER_DISK_CACHE");
  g_rsx_vp_pipelines = {};
  d3d12_fp_pipeline_test_reset();
  d3d12_state_reset();
  ASSERT_EQ(chdir(previous), 0);

  std::vector<std::string> texts;
  const std::string header = "/* fp_addr=";
  for (size_t at = dump.find(header); at != std::string::npos;) {
    const size_t body = dump.find(" */\n", at) + 4;
    const size_t next = dump.find(header, body);
    texts.push_back(dump.substr(body, next == std::string::npos ? std::string::npos : next - body));
    at = next;
  }
  // One text per row: the program is the same, so the state alone must lead to separate pipelines.
  ASSERT_EQ(texts.size(), 3u) << dump;
  EXPECT_NE(dump.find("/* fp_addr=0x00340001 vmoff=0x"), std::string::npos);
  for (size_t i = 0; i < texts.size(); ++i) {
    const row& c = rows[i];
    // Compared both ways, so a patch that appears where the state does not ask for it fails as
    // well.
    EXPECT_EQ(texts[i].find("_rsx_alpha_ref") != std::string::npos, c.alpha) << c.name;
    EXPECT_EQ(texts[i].find("_rsx_srgb_output(") != std::string::npos, c.srgb) << c.name;
    const std::string src = dir + "/text" + std::to_string(i) + ".hlsl", spv = dir + "/text" + std::to_string(i) + ".spv";
    shader_tool_write(src, texts[i].data(), texts[i].size());
    std::string log;
    EXPECT_EQ(shader_tool_run(std::string(VELMORA_GLSLANG) + k_glslang_args + " -o '" + spv + "' '" + src + "'", &log), 0)
        << c.name << "\n" << log << "\n" << texts[i];
    EXPECT_EQ(shader_tool_run(std::string(VELMORA_SPIRV_VAL) + " '" + spv + "'", &log), 0) << c.name << "\n" << log;
  }
  // Overwrites the start of the program's memory with zeros, so that later tests sharing the guest
  // space do not find it there.
  const std::vector<u8> zeros(0x100, 0);
  kit_write_bytes(cellGcmResolveLocated(1, k_program), zeros.data(), static_cast<u32>(zeros.size()));
}

}  // namespace
