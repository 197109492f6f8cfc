// Helpers of the file-system tests: a clean file-call state over a temporary tree,
// environment switches set for one test, and firmware calls made by NID.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/fs.h"
#include "guest_kit.h"
#include "hle/hle.h"
#include "host/host.h"

inline constexpr u32 FS_TEST_STACK = 0x0FE80000;  // r1 of the test contexts
inline constexpr u32 FS_TEST_DATA = 0x10000000;   // guest scratch: paths, records, outputs
inline constexpr u32 FS_TEST_BUF = 0x11000000;    // guest buffers of transfers

// The root fs_host_path joins to (g_fs_hooks.vfs_root).
inline std::string& fs_test_root() {
  static std::string root = ".";
  return root;
}

// Sets the variables for one test and restores them afterwards; the file calls'
// caches are cleared on both sides so that each test reads its own switches.
class fs_env_guard {
 public:
  fs_env_guard() = default;
  void set(const char* name, const std::string& value) {
    remember(name);
    host_env_set(name, value.c_str());
    fs_cellfs_reset();
  }
  void unset(const char* name) {
    remember(name);
    host_env_unset(name);
    fs_cellfs_reset();
  }
  ~fs_env_guard() {
    for (auto& [name, had, value] : saved_) {
      if (had) host_env_set(name.c_str(), value.c_str());
      else host_env_unset(name.c_str());
    }
    fs_cellfs_reset();
  }

 private:
  void remember(const char* name) {
    for (auto& s : saved_)
      if (std::get<0>(s) == name) return;
    const char* v = host_env_get(name);
    saved_.emplace_back(name, v != nullptr, v ? v : "");
  }
  std::vector<std::tuple<std::string, bool, std::string>> saved_;
};

// Writes a host file (and its folders).
inline void fs_test_write(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  kit_write_file(path, std::vector<u8>(bytes.begin(), bytes.end()));
}
inline std::string fs_test_read(const std::string& path) {
  std::vector<u8> b = kit_file_bytes(path);
  return std::string(b.begin(), b.end());
}

// Separators as '/', for comparing host paths across the two hosts.
inline std::string fs_slashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// A file call by NID with r3.. = args, as translated code makes it; returns r3.
inline u64 fs_call(const char* name, std::initializer_list<u64> args = {}) {
  kit_write64(FS_TEST_STACK + HLE_TOC_SLOT, 0);
  ppu_context c = kit_stack_context(FS_TEST_STACK, args);
  ppu_hle_call(ppu_hle_nid_from_name(name), &c);
  return c.gpr[3];
}

// A guest text at ea (returns ea).
inline u32 fs_guest_text(u32 ea, const std::string& text) {
  kit_write_string(ea, text.c_str());
  return ea;
}

// The common set-up: guest space, the override rows, a clean table, the root hook.
class fs_test : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_guest_space();
    ppu_hle_reset();
    fs_register_cellfs();
    g_fs_hooks.vfs_root = [] { return fs_test_root().c_str(); };
    dir_ = kit_test_dir();
    fs_test_root() = dir_;
    env_.set("PS3_HDD0_ROOT", dir_ + "/hdd0");
    env_.set("PS3_HDD1_ROOT", dir_ + "/hdd1");
  }
  void TearDown() override {
    fs_cellfs_reset();
    g_fs_hooks = fs_hooks{};
    fs_test_root() = ".";
  }
  // Opens a guest path with flags; the descriptor, or -1 with the code in *code.
  i32 open(const std::string& guest, u32 flags, u32* code = nullptr) {
    fs_guest_text(FS_TEST_DATA, guest);
    kit_write32(FS_TEST_DATA + 0x800, 0xFFFFFFFF);
    const u32 r = static_cast<u32>(fs_call("cellFsOpen", {FS_TEST_DATA, flags, FS_TEST_DATA + 0x800}));
    if (code) *code = r;
    return r == 0 ? static_cast<i32>(kit_read32(FS_TEST_DATA + 0x800)) : -1;
  }
  void close(i32 fd) { EXPECT_EQ(fs_call("cellFsClose", {static_cast<u64>(fd)}), 0u); }
  // Reads up to n bytes into FS_TEST_BUF; the count (or -1 on an error code).
  i64 read(i32 fd, u64 n) {
    const u64 r = fs_call("cellFsRead", {static_cast<u64>(fd), FS_TEST_BUF, n, FS_TEST_DATA + 0x900});
    return r == 0 ? static_cast<i64>(kit_read64(FS_TEST_DATA + 0x900)) : -1;
  }
  std::string buf(u32 n) {
    std::string s(n, '\0');
    if (n) kit_read_bytes(FS_TEST_BUF, s.data(), n);
    return s;
  }
  std::string dir_;
  fs_env_guard env_;
};
