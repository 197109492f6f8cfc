// Truncate and rename by path through the mount table, and the cellFsUtil helpers,
// which translate their paths like the other file calls: paths outside the roots are
// refused and no host file outside them is touched.
#include "fs/cellfs_internal.h"
#include "fs/cellfs_util.h"
#include "fs_test_util.h"

namespace {

constexpr u32 P1 = FS_TEST_DATA + 0x100;
constexpr u32 P2 = FS_TEST_DATA + 0x600;
constexpr u32 OUT = FS_TEST_DATA + 0xC00;

class cellfs_util : public fs_test {
 protected:
  void SetUp() override {
    fs_test::SetUp();
    cellfs_add_path_mapping("/dev_hdd0/", (dir_ + "/hdd0/").c_str());
    fs_test_write(dir_ + "/hdd0/data/ten.bin", "0123456789");
    fs_test_write(dir_ + "/outside.txt", "secret");
  }
  u32 p1(const std::string& s) { return fs_guest_text(P1, s); }
  u32 p2(const std::string& s) { return fs_guest_text(P2, s); }
};

}  // namespace

TEST_F(cellfs_util, truncate_and_rename_through_the_mount_table) {
  EXPECT_EQ(cellFsTruncate(0, 1), 0x8001000Du);
  EXPECT_EQ(cellFsTruncate(p1("/nomount/x.bin"), 1), FS_ENOENT);
  EXPECT_EQ(cellFsTruncate(p1("/dev_hdd0/data/none.bin"), 1), FS_ENOENT);
  EXPECT_EQ(cellFsTruncate(p1("/dev_hdd0/data/ten.bin"), 4), 0u);
  EXPECT_EQ(fs_test_read(dir_ + "/hdd0/data/ten.bin"), "0123");
  // A destination in a folder that does not exist yet: the folders are made.
  EXPECT_EQ(cellFsRename(p1("/dev_hdd0/data/ten.bin"), p2("/dev_hdd0/new/deeper/ten.bin")), 0u);
  EXPECT_EQ(fs_test_read(dir_ + "/hdd0/new/deeper/ten.bin"), "0123");
  EXPECT_EQ(cellFsRename(p1("/dev_hdd0/data/ten.bin"), p2("/dev_hdd0/x.bin")), FS_ENOENT);
  EXPECT_EQ(cellFsRename(0, p2("/dev_hdd0/x.bin")), 0x8001000Du);
}

TEST_F(cellfs_util, util_calls_inside_the_roots_and_refused_outside) {
  EXPECT_EQ(cellFsUtilGetFileSize(p1("/dev_hdd0/data/ten.bin"), OUT), 0u);
  EXPECT_EQ(kit_read64(OUT), 10u);
  EXPECT_EQ(cellFsUtilReadFile(p1("/dev_hdd0/data/ten.bin"), FS_TEST_BUF, 100, OUT), 0u);
  EXPECT_EQ(kit_read64(OUT), 10u);
  EXPECT_EQ(buf(10), "0123456789");
  kit_write_bytes(FS_TEST_BUF, "written", 7);
  EXPECT_EQ(cellFsUtilWriteFile(p1("/dev_hdd0/data/w.bin"), FS_TEST_BUF, 7, OUT), 0u);
  EXPECT_EQ(kit_read64(OUT), 7u);
  EXPECT_EQ(cellFsUtilCopyFile(p1("/dev_hdd0/data/w.bin"), p2("/dev_hdd0/data/copy.bin")), 0u);
  EXPECT_EQ(fs_test_read(dir_ + "/hdd0/data/copy.bin"), "written");
  EXPECT_EQ(cellFsUtilExists(p1("/dev_hdd0/data/copy.bin")), 1u);
  EXPECT_EQ(cellFsUtilExists(p1("/dev_hdd0/data/none.bin")), 0u);
  EXPECT_EQ(cellFsUtilExists(0), 0u);
  EXPECT_EQ(cellFsUtilMkdirAll(p1("/dev_hdd0/a/b/c")), 0u);
  EXPECT_TRUE(host_is_dir((dir_ + "/hdd0/a/b/c").c_str()));

  // Paths that leave the roots, by ".." or as raw host paths, are refused.
  const std::string raw = dir_ + "/outside.txt";
  for (const std::string& bad : {std::string("/dev_hdd0/../../outside.txt"), std::string("/dev_hdd0/../../../etc/passwd"),
                                 std::string("C:\\outside.txt")}) {
    EXPECT_EQ(cellFsUtilGetFileSize(p1(bad), OUT), FS_ENOENT) << bad;
    EXPECT_EQ(cellFsUtilReadFile(p1(bad), FS_TEST_BUF, 10, OUT), FS_ENOENT) << bad;
    EXPECT_EQ(cellFsUtilExists(p1(bad)), 0u) << bad;
    EXPECT_EQ(cellFsUtilWriteFile(p1(bad), FS_TEST_BUF, 3, OUT), 0x80010005u) << bad;
    EXPECT_EQ(cellFsUtilCopyFile(p1("/dev_hdd0/data/w.bin"), p2(bad)), 0x80010005u) << bad;
  }
  EXPECT_EQ(fs_test_read(raw), "secret");
  EXPECT_EQ(cellFsUtilGetFileSize(0, OUT), FS_EINVAL);
  EXPECT_EQ(cellFsUtilReadFile(p1("/dev_hdd0/data/ten.bin"), 0, 1, OUT), FS_EINVAL);
}
