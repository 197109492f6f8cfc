// SPU images as the game builds them: segment tables from ELF files made by the cross
// tools (readelf's reading of each file is the oracle), the table and staging areas,
// the open call's limits and paths, the import lookup, and the firmware rows.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fs/fs_internal.h"
#include "guest_kit.h"
#include "hle/hle.h"
#include "host/host.h"
#include "lv2/lv2.h"
#include "lv2/lv2_overrides.h"
#include "ppu/vm.h"
#include "spu/spu_channels.h"
#include "spu/spu_image.h"
#include "spu/spu_limits.h"
#include "spu/spu_workload.h"

namespace {

constexpr u32 ELF_EA = 0x30000000;    // where a test places an ELF
constexpr u32 IMAGE_EA = 0x30200000;  // the sys_spu_image record
constexpr u32 PATH_EA = 0x30210000;

struct oracle_load {
  u32 offset, vaddr, filesz, memsz;
};
struct oracle_file {
  std::string name;
  u32 size = 0;
  u32 entry = 0;
  u64 fnv = 0;
  std::vector<oracle_load> loads;
};

std::vector<oracle_file> load_oracle() {
  std::vector<oracle_file> files;
  std::ifstream in(kit_fixture_path("spu/spu_elf_oracle.txt"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string kind;
    row >> kind;
    if (kind == "file") {
      oracle_file f;
      std::string k, entry, fnv;
      row >> f.name >> k >> f.size >> k >> entry >> k >> fnv;
      f.entry = static_cast<u32>(std::stoul(entry, nullptr, 16));
      f.fnv = std::stoull(fnv, nullptr, 16);
      files.push_back(f);
    } else if (kind == "load" && !files.empty()) {
      std::string a, b, c, d;
      row >> a >> b >> c >> d;
      files.back().loads.push_back({static_cast<u32>(std::stoul(a, nullptr, 16)), static_cast<u32>(std::stoul(b, nullptr, 16)),
                                    static_cast<u32>(std::stoul(c, nullptr, 16)), static_cast<u32>(std::stoul(d, nullptr, 16))});
    }
  }
  return files;
}

struct seg {
  u32 type, ls, size, hi, lo;
  bool operator==(const seg&) const = default;
};
std::ostream& operator<<(std::ostream& o, const seg& s) {
  return o << "{" << s.type << " ls=0x" << std::hex << s.ls << " size=0x" << s.size << " src=0x" << s.hi << ":0x" << s.lo
           << std::dec << "}";
}

// The entries an importer must make from readelf's headers: a copy per loadable header
// and a fill for its tail while fewer than 31 entries preceded the copy, at most 32.
std::vector<seg> expected_entries(const oracle_file& f, u32 elf) {
  std::vector<seg> out;
  for (const oracle_load& l : f.loads) {
    if (out.size() >= 32) break;
    out.push_back({1, l.vaddr, l.filesz, elf + l.offset, elf + l.offset});
    if (l.filesz < l.memsz && out.size() < 32) out.push_back({2, l.vaddr + l.filesz, l.memsz - l.filesz, 0, 0});
  }
  return out;
}

std::vector<seg> table_of(u32 image) {
  std::vector<seg> out;
  const u32 table = kit_read32(image + 8);
  const i32 n = static_cast<i32>(kit_read32(image + 12));
  for (i32 i = 0; i < n; i++) {
    const u32 e = table + 24 * i;
    out.push_back({kit_read32(e), kit_read32(e + 4), kit_read32(e + 8), kit_read32(e + 16), kit_read32(e + 20)});
  }
  return out;
}

void place(u32 ea, const std::vector<u8>& bytes) { kit_write_bytes(ea, bytes.data(), static_cast<u32>(bytes.size())); }

ppu_context ctx_with(std::initializer_list<u64> args) {
  ppu_context c{};
  u32 r = 3;
  for (u64 a : args) c.gpr[r++] = a;
  return c;
}

// The environment variable set for one test, restored afterwards.
struct env_guard {
  std::string name, old;
  bool had;
  env_guard(const char* n, const std::string& v) : name(n) {
    const char* o = host_env_get(n);
    had = o != nullptr;
    if (had) old = o;
    host_env_set(n, v.c_str());
  }
  ~env_guard() {
    if (had) host_env_set(name.c_str(), old.c_str());
    else host_env_unset(name.c_str());
  }
};

class SpuImage : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(kit_guest_space(), nullptr);
    spu_image_reset_for_tests();
    spu_workload_reset_for_tests();
    for (u32 i = 0; i < 16; i += 4) kit_write32(IMAGE_EA + i, 0xEEEEEEEE);
  }
  void TearDown() override {
    spu_image_reset_for_tests();
    spu_workload_reset_for_tests();
  }
};

TEST_F(SpuImage, BothImportersBuildReadelfsSegmentsWithTheThirtyTwoEntryCap) {
  const std::vector<oracle_file> files = load_oracle();
  ASSERT_EQ(files.size(), 4u) << "the build did not write spu/spu_elf_oracle.txt";
  // The Part's counts, beside the oracle: one header 0x1000/0x3000 makes a copy and a
  // fill; 1 + 16 headers needing fills stop at 32 with the last fill left out; 16 pairs.
  const std::map<std::string, u32> counts = {
      {"spu_one_header.elf", 2}, {"spu_cap17.elf", 32}, {"spu_pairs16.elf", 32}, {"spu_no_phdrs.elf", 0}};
  for (const oracle_file& f : files) {
    const std::vector<u8> bytes = kit_file_bytes(kit_fixture_path(("spu/" + f.name).c_str()));
    ASSERT_EQ(bytes.size(), f.size) << f.name;
    place(ELF_EA, bytes);
    const std::vector<seg> want = expected_entries(f, ELF_EA);
    EXPECT_EQ(want.size(), counts.at(f.name)) << f.name;
    for (int importer = 0; importer < 2; importer++) {
      spu_image_reset_for_tests();
      for (u32 i = 0; i < 16; i += 4) kit_write32(IMAGE_EA + i, 0xEEEEEEEE);
      ppu_context c = ctx_with({IMAGE_EA, ELF_EA, 0, 0});
      testing::internal::CaptureStdout();
      if (importer == 0) _sys_spu_image_import(&c);
      else c.gpr[3] = static_cast<u64>(sys_spu_image_import(&c));
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(c.gpr[3], 0u) << f.name;
      EXPECT_EQ(kit_read32(IMAGE_EA), 0u) << f.name;
      EXPECT_EQ(kit_read32(IMAGE_EA + 4), f.entry) << f.name;
      EXPECT_EQ(kit_read32(IMAGE_EA + 12), want.size()) << f.name;
      EXPECT_EQ(table_of(IMAGE_EA), want) << f.name << " importer " << importer;
      if (want.empty()) {
        EXPECT_EQ(kit_read32(IMAGE_EA + 8), 0u);
        EXPECT_EQ(spu_segment_table_next(), SPU_SEGMENT_AREA_BASE);
      } else {
        EXPECT_EQ(kit_read32(IMAGE_EA + 8), SPU_SEGMENT_AREA_BASE);
        EXPECT_EQ(spu_segment_table_next(), SPU_SEGMENT_AREA_BASE + 24 * want.size());
      }
      if (importer == 0) {
        char line[128];
        std::snprintf(line, sizeof line, "[HLE] _sys_spu_image_import -> entry=0x%05X nsegs=%d machine=23 (SPU=23)\n",
                      f.entry, static_cast<int>(want.size()));
        EXPECT_NE(out.find(line), std::string::npos) << out;
        EXPECT_EQ(spu_image_import_lookup(IMAGE_EA), ELF_EA);
        if (!want.empty()) {
          EXPECT_EQ(spu_last_import.source, want.front().lo);
          EXPECT_EQ(spu_last_import.ls_span, want.back().ls - want.front().ls);
        }
      } else {
        char line[128];
        std::snprintf(line, sizeof line, "[SPU] image_import img=0x%08X src=0x%08X -> entry=0x%05X nsegs=%d\n", IMAGE_EA,
                      ELF_EA, f.entry, static_cast<int>(want.size()));
        EXPECT_NE(out.find(line), std::string::npos) << out;
        EXPECT_EQ(spu_image_import_lookup(IMAGE_EA), 0u) << "the system call records no pair";
      }
    }
  }
}

TEST_F(SpuImage, TablesWrapBeforeTheyWouldReachTheStagingArea) {
  const std::vector<u8> bytes = kit_file_bytes(kit_fixture_path("spu/spu_one_header.elf"));
  place(ELF_EA, bytes);
  kit_write32(SPU_STAGING_BASE, 0x5AFE5AFE);  // a staged file's first word
  struct row {
    u32 position;    // the position before the import of a two-entry table
    u32 table;       // where the table must be written
    u32 next;        // the position afterwards
  } rows[] = {
      {SPU_SEGMENT_AREA_END - 24, SPU_SEGMENT_AREA_BASE, SPU_SEGMENT_AREA_BASE + 48},  // would pass: wraps first
      {SPU_SEGMENT_AREA_END - 48, SPU_SEGMENT_AREA_END - 48, SPU_SEGMENT_AREA_BASE},   // ends exactly at the end
      {SPU_SEGMENT_AREA_BASE + 24, SPU_SEGMENT_AREA_BASE + 24, SPU_SEGMENT_AREA_BASE + 72},
      {0x0DFFFFE8, SPU_SEGMENT_AREA_BASE, SPU_SEGMENT_AREA_BASE + 48},  // a position from the old, larger area
  };
  for (const row& r : rows) {
    spu_segment_table_next_set(r.position);
    ppu_context c = ctx_with({IMAGE_EA, ELF_EA});
    testing::internal::CaptureStdout();
    _sys_spu_image_import(&c);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(kit_read32(IMAGE_EA + 8), r.table) << std::hex << r.position;
    EXPECT_EQ(spu_segment_table_next(), r.next) << std::hex << r.position;
  }
  EXPECT_EQ(kit_read32(SPU_STAGING_BASE), 0x5AFE5AFEu) << "a table ran into the staging area";
}

TEST_F(SpuImage, ImportLookupUpdatesInPlaceAndIgnoresWhatIsNoElf) {
  const std::vector<u8> bytes = kit_file_bytes(kit_fixture_path("spu/spu_one_header.elf"));
  place(ELF_EA, bytes);
  place(ELF_EA + 0x10000, bytes);
  kit_write32(ELF_EA + 0x20000, 0x12345678);  // not an ELF
  testing::internal::CaptureStdout();
  ppu_context c = ctx_with({IMAGE_EA, ELF_EA});
  _sys_spu_image_import(&c);
  c = ctx_with({IMAGE_EA, ELF_EA + 0x10000});
  _sys_spu_image_import(&c);
  EXPECT_EQ(spu_image_import_lookup(IMAGE_EA), ELF_EA + 0x10000) << "the re-import updates its entry";
  // Without the magic, or with a zero argument, r3 = 0 and the record is untouched.
  for (u32 i = 0; i < 16; i += 4) kit_write32(IMAGE_EA + 0x100 + i, 0xEEEEEEEE);
  for (auto args : {std::pair<u32, u32>{IMAGE_EA + 0x100, ELF_EA + 0x20000}, {IMAGE_EA + 0x100, 0}, {0, ELF_EA}}) {
    c = ctx_with({args.first, args.second});
    _sys_spu_image_import(&c);
    EXPECT_EQ(c.gpr[3], 0u);
    EXPECT_EQ(kit_read32(IMAGE_EA + 0x100), 0xEEEEEEEEu);
    EXPECT_EQ(kit_read32(IMAGE_EA + 0x10C), 0xEEEEEEEEu);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[HLE] _sys_spu_image_import: src not an ELF -> no-op\n"), std::string::npos) << out;
  EXPECT_EQ(spu_image_import_lookup(IMAGE_EA + 0x100), 0u);
  // The system call's errors zero the record.
  struct {
    u32 elf;
    i64 result;
  } errors[] = {{0, lv2_code(CELL_EFAULT)}, {ELF_EA + 0x20000, lv2_code(0x80010007)}};
  for (const auto& e : errors) {
    for (u32 i = 0; i < 16; i += 4) kit_write32(IMAGE_EA + i, 0xEEEEEEEE);
    c = ctx_with({IMAGE_EA, e.elf});
    testing::internal::CaptureStdout();
    EXPECT_EQ(sys_spu_image_import(&c), e.result);
    testing::internal::GetCapturedStdout();
    for (u32 i = 0; i < 16; i += 4) EXPECT_EQ(kit_read32(IMAGE_EA + i), 0u);
  }
}

TEST_F(SpuImage, HostileHeadersNeverReachPastTheGuestSpace) {
  // An ELF header in the last page of the space whose program headers and sizes point
  // past 4 GiB: nothing is made from them and nothing is read there.
  constexpr u32 top_elf = 0xFFFFFF00;
  std::vector<u8> h(0x100, 0);
  h[0] = 0x7F, h[1] = 'E', h[2] = 'L', h[3] = 'F', h[4] = 1, h[5] = 2;
  auto be32 = [&](u32 at, u32 v) { h[at] = v >> 24, h[at + 1] = v >> 16, h[at + 2] = v >> 8, h[at + 3] = v; };
  auto be16 = [&](u32 at, u32 v) { h[at] = v >> 8, h[at + 1] = v; };
  be32(24, 0x100);
  be32(28, 0x40);      // program headers at 0xFFFFFF40: the first fits, its segment does not
  be16(42, 0x7FFF);    // the second would start far past the top
  be16(44, 3);
  be32(32, 0x80);      // section headers: e_shoff + e_shentsize x e_shnum = 0x180, past the top
  be16(46, 0x40);
  be16(48, 4);
  be32(0x40, 1);
  be32(0x44, 0x1000);  // p_offset: the segment would start past the top
  be32(0x50, 0x100);
  place(top_elf, h);
  testing::internal::CaptureStdout();
  ppu_context c = ctx_with({IMAGE_EA, top_elf});
  EXPECT_EQ(sys_spu_image_import(&c), 0);
  c = ctx_with({IMAGE_EA, top_elf});
  _sys_spu_image_import(&c);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(kit_read32(IMAGE_EA + 12), 0u);
  EXPECT_EQ(out.find("[spu-raw]"), std::string::npos) << "a size past the space was fingerprinted: " << out;
  EXPECT_EQ(raw_spu_pending_image.entry_ls, 0u);
}

TEST_F(SpuImage, RawImportFingerprintsTheSectionHeaderEnd) {
  const std::vector<u8> bytes = kit_file_bytes(kit_fixture_path("spu/spu_one_header.elf"));
  place(ELF_EA, bytes);
  const u32 size = spu_elf_image_size(bytes.data(), bytes.size());
  const u64 fp = spu_image_fingerprint(bytes.data(), size);
  spu_workload_register(fp, +[](spu_context*) {}, 0x10000007, "one");
  testing::internal::CaptureStdout();
  raw_spu_image_import(ELF_EA, 0x120);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(raw_spu_pending_image.entry, nullptr);
  EXPECT_EQ(raw_spu_pending_image.image_id, 0x10000007);
  EXPECT_EQ(raw_spu_pending_image.entry_ls, 0x120u);
  EXPECT_NE(out.find("-> lifted entry registered\n"), std::string::npos) << out;
  spu_workload_reset_for_tests();
  testing::internal::CaptureStdout();
  raw_spu_image_import(ELF_EA, 0x120);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("NO LIFTED IMAGE (SPU will not run)"), std::string::npos);
  EXPECT_EQ(raw_spu_pending_image.entry, nullptr);
}

class SpuImageOpen : public SpuImage {
 protected:
  void SetUp() override {
    SpuImage::SetUp();
    dir_ = kit_test_dir();
    hdd0_ = std::make_unique<env_guard>("PS3_HDD0_ROOT", dir_);
    fs_paths_reset();
    for (const char* n : {"spu_one_header.elf", "spu_empty.bin", "spu_big.bin"})
      ASSERT_TRUE(kit_write_file(dir_ + "/" + n, kit_file_bytes(kit_fixture_path((std::string("spu/") + n).c_str()))));
  }
  void TearDown() override {
    hdd0_.reset();
    fs_paths_reset();
    SpuImage::TearDown();
  }
  i64 open(const char* path, std::string* out = nullptr) {
    if (path) kit_write_string(PATH_EA, path);
    ppu_context c = ctx_with({IMAGE_EA, path ? PATH_EA : 0});
    testing::internal::CaptureStdout();
    const i64 r = sys_spu_image_open(&c);
    const std::string text = testing::internal::GetCapturedStdout();
    if (out) *out = text;
    EXPECT_EQ(c.gpr[4], path ? PATH_EA : 0u) << "the caller's r4 is restored";
    return r;
  }
  std::string dir_;
  std::unique_ptr<env_guard> hdd0_;
};

TEST_F(SpuImageOpen, StagesTheFileAndImportsIt) {
  const std::vector<u8> bytes = kit_file_bytes(dir_ + "/spu_one_header.elf");
  std::string out;
  EXPECT_EQ(open("/dev_hdd0/spu_one_header.elf", &out), 0);
  EXPECT_NE(out.find("staged " + std::to_string(bytes.size()) + " bytes at 0x0D800000\n"), std::string::npos) << out;
  std::vector<u8> staged(bytes.size());
  kit_read_bytes(SPU_STAGING_BASE, staged.data(), static_cast<u32>(staged.size()));
  EXPECT_EQ(staged, bytes);
  EXPECT_EQ(kit_read32(IMAGE_EA), 0u);
  EXPECT_EQ(kit_read32(IMAGE_EA + 12), 2u);
  EXPECT_EQ(kit_read32(kit_read32(IMAGE_EA + 8) + 16), SPU_STAGING_BASE + 0x54) << "copy source in the staged bytes";
  EXPECT_EQ(spu_image_staging_next(), SPU_STAGING_BASE + ((bytes.size() + 127) & ~127u));
  // A second open stages after the first.
  EXPECT_EQ(open("/dev_hdd0/spu_one_header.elf", &out), 0);
  EXPECT_NE(out.find("staged " + std::to_string(bytes.size()) + " bytes at 0x0D801200\n"), std::string::npos) << out;
}

TEST_F(SpuImageOpen, FilesThatCannotBeStagedLeaveAnEmptyImageOfTypeOne) {
  struct row {
    const char* path;  // null: no path at all
    const char* message;
  } rows[] = {
      {"/dev_hdd0/spu_empty.bin", "implausible size 0\n"},
      {"/dev_hdd0/spu_big.bin", "implausible size 1048577\n"},
      {"/dev_hdd0/missing.elf", "open failed\n"},
      // Normalisation keeps ".." inside its root: the file beside the root is not reached.
      {"/dev_hdd0/../spu_one_header.elf", "open failed\n"},
      {nullptr, "path=NULL \u2014 empty image\n"},
  };
  const std::vector<u8> bytes = kit_file_bytes(dir_ + "/spu_one_header.elf");
  ASSERT_TRUE(kit_write_file(dir_ + "/../spu_one_header.elf", bytes));
  for (const row& r : rows) {
    for (u32 i = 0; i < 16; i += 4) kit_write32(IMAGE_EA + i, 0xEEEEEEEE);
    std::string out;
    EXPECT_EQ(open(r.path, &out), 0) << (r.path ? r.path : "null");
    EXPECT_NE(out.find(r.message), std::string::npos) << out;
    EXPECT_EQ(out.find("staged"), std::string::npos) << out;
    EXPECT_EQ(kit_read32(IMAGE_EA), 1u);
    for (u32 i = 4; i < 16; i += 4) EXPECT_EQ(kit_read32(IMAGE_EA + i), 0u);
  }
  EXPECT_EQ(spu_image_staging_next(), SPU_STAGING_BASE);
}

TEST_F(SpuImage, TheNameSysSpuImageImportIsAnsweredByOverrideRowTwo) {
  // Start-up's order: the core overrides (row 2 under 0xEBE5F72F, the NID of the name),
  // then lv2_init's own row for the name; the first row wins, and system call 157
  // still reaches the system-call handler.
  EXPECT_EQ(lv2_nid_from_name("sys_spu_image_import"), 0xEBE5F72Fu);
  hle_ctx_fn saved = g_core_override_hooks.spu_image_import;
  g_core_override_hooks.spu_image_import = _sys_spu_image_import;
  ppu_hle_reset();
  ppu_hle_register_overrides();
  auto* const send = spu_event_send_hook;
  auto* const deliver = spu_mbox_deliver_hook;
  lv2_init();
  spu_event_send_hook = send;  // the kernel's start sets them; later tests expect what was there
  spu_mbox_deliver_hook = deliver;
  kit_write32(ELF_EA, 0x12345678);  // not an ELF: the two forms answer differently
  ppu_context c = ctx_with({IMAGE_EA, ELF_EA});
  testing::internal::CaptureStdout();
  ppu_hle_call(lv2_nid_from_name("sys_spu_image_import"), &c);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(c.gpr[3], 0u);
  EXPECT_NE(out.find("[HLE] _sys_spu_image_import(img=0x30200000 src=0x30000000"), std::string::npos) << out;
  EXPECT_EQ(kit_read32(IMAGE_EA), 0xEEEEEEEEu) << "the override leaves the record";
  c = ctx_with({IMAGE_EA, ELF_EA});
  testing::internal::CaptureStdout();
  EXPECT_EQ(lv2_syscall_table[157](&c), lv2_code(0x80010007));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(kit_read32(IMAGE_EA), 0u);
  g_core_override_hooks.spu_image_import = saved;
  ppu_hle_reset();
}

}  // namespace
