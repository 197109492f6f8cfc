// The file-system system calls as translated code enters them: opens and their modes,
// transfers, seeks and status of host files, the ISO fallback and the pass-through to
// descriptors of the file calls, directories, changes and their error codes, and the
// one number space the file calls share (also under concurrent opens).
#include <set>
#include <thread>

#include "fs/cellfs_internal.h"
#include "fs/sys_fs.h"
#include "fs_test_util.h"
#include "guest_endian.h"
#include "ppu/vm.h"

namespace {

// PATH and PATH2 lie 0x800 bytes apart so a rename can have both of its names in guest memory at
// once. The helpers rewrite PATH on each use, so a text placed there lasts only until the next
// helper call.
constexpr u32 PATH = FS_TEST_DATA + 0x2000;
constexpr u32 PATH2 = FS_TEST_DATA + 0x2800;
// The calls' results share this block: a new descriptor as 32 bits at +0, a transfer count as 64
// bits at +8, a seek position as 64 bits at +16.
constexpr u32 OUT = FS_TEST_DATA + 0x3000;
// Receives either a status record (mode at +0, size at +36) or a directory entry (type byte at +0,
// name length at +1, name from +2), so each must be checked before the next call that fills it.
constexpr u32 REC = FS_TEST_DATA + 0x3100;
constexpr u32 SYS_EBADF = 0x8001002A;

// Indexed by system call number and filled in SetUp; the tests reach the handlers through it
// rather than by calling them by name.
lv2_syscall_fn g_table[LV2_SYSCALL_SLOTS];

class sys_fs : public fs_test {
 protected:
  void SetUp() override {
    fs_test::SetUp();
    // Gives the file calls a way to ask which numbers the system calls hold, which the shared
    // number space tested below relies on.
    g_fs_hooks.sys_fs_fd_in_use = sys_fs_fd_in_use;
    sys_fs_register_syscalls(g_table);
    fs_test_write(dir_ + "/hdd0/data/ten.bin", "0123456789");
  }
  void TearDown() override {
    sys_fs_reset();
    iso_vfs_reset();
    fs_test::TearDown();
  }
  // System call n with r3.. = args; the 32-bit code in r3.
  u32 sc(u32 n, std::initializer_list<u64> args) {
    ppu_context c = kit_stack_context(FS_TEST_STACK, args);
    // The handler's result is wider than 32 bits; keeping the low half lets an error code compare
    // equal to its u32 constant whether or not it was sign-extended.
    return static_cast<u32>(g_table[n](&c));
  }
  // Returns the descriptor, or -1 on an error whose code goes to the optional pointer. OUT is
  // preset to all ones, so a success that stored no descriptor also shows up as -1 instead of
  // passing with a stale number.
  i32 sopen(const std::string& guest, u32 flags, u32* code = nullptr) {
    fs_guest_text(PATH, guest);
    kit_write32(OUT, 0xFFFFFFFF);
    const u32 r = sc(801, {PATH, flags, OUT});
    if (code) *code = r;
    return r == 0 ? static_cast<i32>(kit_read32(OUT)) : -1;
  }
  // The bytes land in FS_TEST_BUF, where buf() reads them. The 0xDEAD preset makes a call that
  // answers 0 without storing a count return 57005, not the previous read's count.
  i64 sread(i32 fd, u64 n) {
    kit_write64(OUT + 8, 0xDEAD);
    const u32 r = sc(802, {static_cast<u64>(fd), FS_TEST_BUF, n, OUT + 8});
    return r == 0 ? static_cast<i64>(kit_read64(OUT + 8)) : -1;
  }
  u32 on_path(u32 n, const std::string& guest) { return sc(n, {fs_guest_text(PATH, guest)}); }
};

}  // namespace

TEST_F(sys_fs, opens_modes_and_transfers_of_host_files) {
  u32 code = 0;
  EXPECT_EQ(sc(801, {0, 0, OUT}), FS_EINVAL);
  EXPECT_EQ(sopen("/dev_hdd0/data/none.bin", 0, &code), -1);
  EXPECT_EQ(code, FS_ENOENT);
  EXPECT_EQ(sopen("/dev_hdd0/data", 0, &code), -1);
  EXPECT_EQ(code, FS_EISDIR);
  EXPECT_EQ(sopen("/dev_hdd0/data/ten.bin", 0x42 | 0x80, &code), -1);  // create + exclusive, exists
  EXPECT_EQ(code, FS_EEXIST);
  // From the hdd0 folder two steps up is the parent of dir_, so that is where an escaped file
  // would appear. The code is left unchecked; what matters is that the open fails and creates
  // nothing there.
  EXPECT_EQ(sopen("/dev_hdd0/../../escape.bin", 0x42, &code), -1);
  EXPECT_FALSE(host_path_exists((dir_ + "/../escape.bin").c_str()));

  // Write-only without create: "r+b", the contents stay.
  i32 fd = sopen("/dev_hdd0/data/ten.bin", 0x1);
  ASSERT_GE(fd, 3);
  kit_write_bytes(FS_TEST_BUF, "ab", 2);
  EXPECT_EQ(sc(803, {static_cast<u64>(fd), FS_TEST_BUF, 2, OUT + 8}), 0u);
  EXPECT_EQ(kit_read64(OUT + 8), 2u);
  EXPECT_EQ(sc(804, {static_cast<u64>(fd)}), 0u);
  EXPECT_EQ(sc(804, {static_cast<u64>(fd)}), SYS_EBADF);
  // Read back only after the close, since a buffered stream may hold the two bytes until then.
  EXPECT_EQ(fs_test_read(dir_ + "/hdd0/data/ten.bin"), "ab23456789");

  fd = sopen("/dev_hdd0/data/ten.bin", 0x2);
  ASSERT_GE(fd, 3);
  EXPECT_EQ(sread(fd, 4), 4);
  EXPECT_EQ(buf(4), "ab23");
  // Origin 2 counts from the end: 10 - 2 = 8, so the read of 100 that follows gets the last 2
  // bytes.
  EXPECT_EQ(sc(818, {static_cast<u64>(fd), static_cast<u64>(-2), 2, OUT + 16}), 0u);
  EXPECT_EQ(kit_read64(OUT + 16), 8u);
  EXPECT_EQ(sread(fd, 100), 2);
  // Origins run from 0 to 2, so 3 is refused, as is the next seek, which would land before the
  // start of the file.
  EXPECT_EQ(sc(818, {static_cast<u64>(fd), 0, 3, OUT + 16}), FS_EINVAL);
  EXPECT_EQ(sc(818, {static_cast<u64>(fd), static_cast<u64>(-100), 0, OUT + 16}), FS_EINVAL);
  EXPECT_EQ(sc(809, {static_cast<u64>(fd), REC}), 0u);
  EXPECT_EQ(kit_read32(REC), 0x81A4u);
  EXPECT_EQ(kit_read64(REC + 36), 10u);
  EXPECT_EQ(kit_read64(REC + 44), 4096u);
  EXPECT_EQ(sc(820, {static_cast<u64>(fd), 3}), 0u);
  EXPECT_EQ(sc(804, {static_cast<u64>(fd)}), 0u);
  EXPECT_EQ(fs_test_read(dir_ + "/hdd0/data/ten.bin"), "ab2");

  // A write to a number that holds no stream writes nothing and says so.
  kit_write64(OUT + 8, 77);
  EXPECT_EQ(sc(803, {200, FS_TEST_BUF, 5, OUT + 8}), SYS_EBADF);
  // The 77 must become 0: the count is stored on this error too, so a caller that looks only at it
  // does not see an old value.
  EXPECT_EQ(kit_read64(OUT + 8), 0u);
  EXPECT_EQ(sc(820, {200, 0}), SYS_EBADF);
  EXPECT_EQ(sread(200, 4), -1);
  // A transfer that would pass the end of the guest space ends at it.
  fd = sopen("/dev_hdd0/data/ten.bin", 0);
  // The length does not fit in 32 bits and the file still holds 3 bytes, so the 2 reported can
  // come only from the two addresses left, 0xFFFFFFFE and 0xFFFFFFFF.
  EXPECT_EQ(sc(802, {static_cast<u64>(fd), 0xFFFFFFFE, 0xFFFFFFFFull * 4, OUT + 8}), 0u);
  EXPECT_EQ(kit_read64(OUT + 8), 2u);
  EXPECT_EQ(sc(804, {static_cast<u64>(fd)}), 0u);

  // Truncate and create.
  fd = sopen("/dev_hdd0/data/new.bin", 0x42 | 0x200);
  ASSERT_GE(fd, 3);
  EXPECT_EQ(sc(804, {static_cast<u64>(fd)}), 0u);
  EXPECT_TRUE(host_is_file((dir_ + "/hdd0/data/new.bin").c_str()));
}

TEST_F(sys_fs, status_records_of_host_paths) {
  EXPECT_EQ(sc(808, {0, REC}), FS_EINVAL);
  EXPECT_EQ(sc(808, {fs_guest_text(PATH, "/dev_hdd0/data/ten.bin"), REC}), 0u);
  EXPECT_EQ(kit_read32(REC), 0x81A4u);
  EXPECT_EQ(kit_read64(REC + 36), 10u);
  EXPECT_NE(kit_read64(REC + 20), 0u);
  EXPECT_EQ(sc(808, {fs_guest_text(PATH, "/dev_hdd0/data"), REC}), 0u);
  EXPECT_EQ(kit_read32(REC), 0x41E4u);
  EXPECT_EQ(sc(808, {fs_guest_text(PATH, "/dev_hdd0/none"), REC}), FS_ENOENT);
}

TEST_F(sys_fs, the_image_behind_read_only_opens_and_the_file_calls_descriptors) {
  iso_vfs_reset();
  ASSERT_EQ(iso_vfs_mount_path((kit_test_data() + "/iso/joliet.iso").c_str()), 0);
  // This folder is never created, so the disc paths are not found on the host and the opens have
  // to fall back to the mounted image.
  fs_test_root() = dir_ + "/nodisc";
  const std::string want = fs_test_read(kit_test_data() + "/iso/src/PS3_GAME/USRDIR/DATA/HUNDRED.BIN");
  const i32 fd = sopen("/dev_bdvd/PS3_GAME/USRDIR/DATA/HUNDRED.BIN", 0);
  ASSERT_GE(fd, 3);
  EXPECT_EQ(sread(fd, 60), 60);
  EXPECT_EQ(buf(60), want.substr(0, 60));
  EXPECT_EQ(sc(818, {static_cast<u64>(fd), 95, 0, OUT + 16}), 0u);
  EXPECT_EQ(sread(fd, 60), 5);
  EXPECT_EQ(sc(809, {static_cast<u64>(fd), REC}), 0u);
  // Entries of the image lack the 0x80 bit, owner write in the usual Unix layout, that host
  // entries carry: 0x8124 against 0x81A4 here, 0x4164 against 0x41E4 for the folder below.
  EXPECT_EQ(kit_read32(REC), 0x8124u);
  EXPECT_EQ(kit_read64(REC + 36), 100u);
  EXPECT_EQ(kit_read64(REC + 12), 0u);
  EXPECT_EQ(sc(808, {fs_guest_text(PATH, "/dev_bdvd/PS3_GAME/USRDIR"), REC}), 0u);
  EXPECT_EQ(kit_read32(REC), 0x4164u);
  u32 code = 0;
  EXPECT_EQ(sopen("/dev_bdvd/PS3_GAME/USRDIR/DATA/HUNDRED.BIN", 0x40, &code), -1);  // not read-only
  EXPECT_EQ(code, FS_ENOENT);
  EXPECT_EQ(sc(804, {static_cast<u64>(fd)}), 0u);

  // A descriptor of cellFsOpen: the system calls read it and advance its position.
  const i32 cfd = open("/dev_bdvd/PS3_GAME/USRDIR/DATA/HUNDRED.BIN", 0);
  ASSERT_GE(cfd, 3);
  EXPECT_EQ(sread(cfd, 30), 30);
  EXPECT_EQ(buf(30), want.substr(0, 30));
  // The file call goes on at byte 30, where the system call stopped: both sides move one position,
  // not a copy each.
  EXPECT_EQ(read(cfd, 10), 10);
  EXPECT_EQ(buf(10), want.substr(30, 10));
  EXPECT_EQ(sc(818, {static_cast<u64>(cfd), 0, 2, OUT + 16}), 0u);
  EXPECT_EQ(kit_read64(OUT + 16), 100u);
  EXPECT_EQ(sc(809, {static_cast<u64>(cfd), REC}), 0u);
  EXPECT_EQ(kit_read64(REC + 36), 100u);
  // Reads, seeks and status cross over to the other side's descriptors, but closing does not; the
  // number stays with the file calls until close() below.
  EXPECT_EQ(sc(804, {static_cast<u64>(cfd)}), SYS_EBADF);  // not closed here
  close(cfd);

  // Directories of the image: ".", "..", then the children, each counted 258.
  kit_write32(OUT, 0);
  ASSERT_EQ(sc(805, {fs_guest_text(PATH, "/dev_bdvd/PS3_GAME/USRDIR/DATA"), OUT}), 0u);
  const u32 dfd = kit_read32(OUT);
  std::vector<std::string> names;
  for (;;) {
    // The end of the listing is a successful call with a count of 0, not an error code.
    ASSERT_EQ(sc(806, {dfd, REC, OUT + 8}), 0u);
    if (kit_read64(OUT + 8) == 0) break;
    EXPECT_EQ(kit_read64(OUT + 8), 258u);
    // The name's length comes from the byte at +1, not from a terminator, and the text is copied
    // because the next call overwrites REC.
    names.emplace_back(reinterpret_cast<const char*>(vm_ptr(REC + 2)), kit_read8(REC + 1));
  }
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], ".");
  EXPECT_EQ(names[1], "..");
  EXPECT_EQ(sc(807, {dfd}), 0u);
}

TEST_F(sys_fs, directories_and_changes) {
  // Descriptors 1-64; the 65th answers EMFILE.
  fs_test_write(dir_ + "/hdd0/list/a.txt", "a");
  std::filesystem::create_directories(dir_ + "/hdd0/list/sub");
  std::vector<u32> fds;
  for (int i = 0; i < 64; i++) {
    ASSERT_EQ(sc(805, {fs_guest_text(PATH, "/dev_hdd0/list"), OUT}), 0u);
    fds.push_back(kit_read32(OUT));
  }
  // Directory numbers start at 1, unlike file descriptors, which start at 3.
  EXPECT_EQ(fds.front(), 1u);
  EXPECT_EQ(fds.back(), 64u);
  EXPECT_EQ(sc(805, {fs_guest_text(PATH, "/dev_hdd0/list"), OUT}), FS_EMFILE);
  // A set, because the host may list the entries in any order.
  std::set<std::string> seen;
  for (;;) {
    ASSERT_EQ(sc(806, {fds[0], REC, OUT + 8}), 0u);
    if (kit_read64(OUT + 8) == 0) break;
    const std::string nm(reinterpret_cast<const char*>(vm_ptr(REC + 2)), kit_read8(REC + 1));
    if (nm == "sub") { EXPECT_EQ(kit_read8(REC), 1u); }
    if (nm == "a.txt") { EXPECT_EQ(kit_read8(REC), 2u); }
    seen.insert(nm);
  }
  EXPECT_TRUE(seen.count("a.txt") && seen.count("sub"));
  for (u32 fd : fds) EXPECT_EQ(sc(807, {fd}), 0u);
  EXPECT_EQ(sc(807, {1}), SYS_EBADF);
  EXPECT_EQ(sc(806, {65, REC, OUT}), SYS_EBADF);
  EXPECT_EQ(sc(805, {fs_guest_text(PATH, "/dev_hdd0/none"), OUT}), FS_ENOENT);

  // mkdir, rmdir and unlink with their error codes.
  struct change_case {
    u32 number;
    const char* guest;
    u32 want;
  };
  // The order matters: "made" is created, found to exist and later removed, and a.txt is unlinked
  // last because the "holds a file" and "not a directory" cases need it.
  const change_case cases[] = {
      {811, "/dev_hdd0/made", 0},
      {811, "/dev_hdd0/made", FS_EEXIST},
      {811, "/dev_hdd0/no/such/parent", FS_ENOENT},
      {813, "/dev_hdd0/list", 0x80010036},  // holds a file
      {813, "/dev_hdd0/list/a.txt", FS_ENOTDIR},
      {813, "/dev_hdd0/none", FS_ENOENT},
      {813, "/dev_hdd0/made", 0},
      {814, "/dev_hdd0/list/sub", FS_EISDIR},
      {814, "/dev_hdd0/none", FS_ENOENT},
      {814, "/dev_hdd0/list/a.txt", 0},
  };
  for (const change_case& k : cases) EXPECT_EQ(on_path(k.number, k.guest), k.want) << k.number << " " << k.guest;
  EXPECT_EQ(sc(811, {0}), FS_EINVAL);
  EXPECT_EQ(sc(813, {0}), FS_EINVAL);
  EXPECT_EQ(sc(814, {0}), FS_EINVAL);

  // rename replaces an existing destination.
  fs_test_write(dir_ + "/hdd0/r/from.txt", "new");
  fs_test_write(dir_ + "/hdd0/r/to.txt", "old");
  EXPECT_EQ(sc(812, {fs_guest_text(PATH, "/dev_hdd0/r/from.txt"), fs_guest_text(PATH2, "/dev_hdd0/r/to.txt")}), 0u);
  EXPECT_EQ(fs_test_read(dir_ + "/hdd0/r/to.txt"), "new");
  // The first rename moved from.txt away, so a second one finds no source.
  EXPECT_EQ(sc(812, {fs_guest_text(PATH, "/dev_hdd0/r/from.txt"), fs_guest_text(PATH2, "/dev_hdd0/r/x.txt")}), FS_ENOENT);
  EXPECT_EQ(sc(812, {0, PATH2}), FS_EINVAL);
}

TEST_F(sys_fs, one_number_space_with_the_file_calls) {
  const i32 a = open("/dev_hdd0/data/ten.bin", 0);
  const i32 b = sopen("/dev_hdd0/data/ten.bin", 0);
  ASSERT_GE(a, 3);
  // With a = 3, b is 4; closing a frees 3 for the next system call open, and the file call after
  // it skips 3 and 4 and gets 5.
  EXPECT_EQ(b, a + 1);
  close(a);
  EXPECT_EQ(sopen("/dev_hdd0/data/ten.bin", 0), a);  // the lowest number neither side holds
  EXPECT_EQ(open("/dev_hdd0/data/ten.bin", 0), a + 2);

  // Eight threads opening through both sides at once never receive one number twice.
  sys_fs_reset();
  fs_cellfs_reset();
  // Nothing is closed during the run, so all 8 * 24 = 192 descriptors are live together and a
  // repeated number is a real clash.
  constexpr int kThreads = 8, kOpens = 24;
  // Sized before the threads start, so each one appends only to its own inner vector and no lock
  // is needed.
  std::vector<std::vector<i32>> got(kThreads);
  std::vector<std::thread> threads;
  const std::string host = dir_ + "/hdd0/data/ten.bin";
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Every thread has its own 0x100 bytes, path first and result at +0x80; the shared PATH and
      // OUT would let threads overwrite each other.
      const u32 path = FS_TEST_DATA + 0x4000 + static_cast<u32>(t) * 0x100;
      const u32 out = path + 0x80;
      kit_write_string(path, "/dev_hdd0/data/ten.bin");
      for (int i = 0; i < kOpens; i++) {
        if (t % 2 == 0) {
          std::FILE* f = fs_stream_open_read(host.c_str());
          const i32 fd = fs_alloc_fd(f);
          // A stream that got no number still belongs to this thread and has to be closed here.
          if (fd < 0 && f) std::fclose(f);
          got[t].push_back(fd);
        } else {
          // Calls the table directly because sc() puts every context on the same guest stack; here
          // each thread's stack lies 0x1000 bytes below the previous one.
          ppu_context c = kit_stack_context(FS_TEST_STACK - 0x1000 * static_cast<u32>(t + 1), {path, 0, out});
          const i64 r = g_table[801](&c);
          got[t].push_back(r == 0 ? static_cast<i32>(be_load32(vm_ptr(out))) : -1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<i32> all;
  for (const auto& v : got)
    for (i32 fd : v) {
      // A failed open was recorded as a negative number, so it stops the test here instead of
      // being counted as a descriptor.
      ASSERT_GE(fd, 3);
      EXPECT_TRUE(all.insert(fd).second) << "descriptor " << fd << " given twice";
    }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kOpens));
}
