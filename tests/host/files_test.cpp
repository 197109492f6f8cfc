// Files and folders: the host folders of saves, game data and caches are made with
// these before anything is written into them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/host.h"
#include "host_test_platform.h"

namespace {

// A folder for one test case, under the build's test-data folder (the system's
// temporary folder when the test runs outside ctest).
std::string case_folder(const char* name) {
  const char* data = std::getenv("VELMORA_TEST_DATA");
  std::string root = data != nullptr && data[0] != '\0' ? data : std::filesystem::temp_directory_path().string();
  std::string folder = root + "/host_files_" + name;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);  // what an earlier run left
  EXPECT_TRUE(host_mkdirs(folder.c_str())) << folder;
  return folder;
}

TEST(HostFiles, MkdirsMakesEveryMissingParent) {
  std::string root = case_folder("mkdirs");
  // Both separators on Windows; on Linux HOST_PATH_SEP is '/' anyway.
  std::string nested = root + "/dev_hdd0" + HOST_PATH_SEP + "savedata/KTRV52913-00";
  ASSERT_TRUE(host_mkdirs(nested.c_str()));
  const std::string made[] = {root + "/dev_hdd0", root + "/dev_hdd0/savedata", nested};
  for (const std::string& folder : made) {
    EXPECT_TRUE(host_path_exists(folder.c_str())) << folder;
    EXPECT_TRUE(host_is_dir(folder.c_str())) << folder;
    EXPECT_FALSE(host_is_file(folder.c_str())) << folder;
  }
  EXPECT_TRUE(host_mkdirs(nested.c_str()));  // already there
  EXPECT_TRUE(host_mkdir(nested.c_str()));
  std::string trailing = root + "/trailing/";
  EXPECT_TRUE(host_mkdirs(trailing.c_str()));
  EXPECT_TRUE(host_is_dir((root + "/trailing").c_str()));
}

TEST(HostFiles, TellsFilesFromFolders) {
  std::string root = case_folder("kinds");
  std::string file = root + "/PARAM.SFO";
  std::ofstream(file) << "data";
  std::string missing = root + "/missing";
  struct kind_case {
    std::string path;
    bool exists, dir, is_file;
  };
  const kind_case cases[] = {
      {root, true, true, false},
      {file, true, false, true},
      {missing, false, false, false},
      {missing + "/below", false, false, false},
      {"", false, false, false},
  };
  for (const kind_case& c : cases) {
    EXPECT_EQ(host_path_exists(c.path.c_str()), c.exists) << c.path;
    EXPECT_EQ(host_is_dir(c.path.c_str()), c.dir) << c.path;
    EXPECT_EQ(host_is_file(c.path.c_str()), c.is_file) << c.path;
  }
}

TEST(HostFiles, MkdirFailsWhereAFileIsInTheWay) {
  std::string root = case_folder("blocked");
  std::string file = root + "/blocker";
  std::ofstream(file) << "x";
  EXPECT_FALSE(host_mkdir(file.c_str()));
  EXPECT_FALSE(host_mkdirs(file.c_str()));
  EXPECT_FALSE(host_mkdirs((file + "/below/deeper").c_str()));
  EXPECT_FALSE(host_mkdir((root + "/no/parent").c_str()));
  EXPECT_FALSE(host_mkdirs(""));
  EXPECT_TRUE(host_is_file(file.c_str()));
}

TEST(HostFiles, ExePathNamesTheRunningProgram) {
  std::string path = host_exe_path();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(host_is_file(path.c_str())) << path;
  std::size_t cut = path.size();
  while (cut > 0 && !host_is_path_sep(path[cut - 1])) --cut;
  EXPECT_EQ(path.substr(cut), host_test_exe_name()) << path;
  EXPECT_GT(cut, 0u) << "a full path names its folder: " << path;
}

TEST(HostFiles, PositionedReadsOfWholeAndPartialFiles) {
  std::string root = case_folder("read_at");
  // A UTF-8 name: the Windows build must reach it through the wide API.
  std::string file = root + "/bild-\xC3\xA4.png";
  {
    std::ofstream out(std::filesystem::path(reinterpret_cast<const char8_t*>(file.c_str())), std::ios::binary);
    for (int i = 0; i < 1000; i++) out.put(static_cast<char>(i % 251));
  }
  EXPECT_EQ(host_file_size(file.c_str()), 1000);
  char buf[64];
  EXPECT_EQ(host_file_read_at(file.c_str(), 500, buf, sizeof buf), 64);
  EXPECT_EQ(static_cast<unsigned char>(buf[0]), 500 % 251);
  EXPECT_EQ(static_cast<unsigned char>(buf[63]), 563 % 251);
  EXPECT_EQ(host_file_read_at(file.c_str(), 990, buf, sizeof buf), 10);  // short at the end
  EXPECT_EQ(host_file_read_at(file.c_str(), 1000, buf, sizeof buf), 0);
  EXPECT_EQ(host_file_read_at(file.c_str(), 0x100000000ull, buf, sizeof buf), 0);  // far past the end
  const std::string missing = root + "/missing.png";
  EXPECT_EQ(host_file_size(missing.c_str()), -1);
  EXPECT_EQ(host_file_read_at(missing.c_str(), 0, buf, sizeof buf), -1);
  EXPECT_EQ(host_file_size(root.c_str()), -1);  // a folder is not a file
  EXPECT_EQ(host_file_size(""), -1);
}

}  // namespace
