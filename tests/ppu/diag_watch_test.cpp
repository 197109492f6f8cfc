// The watches of the memory slow paths, each through the slow paths themselves: its
// window or value, its line and its cap. Switches are set in the environment and read
// again (ppu_diag_reload, vm_fastpath_init), as a process start would read them.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "guest_kit.h"
#include "host/host.h"
#include "ppu/ftab.h"
#include "ppu/ppu_diag.h"
#include "ppu/resv.h"
#include "ppu/vm.h"

namespace {

int count_of(const std::string& text, const std::string& piece) {
  int n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Sets the switches for one test and unsets them afterwards.
class Switches {
 public:
  Switches(std::initializer_list<std::pair<const char*, const char*>> set) : set_(set) {
    for (const auto& [name, value] : set_) host_env_set(name, value);
    vm_fastpath_init();
    ppu_diag_reload();
  }
  ~Switches() {
    for (const auto& kv : set_) host_env_unset(kv.first);
    vm_fastpath_init();
    ppu_diag_reload();
  }

 private:
  std::vector<std::pair<const char*, const char*>> set_;
};

class SlowPathWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_guest_space();
    ppu_ftab_reset();
    vm_policy_reset();
    host_thread()->current_ctx = nullptr;
  }
  void TearDown() override { ppu_ftab_reset(); }
};

TEST_F(SlowPathWatch, ReadWatchPrintsTheFirstTwentyFourThenEvery4096th) {
  Switches on({{"PPU_RWATCH", "1000"}});
  kit_write32(0x100C, 0x42);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 4096; ++i) vm_read32(i % 2 ? 0x100C : 0x1010);  // half of them outside the window
  for (int i = 0; i < 2048; ++i) vm_read32(0x100C);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[rwatch] n=24 read4 0x0000100C = 0x42 "), std::string::npos);
  EXPECT_EQ(out.find("[rwatch] n=25 "), std::string::npos);
  EXPECT_NE(out.find("[rwatch] n=4096 read4 0x0000100C = 0x42 "), std::string::npos);
  EXPECT_EQ(count_of(out, "[rwatch] "), 25);
  EXPECT_EQ(count_of(out, "read4 0x00001010"), 0);
}

TEST_F(SlowPathWatch, TruncationTrackerArmsDisarmsAndReportsTheReadBack) {
  Switches on({{"PT", "41"}});
  struct row {
    const char* what;
    void (*after_arming)(u32 word);  // null: the word is read back armed
    bool hit;
  };
  const row rows[] = {
      {"read back armed", nullptr, true},
      {"a nonzero first byte disarms", [](u32 w) { vm_write8(w, 0x7F); }, false},
      {"a zero first byte keeps it", [](u32 w) { vm_write8(w, 0); }, true},
      {"a full word disarms", [](u32 w) { vm_write32(w, 0x01000000); }, false},
      {"a small word keeps it", [](u32 w) { vm_write32(w, 0x00FFFFFF); }, true},
  };
  u32 word = 0x30000;
  for (const row& r : rows) {
    ppu_diag_reload();
    word += 0x10;
    kit_write32(word, 0x01000041);
    vm_write8(word, 0);  // 0x01000041 -> 0x00000041: truncated to the value
    if (r.after_arming) r.after_arming(word);
    kit_write32(word, 0x41);  // a host store: the tracker does not see it
    testing::internal::CaptureStderr();
    vm_read32(word);
    vm_read32(word);  // reported once: the hit disarms
    std::string out = testing::internal::GetCapturedStderr();
    char head[96];
    std::snprintf(head, sizeof head, "[PT-HIT] persistent trunc [0x%08X]=0x00000041\n  TRUNCATED-BY:", word);
    EXPECT_EQ(count_of(out, head), r.hit ? 1 : 0) << r.what << "\n" << out;
    EXPECT_EQ(count_of(out, "\n  READ-BACK-BY:"), r.hit ? 1 : 0) << r.what;
  }
  // Stores that make the value without truncating it arm nothing.
  ppu_diag_reload();
  kit_write32(0x30100, 0x41);
  vm_write8(0x30103, 0x41);  // the word was the value already
  kit_write32(0x30104, 0x42);
  vm_write32(0x30104, 0x41);  // a word store, not a byte store
  testing::internal::CaptureStderr();
  vm_read32(0x30100);
  vm_read32(0x30104);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(SlowPathWatch, TruncationReportsStopAtSixAndTheTableAtTwoHundredFiftySix) {
  Switches on({{"PT", "41"}});
  for (u32 i = 0; i < 8; ++i) {
    kit_write32(0x31000 + 4 * i, 0x01000041);
    vm_write8(0x31000 + 4 * i, 0);
  }
  testing::internal::CaptureStderr();
  for (u32 i = 0; i < 8; ++i) vm_read32(0x31000 + 4 * i);
  EXPECT_EQ(count_of(testing::internal::GetCapturedStderr(), "[PT-HIT]"), 6);

  // Four threads arming 100 words each at once: the table fills to 256 and no further.
  ppu_diag_reload();
  for (u32 i = 0; i < 400; ++i) kit_write32(0x40000 + 4 * i, 0x01000041);
  std::vector<std::thread> workers;
  for (u32 t = 0; t < 4; ++t) {
    workers.emplace_back([t] {
      for (u32 i = 0; i < 100; ++i) vm_write8(0x40000 + 4 * (t * 100 + i), 0);
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(vm_trunc_tracked(), 256u);
}

TEST_F(SlowPathWatch, ValueWatchOfStoresInItsWindowWhileItsGateFileExists) {
  std::string gate = kit_test_dir() + "/gate";
  struct row {
    const char* gate;  // null: no PPU_WVAL_GATE
    bool gate_exists;
    u32 ea, value;
    bool printed;
  };
  const row rows[] = {
      {nullptr, false, 0x30010, 0x77, true},
      {nullptr, false, 0x30010, 0x78, false},  // another value
      {nullptr, false, 0x2FFFC, 0x77, false},  // below the window
      {nullptr, false, 0x30100, 0x77, false},  // at its top
      {"gate", true, 0x30010, 0x77, true},
      {"gate", false, 0x30010, 0x77, false},
  };
  for (const row& r : rows) {
    std::remove(gate.c_str());
    if (r.gate_exists) kit_write_file(gate, {1});
    Switches on({{"PPU_WVAL", "0x77"}, {"PPU_WVAL_LO", "0x30000"}, {"PPU_WVAL_HI", "0x30100"},
                 {"PPU_WVAL_GATE", r.gate ? gate.c_str() : ""}});
    testing::internal::CaptureStderr();
    vm_write32(r.ea, r.value);
    std::string out = testing::internal::GetCapturedStderr();
    char line[96];
    std::snprintf(line, sizeof line, "[wv] 0x%08X <- 0x%X (w4) guest-fn=0x00000000\n", r.ea, r.value);
    EXPECT_EQ(out, r.printed ? line : "") << std::hex << r.ea << " gate " << (r.gate ? "set" : "unset");
  }
  std::remove(gate.c_str());
  Switches on({{"PPU_WVAL", "0x77"}});
  testing::internal::CaptureStderr();
  for (int i = 0; i < 30; ++i) vm_write32(0x30000 + 4 * static_cast<u32>(i), 0x77);
  EXPECT_EQ(count_of(testing::internal::GetCapturedStderr(), "[wv] "), 24);
}

TEST_F(SlowPathWatch, SixtyFourBitValueWatchMatchesEitherHalf) {
  Switches on({{"PPU_RVAL64", "DEADBEEF"}});
  struct row {
    u64 value;
    bool printed;
  };
  const row rows[] = {
      {0xDEADBEEF00000001ull, true},
      {0x00000001DEADBEEFull, true},
      {0x0000DEADBEEF0000ull, false},
  };
  for (const row& r : rows) {
    kit_write64(0x30000, r.value);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm_read64(0x30000), r.value);
    std::string out = testing::internal::GetCapturedStderr();
    char line[80];
    std::snprintf(line, sizeof line, "[RVAL64] read64 0x00030000 = 0x%016llX guest:\n",
                  static_cast<unsigned long long>(r.value));
    EXPECT_EQ(out, r.printed ? line : "") << std::hex << r.value;
  }
  testing::internal::CaptureStderr();
  for (int i = 0; i < 20; ++i) vm_read64(0x30000 - 8);  // the first row's value, unwatched before
  kit_write64(0x30008, 0xDEADBEEFull);
  for (int i = 0; i < 20; ++i) vm_read64(0x30008);
  EXPECT_EQ(count_of(testing::internal::GetCapturedStderr(), "[RVAL64]"), 12 - 2);
}

// A translated function at 0x00012340 reading the word at r3.
void reading_fn(ppu_context* c) { c->gpr[3] = vm_read32(lo32(c->gpr[3])); }

TEST_F(SlowPathWatch, ReadValueAndRangeWatchesNameTheTranslatedReader) {
  kit_write32(0x30040, 0x1234);
  {
    Switches on({{"QOPH_RWATCH", "0x30000"}});
    testing::internal::CaptureStderr();
    kit_run(reading_fn, {0x30040});  // nothing translated yet: no frame qualifies, no line
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ppu_ftab_reset();
    kit_register(0x00012340, reading_fn);
    testing::internal::CaptureStderr();
    kit_run(reading_fn, {0x30040});
    kit_run(reading_fn, {0x30080});  // past the 128-byte window
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.rfind("[RWATCH] read32 0x00030040 = 0x00001234 guest: func_00012340+0x", 0), 0u) << out;
    EXPECT_EQ(count_of(out, "[RWATCH]"), 1) << out;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 50; ++i) kit_run(reading_fn, {0x30040});
    EXPECT_EQ(count_of(testing::internal::GetCapturedStderr(), "[RWATCH]"), 39);  // 40 in all
  }
  Switches on({{"PPU_RVAL", "1234"}});
  testing::internal::CaptureStderr();
  kit_run(reading_fn, {0x30040});
  for (int i = 0; i < 10; ++i) vm_read32(0x30040);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.rfind("[RVAL] read 0x00030040 = 0x00001234 guest: func_00012340+0x", 0), 0u) << out;
  EXPECT_EQ(count_of(out, "[RVAL] read 0x00030040 = 0x00001234 guest:"), 8) << out;
}

TEST_F(SlowPathWatch, HotMapNamesTheBusiestAndTheSecondAddress) {
  Switches on({{"PPU_HOTMAP", "1"}});
  // Five reads of 0x30000 and three of 0x30100 in every eight, never 200,000 of one
  // address in a row (the spin detector stays quiet); 64-bit reads count with 8-bit.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 1000000; ++i) {
    vm_read8(0x30000);
    vm_read64(0x30100);
    vm_read8(0x30000);
    vm_read8(0x30100);
    vm_read64(0x30000);
    vm_read8(0x30100);
    vm_read8(0x30000);
    vm_read8(0x30000);
  }
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "[HOTMAP] hottest read: 0x00030000 (5000000x) | 2nd 0x00030100 (3000000x) [w=1]\n");
  testing::internal::CaptureStderr();
  for (int i = 0; i < 10000000; ++i) {
    vm_read32(0x30200);
    vm_read32(0x30300 + 4 * static_cast<u32>(i & 1));
  }
  out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "[HOTMAP] hottest read32: 0x00030200 (10000000x)  2nd: 0x00030300 (5000000x)\n");
}

TEST_F(SlowPathWatch, WriteWatchArmsTheGuardAtTheFirstNonzeroStore) {
  ppu_guard_forget();
  Switches on({{"PPU_WWATCH", "0x0FFF0040"}, {"PPU_WW_GUARD", "1"}});
  testing::internal::CaptureStderr();
  vm_write32(0x0FFF0040, 0);
  vm_write32(0x0FFF0044, 9);  // not its address
  std::string quiet = testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet.find("[GUARD]"), std::string::npos) << quiet;
  testing::internal::CaptureStderr();
  vm_write32(0x0FFF0040, 5);
  vm_write32(0x0FFF0040, 6);
  std::string out = testing::internal::GetCapturedStderr();
  ppu_guard_forget();
  EXPECT_EQ(count_of(out, "[GUARD] arming after first set of 0x0FFF0040 = 0x5\n[GUARD] armed on guest 0x0FFF0040"), 1)
      << out;
  EXPECT_EQ(count_of(out, "[GUARD] WRITE guest=0x0FFF0040"), 2) << out;  // the arming store itself, then the next
  EXPECT_EQ(kit_read32(0x0FFF0040), 6u);
}

}  // namespace
