// The renderer's four built-in shaders, natively: glslang's HLSL front end compiles each
// for its stage, spirv-val validates the result, and the registers they use are the
// ones the root signature "basic" provides (b0 for the four matrix columns, t0 and s0 for
// the textured pixel shader).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "d3d12/d3d12_state.h"
#include "shader_tools_posix.h"

namespace {

struct builtin_row {
  const char* name;
  const char* stage;     // glslang's stage for the shader's profile
  const char* bindings;  // the "Name Binding N" lines of its disassembly, in order (an
                         // unnamed constant buffer shows as its block type, "_MVP")
};

const builtin_row k_rows[] = {
    {"vs_basic", "vert", "_MVP Binding 0\n"},
    {"ps_basic", "frag", ""},
    {"vs_tex", "vert", "_MVP Binding 0\n"},
    {"ps_tex", "frag", "t0 Binding 0\ns0 Binding 0\n"},
};

const d3d12_shader_source* builtin(const char* name) {
  for (const d3d12_shader_source& s : k_d3d12_shaders)
    if (std::strcmp(s.name, name) == 0) return &s;
  return nullptr;
}

TEST(D3d12BuiltinShaders, EachCompilesForItsStageWithTheBasicRegisters) {
  ASSERT_STRNE(VELMORA_GLSLANG, "") << "glslangValidator (glslang-tools) was not found at configure time";
  ASSERT_STRNE(VELMORA_SPIRV_VAL, "") << "spirv-val (spirv-tools) was not found at configure time";
  ASSERT_STRNE(VELMORA_SPIRV_DIS, "") << "spirv-dis (spirv-tools) was not found at configure time";
  ASSERT_EQ(std::size(k_rows), std::size(k_d3d12_shaders));
  const std::string dir = shader_tool_dir("d3d12_builtin");
  for (const builtin_row& row : k_rows) {
    SCOPED_TRACE(row.name);
    const d3d12_shader_source* s = builtin(row.name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s->profile).substr(0, 2), row.stage[0] == 'v' ? "vs" : "ps");
    const std::string src = dir + "/" + row.name + ".hlsl", spv = dir + "/" + row.name + ".spv";
    shader_tool_write(src, s->text, std::strlen(s->text));
    std::string log;
    ASSERT_EQ(shader_tool_run(std::string(VELMORA_GLSLANG) + " -D -V -S " + row.stage + " -e main -o '" + spv + "' '" +
                                  src + "'",
                              &log),
              0)
        << log << "\n"
        << s->text;
    ASSERT_EQ(shader_tool_run(std::string(VELMORA_SPIRV_VAL) + " '" + spv + "'", &log), 0) << log;
    std::string dis;
    ASSERT_EQ(shader_tool_run(std::string(VELMORA_SPIRV_DIS) + " '" + spv + "'", &dis), 0) << dis;
    EXPECT_EQ(shader_tool_bindings(dis), row.bindings);
  }
}

}  // namespace
