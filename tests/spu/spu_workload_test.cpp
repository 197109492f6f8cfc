// The SPU workload registry as the translated program and the SPU runtime use it: the
// fingerprint against python's FNV over the fixture files, the cached form, the full
// registry, ELF loading bounds and sizes, the miss report and the cached environment.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "guest_endian.h"
#include "guest_kit.h"
#include "host/host.h"
#include "spu/spu_workload.h"

namespace {

// Checks the SPU workload registry through its public calls: hashing images, registering and
// looking up entries by hash, loading ELF images into local store, reporting misses and reading
// cached environment variables. The registry is state shared by the whole process, so the fixture
// clears it around each test. The loader tests build small images with elf32 and load_header, then
// hand them to spu_elf_load_ls and spu_elf_image_size. The two empty entry functions are only
// compared by address or stored, never called.
void entry_a(spu_context*) {}
void entry_b(spu_context*) {}

class SpuWorkload : public testing::Test {
 protected:
  void SetUp() override {
    // In the threadsafe style the death-test child starts the test binary again and reruns the
    // test up to the death statement, instead of continuing from a bare fork.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    spu_workload_reset_for_tests();
  }
  void TearDown() override { spu_workload_reset_for_tests(); }
};

// A 32-bit big-endian ELF header with `phnum` program headers of stride `phentsize`
// at offset 52, and room for `extra` bytes after them.
std::vector<u8> elf32(u16 phnum, u16 phentsize, u32 extra) {
  // Space is reserved at no less than 32 bytes per header even when the stored field is smaller:
  // elf32(2, 16, 0x40) gives 52 + 64 + 64 = 180 bytes, while the field at byte 42 still says 16.
  const u32 stride = phentsize >= 33 ? phentsize : 32;
  std::vector<u8> b(52 + stride * phnum + extra, 0);
  b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 1, b[5] = 2;
  be_store16(&b[18], 23);
  be_store32(&b[24], 0x80);
  be_store32(&b[28], 52);
  be_store16(&b[42], phentsize);
  be_store16(&b[44], phnum);
  return b;
}
// Fills one loadable (type 1) program header starting at byte `at`. The fields it skips, at +12,
// +24 and +28, stay as the caller left them, and `at` + 24 must not pass the end of the buffer.
void load_header(std::vector<u8>& b, u32 at, u32 offset, u32 vaddr, u32 filesz, u32 memsz) {
  be_store32(&b[at], 1);
  be_store32(&b[at + 4], offset);
  be_store32(&b[at + 8], vaddr);
  be_store32(&b[at + 16], filesz);
  be_store32(&b[at + 20], memsz);
}

TEST_F(SpuWorkload, FingerprintsMatchTheOracle) {
  EXPECT_EQ(spu_image_fingerprint("", 0), 0x14650FB0739D0383ull);
  EXPECT_EQ(spu_image_fingerprint("abc", 3), 0xE16801510DB89EFDull);
  // python3's FNV-1a over every fixture file, from the build's oracle.
  std::ifstream in(kit_fixture_path("spu/spu_elf_oracle.txt"));
  std::string line;
  int files = 0;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string kind, name, k, fnv;
    u64 size = 0;
    if (!(row >> kind) || kind != "file") continue;
    // `k` is a throwaway that swallows the columns this test has no use for; only the name, the
    // size and the last column, a hex hash, are kept.
    row >> name >> k >> size >> k >> k >> k >> fnv;
    const std::vector<u8> bytes = kit_file_bytes(kit_fixture_path(("spu/" + name).c_str()));
    ASSERT_EQ(bytes.size(), size) << name;
    EXPECT_EQ(spu_image_fingerprint(bytes.data(), bytes.size()), std::stoull(fnv, nullptr, 16)) << name;
    // The byte vector is freed on each pass, so a later file may land at an address already seen;
    // the cached form must still give that file's own hash.
    EXPECT_EQ(spu_image_fingerprint_cached(bytes.data(), bytes.size()), std::stoull(fnv, nullptr, 16)) << name;
    // The file's own headers give its whole size.
    EXPECT_EQ(spu_elf_image_size(bytes.data(), bytes.size()), size) << name;
    files++;
  }
  // If the oracle can't be opened the loop body never runs, and without this count the test would
  // pass having checked nothing.
  EXPECT_EQ(files, 4);
}

TEST_F(SpuWorkload, CachedFingerprintMissesAChangedImageAtTheSamePointer) {
  for (u32 length : {7u, 31u, 32u, 100u, 4096u}) {
    std::vector<u8> image(length);
    for (u32 i = 0; i < length; i++) image[i] = static_cast<u8>(i * 7 + 3);
    const u64 first = spu_image_fingerprint_cached(image.data(), length);
    EXPECT_EQ(first, spu_image_fingerprint(image.data(), length)) << length;
    EXPECT_EQ(spu_image_fingerprint_cached(image.data(), length), first) << length;
    for (u32 at : {0u, length / 2, length - 1}) {
      // Flips are not undone, so the three positions build on each other and every check sees an
      // image that differs from the one hashed just before it.
      image[at] ^= 0x40;
      EXPECT_EQ(spu_image_fingerprint_cached(image.data(), length), spu_image_fingerprint(image.data(), length))
          << "length " << length << " byte " << at;
    }
  }
}

TEST_F(SpuWorkload, RegistrationReplacesByFingerprintAndStopsAtTheLimit) {
  spu_workload_register(5, entry_a, 11, "a");
  spu_workload_register(5, entry_b, 12, "b");
  // A null entry function is refused, so the count below stays at 1 and looking up 6 finds
  // nothing.
  spu_workload_register(6, nullptr, 13, "ignored");
  i32 id = -1;
  EXPECT_EQ(spu_workload_count(), 1u);
  EXPECT_EQ(spu_workload_lookup(5, &id), &entry_b);
  EXPECT_EQ(id, 12);
  EXPECT_STREQ(spu_workload_at(0)->name, "b");
  EXPECT_EQ(spu_workload_lookup(6, &id), nullptr);
  // A failed lookup overwrites the id with 0 rather than leaving the 12 from the earlier hit.
  EXPECT_EQ(id, 0);
  // Ends only because each new fingerprint adds one entry. One is already held, so 4095 more are
  // added, 100 to 4194, which leaves 99999 and 99998 unused for the overflow calls.
  for (u64 fp = 100; spu_workload_count() < SPU_WORKLOAD_MAX; fp++) spu_workload_register(fp, entry_a, 1, nullptr);
  testing::internal::CaptureStderr();
  spu_workload_register(99999, entry_a, 1, "late");
  spu_workload_register(99998, entry_a, 1, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[spu_workload] registry full (4096); dropping 'late'\n[spu_workload] registry full (4096); dropping '?'\n");
  EXPECT_EQ(spu_workload_count(), SPU_WORKLOAD_MAX);
  EXPECT_EQ(spu_workload_lookup(99999, nullptr), nullptr);
  // Registration never sets a window: every masked lookup finds nothing.
  u64 fp = 0;
  EXPECT_EQ(spu_workload_lookup_masked("abc", 3, &fp, &id), nullptr);
  EXPECT_EQ(spu_workload_lookup_masked(nullptr, 0, &fp, &id), nullptr);
  EXPECT_EQ(id, 0);
}

TEST_F(SpuWorkload, LoaderBoundsAreCheckedWithoutWrapping) {
  struct row {
    const char* what;
    u32 vaddr, filesz, memsz;
    u32 offset;  // 0: the bytes after the header
    int loaded;
  } rows[] = {
      {"ends exactly at the top of the LS", 0x3FF00, 0x80, 0x100, 0, 1},
      {"one byte past the LS", 0x3FF00, 0x80, 0x101, 0, 0},
      {"memory size wraps 32 bits", 0x100, 0x80, 0xFFFFFF80, 0, 0},
      {"file bytes past the image", 0x100, 0x81, 0x100, 0, 0},
      {"file offset wraps 32 bits", 0x100, 0x80, 0x100, 0xFFFFFFF0, 0},
      {"file size beyond memory size copies the memory size", 0x3FF80, 0x80, 0x40, 0, 1},
  };
  for (const row& r : rows) {
    std::vector<u8> b = elf32(1, 32, 0x80);
    // Byte 84 is 52 + 32, just after the only program header. The image is 212 bytes, so a file
    // size of 0x81 ends at 213, one too far, while offset 0xFFFFFFF0 + 0x80 would wrap to 0x70 and
    // look valid in 32 bits.
    load_header(b, 52, r.offset ? r.offset : 84, r.vaddr, r.filesz, r.memsz);
    // Payload 0xA5, zero fill and the untouched 0xCC are three distinct values, so the checks can
    // tell copied, cleared and unwritten bytes apart.
    for (u32 i = 84; i < b.size(); i++) b[i] = 0xA5;
    std::vector<u8> ls(SPU_LS_SIZE + 64, 0xCC);  // 64 guard bytes past the LS
    u32 entry = 0;
    EXPECT_EQ(spu_elf_load_ls(b.data(), b.size(), ls.data(), &entry), r.loaded) << r.what;
    // Runs for refused rows too: a load that fails must not have touched the guard either.
    for (u32 i = SPU_LS_SIZE; i < ls.size(); i++) ASSERT_EQ(ls[i], 0xCC) << r.what << ": wrote past the LS";
    if (r.loaded) {
      EXPECT_EQ(entry, 0x80u);
      // The copy length is the smaller of the two sizes: 0x80 in the first row, 0x40 in the last,
      // where byte 0x3FFC0 must then still be 0xCC.
      const u32 copied = r.filesz < r.memsz ? r.filesz : r.memsz;
      EXPECT_EQ(ls[r.vaddr], 0xA5) << r.what;
      EXPECT_EQ(ls[r.vaddr + copied - 1], 0xA5) << r.what;
      if (copied < r.memsz) {
        EXPECT_EQ(ls[r.vaddr + copied], 0) << r.what << ": tail zero-filled";
      }
      // Strictly less, because a segment ending at the top has no local store byte after it; the
      // guard loop covers that case.
      if (r.vaddr + r.memsz < SPU_LS_SIZE) {
        EXPECT_EQ(ls[r.vaddr + r.memsz], 0xCC) << r.what;
      }
    }
  }
}

TEST_F(SpuWorkload, StrideAndSizeRules) {
  // A stride field of 16 is read as 32: the second header sits 32 bytes after the first.
  std::vector<u8> b = elf32(2, 16, 0x40);
  load_header(b, 52, 116, 0x1000, 4, 4);
  load_header(b, 84, 120, 0x2000, 4, 4);
  be_store32(&b[116], 0x11111111);
  be_store32(&b[120], 0x22222222);
  std::vector<u8> ls(SPU_LS_SIZE, 0);
  ASSERT_EQ(spu_elf_load_ls(b.data(), b.size(), ls.data(), nullptr), 1);
  EXPECT_EQ(be_load32(&ls[0x1000]), 0x11111111u);
  EXPECT_EQ(be_load32(&ls[0x2000]), 0x22222222u);
  // A 40-byte image has no size and does not load; a little-endian or 64-bit one neither.
  std::vector<u8> small(b.begin(), b.begin() + 40);
  EXPECT_EQ(spu_elf_image_size(small.data(), small.size()), 0u);
  EXPECT_EQ(spu_elf_load_ls(small.data(), small.size(), ls.data(), nullptr), 0);
  for (int field : {4, 5}) {
    std::vector<u8> other = b;
    // Byte 4 is the ELF class, where 2 means 64-bit, and byte 5 the data encoding, where 1 means
    // little-endian.
    other[field] = field == 4 ? 2 : 1;
    EXPECT_EQ(spu_elf_image_size(other.data(), other.size()), 0u) << field;
    EXPECT_EQ(spu_elf_load_ls(other.data(), other.size(), ls.data(), nullptr), 0) << field;
  }
  // Segment ends raise the size (the sizing walk steps by the field as it stands, so only
  // the first header is at its place here); the result is capped at the bytes available.
  EXPECT_EQ(spu_elf_image_size(b.data(), b.size()), 120u);
  EXPECT_EQ(spu_elf_image_size(b.data(), 100), 100u);
}

TEST_F(SpuWorkload, AMissIsReportedOncePerProgram) {
  testing::internal::CaptureStderr();
  spu_workload_report_miss("job", 0x1234, 256, 0x40000000);
  // Same arguments as the call before, so it must add nothing to the captured text.
  spu_workload_report_miss("job", 0x1234, 256, 0x40000000);
  spu_workload_report_miss("task", 0x5678, 16, 0x40000100);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[spu_workload] ERROR: job dispatch of an SPU program with no lifted image (fp=0x0000000000001234 size=256 "
            "owner=0x40000000) -- the program is DROPPED and will never run; anything waiting on it stalls. Lift and "
            "register this image (build_spu_workloads --input). Reported once per program; SPU_MISS_FATAL=1 aborts.\n"
            "[spu_workload] ERROR: task dispatch of an SPU program with no lifted image (fp=0x0000000000005678 size=16 "
            "owner=0x40000100) -- the program is DROPPED and will never run; anything waiting on it stalls. Lift and "
            "register this image (build_spu_workloads --input). Reported once per program; SPU_MISS_FATAL=1 aborts.\n");
}

TEST_F(SpuWorkload, MissFatalAbortsAtTheFirstReport) {
  host_env_set("SPU_MISS_FATAL", "1");
  // The pattern is matched against the child's stderr, so the message has to be written before the
  // abort.
  EXPECT_DEATH(spu_workload_report_miss("job", 0x99, 1, 2), "job dispatch of an SPU program with no lifted image");
  host_env_unset("SPU_MISS_FATAL");
}

TEST_F(SpuWorkload, CachedEnvironmentKeepsTheFirstValueBelowFortyEightCharacters) {
  const std::string n47 = "SPU_TEST_SWITCH_" + std::string(31, 'A');  // 47 characters: cached
  const std::string n48 = "SPU_TEST_SWITCH_" + std::string(32, 'B');  // 48 characters: read every time
  ASSERT_EQ(n47.size(), 47u);
  host_env_set(n47.c_str(), "first");
  host_env_set(n48.c_str(), "first");
  // These first reads must come before the values change below, since it is the read that fixes
  // the cached value, not the set.
  EXPECT_STREQ(spu_getenv_cached(n47.c_str()), "first");
  EXPECT_STREQ(spu_getenv_cached(n48.c_str()), "first");
  host_env_set(n47.c_str(), "second");
  host_env_set(n48.c_str(), "second");
  EXPECT_STREQ(spu_getenv_cached(n47.c_str()), "first");
  EXPECT_STREQ(spu_getenv_cached(n48.c_str()), "second");
  host_env_unset(n47.c_str());
  host_env_unset(n48.c_str());
  EXPECT_EQ(spu_getenv_cached("SPU_TEST_SWITCH_NEVER_SET"), nullptr);
  EXPECT_EQ(spu_getenv_cached(nullptr), nullptr);
}

}  // namespace
