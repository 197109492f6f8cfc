// The file calls on host files, driven by NID as translated code calls them: opens and
// their errors, sequential and positioned transfers, seeks, status records, folders,
// deletion, asynchronous calls and the descriptor space.
#include <cstring>

#include "fs/cellfs_internal.h"
#include "fs_test_util.h"

namespace {

// The three areas share one block of guest memory: PATH has 0x800 bytes before OUT begins, and OUT
// takes 8-byte results, with a second result at OUT + 8. Records go to REC, which keeps them clear
// of the counts written to OUT.
constexpr u32 PATH = FS_TEST_DATA;
constexpr u32 OUT = FS_TEST_DATA + 0x800;
constexpr u32 REC = FS_TEST_DATA + 0x1000;

class cellfs : public fs_test {
 protected:
  void SetUp() override {
    fs_test::SetUp();
    fs_test_write(dir_ + "/hdd0/data/ten.bin", "0123456789");
  }
  // Stages the bytes 1 MiB above FS_TEST_BUF, so a write leaves what an earlier read put there
  // intact for buf(). The result is the count the call stored at OUT. A failed call is reported
  // here but does not stop the test.
  u64 write(i32 fd, const std::string& bytes) {
    kit_write_bytes(FS_TEST_BUF + 0x100000, bytes.data(), static_cast<u32>(bytes.size()));
    EXPECT_EQ(fs_call("cellFsWrite", {static_cast<u64>(fd), FS_TEST_BUF + 0x100000, bytes.size(), OUT}), 0u);
    return kit_read64(OUT);
  }
  // Returns the call's error code and hands the new position back through pos. A negative offset
  // travels as its 64-bit two's complement, so -10 is passed as 0xFFFFFFFFFFFFFFF6. OUT is read
  // whether or not the call succeeded, so pass pos only where success is expected.
  u64 lseek(i32 fd, i64 off, u64 whence, u64* pos = nullptr) {
    const u64 r = fs_call("cellFsLseek", {static_cast<u64>(fd), static_cast<u64>(off), whence, OUT});
    if (pos) *pos = kit_read64(OUT);
    return r;
  }
};

}  // namespace

TEST_F(cellfs, open_errors_and_modes) {
  u32 code = 0;
  EXPECT_EQ(open("/dev_hdd0/data/none.bin", 0, &code), -1);
  EXPECT_EQ(code, FS_ENOENT);
  EXPECT_EQ(open("/dev_hdd0/data", 0, &code), -1);
  EXPECT_EQ(code, FS_EISDIR);
  EXPECT_EQ(open("/dev_hdd0/data/ten.bin", 0x2 | 0x40 | 0x80, &code), -1);  // exclusive create of an existing file
  EXPECT_EQ(code, FS_EEXIST);
  EXPECT_EQ(open("/dev_hdd0/../../outside.bin", 0x2 | 0x40, &code), -1);  // refused, nothing created
  EXPECT_EQ(code, FS_ENOENT);
  // /dev_hdd0 stands for dir_/hdd0, so climbing two levels from it would land the file beside
  // dir_. That is the host path checked here.
  EXPECT_FALSE(host_path_exists((dir_ + "/../outside.bin").c_str()));
  // Write-only without truncate keeps the contents; truncate empties.
  i32 fd = open("/dev_hdd0/data/ten.bin", 0x1);
  ASSERT_GE(fd, 3);
  EXPECT_EQ(write(fd, "ab"), 2u);
  // The descriptor is closed before the host file is read back because its stream is a stdio FILE,
  // and closing it flushes whatever is still buffered.
  close(fd);
  EXPECT_EQ(fs_test_read(dir_ + "/hdd0/data/ten.bin"), "ab23456789");
  fd = open("/dev_hdd0/data/ten.bin", 0x1 | 0x400);  // append
  EXPECT_EQ(write(fd, "Z"), 1u);
  close(fd);
  EXPECT_EQ(fs_test_read(dir_ + "/hdd0/data/ten.bin"), "ab23456789Z");
  fd = open("/dev_hdd0/data/ten.bin", 0x1 | 0x200);
  close(fd);
  EXPECT_EQ(fs_test_read(dir_ + "/hdd0/data/ten.bin"), "");
  fd = open("/dev_hdd0/data/new.bin", 0x2 | 0x40 | 0x80);  // exclusive create of a new file
  EXPECT_GE(fd, 3);
  close(fd);
}

TEST_F(cellfs, sequential_and_positioned_transfers) {
  const i32 fd = open("/dev_hdd0/data/ten.bin", 0x2);
  ASSERT_GE(fd, 3);
  // The file's contents through this test: "0123456789" becomes "012ab56789" after the write at 3,
  // then "012ab567XY" after the positioned write at 8. The sequential position goes 3, 5, 7, and
  // the one-byte read that returns "7" leaves it at 8.
  EXPECT_EQ(read(fd, 3), 3);
  EXPECT_EQ(buf(3), "012");
  // A write right after a read lands at the read's end; a read right after it
  // continues where the write ended.
  EXPECT_EQ(write(fd, "ab"), 2u);
  // C stdio requires a flush or a seek when an update stream changes between writing and reading.
  // The guest makes no such call, so both changes of direction have to work without one.
  EXPECT_EQ(read(fd, 2), 2);
  EXPECT_EQ(buf(2), "56");
  // Positioned transfers leave the sequential position alone.
  kit_write_bytes(FS_TEST_BUF + 0x100, "XY", 2);
  EXPECT_EQ(fs_call("cellFsWriteWithOffset", {static_cast<u64>(fd), 8, FS_TEST_BUF + 0x100, 2, OUT}), 0u);
  EXPECT_EQ(kit_read64(OUT), 2u);
  EXPECT_EQ(fs_call("cellFsReadWithOffset", {static_cast<u64>(fd), 0, FS_TEST_BUF, 4, OUT}), 0u);
  EXPECT_EQ(buf(4), "012a");
  EXPECT_EQ(read(fd, 1), 1);
  EXPECT_EQ(buf(1), "7");
  // At the end: 100 asked 10 before the end reports 10, then 0.
  u64 pos = 0;
  // Whence 2 counts from the end, so -10 in a 10-byte file gives position 0.
  EXPECT_EQ(lseek(fd, -10, 2, &pos), 0u);
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(read(fd, 100), 10);
  EXPECT_EQ(buf(10), "012ab567XY");
  EXPECT_EQ(read(fd, 100), 0);
  // Seeks: whence 3 and a negative position are refused, the position stays.
  EXPECT_EQ(lseek(fd, 0, 3), FS_EINVAL);
  EXPECT_EQ(lseek(fd, -1, 0), FS_EINVAL);
  EXPECT_EQ(lseek(fd, 0, 1, &pos), 0u);
  EXPECT_EQ(pos, 10u);
  EXPECT_EQ(lseek(fd, 3, 0, &pos), 0u);
  EXPECT_EQ(read(fd, 2), 2);
  EXPECT_EQ(buf(2), "ab");
  // Ftruncate extends and shortens without moving the position.
  EXPECT_EQ(fs_call("cellFsFtruncate", {static_cast<u64>(fd), 4}), 0u);
  // The descriptor is still open here, so the shorter length has to reach the host file without
  // waiting for the close.
  EXPECT_EQ(fs_test_read(dir_ + "/hdd0/data/ten.bin"), "012a");
  close(fd);
  // Descriptors that hold nothing.
  EXPECT_EQ(read(fd, 1), -1);
  // 300 lies above the highest descriptor, 255, and must be refused like a closed number instead
  // of being used as an index.
  EXPECT_EQ(fs_call("cellFsRead", {300, FS_TEST_BUF, 1, OUT}), FS_EBADF);
  EXPECT_EQ(fs_call("cellFsWrite", {static_cast<u64>(fd), FS_TEST_BUF, 1, OUT}), FS_EBADF);
  EXPECT_EQ(lseek(fd, 0, 0), FS_EBADF);
  EXPECT_EQ(fs_call("cellFsFstat", {static_cast<u64>(fd), REC}), FS_EBADF);
  // Closing a number that is already closed answers 0, unlike the other calls on it, which answer
  // FS_EBADF.
  EXPECT_EQ(fs_call("cellFsClose", {static_cast<u64>(fd)}), 0u);
}

TEST_F(cellfs, transfers_stop_at_the_top_of_the_guest_space) {
  const i32 fd = open("/dev_hdd0/data/ten.bin", 0);
  ASSERT_GE(fd, 3);
  // 8 bytes asked at 4 below 2^32: 4 read, nothing written past the space.
  EXPECT_EQ(fs_call("cellFsRead", {static_cast<u64>(fd), 0xFFFFFFFCull, 8, OUT}), 0u);
  EXPECT_EQ(kit_read64(OUT), 4u);
  // The characters "0123" are the bytes 30 31 32 33, read back as one big-endian word.
  EXPECT_EQ(kit_read32(0xFFFFFFFC), 0x30313233u);
  // The length 2^32 does not fit in 32 bits: cut to a 32-bit value it would be 0 and nothing would
  // be read. Kept whole, it is limited to the 2 bytes left above 0xFFFFFFFE.
  EXPECT_EQ(fs_call("cellFsReadWithOffset", {static_cast<u64>(fd), 0, 0xFFFFFFFEull, 0x100000000ull, OUT}), 0u);
  EXPECT_EQ(kit_read64(OUT), 2u);
  close(fd);
}

TEST_F(cellfs, status_records) {
  kit_write_string(PATH, "/dev_hdd0/data/ten.bin");
  ASSERT_EQ(fs_call("cellFsStat", {PATH, REC}), 0u);
  // The mode word joins the file type and the permissions: 0x8000 for a regular file plus octal
  // 0666 (0x1B6). The folder below gives 0x4000 plus octal 0777 (0x1FF). The size is at offset 36
  // and the block size at 44.
  EXPECT_EQ(kit_read32(REC + 0), 0x81B6u);
  EXPECT_EQ(kit_read64(REC + 36), 10u);
  EXPECT_EQ(kit_read64(REC + 44), 512u);
  EXPECT_NE(kit_read64(REC + 20), 0u);  // modification time
  // The trailing slash must not keep the folder from being found.
  kit_write_string(PATH, "/dev_hdd0/data/");
  ASSERT_EQ(fs_call("cellFsStat", {PATH, REC}), 0u);
  EXPECT_EQ(kit_read32(REC + 0), 0x41FFu);
  kit_write_string(PATH, "/dev_hdd0/data/none");
  EXPECT_EQ(fs_call("cellFsStat", {PATH, REC}), FS_ENOENT);
  const i32 fd = open("/dev_hdd0/data/ten.bin", 0);
  EXPECT_EQ(read(fd, 3), 3);
  ASSERT_EQ(fs_call("cellFsFstat", {static_cast<u64>(fd), REC}), 0u);
  EXPECT_EQ(kit_read32(REC + 0), 0x81B6u);
  EXPECT_EQ(kit_read64(REC + 36), 10u);
  EXPECT_EQ(read(fd, 1), 1);  // fstat kept the position
  EXPECT_EQ(buf(1), "3");
  close(fd);
}

TEST_F(cellfs, block_and_free_sizes) {
  ASSERT_EQ(fs_call("cellFsGetFreeSize", {PATH, OUT, OUT + 8}), 0u);
  // The block size is a 32-bit word here, while the free block count after it is 64 bits wide.
  // 0x800000 blocks of 4096 bytes make 32 GiB. cellFsGetBlockSize instead writes two 64-bit
  // values.
  EXPECT_EQ(kit_read32(OUT), 4096u);
  EXPECT_EQ(kit_read64(OUT + 8), 0x800000u);
  ASSERT_EQ(fs_call("cellFsGetBlockSize", {PATH, OUT, OUT + 8}), 0u);
  EXPECT_EQ(kit_read64(OUT), 4096u);
  EXPECT_EQ(kit_read64(OUT + 8), 4096u);
  env_.set("PS3_FS_BLOCK_SIZE", "0x10000");
  // Registering again makes the calls pick up the block size just set; the value may be written in
  // hex.
  fs_register_cellfs();
  const i32 fd = open("/dev_hdd0/data/ten.bin", 0);
  ASSERT_EQ(fs_call("cellFsFGetBlockSize", {static_cast<u64>(fd), OUT, OUT + 8}), 0u);
  EXPECT_EQ(kit_read64(OUT), 65536u);
  EXPECT_EQ(kit_read64(OUT + 8), 65536u);
  ASSERT_EQ(fs_call("cellFsGetBlockSize", {PATH, OUT, OUT + 8}), 0u);
  EXPECT_EQ(kit_read64(OUT + 8), 65536u);
  close(fd);
  EXPECT_EQ(fs_call("cellFsFGetBlockSize", {static_cast<u64>(fd), OUT, OUT + 8}), FS_EBADF);
}

TEST_F(cellfs, lowest_free_descriptor) {
  const i32 a = open("/dev_hdd0/data/ten.bin", 0);
  const i32 b = open("/dev_hdd0/data/ten.bin", 0);
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 4);
  close(a);
  EXPECT_EQ(open("/dev_hdd0/data/ten.bin", 0), 3);
  // A number the system calls hold is skipped.
  g_fs_hooks.sys_fs_fd_in_use = [](i32 fd) { return fd == 5; };
  EXPECT_EQ(open("/dev_hdd0/data/ten.bin", 0), 6);
  // The hooks are global, so it is cleared before the fill loop, which expects to get 5 itself.
  g_fs_hooks.sys_fs_fd_in_use = nullptr;
  // The table fills at 255; the next open answers no free descriptor.
  for (i32 fd = 5; fd < 256; fd++) {
    // 6 is still open from the hook check above, so the loop expects 5 and then 7 to 255.
    if (fd == 6) continue;
    EXPECT_EQ(open("/dev_hdd0/data/ten.bin", 0), fd);
  }
  u32 code = 0;
  EXPECT_EQ(open("/dev_hdd0/data/ten.bin", 0, &code), -1);
  EXPECT_EQ(code, FS_EMFILE);
}

// The stream is shared by count: the descriptor holds one share and each pin another. Closing
// gives up the number at once, but the FILE lives until the last share is dropped, so a transfer
// under way never loses its stream.
TEST_F(cellfs, close_waits_for_a_transfer_in_progress) {
  const i32 fd = open("/dev_hdd0/data/ten.bin", 0);
  fs_stream_ref* ref = fs_stream_pin(fd);  // a read running on another thread
  ASSERT_NE(ref, nullptr);
  close(fd);
  EXPECT_EQ(fs_fd_file(fd), nullptr);  // the number is free again ...
  char c = 0;
  EXPECT_EQ(std::fread(&c, 1, 1, ref->file), 1u);  // ... and the reader's stream still open
  EXPECT_EQ(c, '0');
  fs_stream_unpin(ref);  // the last user closes it
  EXPECT_EQ(open("/dev_hdd0/data/ten.bin", 0), fd);
}

TEST_F(cellfs, folders_and_listing) {
  kit_write_string(PATH, "/dev_hdd0/a/b/c/");
  EXPECT_EQ(fs_call("cellFsMkdir", {PATH, 0777}), 0u);
  EXPECT_TRUE(host_is_dir((dir_ + "/hdd0/a/b/c").c_str()));
  EXPECT_EQ(fs_call("cellFsMkdir", {PATH, 0777}), 0u);  // already there
  kit_write_string(PATH, "/dev_hdd0/data/ten.bin/sub");  // under a file: fails
  EXPECT_EQ(fs_call("cellFsMkdir", {PATH, 0777}), FS_EIO);
  fs_test_write(dir_ + "/hdd0/a/f.txt", "xyz");
  kit_write_string(PATH, "/dev_hdd0/a");
  ASSERT_EQ(fs_call("cellFsOpendir", {PATH, OUT}), 0u);
  const u32 fd = kit_read32(OUT);
  std::vector<std::pair<std::string, u8>> seen;
  // A count of 0 marks the end of the listing. The limit of 10 turns a listing that never ends
  // into a failed comparison instead of a hang.
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(fs_call("cellFsReaddir", {fd, REC, OUT + 8}), 0u);
    if (kit_read64(OUT + 8) == 0) break;
    // A record is 258 bytes: the type, the name's length and 256 bytes for the name, which starts
    // at offset 2. Type 1 is a folder and 2 a file.
    EXPECT_EQ(kit_read64(OUT + 8), 258u);
    seen.emplace_back(kit_read_string(REC + 2), kit_read8(REC));
    EXPECT_EQ(kit_read8(REC + 1), seen.back().first.size());
  }
  // Hosts list a folder in no fixed order, so the names are sorted before they are compared.
  std::sort(seen.begin(), seen.end());
  const std::vector<std::pair<std::string, u8>> want = {{".", 1}, {"..", 1}, {"b", 1}, {"f.txt", 2}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(fs_call("cellFsClosedir", {fd}), 0u);
  // Several at once: 311 bytes hold no record; 312 x 4 hold all four.
  ASSERT_EQ(fs_call("cellFsOpendir", {PATH, OUT}), 0u);
  const u32 d2 = kit_read32(OUT);
  EXPECT_EQ(fs_call("cellFsGetDirectoryEntries", {d2, FS_TEST_BUF, 311, OUT + 8}), 0u);
  EXPECT_EQ(kit_read32(OUT + 8), 0u);
  // The earlier call, too small for a record, must not have used up an entry: all four still
  // arrive here. There is room for eight, and the count reports only those filled in.
  EXPECT_EQ(fs_call("cellFsGetDirectoryEntries", {d2, FS_TEST_BUF, 312 * 8, OUT + 8}), 0u);
  EXPECT_EQ(kit_read32(OUT + 8), 4u);
  bool saw_file = false;
  for (u32 i = 0; i < 4; i++) {
    // Each 312-byte record starts with the status fields at the same offsets as cellFsStat. The
    // type follows at 52, the name's length at 53 and the name at 54.
    const u32 at = FS_TEST_BUF + i * 312;
    if (kit_read_string(at + 54) == "f.txt") {
      saw_file = true;
      EXPECT_EQ(kit_read32(at) & 0xF000u, 0x8000u);
      EXPECT_EQ(kit_read64(at + 36), 3u);
      EXPECT_EQ(kit_read8(at + 52), 2u);
    }
  }
  EXPECT_TRUE(saw_file);
  EXPECT_EQ(fs_call("cellFsGetDirectoryEntries", {d2, 0, 312, OUT + 8}), FS_EFAULT);
  // Only 256 bytes remain above 0xFFFFFF00, so a 312-byte record would run past the top of the
  // guest space. Here the call is refused, whereas cellFsRead shortens its transfer.
  EXPECT_EQ(fs_call("cellFsGetDirectoryEntries", {d2, 0xFFFFFF00ull, 312, OUT + 8}), FS_EFAULT);
  EXPECT_EQ(fs_call("cellFsClosedir", {d2}), 0u);
  EXPECT_EQ(fs_call("cellFsGetDirectoryEntries", {d2, FS_TEST_BUF, 312, OUT + 8}), FS_EBADF);
  kit_write_string(PATH, "/dev_hdd0/none");
  EXPECT_EQ(fs_call("cellFsOpendir", {PATH, OUT}), FS_ENOENT);
}

TEST_F(cellfs, unlink_errors) {
  const struct {
    const char* guest;
    u32 code;
  } cases[] = {
      {"/dev_hdd0/data/ten.bin", 0},
      {"/dev_hdd0/data/ten.bin", FS_ENOENT},
      {"/dev_hdd0/data", FS_EISDIR},
      {"/dev_hdd0/../x", FS_ENOENT},
  };
  // The order of the rows matters: the first deletes ten.bin, so the same path in the second row
  // finds nothing.
  for (const auto& t : cases) {
    kit_write_string(PATH, t.guest);
    EXPECT_EQ(fs_call("cellFsUnlink", {PATH}), t.code) << t.guest;
  }
  EXPECT_EQ(fs_call("cellFsUnlink", {0}), FS_EINVAL);
  EXPECT_FALSE(host_path_exists((dir_ + "/hdd0/data/ten.bin").c_str()));
}

namespace {
u64 g_cb_args[4];
int g_cb_calls;
// Guest calls pass their arguments from r3 upward, so r3 to r6 hold the callback's four. They are
// copied into globals for the test to check once the call returns.
void aio_callback(ppu_context* c) {
  for (int i = 0; i < 4; i++) g_cb_args[i] = c->gpr[3 + i];
  g_cb_calls++;
}
constexpr u32 CB_CODE = 0x00020000;
// A guest function pointer is the address of a descriptor that holds the code address, so CB_OPD
// is passed to the calls and CB_CODE is what gets registered.
constexpr u32 CB_OPD = 0x00030000;
}  // namespace

TEST_F(cellfs, aio_calls_back_before_returning) {
  kit_register(CB_CODE, aio_callback);
  kit_write_opd(CB_OPD, CB_CODE, 0);
  const i32 fd = open("/dev_hdd0/data/ten.bin", 0x2);
  // The request block holds the descriptor at 0, the file offset at 8, the buffer at 16 and the
  // size at 24. Asking for 100 bytes at offset 6 of a 10-byte file transfers 4.
  kit_write32(REC + 0, static_cast<u32>(fd));
  kit_write64(REC + 8, 6);
  kit_write32(REC + 16, FS_TEST_BUF);
  kit_write64(REC + 24, 100);
  g_cb_calls = 0;
  ASSERT_EQ(fs_call("cellFsAioRead", {REC, OUT, CB_OPD}), 0u);
  ASSERT_EQ(g_cb_calls, 1);
  const u32 id = kit_read32(OUT);
  // The callback receives the request block's address, the error code, the request's id as stored
  // at OUT, and the number of bytes transferred.
  EXPECT_EQ(g_cb_args[0], REC);
  EXPECT_EQ(g_cb_args[1], 0u);
  EXPECT_EQ(g_cb_args[2], id);
  EXPECT_EQ(g_cb_args[3], 4u);
  EXPECT_EQ(buf(4), "6789");
  EXPECT_EQ(read(fd, 2), 2);  // the sequential position stayed at 0
  EXPECT_EQ(buf(2), "01");
  // A write, then a descriptor that holds nothing.
  kit_write_bytes(FS_TEST_BUF, "QQ", 2);
  kit_write64(REC + 8, 0);
  kit_write64(REC + 24, 2);
  ASSERT_EQ(fs_call("cellFsAioWrite", {REC, OUT, CB_OPD}), 0u);
  EXPECT_EQ(g_cb_args[1], 0u);
  EXPECT_EQ(g_cb_args[3], 2u);
  EXPECT_GT(kit_read32(OUT), id);
  close(fd);
  EXPECT_EQ(fs_test_read(dir_ + "/hdd0/data/ten.bin"), "QQ23456789");
  // The call itself still answers 0 for a closed descriptor. The error reaches the guest only
  // through the callback, which therefore has to run for failed requests too.
  ASSERT_EQ(fs_call("cellFsAioRead", {REC, OUT, CB_OPD}), 0u);
  EXPECT_EQ(g_cb_calls, 3);
  EXPECT_EQ(g_cb_args[1], FS_ENOENT);
  EXPECT_EQ(g_cb_args[3], 0u);
}

TEST_F(cellfs, main_registry_rows_forward_to_the_overrides) {
  ppu_hle_reset();
  ppu_hle_init();  // main rows only: the override rows are not entered
  EXPECT_EQ(ppu_hle_main_handler(ppu_hle_nid_from_name("cellFsOpen")), &cellFsOpen_main);
  const i32 fd = open("/dev_hdd0/data/ten.bin", 0);
  EXPECT_EQ(fd, 3);
  EXPECT_EQ(read(fd, 4), 4);
  EXPECT_EQ(buf(4), "0123");
  close(fd);
  // The pseudo-NID rows take host pointers.
  char out[1024];
  const hle_fn tr = ppu_hle_main_handler(0x49D0EB77);
  ASSERT_NE(tr, nullptr);
  // The handler is called directly because its arguments are host addresses, not guest ones.
  EXPECT_EQ(tr(reinterpret_cast<u64>("/dev_hdd0/x"), reinterpret_cast<u64>(out), sizeof out, 0, 0, 0, 0, 0), 0u);
  EXPECT_NE(std::strstr(out, "dev_hdd0"), nullptr);
}

TEST_F(cellfs, diagnostic_switches) {
  fs_test_write(dir_ + "/hdd0/data/intro.usm", std::string(60000, 'M'));
  env_.set("PS3_FSLOG_READS", "4");
  env_.set("PS3_FSLOG_EOF", "3,4");
  env_.set("FS_FSTAT_CAP", "6");
  env_.set("FS_FSTAT_CAP_PATH", "ten");
  env_.set("PS3_FSLOG_BT", "1");
  // The switches have to be set before this call, which puts them into effect. PS3_FSLOG_EOF names
  // descriptor 3 and offset 4, so ten.bin must be the first file opened.
  fs_register_cellfs();
  testing::internal::CaptureStderr();
  const i32 a = open("/dev_hdd0/data/ten.bin", 0x2);   // 3: reads from 4 on report 0
  const i32 b = open("/dev_hdd0/data/intro.usm", 0);   // 4: a movie
  EXPECT_EQ(read(a, 3), 3);
  EXPECT_EQ(read(a, 3), 3);   // starts below 4
  EXPECT_EQ(read(a, 3), 0);   // starts at 6, at or beyond 4
  EXPECT_EQ(read(b, 10), 10);
  ASSERT_EQ(fs_call("cellFsFstat", {static_cast<u64>(a), REC}), 0u);
  EXPECT_EQ(kit_read64(REC + 36), 6u);  // capped for a path holding "ten"
  ASSERT_EQ(fs_call("cellFsFstat", {static_cast<u64>(b), REC}), 0u);
  // This file is far larger than the cap, but its path does not hold "ten", so its size is
  // reported unchanged.
  EXPECT_EQ(kit_read64(REC + 36), 60000u);
  EXPECT_EQ(write(a, "volume=3"), 8u);
  close(b);
  close(a);
  // The capture ends after both closes because the close of fd 4 is one of the lines looked for.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[fs] open '/dev_hdd0/data/ten.bin' -> fd 3\n"), std::string::npos) << err;
  // Only three bytes were read, "012", so the last byte of the logged word is zero.
  EXPECT_NE(err.find("[fs] read fd=3 nbytes=3 -> 3 (magic=30313200, total=3)  <= FIRST READ ON THIS FD\n"),
            std::string::npos) << err;
  EXPECT_NE(err.find("[fsread] fd=4 nbytes=10 -> 10"), std::string::npos) << err;
  EXPECT_NE(err.find("[USMRD] read fd=4"), std::string::npos) << err;
  EXPECT_NE(err.find("[USMRD] close fd=4"), std::string::npos) << err;
  EXPECT_NE(err.find("[cfgbt] write of 8 bytes holding 'volume'"), std::string::npos) << err;
  EXPECT_NE(err.find("PS3_FSLOG_EOF: fd 3"), std::string::npos) << err;
}

TEST_F(cellfs, reads_into_guest_pages_never_touched) {
  // A bulk host read into reserved pages that nothing has touched yet: the pages are
  // committed first (Windows fails such a read otherwise), and nothing else is written.
  std::string big(3 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide a page size, so a page that is
  // missing or misplaced shows up in the comparison.
  for (std::size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 13 % 251);
  fs_test_write(dir_ + "/hdd0/data/big.bin", big);
  const i32 fd = open("/dev_hdd0/data/big.bin", 0);
  constexpr u32 fresh = 0x3A000000;  // used by no other test
  // Starting one byte into the page leaves an untouched byte before the data as well as after it.
  // Both must still be zero, which shows that the read stayed within its range.
  ASSERT_EQ(fs_call("cellFsRead", {static_cast<u64>(fd), fresh + 1, big.size(), OUT}), 0u);
  EXPECT_EQ(kit_read64(OUT), big.size());
  std::string back(big.size(), '\0');
  kit_read_bytes(fresh + 1, back.data(), static_cast<u32>(back.size()));
  EXPECT_TRUE(back == big);
  EXPECT_EQ(kit_read8(fresh), 0u);
  EXPECT_EQ(kit_read8(fresh + 1 + static_cast<u32>(big.size())), 0u);
  close(fd);
}
