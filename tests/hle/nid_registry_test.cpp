// NIDs and the start-up registry: our SHA-1 against standard digests, every registry
// literal against python3 hashlib's NID of the row's name, and the registry's contents
// after start-up (count, the override row, no NID twice, the fixed-answer stubs).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "hle/hle.h"
#include "hle/nid_sha1.h"
#include "hle_test_util.h"
#include "lv2/lv2.h"

namespace {

std::string sha1_hex(const std::string& data) {
  nid_sha1_state st;
  nid_sha1_init(&st);
  // Fed in uneven pieces, so block boundaries fall inside updates.
  for (size_t i = 0; i < data.size(); i += 7) nid_sha1_update(&st, data.data() + i, std::min<size_t>(7, data.size() - i));
  u8 d[20];
  nid_sha1_final(&st, d);
  char hex[41];
  for (int i = 0; i < 20; i++) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

TEST(Sha1, StandardDigests) {
  struct {
    std::string data;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000, 'a'), "291e9a6c66994949b57ba5e650361e98fc36b1ba"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha1_hex(c.data), c.digest) << "length " << c.data.size();
}

TEST(Nid, KnownNamesAndRules) {
  struct {
    const char* name;
    u32 nid;
  } cases[] = {
      {"cellFsOpen", 0x718BF5F8},  // digest bytes F8 F5 8B 71, read little-endian
      {"cellSysmoduleLoadModule", 0x32267A31},
      {"sys_lwmutex_lock", 0x1573DC3F},
      {"sys_spu_image_import", 0xEBE5F72F},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ppu_hle_nid_from_name(c.name), c.nid) << c.name;
    EXPECT_EQ(lv2_nid_from_name(c.name), c.nid) << c.name;
  }
  // The empty name hashes only the suffix; names are case-sensitive.
  nid_sha1_state st;
  nid_sha1_init(&st);
  nid_sha1_update(&st, nid_suffix, sizeof nid_suffix);
  u8 d[20];
  nid_sha1_final(&st, d);
  EXPECT_EQ(ppu_hle_nid_from_name(""), u32(d[0]) | u32(d[1]) << 8 | u32(d[2]) << 16 | u32(d[3]) << 24);
  EXPECT_NE(ppu_hle_nid_from_name("cellfsopen"), 0x718BF5F8u);
}

// name -> NID as python3 hashlib computed it at build time.
std::map<std::string, u32> load_oracle() {
  std::map<std::string, u32> m;
  std::ifstream in(kit_fixture_path("nid_oracle.txt"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string hex, name;
    if (row >> hex >> name) m[name] = static_cast<u32>(std::stoul(hex, nullptr, 16));
  }
  return m;
}

// A row named by a label (library, underscore, eight hex digits) or a stub list.
bool literal_only(const std::string& name) {
  if (name.size() > 5 && name.compare(name.size() - 5, 5, "_stub") == 0) return true;
  if (name.size() < 9 || name[name.size() - 9] != '_') return false;
  for (size_t i = name.size() - 8; i < name.size(); i++)
    if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::islower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

class StartupRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    ppu_hle_reset();
    ppu_hle_init();
    ppu_hle_register_stubs();
  }
};

TEST_F(StartupRegistry, EveryLiteralIsTheHashlibNidOfItsName) {
  const std::map<std::string, u32> oracle = load_oracle();
  ASSERT_FALSE(oracle.empty()) << "the build did not write nid_oracle.txt";
  for (u32 i = 0; i < ppu_hle_count(); i++) {
    const hle_main_row& row = ppu_hle_main_row(i);
    if (literal_only(row.name)) continue;
    auto it = oracle.find(row.name);
    ASSERT_NE(it, oracle.end()) << row.name << " is missing from the oracle table";
    EXPECT_EQ(row.nid, it->second) << row.name;
    EXPECT_EQ(ppu_hle_nid_from_name(row.name), it->second) << row.name;
    EXPECT_EQ(lv2_nid_from_name(row.name), it->second) << row.name;
  }
  for (u32 i = 0; i < ppu_hle_override_count(); i++) {
    const hle_override_row& row = ppu_hle_override_row(i);
    EXPECT_EQ(row.nid, oracle.at(row.name)) << row.name;
  }
}

TEST_F(StartupRegistry, CountOverrideRowAndNoNidTwice) {
  EXPECT_EQ(ppu_hle_count(), 1353u);
  bool autoload = false;
  for (u32 i = 0; i < ppu_hle_override_count(); i++)
    autoload |= ppu_hle_override_row(i).nid == HLE_OVERRIDE_NID_AUTOLOAD;
  EXPECT_TRUE(autoload);
  std::set<u32> nids;
  for (u32 i = 0; i < ppu_hle_count(); i++)
    EXPECT_TRUE(nids.insert(ppu_hle_main_row(i).nid).second) << ppu_hle_main_row(i).name << " repeats a NID";
  // The remaining work: rows whose subsystem has not replaced the transitional handler.
  std::printf("[hle] %u of %u registry rows still use the transitional handler\n", ppu_hle_transitional_rows(),
              ppu_hle_count() + ppu_hle_override_count());
}

TEST_F(StartupRegistry, FixedAnswerRows) {
  struct {
    u32 nid;
    u64 r3;
    const char* what;
  } cases[] = {
      {ppu_hle_nid_from_name("cellGcmSortRemapEaIoAddress"), 0, "hle_nop"},
      {0x0B9FEA5F, 0x80010003, "cellHttp_stub first"},
      {0x9638F766, 0x80010003, "cellHttp_stub last"},
      {0x2A01013E, 0, "cellVoice_stub"},
      {0xDD000886, 0, "cellVoice_stub last"},
      {0x18EA899A, 0x80121802, "libgem_stub"},
      {0x05709BBF, 0x80140105, "cellMic_stub"},
      {0x0591826F, 0x80010003, "cellSearchUtility_stub"},
      {0xDBF22BD1, 0x80010003, "cellRec_stub"},
      {0xC15BE817, 0x80010003, "cellVideoExportUtility_stub"},
      {0xF2B3338A, 0x80010003, "sceNp_stub"},
      {0xFC216890, 0x80010003, "sceNpCommerce2_stub"},
      {0x0E63C444, 0x80140805, "cellCameraGetBufferInfoEx"},
      {0x1324948A, 0, "cellRtc_1324948A"},
      {ppu_hle_nid_from_name("cellSysmoduleInitialize"), 0, "hle_stub_ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(hle_test_call(c.nid, {0x1234, 0x5678}), c.r3) << c.what;
}

TEST_F(StartupRegistry, KbReadAnswersWhatKbGetDataAnswers) {
  const u32 get_data = ppu_hle_nid_from_name("cellKbGetData");
  const u32 read = ppu_hle_nid_from_name("cellKbRead");
  // Replace cellKbGetData's row (a fresh registry with it first) by one that echoes.
  ppu_hle_reset();
  ppu_hle_register(get_data, "cellKbGetData", [](u64 r3, u64 r4, u64, u64, u64, u64, u64, u64) -> u64 {
    return r3 * 16 + r4;
  });
  ppu_hle_register_stubs();
  for (u64 port : {0, 1, 2}) EXPECT_EQ(hle_test_call(read, {port, 3}), hle_test_call(get_data, {port, 3}));
}

}  // namespace
