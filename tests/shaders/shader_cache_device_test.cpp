// The shader translation over the renderer's device seam (the stand-in device and its
// compiler natively, the same under Wine until the real device lands): a disk-cache miss
// compiles through D3DCompile, a hit creates its blob through D3DCreateBlob and compiles
// nothing; the first guest-shader draw builds the vertex-program pipeline pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "d3d12/d3d12_shader_services.h"
#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "guest_kit.h"
#include "host/host.h"
#include "shaders/rsx_shader_cache.h"
#include "shaders/rsx_vp_cache.h"
#include "vp_builder.h"

namespace {

size_t calls_starting(const char* prefix) {
  const std::vector<std::string>& calls = d3d12_standin_calls();
  return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

}  // namespace

TEST(ShaderCacheDevice, TheStandInCompilerRunsOnlyOnAMiss) {
  const std::string folder = kit_test_dir() + "/cache";
  host_env_set("RSX_SHADER_CACHE_DIR", folder.c_str());
  d3d12_standin_install({});
  d3d12_shader_services_install();
  rsx_shader_cache_test_reinit();
  const char source[] = "float4 main() : SV_Position { return float4(0, 0, 0, 1); }\n";
  rsx_blob code = 0, errors = 0;
  ASSERT_EQ(rsx_shader_compile_cached(source, "guest_vp2", "vs_5_0", &code, &errors), 0u);
  ASSERT_NE(code, 0u);
  // Copies the bytes out before the blob is released, so the second lookup's result can be
  // compared with them.
  const std::string compiled(reinterpret_cast<const char*>(g_rsx_shader_compiler->blob_data(code)),
                             g_rsx_shader_compiler->blob_size(code));
  EXPECT_EQ(compiled.substr(0, 4), "DXBC");
  g_rsx_shader_compiler->release(code);
  EXPECT_EQ(calls_starting("D3DCompile(guest_vp2, main, vs_5_0"), 1u);
  // Same source, name and profile as before, so this request has to be served from the cache.
  ASSERT_EQ(rsx_shader_compile_cached(source, "guest_vp2", "vs_5_0", &code, &errors), 0u);
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_rsx_shader_compiler->blob_data(code)),
                        g_rsx_shader_compiler->blob_size(code)),
            compiled);
  g_rsx_shader_compiler->release(code);
  // The prefix stops at the parenthesis, so a compile under another name would be counted too. The
  // total must still be the one from the miss.
  EXPECT_EQ(calls_starting("D3DCompile("), 1u);
  EXPECT_EQ(calls_starting("D3DCreateBlob(64)"), 1u);
  const rsx_shader_cache_counts c = rsx_shader_cache_counters();
  EXPECT_EQ(c.hits, 1);
  EXPECT_EQ(c.compiles, 1);
  EXPECT_EQ(c.writes, 1);
  // Holds only after both code blobs have been released above.
  EXPECT_EQ(d3d12_standin_live_objects(), 0u) << "every blob was released";
  host_env_unset("RSX_SHADER_CACHE_DIR");
  g_rsx_shader_compiler = nullptr;
  g_d3d12_device = nullptr;
  rsx_shader_cache_test_reinit();
}

TEST(ShaderCacheDevice, TheFirstGuestShaderDrawBuildsTheVertexProgramPipelines) {
  // With the disk cache off, a shader left by an earlier run cannot replace one of the compiles
  // counted below.
  host_env_set("RSX_NO_SHADER_DISK_CACHE", "1");
  d3d12_standin_install({});
  d3d12_shader_services_install();
  rsx_shader_cache_test_reinit();
  rsx_vp_cache_test_reset();
  g_d3d12.vp_root = 77;  // root signature "VP" exists
  auto state = std::make_unique<rsx_state>();
  rsx_state_reset(state.get());
  vpb::program p;
  p.add(vpb::insn().vec(vpb::VMOV).out(vpb::O_POS).input(0).src0(vpb::in()));
  p.add(vpb::insn().vec(vpb::VMOV).out(vpb::O_COL0).input(3).src0(vpb::in()));
  p.finish();
  // The program is written after rsx_state_reset, which comes first so that it cannot disturb
  // these fields. The word count is multiplied by 4 because memcpy takes bytes.
  std::memcpy(state->program.words, p.words.data(), p.words.size() * 4);
  state->program.length = p.bytes();
  state->program.changed = 1;
  // This single call has to cause all the compiles and pipeline creations counted below: the guest
  // program, the fixed vertex shader, two pixel shaders and one pipeline for each pixel shader.
  EXPECT_EQ(rsx_vp_shader_for_draw(state.get()), 0);
  EXPECT_TRUE(g_rsx_vp_pipelines.ready);
  EXPECT_EQ(calls_starting("D3DCompile(guest_vp2, main, vs_5_0"), 1u);
  EXPECT_EQ(calls_starting("D3DCompile(vp, main, vs_5_0"), 1u);
  EXPECT_EQ(calls_starting("D3DCompile(vpps, main, ps_5_0"), 1u);
  EXPECT_EQ(calls_starting("D3DCompile(vppsc, main, ps_5_0"), 1u);
  EXPECT_EQ(calls_starting("CreateGraphicsPipelineState(vpps,"), 1u);
  EXPECT_EQ(calls_starting("CreateGraphicsPipelineState(vppsc,"), 1u);
  g_d3d12.vp_root = 0;
  rsx_vp_cache_test_reset();
  g_rsx_vp_renderer = {};
  g_rsx_shader_compiler = nullptr;
  g_d3d12_device = nullptr;
  host_env_unset("RSX_NO_SHADER_DISK_CACHE");
  rsx_shader_cache_test_reinit();
}
