// The disk cache with the platform's compiler and BCrypt, under Wine: the first request
// compiles and writes, the next only hits, a flipped byte in the file is a miss and a
// rewrite. shader_cache_wine.sh runs the child case in processes of their own and reads
// the written file with python3.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "guest_kit.h"
#include "host/host.h"
#include "real_compiler.h"

namespace {

// A shader Wine's compiler accepts.
const char k_source[] = "float4 main(float4 p : ATTR0) : SV_Position { return p * 0.5; }\n";

std::string request() {
  rsx_blob code = 0, errors = 0;
  const u32 hr = rsx_shader_compile_cached(k_source, "guest_vp2", "vs_5_0", &code, &errors);
  std::string bytes;
  if (hr == 0 && code)
    bytes.assign(reinterpret_cast<const char*>(g_rsx_shader_compiler->blob_data(code)), g_rsx_shader_compiler->blob_size(code));
  g_rsx_shader_compiler->release(code);
  g_rsx_shader_compiler->release(errors);
  return bytes;
}

}  // namespace

TEST(ShaderCacheReal, CompilesWritesHitsAndRewritesAFlippedFile) {
  const std::string folder = kit_test_dir() + "\\cache";
  host_env_set("RSX_SHADER_CACHE_DIR", folder.c_str());
  g_rsx_shader_compiler = real_shader_compiler();
  rsx_shader_cache_test_reinit();
  const std::string first = request();
  ASSERT_GE(first.size(), 32u);
  EXPECT_EQ(first.substr(0, 4), "DXBC");
  rsx_shader_cache_counts c = rsx_shader_cache_counters();
  EXPECT_EQ(c.compiles, 1);
  EXPECT_EQ(c.writes, 1);
  EXPECT_EQ(request(), first);
  c = rsx_shader_cache_counters();
  EXPECT_EQ(c.hits, 1);
  EXPECT_EQ(c.compiles, 1);
  // Flip one byte of the blob in the file.
  std::string file;
  for (const auto& e : std::filesystem::directory_iterator(folder)) file = e.path().string();
  ASSERT_FALSE(file.empty());
  std::vector<u8> bytes = kit_file_bytes(file);
  ASSERT_EQ(bytes.size(), RSX_SHADER_CACHE_HEADER_BYTES + first.size());
  bytes[RSX_SHADER_CACHE_HEADER_BYTES + 20] ^= 0x40;
  ASSERT_TRUE(kit_write_file(file, bytes));
  EXPECT_EQ(request(), first);
  c = rsx_shader_cache_counters();
  EXPECT_EQ(c.hits, 1);
  EXPECT_EQ(c.compiles, 2);
  EXPECT_EQ(c.writes, 2);
  EXPECT_EQ(request(), first);
  EXPECT_EQ(rsx_shader_cache_counters().hits, 2);
  host_env_unset("RSX_SHADER_CACHE_DIR");
  g_rsx_shader_compiler = nullptr;
  rsx_shader_cache_test_reinit();
}

// One request in a process of its own (RSX_SHADER_CACHE_DIR set by the script).
TEST(ShaderCacheRealChild, DISABLED_OneRequest) {
  g_rsx_shader_compiler = real_shader_compiler();
  rsx_shader_cache_test_reinit();
  const std::string code = request();
  const rsx_shader_cache_counts c = rsx_shader_cache_counters();
  std::printf("counts hits=%ld compiles=%ld writes=%ld blob=%zu\n", c.hits, c.compiles, c.writes, code.size());
  g_rsx_shader_compiler = nullptr;
}

TEST(ShaderCacheReal, TheDefaultFolderLiesUnderLocalAppData) {
  const std::string base = kit_test_dir();
  const char* saved = host_env_get("LOCALAPPDATA");
  const std::string saved_value = saved ? saved : "";
  host_env_unset("RSX_SHADER_CACHE_DIR");
  host_env_set("LOCALAPPDATA", base.c_str());
  rsx_shader_cache_test_reinit();
  const std::string expected = base + "\\halyard-d3d12-dxbc-v1";
  EXPECT_EQ(std::string(rsx_shader_cache_folder()), expected);
  EXPECT_TRUE(host_is_dir(expected.c_str()));
  // A folder of 260 characters or more in RSX_SHADER_CACHE_DIR is not taken.
  host_env_set("RSX_SHADER_CACHE_DIR", (base + "\\" + std::string(260, 'x')).c_str());
  rsx_shader_cache_test_reinit();
  EXPECT_EQ(std::string(rsx_shader_cache_folder()), expected);
  host_env_unset("RSX_SHADER_CACHE_DIR");
  if (saved) host_env_set("LOCALAPPDATA", saved_value.c_str());
  rsx_shader_cache_test_reinit();
}
