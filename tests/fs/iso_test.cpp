// The ISO reader on images made at build time: genisoimage with and without Joliet,
// xorriso at ISO level 3 (listings against isoinfo's, contents against the source
// files), a file stored in three records, and corrupt images that must mount or fail
// cleanly. Then the file calls' fallback to the image.
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "fs/cellfs_internal.h"
#include "fs_test_util.h"

namespace {

// Exercises the reader through its process-wide mount: each test mounts at least one fixture
// image, then queries it by guest path, either straight through the iso_vfs calls or through the
// cellFs calls made by NID. Much of the expected data lies beside the images as listings and
// source files. A recursive listing becomes sorted text rows and a whole file becomes one string,
// so either can be compared in a single step. The fixture class drops the mount after each test,
// before the shared file-call state is torn down.
std::string iso_fixture(const char* name) { return kit_test_data() + "/iso/" + name; }

// Mounts one image (the reader mounts once per process; reset in between).
bool mount(const char* name) {
  iso_vfs_reset();
  return iso_vfs_mount_path(iso_fixture(name).c_str()) == 0;
}

// Our listing of the whole image, in isoinfo's "D path" / "F path size" form.
void walk(const std::string& guest, const std::string& rel, std::vector<std::string>& rows) {
  const int h = iso_vfs_opendir(guest.c_str());
  // A failed assertion returns from this call only, so the outer walks go on with their remaining
  // folders. The macro needs a void function, so the rows come back through the reference.
  ASSERT_GT(h, 0) << guest;
  std::vector<std::pair<std::string, bool>> subdirs;
  char name[128];
  int is_dir = 0;
  u64 size = 0;
  int n = 0;
  while (iso_vfs_readdir(h, name, sizeof name, &is_dir, &size) == 1) {
    const std::string nm = name;
    // Inside the branch n is already 1 for the first entry and 2 for the second. Skipping both
    // keeps them out of rows and out of subdirs, so the walk never follows them.
    if (n++ < 2) {  // "." and ".." come first
      EXPECT_EQ(nm, n == 1 ? "." : "..");
      continue;
    }
    const std::string path = rel.empty() ? nm : rel + "/" + nm;
    rows.push_back(is_dir ? "D " + path : "F " + path + " " + std::to_string(size));
    if (is_dir) subdirs.emplace_back(path, true);
  }
  // Closed before the recursion, so only one directory handle is open at a time however deep the
  // image goes.
  iso_vfs_closedir(h);
  for (auto& [path, _] : subdirs) walk("/dev_bdvd/" + path, path, rows);
}

// A file that cannot be opened gives no rows, so a lost listing shows up as a mismatch with what
// walk found.
std::vector<std::string> read_lines(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> rows;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) rows.push_back(line);
  return rows;
}

// A failed open comes back as text such as "<open -2>", so the code appears in the failed
// comparison and cannot pass for an empty file.
std::string read_all(const char* guest) {
  const int h = iso_vfs_open(guest);
  if (h <= 0) return "<open " + std::to_string(h) + ">";
  const i64 size = iso_vfs_size(h);
  std::string data(static_cast<std::size_t>(size), '\0');
  // Odd-sized pieces cross sector and extent edges.
  u64 at = 0;
  while (at < static_cast<u64>(size)) {
    // The request stays at 3001 bytes even when less room is left, so the loop relies on the
    // reader stopping at the end of the file. For 5000 bytes the second call starts at 3001 and
    // must return 1999.
    const i64 n = iso_vfs_read(h, at, data.data() + at, 3001);
    if (n <= 0) break;
    at += static_cast<u64>(n);
  }
  iso_vfs_close(h);
  // After an early stop this cuts the unread zero bytes, so the result shows how far the reads
  // got.
  data.resize(at);
  return data;
}

class iso : public fs_test {
 protected:
  void TearDown() override {
    // Without this the image would stay mounted for later tests, whose file calls could then fall
    // back to it.
    iso_vfs_reset();
    fs_test::TearDown();
  }
};

}  // namespace

TEST_F(iso, listings_and_contents_match_the_outside_tools) {
  for (const char* name : {"joliet", "plain", "level3"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(mount((std::string(name) + ".iso").c_str()));
    std::vector<std::string> ours;
    walk("/dev_bdvd", "", ours);
    // walk lists a folder fully before its subfolders, while read_lines keeps the file's order, so
    // the stored listings must already be sorted bytewise.
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, read_lines(iso_fixture((std::string(name) + ".list").c_str())));
    // At 300000 bytes this takes 100 reads, the last one of 2901 bytes.
    EXPECT_EQ(read_all("/dev_bdvd/PS3_GAME/USRDIR/DATA/BIG.DAT"),
              fs_test_read(iso_fixture("src/PS3_GAME/USRDIR/DATA/BIG.DAT")));
    EXPECT_EQ(read_all("/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN"), fs_test_read(iso_fixture("src/PS3_GAME/USRDIR/EBOOT.BIN")));
    EXPECT_EQ(read_all("/dev_bdvd/PS3_GAME/USRDIR/DATA/EMPTY.BIN"), "");
  }
  // The loop leaves level3.iso mounted, so the long name needs a fresh mount.
  ASSERT_TRUE(mount("joliet.iso"));
  EXPECT_EQ(read_all("/app_home/a_rather_long_name_for_joliet.txt"), "long name\n");
}

TEST_F(iso, lookups) {
  ASSERT_TRUE(mount("joliet.iso"));
  u64 size = 0;
  int is_dir = -1;
  // A size of 0 means that the size is not compared, as for the misses and the root folder.
  const struct {
    const char* guest;
    int found;
    u64 size;
  } cases[] = {
      {"/DEV_BDVD/ps3_game/usrdir/EBOOT.BIN", 1, 5000},
      {"/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN", 1, 5000},
      {"/app_home/EBOOT.BIN", 1, 5000},
      {"EBOOT.BIN", 1, 5000},
      {"USRDIR/EBOOT.BIN", 1, 5000},
      {"/dev_hdd0/game/KTRV52913_R/USRDIR/EBOOT.BIN", 1, 5000},
      {"\\dev_bdvd\\\\PS3_GAME\\USRDIR\\EBOOT.BIN", 1, 5000},
      {"/dev_bdvd/PARAM.SFO", 1, 64},           // retried under PS3_GAME/
      {"PS3_GAME/EBOOT.BIN", 0, 0},             // not retried with another PS3_GAME
      {"USRDIR/USRDIR/EBOOT.BIN", 0, 0},
      {"/dev_bdvd/missing", 0, 0},
      {"/dev_bdvd/", 1, 0},
  };
  for (const auto& t : cases) {
    const int r = iso_vfs_stat(t.guest, &size, &is_dir);
    EXPECT_EQ(r == 0, t.found == 1) << t.guest;
    if (r == 0 && t.size) {
      EXPECT_EQ(size, t.size) << t.guest;
    }
  }
  EXPECT_EQ(iso_vfs_open("/dev_bdvd/PS3_GAME"), -2);
  EXPECT_EQ(iso_vfs_open("/dev_bdvd/none"), -1);
  EXPECT_EQ(iso_vfs_opendir("/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN"), -1);
  // A read at size - 1 of 100 gives 1; at or past the end 0; a bad handle -1.
  const int h = iso_vfs_open("/dev_bdvd/PS3_GAME/USRDIR/DATA/HUNDRED.BIN");
  char b[100];
  EXPECT_EQ(iso_vfs_read(h, 99, b, 100), 1);
  EXPECT_EQ(iso_vfs_read(h, 100, b, 100), 0);
  // The largest offset plus 100 wraps round to 99, which a bounds check made on the sum would
  // accept as inside the file.
  EXPECT_EQ(iso_vfs_read(h, ~0ull, b, 100), 0);
  iso_vfs_close(h);
  EXPECT_EQ(iso_vfs_read(h, 0, b, 1), -1);
  EXPECT_EQ(iso_vfs_size(h), -1);
}

TEST_F(iso, handle_tables_are_bounded) {
  ASSERT_TRUE(mount("plain.iso"));
  std::vector<int> files, dirs;
  for (int i = 0; i < 127; i++) files.push_back(iso_vfs_open("/dev_bdvd/README.TXT"));
  // Distinct values with a minimum of 1 also prove that no open failed, since a failure would put
  // -1 in the list.
  EXPECT_EQ(std::set<int>(files.begin(), files.end()).size(), 127u);
  EXPECT_EQ(*std::min_element(files.begin(), files.end()), 1);
  EXPECT_EQ(iso_vfs_open("/dev_bdvd/README.TXT"), -1);  // the 128th
  // These opens succeed while all 127 files are still open, so directories do not draw on the file
  // handles.
  for (int i = 0; i < 63; i++) dirs.push_back(iso_vfs_opendir("/dev_bdvd/PS3_GAME"));
  EXPECT_EQ(*std::max_element(dirs.begin(), dirs.end()), 63);
  EXPECT_EQ(iso_vfs_opendir("/dev_bdvd/PS3_GAME"), -1);  // the 64th
  iso_vfs_close(files[5]);
  // The table was full, so the handle just closed is the only one free to be given out again.
  EXPECT_EQ(iso_vfs_open("/dev_bdvd/README.TXT"), files[5]);
}

TEST_F(iso, a_file_in_three_records_reads_as_one) {
  ASSERT_TRUE(mount("multi.iso"));
  u64 size = 0;
  ASSERT_EQ(iso_vfs_stat("MULTI.BIN", &size, nullptr), 0);
  const std::string want = fs_test_read(iso_fixture("multi.bin"));
  // The size must cover all three records, not just the first.
  EXPECT_EQ(size, want.size());
  EXPECT_EQ(read_all("MULTI.BIN"), want);
  // A read across the first record boundary.
  const int h = iso_vfs_open("MULTI.BIN");
  std::string mid(100, '\0');
  // Offsets 2000 to 2099 straddle 2048, with 48 bytes before it and 52 after. One call must return
  // them all rather than stop at the edge.
  EXPECT_EQ(iso_vfs_read(h, 2000, mid.data(), 100), 100);
  EXPECT_EQ(mid, want.substr(2000, 100));
  iso_vfs_close(h);
  EXPECT_EQ(read_all("ONE.TXT"), "one\n");
}

TEST_F(iso, corrupt_images_mount_or_fail_cleanly) {
  EXPECT_FALSE(mount("bad_desc.iso"));
  EXPECT_EQ(iso_vfs_open("/dev_bdvd/x"), -1);
  EXPECT_FALSE(mount("short.iso"));
  EXPECT_FALSE(mount("missing.iso"));
  // A cycle: SUB lists the root and itself; each is entered once.
  ASSERT_TRUE(mount("cycle.iso"));
  EXPECT_EQ(read_all("SUB/B.TXT"), "ab");
  // A loose bound: a reader that kept following the cycle would add entries at every level and
  // exceed it.
  EXPECT_LT(iso_vfs_entry_count(), 10u);
  // 70 levels: parsed down to the depth bound, no deeper.
  ASSERT_TRUE(mount("deep.iso"));
  EXPECT_EQ(iso_vfs_entry_count(), 65u);  // the root and 64 levels of D
  // Records that run past their extent, shorter than their names, or point outside.
  ASSERT_TRUE(mount("overrun.iso"));
  EXPECT_EQ(read_all("OK.TXT"), "ok");
  EXPECT_EQ(iso_vfs_stat("PAST.TXT", nullptr, nullptr), -1);
  EXPECT_EQ(iso_vfs_stat("SHORT.TXT", nullptr, nullptr), -1);
  int is_dir = 0;
  // The folder whose extent lies outside the image keeps its entry and lists as empty, with just
  // the two dot names.
  EXPECT_EQ(iso_vfs_stat("GONE", nullptr, &is_dir), 0);
  const int d = iso_vfs_opendir("GONE");
  char name[128];
  EXPECT_EQ(iso_vfs_readdir(d, name, sizeof name, nullptr, nullptr), 1);  // "."
  EXPECT_EQ(iso_vfs_readdir(d, name, sizeof name, nullptr, nullptr), 1);  // ".."
  EXPECT_EQ(iso_vfs_readdir(d, name, sizeof name, nullptr, nullptr), 0);
}

TEST_F(iso, file_calls_fall_back_to_the_image) {
  ASSERT_TRUE(mount("joliet.iso"));
  fs_test_root() = dir_ + "/nodisc";  // nothing on the host
  u32 code = 0;
  const i32 fd = open("/dev_bdvd/PS3_GAME/USRDIR/DATA/HUNDRED.BIN", 0);
  ASSERT_GE(fd, 3);
  // The path that has just opened now fails, because the create flag keeps the open away from the
  // image.
  EXPECT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/DATA/HUNDRED.BIN", 0x40, &code), -1);  // with create
  EXPECT_EQ(code, FS_ENOENT);
  EXPECT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR", 0, &code), -1);
  EXPECT_EQ(code, FS_EISDIR);
  const std::string want = fs_test_read(iso_fixture("src/PS3_GAME/USRDIR/DATA/HUNDRED.BIN"));
  EXPECT_EQ(read(fd, 90), 90);
  EXPECT_EQ(buf(90), want.substr(0, 90));
  // The descriptor carries its own position: 90 of the 100 bytes are consumed, so 10 remain.
  EXPECT_EQ(read(fd, 100), 10);
  EXPECT_EQ(read(fd, 100), 0);
  // Seeking past the end succeeds, and a read there reports 0; whence 3 is refused.
  EXPECT_EQ(fs_call("cellFsLseek", {static_cast<u64>(fd), 500, 0, FS_TEST_DATA + 0x900}), 0u);
  EXPECT_EQ(kit_read64(FS_TEST_DATA + 0x900), 500u);
  EXPECT_EQ(read(fd, 10), 0);
  EXPECT_EQ(fs_call("cellFsLseek", {static_cast<u64>(fd), 0, 3, FS_TEST_DATA + 0x900}), FS_EINVAL);
  EXPECT_EQ(fs_call("cellFsWrite", {static_cast<u64>(fd), FS_TEST_BUF, 1, FS_TEST_DATA + 0x900}), FS_EBADF);
  // The last successful seek went to 500, so getting 100 - 95 = 5 bytes shows that this call reads
  // at its own offset.
  EXPECT_EQ(fs_call("cellFsReadWithOffset", {static_cast<u64>(fd), 95, FS_TEST_BUF, 100, FS_TEST_DATA + 0x900}), 0u);
  EXPECT_EQ(kit_read64(FS_TEST_DATA + 0x900), 5u);
  ASSERT_EQ(fs_call("cellFsFstat", {static_cast<u64>(fd), FS_TEST_DATA + 0xA00}), 0u);
  // A regular file with mode 0666: 0x8000 + 0x1B6. The size is read 36 bytes into the same record.
  EXPECT_EQ(kit_read32(FS_TEST_DATA + 0xA00), 0x81B6u);
  EXPECT_EQ(kit_read64(FS_TEST_DATA + 0xA00 + 36), 100u);
  // The system calls' view of the same descriptor.
  u64 pos = 0, size = 0;
  EXPECT_EQ(fs_iso_seek(fd, 0, 0, &pos), 0);
  EXPECT_EQ(fs_iso_size(fd, &size), 0);
  EXPECT_EQ(size, 100u);
  // A target before the start gives -2, distinct from the -1 that fs_iso_size gives below once the
  // descriptor is closed.
  EXPECT_EQ(fs_iso_seek(fd, -1, 0, &pos), -2);
  close(fd);
  EXPECT_EQ(fs_iso_size(fd, &size), -1);
  // Stat and a listing through the file calls.
  kit_write_string(FS_TEST_DATA, "/dev_bdvd/PS3_GAME");
  ASSERT_EQ(fs_call("cellFsStat", {FS_TEST_DATA, FS_TEST_DATA + 0xA00}), 0u);
  EXPECT_EQ(kit_read32(FS_TEST_DATA + 0xA00), 0x41FFu);
  kit_write_string(FS_TEST_DATA, "/dev_bdvd/PS3_GAME/USRDIR/DATA");
  ASSERT_EQ(fs_call("cellFsOpendir", {FS_TEST_DATA, FS_TEST_DATA + 0x900}), 0u);
  // Copied out now, because the loop below reuses the same guest address for its counts.
  const u32 d = kit_read32(FS_TEST_DATA + 0x900);
  std::string names;
  for (;;) {
    ASSERT_EQ(fs_call("cellFsReaddir", {d, FS_TEST_DATA + 0xB00, FS_TEST_DATA + 0x900}), 0u);
    // The end of the listing is still a successful call; only the zero count marks it.
    if (kit_read64(FS_TEST_DATA + 0x900) == 0) break;
    names += kit_read_string(FS_TEST_DATA + 0xB00 + 2) + " ";
  }
  EXPECT_EQ(names, ". .. BIG.DAT EMPTY.BIN HUNDRED.BIN ");
  EXPECT_EQ(fs_call("cellFsClosedir", {d}), 0u);
  ASSERT_EQ(fs_call("cellFsOpendir", {FS_TEST_DATA, FS_TEST_DATA + 0x900}), 0u);
  // The buffer has room for ten records of 312 bytes, and five come back. Record 2, at byte 624,
  // is BIG.DAT, after the two dot entries. The modes here are 0444 for the file and 0555 for the
  // folder, unlike the 0666 and 0777 of the stat calls above.
  EXPECT_EQ(fs_call("cellFsGetDirectoryEntries", {kit_read32(FS_TEST_DATA + 0x900), FS_TEST_BUF, 312 * 10,
                                                  FS_TEST_DATA + 0x908}),
            0u);
  EXPECT_EQ(kit_read32(FS_TEST_DATA + 0x908), 5u);
  EXPECT_EQ(kit_read32(FS_TEST_BUF + 2 * 312), 0x8124u);
  EXPECT_EQ(kit_read64(FS_TEST_BUF + 2 * 312 + 36), 300000u);
  EXPECT_EQ(kit_read32(FS_TEST_BUF), 0x416Du);
}

TEST_F(iso, a_full_entry_table_names_the_first_file_it_drops) {
  // Capture has to begin before the mount, since the message is expected while the image is being
  // mounted.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(mount("full.iso"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(iso_vfs_entry_count(), 2048u);  // the root and 2047 files
  EXPECT_EQ(iso_vfs_stat("F2046.TXT", nullptr, nullptr), 0);
  EXPECT_EQ(iso_vfs_stat("F2047.TXT", nullptr, nullptr), -1);
  const std::string line = "[iso_vfs] entry table full (2048 entries): 'F2047.TXT' and later entries dropped\n";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  // The search resumes just after the first message, so a second one for any later entry fails the
  // test.
  EXPECT_EQ(err.find("entry table full", err.find(line) + line.size()), std::string::npos) << "reported more than once";
}
