// Test folders and files through the kit.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>
#include "support/guest_kit.h"

namespace {

// The folder and file helpers are checked on real files in the test's own folder. Writing a file
// and asking for the folder again shows that the path stays the same while its contents go.
TEST(KitFiles, TestDirIsFreshEachTime) {
  std::string dir = kit_test_dir();
  std::string file = dir + "/leftover.bin";
  ASSERT_TRUE(kit_write_file(file, {1, 2, 3}));
  EXPECT_EQ(kit_file_bytes(file), (std::vector<u8>{1, 2, 3}));
  EXPECT_EQ(kit_test_dir(), dir) << "one folder per test";
  EXPECT_TRUE(kit_file_bytes(file).empty()) << "the folder was emptied";
  EXPECT_NE(dir.find("KitFiles.TestDirIsFreshEachTime"), std::string::npos);
}

TEST(KitFiles, MissingFixtureIsATestFault) {
  EXPECT_NONFATAL_FAILURE(kit_fixture_path("no_such_fixture.elf"), "is missing");
}

TEST(KitFiles, UnwritableAndUnreadablePathsAnswerFalseAndEmpty) {
  std::string dir = kit_test_dir();
  // fopen can create a file but not its parent folders, so this write fails.
  EXPECT_FALSE(kit_write_file(dir + "/no/such/folder/file.bin", {1}));
  EXPECT_TRUE(kit_file_bytes(dir + "/absent.bin").empty());
}

}  // namespace
