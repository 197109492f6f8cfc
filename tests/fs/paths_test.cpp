// Guest path to host path for each translator, over a temporary tree: the device
// prefixes, the disc layouts of the fix-up, mixed case, and the escapes that every
// translator refuses.
#include <cstring>

#include "fs/fs_host.h"
#include "fs_test_util.h"

namespace {

struct path_case {
  const char* guest;
  const char* host;  // relative to the test folder; null: refused; "@null": the null device
};

std::string expect_path(const std::string& dir, const char* host) {
  if (host == nullptr) return "";
  if (std::strcmp(host, "@null") == 0) return FS_NULL_DEVICE;
  return fs_slashes(dir + "/" + host);
}

// Case-blind compare, as the Windows host compares names.
bool same_path(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

class paths : public fs_test {
 protected:
  void SetUp() override {
    fs_test::SetUp();
    fs_test_write(dir_ + "/disc/PS3_GAME/USRDIR/a.bin", "a");
    fs_test_write(dir_ + "/disc/PS3_GAME/PARAM.SFO", "s");
    fs_test_write(dir_ + "/flat/USRDIR/b.bin", "b");        // a disc folder without PS3_GAME
    fs_test_write(dir_ + "/ext/extracted/USRDIR/e.bin", "e");  // the extracted layout
    fs_test_write(dir_ + "/hdd0/game/X/USRDIR/h.bin", "h");
    fs_test_write(dir_ + "/flash2/sys/f.txt", "f");
    env_.set("PS3_DEV_FLASH", dir_ + "/flash1;" + dir_ + "/flash2");
  }
};

// Escapes that no translator lets through.
const char* const k_escapes[] = {
    "/dev_hdd0/../../x",       "/dev_bdvd/../x",        "/dev_bdvd/a/../../x",  "/dev_hdd0/..",
    "/dev_bdvd/..\\..\\x",     "\\dev_hdd0\\..\\..\\x", "/../x",                "../x",
    "/dev_bdvd/C:/x",          "/dev_bdvd/a:b",         "/dev_bdvd/NUL",        "/dev_bdvd/con.txt",
    "/dev_bdvd/COM1",          "/dev_bdvd/lpt9.log",    "/dev_bdvd/aux ",       "/dev_bdvd/.../x",
    "/dev_usb000/../../../etc/passwd", "/app_home/../dev_hdd0/x",
};

}  // namespace

TEST_F(paths, fs_host_path_table) {
  fs_test_root() = dir_ + "/disc";
  const path_case cases[] = {
      {"/dev_bdvd/PS3_GAME/USRDIR/a.bin", "disc/PS3_GAME/USRDIR/a.bin"},
      {"/dev_bdvd", "disc/"},
      {"/dev_bdvd/", "disc/"},
      {"/app_home/PS3_GAME/PARAM.SFO", "disc/PS3_GAME/PARAM.SFO"},
      {"/host_root/missing.txt", "disc/missing.txt"},
      {"PS3_GAME/USRDIR/a.bin", "disc/PS3_GAME/USRDIR/a.bin"},
      {"/dev_hdd0/game/X/USRDIR/h.bin", "hdd0/game/X/USRDIR/h.bin"},
      {"/dev_hdd1/cache/c.bin", "hdd1/cache/c.bin"},
      {"/dev_flash/sys/f.txt", "flash2/sys/f.txt"},
      {"/dev_flash/sys/none.txt", "flash1/sys/none.txt"},
      {"/dev/null", "@null"},
      {"dev/null", "@null"},
      {"/dev_bdvd/PS3_GAME/./USRDIR/../USRDIR/a.bin", "disc/PS3_GAME/USRDIR/a.bin"},
      {"\\dev_bdvd\\PS3_GAME\\USRDIR\\a.bin", "disc/PS3_GAME/USRDIR/a.bin"},
      {"/dev_bdvd//PS3_GAME///USRDIR/a.bin", "disc/PS3_GAME/USRDIR/a.bin"},
      {"/dev_bdvd/ps3_game/usrdir/A.BIN", "disc/PS3_GAME/USRDIR/a.bin"},  // mixed case
      {"/DEV_HDD0/x", "disc/DEV_HDD0/x"},  // prefixes are case-sensitive
  };
  for (const path_case& t : cases) {
    char out[FS_HOST_PATH_MAX];
    EXPECT_TRUE(fs_host_path(out, t.guest)) << t.guest;
    EXPECT_TRUE(same_path(fs_slashes(out), expect_path(dir_, t.host))) << t.guest << " -> " << out;
  }
  // The mixed-case name reaches the file on both hosts.
  char out[FS_HOST_PATH_MAX];
  fs_host_path(out, "/dev_bdvd/ps3_game/usrdir/A.BIN");
  EXPECT_EQ(fs_test_read(out), "a");
  for (const char* guest : k_escapes) {
    std::strcpy(out, "unchanged");
    EXPECT_FALSE(fs_host_path(out, guest)) << guest;
    EXPECT_STREQ(out, "") << guest;
  }
}

TEST_F(paths, fs_host_path_fixup_layouts) {
  // Rule 2: a disc folder without PS3_GAME serves PS3_GAME/USRDIR paths from USRDIR.
  fs_test_root() = dir_ + "/flat";
  char out[FS_HOST_PATH_MAX];
  fs_host_path(out, "/dev_bdvd/PS3_GAME/USRDIR/b.bin");
  EXPECT_EQ(fs_slashes(out), fs_slashes(dir_ + "/flat/USRDIR/b.bin"));
  // Rule 3: a path with USRDIR but no PS3_GAME finds PS3_GAME/USRDIR.
  fs_test_root() = dir_ + "/disc";
  fs_host_path(out, "/app_home/USRDIR/a.bin");
  EXPECT_EQ(fs_slashes(out), fs_slashes(dir_ + "/disc/PS3_GAME/USRDIR/a.bin"));
  // A path that exists nowhere stays as formed.
  fs_host_path(out, "/dev_bdvd/PS3_GAME/USRDIR/none.bin");
  EXPECT_EQ(fs_slashes(out), fs_slashes(dir_ + "/disc/PS3_GAME/USRDIR/none.bin"));
}

TEST_F(paths, sys_fs_host_path_table) {
  env_.set("PS3_VFS_ROOT", dir_ + "/disc");
  const path_case cases[] = {
      // USRDIR/a.bin under the root misses; the fix-up finds PS3_GAME/USRDIR/a.bin.
      {"/dev_bdvd/PS3_GAME/USRDIR/a.bin", "disc/PS3_GAME/USRDIR/a.bin"},
      {"/dev_bdvd/PS3_GAME/PARAM.SFO", "disc/PS3_GAME/PARAM.SFO"},
      {"/dev_hdd0/game/X/USRDIR/h.bin", "hdd0/game/X/USRDIR/h.bin"},
      {"/dev_flash/sys/f.txt", "flash2/sys/f.txt"},
      {"/x/app_home/PS3_GAME/PARAM.SFO", "disc/PS3_GAME/PARAM.SFO"},
      {"/dev/null", "@null"},
  };
  for (const path_case& t : cases) {
    char out[FS_SYS_PATH_MAX];
    EXPECT_TRUE(sys_fs_host_path(t.guest, out, sizeof out)) << t.guest;
    EXPECT_TRUE(same_path(fs_slashes(out), expect_path(dir_, t.host))) << t.guest << " -> " << out;
  }
  for (const char* guest : k_escapes) {
    char out[FS_SYS_PATH_MAX] = "unchanged";
    EXPECT_FALSE(sys_fs_host_path(guest, out, sizeof out)) << guest;
    EXPECT_STREQ(out, "") << guest;
  }
}

TEST_F(paths, sys_fs_host_path_extracted_and_usrdir_base) {
  env_.set("PS3_VFS_ROOT", dir_ + "/ext");
  char out[FS_SYS_PATH_MAX];
  sys_fs_host_path("/dev_bdvd/PS3_GAME/USRDIR/e.bin", out, sizeof out);
  EXPECT_EQ(fs_slashes(out), fs_slashes(dir_ + "/ext/extracted/USRDIR/e.bin"));
  env_.set("PS3_USRDIR_BASE", dir_ + "/flat");
  sys_fs_host_path("/dev_bdvd/PS3_GAME/USRDIR/b.bin", out, sizeof out);
  EXPECT_EQ(fs_slashes(out), fs_slashes(dir_ + "/flat/USRDIR/b.bin"));
}

TEST_F(paths, mount_table) {
  cellfs_set_root_path(dir_.c_str());
  char out[1024];
  // Defaults: /dev_hdd0/ under cellfs_root's gamedata folder, not PS3_HDD0_ROOT.
  ASSERT_EQ(cellfs_translate_path("/dev_hdd0/game/X/USRDIR/a.bin", out, sizeof out), 0);
  EXPECT_EQ(fs_slashes(out), fs_slashes(dir_ + "/gamedata/dev_hdd0/game/X/USRDIR/a.bin"));
  ASSERT_EQ(cellfs_translate_path("/dev_flash", out, sizeof out), 0);  // the bare prefix
  EXPECT_EQ(fs_slashes(out), fs_slashes(dir_ + "/gamedata/dev_flash"));
  EXPECT_EQ(cellfs_translate_path("/nowhere/x", out, sizeof out), -1);
  EXPECT_EQ(cellfs_translate_path(nullptr, out, sizeof out), -1);
  EXPECT_EQ(cellfs_translate_path("/dev_hdd0/x", out, 0), -1);
  EXPECT_EQ(cellfs_translate_path("/dev_hdd0/x", out, 8), -1);  // does not fit
  EXPECT_STREQ(out, "");
  // Rule 1 of the fix-up: a hard-disk game folder that holds the disc's PS3_GAME layout.
  g_fs_hooks.hdd_title_id = [] { return "KTRV52913"; };
  fs_test_write(dir_ + "/gamedata/dev_hdd0/PS3_GAME/USRDIR/t.bin", "t");
  ASSERT_EQ(cellfs_translate_path("/dev_hdd0/game/KTRV52913/USRDIR/t.bin", out, sizeof out), 0);
  EXPECT_EQ(fs_slashes(out), fs_slashes(dir_ + "/gamedata/dev_hdd0/PS3_GAME/USRDIR/t.bin"));
  g_fs_hooks.hdd_title_id = nullptr;
  // An absolute folder, with its trailing separator removed for the bare prefix.
  const std::string abs = dir_ + "/data/";
  cellfs_add_path_mapping("/dev_usb000/", abs.c_str());
  ASSERT_EQ(cellfs_translate_path("/dev_usb000/", out, sizeof out), 0);
  EXPECT_EQ(fs_slashes(out), fs_slashes(dir_ + "/data"));
  // The longest prefix wins; replacing a prefix keeps one row.
  cellfs_add_path_mapping("/dev_hdd0/game/", (dir_ + "/games").c_str());
  ASSERT_EQ(cellfs_translate_path("/dev_hdd0/game/y", out, sizeof out), 0);
  EXPECT_EQ(fs_slashes(out), fs_slashes(dir_ + "/games/y"));
  cellfs_add_path_mapping("/dev_hdd0/game/", (dir_ + "/games2").c_str());
  ASSERT_EQ(cellfs_translate_path("/dev_hdd0/game/y", out, sizeof out), 0);
  EXPECT_EQ(fs_slashes(out), fs_slashes(dir_ + "/games2/y"));
  // 16 rows: 5 defaults (one replaced) and one more are used; 10 more fit, the 17th
  // prefix is ignored.
  for (int i = 0; i < 11; i++) cellfs_add_path_mapping(("/m" + std::to_string(i) + "/").c_str(), "/mnt");
  EXPECT_EQ(cellfs_translate_path("/m9/x", out, sizeof out), 0);
  EXPECT_EQ(cellfs_translate_path("/m10/x", out, sizeof out), -1);
  for (const char* guest : k_escapes) EXPECT_EQ(cellfs_translate_path(guest, out, sizeof out), -1) << guest;
}

TEST_F(paths, host_path_search_and_env_cache) {
  char out[1024];
  const std::string list = ";" + dir_ + "/flash1;" + dir_ + "/flash2";
  host_path_search(out, sizeof out, list.c_str(), "sys/f.txt");
  EXPECT_EQ(fs_slashes(out), fs_slashes(dir_ + "/flash2/sys/f.txt"));
  host_path_search(out, sizeof out, list.c_str(), "none");
  EXPECT_EQ(fs_slashes(out), fs_slashes(dir_ + "/flash1/none"));
  // Cached for good below 48 characters; read afresh at 48 and above.
  const std::string long_name(48, 'V');
  env_.set("FS_TEST_SHORT", "one");
  env_.set(long_name.c_str(), "one");
  EXPECT_STREQ(fs_getenv_cached("FS_TEST_SHORT"), "one");
  EXPECT_STREQ(fs_getenv_cached(long_name.c_str()), "one");
  host_env_set("FS_TEST_SHORT", "two");
  host_env_set(long_name.c_str(), "two");
  EXPECT_STREQ(fs_getenv_cached("FS_TEST_SHORT"), "one");
  EXPECT_STREQ(fs_getenv_cached(long_name.c_str()), "two");
  EXPECT_EQ(fs_getenv_cached(nullptr), nullptr);
}
