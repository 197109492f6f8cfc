// The outside oracles, natively: python3 recomputes both program hashes, glslang
// compiles every generated text (fixtures, each patch, sRGB then alpha test) and
// spirv-tools validates it and shows the registers the root signature expects.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "fp_fixtures.h"
#include "host/host.h"
#include "shader_tools_posix.h"

using namespace fpb;

namespace {

// Bindings as the glslang checks place them: t0-t15 at 0-15, s0-s15 at 16-31, b1 at 33.
const char* const k_glslang_args =
    " -D -V -S frag -e main --shift-texture-binding 0 --shift-sampler-binding 16 --shift-UBO-binding 32";

// Compiles a pixel text and validates the SPIR-V; empty on success, else the log.
std::string compile(const std::string& dir, const std::string& name, const std::string& text, std::string* spv_out = nullptr) {
  std::string src = dir + "/" + name + ".hlsl", spv = dir + "/" + name + ".spv", log;
  shader_tool_write(src, text.data(), text.size());
  if (shader_tool_run(std::string(VELMORA_GLSLANG) + k_glslang_args + " -o '" + spv + "' '" + src + "'", &log) != 0)
    return "glslang: " + log + "\n" + text;
  if (shader_tool_run(std::string(VELMORA_SPIRV_VAL) + " '" + spv + "'", &log) != 0) return "spirv-val: " + log + "\n" + text;
  if (spv_out) *spv_out = spv;
  return "";
}

void require_tools() {
  ASSERT_STRNE(VELMORA_GLSLANG, "") << "glslangValidator (glslang-tools) was not found at configure time";
  ASSERT_STRNE(VELMORA_SPIRV_VAL, "") << "spirv-val (spirv-tools) was not found at configure time";
  ASSERT_STRNE(VELMORA_SPIRV_DIS, "") << "spirv-dis (spirv-tools) was not found at configure time";
}

fp_result translate_fixture(const fp_fixture& f) {
  if (f.safe_div) {
    host_env_set("RSX_FP_SAFE_DIV", "1");
    rsx_fp_reload_switches();
  }
  fp_result r = fp_translate(f.program(), f.options);
  if (f.safe_div) {
    host_env_unset("RSX_FP_SAFE_DIV");
    rsx_fp_reload_switches();
  }
  return r;
}

}  // namespace

TEST(FpOracle, PythonComputesTheSameHashes) {
  ASSERT_STRNE(VELMORA_PYTHON3, "") << "python3 was not found at configure time";
  std::string dir = shader_tool_dir("hash_oracle");
  std::vector<std::vector<u8>> programs;
  for (const fp_fixture& f : fp_fixtures()) programs.push_back(f.program());
  program endless;  // no end instruction: hash32 still hashes, hash64 is 0
  endless.add(op(MOV).to(0).src0(c()).constant(1, 2, 3, 4));
  endless.add(op(MOV).to(0).src0(r(1)));
  programs.push_back(endless.bytes);
  program many;  // a 2,049th constant: hash64 is 0
  for (u32 i = 0; i < 2049; ++i) many.add(op(MOV).to(0).src0(c()).constant(float(i), 0, 0, 0));
  programs.push_back(many.end());
  std::string files, expected;
  for (size_t i = 0; i < programs.size(); ++i) {
    const std::vector<u8>& p = programs[i];
    std::string path = dir + "/p" + std::to_string(i) + ".bin";
    shader_tool_write(path, p.data(), p.size());
    files += " '" + path + "'";
    char line[64];
    std::snprintf(line, sizeof line, "%08x %016llx\n", rsx_fp_hash32(p.data(), static_cast<u32>(p.size())),
                  static_cast<unsigned long long>(rsx_fp_hash64(p.data(), static_cast<u32>(p.size()), RSX_FP_HASH_SEED)));
    expected += line;
  }
  std::string out;
  ASSERT_EQ(shader_tool_run(std::string(VELMORA_PYTHON3) + " '" VELMORA_FP_HASH_ORACLE "'" + files, &out), 0) << out;
  EXPECT_EQ(out, expected);
}

// One case per fixture, so that ctest compiles them in parallel: the fixture's text,
// then its text after each patch and after the sRGB then alpha-test pair.
class FpCompile : public ::testing::TestWithParam<size_t> {};

TEST_P(FpCompile, TextAndPatchedTextsCompile) {
  require_tools();
  const fp_fixture& f = fp_fixtures()[GetParam()];
  std::string dir = shader_tool_dir("compile");
  fp_result r = translate_fixture(f);
  ASSERT_GE(r.instructions, 1);
  EXPECT_EQ(compile(dir, f.name, r.text), "");
  rsx_fp_texture_size sizes[16];
  for (auto& s : sizes) s = {64, 32, 4};
  struct step { const char* name; int (*apply)(std::vector<char>&, const rsx_fp_texture_size*, u32, u32); };
  const step steps[] = {
      {"scale", [](std::vector<char>& t, const rsx_fp_texture_size* s, u32 cube, u32 volume) {
         return rsx_fp_patch_texcoord_scale(t.data(), static_cast<u32>(t.size()), 0xFFFF, s, cube, volume) >= 0 ? 1 : -1;
       }},
      {"srgb", [](std::vector<char>& t, const rsx_fp_texture_size*, u32, u32) {
         return rsx_fp_patch_srgb_output(t.data(), static_cast<u32>(t.size()));
       }},
      {"alpha", [](std::vector<char>& t, const rsx_fp_texture_size*, u32, u32) {
         return rsx_fp_patch_alpha_test(t.data(), static_cast<u32>(t.size()), 0x204);
       }},
      {"srgb_alpha", [](std::vector<char>& t, const rsx_fp_texture_size*, u32, u32) {
         if (rsx_fp_patch_srgb_output(t.data(), static_cast<u32>(t.size())) != 1) return -1;
         return rsx_fp_patch_alpha_test(t.data(), static_cast<u32>(t.size()), 0x201);
       }},
  };
  for (const step& s : steps) {
    // The alpha reference lives in the constant buffer: texts with literal constants
    // (never made by the renderer) have none to test against.
    if (!f.options.constants_in_buffer && std::strstr(s.name, "alpha")) continue;
    std::vector<char> text(0x40000, 0);
    std::copy(r.text.begin(), r.text.end(), text.begin());
    ASSERT_EQ(s.apply(text, sizes, f.options.cube_mask, f.options.volume_mask), 1) << s.name;
    std::string name = std::string(f.name) + "_" + s.name;
    EXPECT_EQ(compile(dir, name, text.data()), "") << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FpCompile, ::testing::Range<size_t>(0, fp_fixtures().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::string(fp_fixtures()[info.param].name); });

TEST(FpOracle, RegistersMatchTheRootSignature) {
  require_tools();
  std::string dir = shader_tool_dir("registers");
  struct row { const char* name; u32 cube; std::vector<std::string> bindings; };
  // Unit 2 and 5 read; b1 (PSConstants) at 33. Array form: rsx_tex at 0, rsx_samp at 16.
  const row rows[] = {
      {"array", 0, {"rsx_tex Binding 0", "rsx_samp Binding 16", "PSConstants Binding 33"}},
      {"single", 1u << 5, {"rsx_tex2 Binding 2", "rsx_tex5 Binding 5", "rsx_samp Binding 16", "PSConstants Binding 33"}},
  };
  for (const row& w : rows) {
    program p;
    p.add(op(TEX).to(1).tex(2).input_attr(TC0).src0(in()));
    p.add(op(TXL).to(2).tex(5).input_attr(TC0 + 1).src0(in()).src1(r(1)));
    p.add(op(MAD).to(0).src0(r(1)).src1(r(2)).src2(c()).constant(0.5f, 0.25f, 0, 1));
    fp_options o;
    o.cube_mask = w.cube;
    fp_result r = fp_translate(p.end(), o);
    ASSERT_GE(r.instructions, 1);
    std::string spv;
    ASSERT_EQ(compile(dir, w.name, r.text, &spv), "");
    std::string dis;
    ASSERT_EQ(shader_tool_run(std::string(VELMORA_SPIRV_DIS) + " '" + spv + "'", &dis), 0) << dis;
    const std::string found = shader_tool_bindings(dis);
    for (const std::string& want : w.bindings) EXPECT_NE(found.find(want), std::string::npos) << want << "\n" << found;
  }
}
