// The on-disk shader cache with an instrumented compiler: what is compiled, hit and
// written, every acceptance check of a cache file, and the rules on switch, profile,
// blob size and path length. Runs natively and under Wine (BCrypt's SHA-256 there).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "guest_kit.h"
#include "host/host.h"
#include "shaders/rsx_sha256.h"
#include "test_compiler.h"

namespace fs = std::filesystem;

namespace {

const char k_source[] = "float4 main() : SV_Position { return float4(0, 0, 0, 1); }\n";

struct request_result {
  u32 result;
  std::string code, errors;
};

// High half first and in lower case, as in the cache's file names: 0x0A gives "0a".
std::string hex(const u8 d[32]) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (u32 i = 0; i < 32; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

class ShaderCache : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = kit_test_dir() + "/cache";
    host_env_set("RSX_SHADER_CACHE_DIR", folder.c_str());
    host_env_unset("RSX_NO_SHADER_DISK_CACHE");
    compiler = &test_compiler_install();
    // Comes last, so the cache starts with the folder and the switch already set.
    rsx_shader_cache_test_reinit();
  }
  void TearDown() override {
    host_env_unset("RSX_SHADER_CACHE_DIR");
    host_env_unset("RSX_NO_SHADER_DISK_CACHE");
    EXPECT_EQ(test_compiler_live_blobs(), 0) << "every blob handed out was released";
    g_rsx_shader_compiler = nullptr;
    rsx_shader_cache_test_reinit();
  }

  request_result request(const char* source = k_source, const char* profile = "vs_5_0", const char* name = "guest_vp2") {
    rsx_blob code = 77, errors = 77;
    request_result r;
    r.result = rsx_shader_compile_cached(source, name, profile, &code, &errors);
    // The bytes are copied before the release below, which erases a blob with its last reference.
    r.code = test_blob_bytes(code);
    r.errors = test_blob_bytes(errors);
    g_rsx_shader_compiler->release(code);
    g_rsx_shader_compiler->release(errors);
    return r;
  }
  // The file a source is cached in.
  std::string file_of(const char* source = k_source, const char* profile = "vs_5_0") const {
    // The path uses the folder the cache holds now, so call this after a reinit. The name is the
    // profile, "_", 64 hash digits and ".dxbc".
    u8 d[32];
    rsx_sha256(source, std::strlen(source), d);
    return std::string(rsx_shader_cache_folder()) + HOST_PATH_SEP + profile + "_" + hex(d) + ".dxbc";
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    // With the error code, a folder that does not exist gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    return names;
  }
  void expect_counts(long hits, long compiles, long writes, const char* when) {
    const rsx_shader_cache_counts c = rsx_shader_cache_counters();
    EXPECT_EQ(c.hits, hits) << when;
    EXPECT_EQ(c.compiles, compiles) << when;
    EXPECT_EQ(c.writes, writes) << when;
  }

  std::string folder;
  test_compiler_control* compiler = nullptr;
};

}  // namespace

TEST_F(ShaderCache, TheFirstRequestCompilesAndWritesTheSecondOnlyHits) {
  EXPECT_EQ(std::string(rsx_shader_cache_folder()), folder);
  request_result first = request();
  EXPECT_EQ(first.result, 0u);
  EXPECT_EQ(first.code.substr(0, 4), "DXBC");
  EXPECT_EQ(compiler->last_name, "guest_vp2");
  EXPECT_EQ(compiler->last_entry, "main");
  EXPECT_EQ(compiler->last_profile, "vs_5_0");
  expect_counts(0, 1, 1, "first");
  request_result second = request();
  EXPECT_EQ(second.result, 0u);
  EXPECT_EQ(second.code, first.code);
  EXPECT_EQ(second.errors, "");
  EXPECT_EQ(compiler->compiles, 1u);
  expect_counts(1, 1, 1, "second");
  // One file under its final name, no temporary file left behind.
  const std::vector<std::string> names = files();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(host_is_file(file_of().c_str())) << names[0];
  EXPECT_EQ(kit_file_bytes(file_of()).size(), RSX_SHADER_CACHE_HEADER_BYTES + 64);
}

TEST_F(ShaderCache, WithTheSwitchSetEveryRequestCompiles) {
  host_env_set("RSX_NO_SHADER_DISK_CACHE", "1");
  rsx_shader_cache_test_reinit();
  EXPECT_STREQ(rsx_shader_cache_folder(), "");
  EXPECT_EQ(request().result, 0u);
  EXPECT_EQ(request().result, 0u);
  expect_counts(0, 2, 0, "switch set");
  EXPECT_TRUE(files().empty());
}

TEST_F(ShaderCache, AFileForOneProfileIsNotUsedForAnother) {
  request_result vs = request(k_source, "vs_5_0");
  request_result ps = request(k_source, "ps_5_0");
  expect_counts(0, 2, 2, "two profiles");
  EXPECT_NE(vs.code, ps.code);
  EXPECT_NE(file_of(k_source, "vs_5_0"), file_of(k_source, "ps_5_0"));
  // The vertex file under the pixel name: its profile field differs, so it is a miss
  // and the pixel shader is written over it.
  ASSERT_TRUE(kit_write_file(file_of(k_source, "ps_5_0"), kit_file_bytes(file_of(k_source, "vs_5_0"))));
  EXPECT_EQ(request(k_source, "ps_5_0").code, ps.code);
  expect_counts(0, 3, 3, "wrong profile field");
  EXPECT_EQ(request(k_source, "ps_5_0").code, ps.code);
  expect_counts(1, 3, 3, "rewritten");
}

TEST_F(ShaderCache, EveryAcceptanceCheckTurnsADamagedFileIntoAMissAndARewrite) {
  struct damage {
    const char* name;
    std::function<void(std::vector<u8>&)> apply;
  };
  // The size field sits at byte 64, after two 32-byte hashes.
  auto set_size = [](std::vector<u8>& f, u32 size) { std::memcpy(f.data() + 64, &size, 4); };
  // Hashes the changed blob again and stores the result at byte 32, so that the "DXBC" check has
  // to reject the file and not the hash check.
  auto rehash_blob = [](std::vector<u8>& f) { rsx_sha256(f.data() + 76, f.size() - 76, f.data() + 32); };
  // Each row breaks one thing in a good file of 76 + 64 bytes. Cutting 14 bytes leaves 50 of the
  // 64 the header promises; byte 71 turns "vs_5_0" into "vs_4_0"; byte 40 lies inside the stored
  // blob hash.
  const damage damages[] = {
      {"header cut short", [](std::vector<u8>& f) { f.resize(40); }},
      {"source hash", [](std::vector<u8>& f) { f[5] ^= 1; }},
      {"profile", [](std::vector<u8>& f) { f[68 + 3] = '4'; }},
      {"size below 32", [&](std::vector<u8>& f) { set_size(f, 31); }},
      {"size above the limit", [&](std::vector<u8>& f) { set_size(f, RSX_SHADER_BLOB_MAX + 1); }},
      {"blob cut short", [](std::vector<u8>& f) { f.resize(f.size() - 14); }},
      {"blob without DXBC", [&](std::vector<u8>& f) { f[76] = 'X'; rehash_blob(f); }},
      {"blob byte flipped", [](std::vector<u8>& f) { f[76 + 40] ^= 0x80; }},
      {"blob hash", [](std::vector<u8>& f) { f[40] ^= 0x01; }},
  };
  request_result original = request();
  const std::vector<u8> good = kit_file_bytes(file_of());
  ASSERT_EQ(good.size(), RSX_SHADER_CACHE_HEADER_BYTES + 64);
  // The totals start after the first request. Each row adds a compile and a write for the damaged
  // file, then a hit for the rewritten one, so nine rows end at 10 compiles, 10 writes and 9 hits.
  long compiles = 1, writes = 1, hits = 0;
  for (const damage& d : damages) {
    // A new copy for each row keeps the damage from adding up.
    std::vector<u8> bad = good;
    d.apply(bad);
    ASSERT_TRUE(kit_write_file(file_of(), bad)) << d.name;
    EXPECT_EQ(request().code, original.code) << d.name;
    expect_counts(hits, ++compiles, ++writes, d.name);
    EXPECT_EQ(kit_file_bytes(file_of()), good) << d.name << ": rewritten whole";
    EXPECT_EQ(request().code, original.code) << d.name;
    expect_counts(++hits, compiles, writes, d.name);
  }
  EXPECT_EQ(files().size(), 1u);
}

TEST_F(ShaderCache, ABlobPastTheLimitIsReturnedButNeverWritten) {
  compiler->blob_size = RSX_SHADER_BLOB_MAX + 1;
  request_result r = request();
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.code.size(), RSX_SHADER_BLOB_MAX + 1);
  expect_counts(0, 1, 0, "oversize");
  EXPECT_TRUE(files().empty());
  compiler->blob_size = 31;  // and one below the smallest
  EXPECT_EQ(request("float4 main() : SV_Position { return 0; }\n").result, 0u);
  expect_counts(0, 2, 0, "undersize");
  EXPECT_TRUE(files().empty());
}

TEST_F(ShaderCache, AFolderOf259CharactersLeavesNoRoomForAFileName) {
  // Grows the path by a separator and at most 40 letters a round, which keeps each added folder
  // name short: from 200 characters it goes to 241, then to 259.
  std::string deep = kit_test_dir();
  while (deep.size() < 259) deep += std::string(HOST_PATH_SEP == '/' ? "/" : "\\") + std::string(std::min<size_t>(40, 259 - deep.size() - 1), 'd');
  ASSERT_EQ(deep.size(), 259u);
  ASSERT_TRUE(host_mkdirs(deep.c_str()));
  host_env_set("RSX_SHADER_CACHE_DIR", deep.c_str());
  rsx_shader_cache_test_reinit();
  // The folder itself is accepted, but a file name adds 77 characters with its separator, 336 in
  // all, so both requests compile and nothing is written.
  EXPECT_EQ(std::string(rsx_shader_cache_folder()), deep);
  EXPECT_EQ(request().result, 0u);
  EXPECT_EQ(request().result, 0u);
  expect_counts(0, 2, 0, "no room for a name");
}

TEST_F(ShaderCache, CompileErrorsComeBackAndNothingIsCached) {
  request_result r = request("#error broken\n");
  // The compiler's result code and message pass through unchanged, and the failed call still
  // counts as a compile.
  EXPECT_EQ(r.result, 0x80004005u);
  EXPECT_EQ(r.code, "");
  EXPECT_NE(r.errors.find("#error"), std::string::npos);
  expect_counts(0, 1, 0, "error");
  EXPECT_TRUE(files().empty());
}

TEST_F(ShaderCache, WithoutACompilerEveryRequestFails) {
  g_rsx_shader_compiler = nullptr;
  // Non-zero starting values show that the call clears both handles even when it fails early.
  rsx_blob code = 5, errors = 5;
  EXPECT_EQ(rsx_shader_compile_cached(k_source, "guest_fp", "ps_5_0", &code, &errors), RSX_SHADER_E_FAIL);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(errors, 0u);
  test_compiler_install();
}
