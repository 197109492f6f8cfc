// Test-data folder, build-time fixtures and per-test folders.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include "guest_kit.h"

namespace fs = std::filesystem;

// Everything here hangs off one data folder, chosen on first use: fixtures are looked up in it and
// per-test folders are made under its tmp. A missing fixture or a folder that cannot be created is
// recorded as a test failure, while the two byte helpers leave it to the caller to look at the
// result.
const std::string& kit_test_data() {
  static const std::string dir = [] {
    const char* env = std::getenv("VELMORA_TEST_DATA");
    return std::string(env && *env ? env : VELMORA_KIT_TEST_DATA);
  }();
  return dir;
}

std::string kit_fixture_path(const char* name) {
  std::string path = kit_test_data() + "/" + name;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec))
    ADD_FAILURE() << "[kit] fixture " << path << " is missing (is it declared with velmora_elf_fixture, and built?)";
  return path;
}

std::string kit_test_dir() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // With no test running, the info pointer is null and the shared name no_test is used.
  std::string leaf = info ? std::string(info->test_suite_name()) + "." + info->name() : "no_test";
  for (char& ch : leaf) {
    bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '_';
    if (!keep) ch = '_';  // parameterised names hold '/'
  }
  fs::path dir = fs::path(kit_test_data()) / "tmp" / leaf;
  std::error_code ec;
  // Each call empties the folder again, so a test that calls twice loses what it wrote in between.
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) ADD_FAILURE() << "[kit] cannot create " << dir.string() << ": " << ec.message();
  return dir.string();
}

std::vector<u8> kit_file_bytes(const std::string& path) {
  std::vector<u8> bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  u8 buf[65536];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    bytes.insert(bytes.end(), buf, buf + n);
    // A file of exactly 65536 bytes fills the buffer once, then ends on a second read of 0 bytes.
    if (n < sizeof buf) break;
  }
  std::fclose(f);
  return bytes;
}

bool kit_write_file(const std::string& path, const std::vector<u8>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();  // an empty vector's data() may be null
  // fclose stands first so that the file is closed even after a short write. It also flushes
  // buffered bytes, so its failure makes the result false.
  return std::fclose(f) == 0 && ok;
}
