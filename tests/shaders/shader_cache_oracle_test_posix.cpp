// The shader cache against outside oracles, natively: sha256sum over the in-tree
// SHA-256's block edges, python3 hashlib over a written cache file, a second process
// that only hits, and the default folder under XDG_CACHE_HOME or HOME.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "guest_kit.h"
#include "shader_tools_posix.h"
#include "shaders/rsx_sha256.h"
#include "test_compiler.h"

namespace {

// Holds the shader cache and its SHA-256 against results computed outside the test code. The tests
// write files, run a shell command over them and compare its exit status and text. request_all
// sends all three sources through the process-wide cache and prints the counters; run in a child
// process, it gives the parent a line to search. The cache's folder comes from environment
// variables, so a test that changes them in its own process calls rsx_shader_cache_test_reinit
// before it looks at the cache again.
const char* const k_sources[] = {
    "float4 main() : SV_Position { return float4(0, 0, 0, 1); }\n",
    "float4 main() : SV_Target { return float4(1, 0, 0, 1); }\n",
    "float4 main(float4 p : ATTR0) : SV_Position { return p; }\n",
};

std::string hex(const u8 d[32]) {
  // 64 digits and a terminator. Each snprintf writes two digits and a null at s[2i + 2], which the
  // next round overwrites; the last null lands in s[64].
  char s[65];
  for (u32 i = 0; i < 32; ++i) std::snprintf(s + 2 * i, 3, "%02x", d[i]);
  return s;
}

// Requests every source once as vs_5_0 and prints the counters.
void request_all() {
  for (const char* s : k_sources) {
    rsx_blob code = 0, errors = 0;
    rsx_shader_compile_cached(s, "guest_vp2", "vs_5_0", &code, &errors);
    g_rsx_shader_compiler->release(code);
    g_rsx_shader_compiler->release(errors);
  }
  const rsx_shader_cache_counts c = rsx_shader_cache_counters();
  // ASecondProcessOnlyHits searches for this exact text, so the wording and the order of the
  // fields must match there.
  std::printf("counts hits=%ld compiles=%ld writes=%ld\n", c.hits, c.compiles, c.writes);
}

}  // namespace

TEST(ShaderCacheOracle, InTreeSha256MatchesSha256sumAroundTheBlockEdges) {
  const std::string dir = shader_tool_dir("sha256");
  // SHA-256 padding takes at least 9 bytes (one marker byte and an 8-byte length). 55 bytes
  // therefore just fill one 64-byte block and 56 spill into a second; 119 and 120 are the same
  // edge one block later.
  for (size_t n : {0, 1, 3, 54, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000}) {
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes += static_cast<char>((i * 37 + n) & 0xFF);
    const std::string path = dir + "/m" + std::to_string(n);
    shader_tool_write(path, bytes.data(), bytes.size());
    std::string out;
    ASSERT_EQ(shader_tool_run("sha256sum '" + path + "'", &out), 0) << out;
    u8 d[32];
    rsx_sha256(bytes.data(), bytes.size(), d);
    // sha256sum prints the 64 digits first and the file name after them, which substr drops.
    EXPECT_EQ(hex(d), out.substr(0, 64)) << n << " bytes";
  }
}

TEST(ShaderCacheOracle, PythonReadsTheWrittenFile) {
  ASSERT_STRNE(VELMORA_PYTHON3, "") << "python3 was not found at configure time";
  const std::string dir = kit_test_dir(), folder = dir + "/cache";
  host_env_set("RSX_SHADER_CACHE_DIR", folder.c_str());
  // Set before the first request, since the blobs are made at this size; the script expects
  // exactly 100 bytes after the header.
  test_compiler_install().blob_size = 100;
  rsx_shader_cache_test_reinit();
  request_all();
  const std::string source_path = dir + "/source.hlsl";
  shader_tool_write(source_path, k_sources[0], std::strlen(k_sources[0]));
  // The script builds the file name from Python's own hash, so a different in-tree hash already
  // fails at open. It then checks the layout: source hash at 0, blob hash at 32, little-endian
  // size at 64, zero-padded profile at 68, blob from 76. A failed assert ends Python with a
  // non-zero status, and its text reaches the test's output.
  const std::string script =
      "import hashlib, struct, sys, os\n"
      "folder, source = sys.argv[1], open(sys.argv[2], 'rb').read()\n"
      "h = hashlib.sha256(source).hexdigest()\n"
      "data = open(os.path.join(folder, 'vs_5_0_' + h + '.dxbc'), 'rb').read()\n"
      "size, = struct.unpack_from('<I', data, 64)\n"
      "blob = data[76:]\n"
      "assert data[0:32] == hashlib.sha256(source).digest(), 'source hash'\n"
      "assert data[32:64] == hashlib.sha256(blob).digest(), 'blob hash'\n"
      "assert size == len(blob) == 100, 'size'\n"
      "assert data[68:76] == b'vs_5_0\\0\\0', 'profile'\n"
      "assert blob[:4] == b'DXBC', 'magic'\n"
      "names = sorted(os.listdir(folder))\n"
      "assert len(names) == 3 and all(n.startswith('vs_5_0_') and n.endswith('.dxbc') for n in names), names\n"
      "print('ok')\n";
  const std::string script_path = dir + "/check.py";
  shader_tool_write(script_path, script.data(), script.size());
  std::string out;
  EXPECT_EQ(shader_tool_run(std::string(VELMORA_PYTHON3) + " '" + script_path + "' '" + folder + "' '" + source_path + "'", &out), 0) << out;
  EXPECT_EQ(out, "ok\n");
  host_env_unset("RSX_SHADER_CACHE_DIR");
  g_rsx_shader_compiler = nullptr;
  rsx_shader_cache_test_reinit();
}

// Run by the next test in a process of its own.
TEST(ShaderCacheChild, DISABLED_RequestEverySource) {
  test_compiler_install();
  request_all();
}

TEST(ShaderCacheOracle, ASecondProcessOnlyHits) {
  const std::string folder = kit_test_dir() + "/cache";
  // The assignment in front of the command sets the folder for the child alone. The filter picks
  // just the child case, so the child does not run this test again.
  const std::string command = "RSX_SHADER_CACHE_DIR='" + folder + "' '" + host_exe_path() +
                              "' --gtest_also_run_disabled_tests --gtest_filter=ShaderCacheChild.DISABLED_RequestEverySource";
  std::string first, second;
  ASSERT_EQ(shader_tool_run(command, &first), 0) << first;
  EXPECT_NE(first.find("counts hits=0 compiles=3 writes=3"), std::string::npos) << first;
  ASSERT_EQ(shader_tool_run(command, &second), 0) << second;
  // Nothing in memory survives the first process, so three hits can come only from its files.
  EXPECT_NE(second.find("counts hits=3 compiles=0 writes=0"), std::string::npos) << second;
}

TEST(ShaderCacheOracle, TheDefaultFolderLiesUnderTheUsersCacheFolder) {
  const std::string base = kit_test_dir();
  const char* home = host_env_get("HOME");
  // Copied before the loop changes HOME, so restoring it does not depend on what the old pointer
  // then shows.
  const std::string saved_home = home ? home : "";
  struct row {
    const char* xdg;
    const char* home;
    std::string expected;
  };
  // The first row shows XDG_CACHE_HOME winning over HOME. In the last, home "missing" does not
  // exist, so more than one level would have to be created and the folder stays empty.
  const row rows[] = {
      {"xdg", "home", base + "/xdg/halyard-d3d12-dxbc-v1"},
      {nullptr, "home", base + "/home/.cache/halyard-d3d12-dxbc-v1"},
      {nullptr, "missing", ""},  // only the last element is created
  };
  for (const row& w : rows) {
    host_mkdirs((base + "/xdg").c_str());
    host_mkdirs((base + "/home/.cache").c_str());
    if (w.xdg)
      host_env_set("XDG_CACHE_HOME", (base + "/" + w.xdg).c_str());
    else
      host_env_unset("XDG_CACHE_HOME");
    host_env_set("HOME", (base + "/" + w.home).c_str());
    rsx_shader_cache_test_reinit();
    EXPECT_EQ(std::string(rsx_shader_cache_folder()), w.expected);
    if (!w.expected.empty()) {
      EXPECT_TRUE(host_is_dir(w.expected.c_str()));
    }
  }
  // A folder of 260 characters or more in RSX_SHADER_CACHE_DIR is not taken.
  host_env_set("XDG_CACHE_HOME", (base + "/xdg").c_str());
  // The name alone has 260 characters, so the path is too long whatever the base is, and the
  // default folder is used.
  host_env_set("RSX_SHADER_CACHE_DIR", (base + "/" + std::string(260, 'x')).c_str());
  rsx_shader_cache_test_reinit();
  EXPECT_EQ(std::string(rsx_shader_cache_folder()), base + "/xdg/halyard-d3d12-dxbc-v1");
  host_env_unset("RSX_SHADER_CACHE_DIR");
  host_env_unset("XDG_CACHE_HOME");
  if (home) host_env_set("HOME", saved_home.c_str());
  rsx_shader_cache_test_reinit();
}
