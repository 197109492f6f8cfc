// SPURS_PM_DUMP: the verdict line on a job-manager policy module added with attributes,
// the first module's file, and the watch thread that writes it again once its executable
// word appears.
#include <filesystem>
#include <regex>

#include "spurs/spurs_switch.h"
#include "spurs_test_util.h"

namespace {

constexpr u32 PM = 0x10800000;
constexpr u32 SIZE = 0x2200;  // 8704 bytes: the smallest module checked

class SpursPmDump : public SpursTest {
 protected:
  void SetUp() override {
    SpursTest::SetUp();
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(kit_test_dir());  // the files go to "zuk_spu" below the working folder
    spurs_pm_dump_reset_for_tests();
  }
  void TearDown() override {
    host_env_unset("SPURS_PM_DUMP");
    spurs_pm_dump_reset_for_tests();
    std::filesystem::current_path(old_cwd_);
    SpursTest::TearDown();
  }
  static void module(u32 exe, bool holey) {
    for (u32 k = 0; k < SIZE / 4; ++k) kit_write32(PM + 4 * k, 0x01000000 + k);
    if (holey) {
      for (u32 b = 0xEE; b < 0xEE + 433 * 4; ++b) kit_write8(PM + b, 0);
    }
    kit_write32(PM + 0xAF4, exe);
  }
  std::filesystem::path old_cwd_;
};

bool eventually_file(const char* path) {
  for (int i = 0; i < 10000; ++i) {
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) == SIZE) return true;
    host_sleep_ms(1);
  }
  return false;
}

TEST_F(SpursPmDump, VerdictFilesAndTheWatch) {
  struct row {
    const char* value;  // null: unset
    u32 size, exe;
    bool holey;
    const char* line;  // regular expression; null: no "[pm-dump]" line
  };
  const row rows[] = {
      {nullptr, SIZE, 0, false, nullptr},
      {"1", SIZE, 0x11111111, false, R"(^\[pm-dump\] wid-PM ea=0x10800000 sz=0x2200 exe@\+0xAF4=11111111 \(want 24F880ED\) holeZeros=0/1730 -> PARTIAL\n\[pm-dump\] wrote zuk_spu/pm_wwsjob_runtime\.bin \(0x2200 bytes\)\n$)"},
      {"1", SIZE, 0x24F880ED, false, R"(^\[pm-dump\] wid-PM .* exe@\+0xAF4=24F880ED \(want 24F880ED\) holeZeros=0/1730 -> COMPLETE \(we assemble it\)\n$)"},
      {"1", SIZE, 0, true, R"(^\[pm-dump\] wid-PM .* holeZeros=1732/1730 -> HOLEY \(assembly skipped\)\n$)"},
      {"1", SIZE - 4, 0, false, nullptr},
      {"1", 16388, 0, false, nullptr},
  };
  bool first = true;
  for (const row& r : rows) {
    if (r.value != nullptr) host_env_set("SPURS_PM_DUMP", r.value);
    spurs_pm_dump_reset_switch_for_tests();
    module(r.exe, r.holey);
    testing::internal::CaptureStderr();
    spurs_pm_dump_check(PM, r.size);
    const std::string err = testing::internal::GetCapturedStderr();
    if (r.line == nullptr) {
      EXPECT_EQ(err.find("[pm-dump]"), std::string::npos) << err;
      continue;
    }
    EXPECT_TRUE(std::regex_search(err, std::regex(r.line))) << err;
    if (!first) continue;
    first = false;
    const std::vector<u8> bytes = kit_file_bytes("zuk_spu/pm_wwsjob_runtime.bin");
    ASSERT_EQ(bytes.size(), SIZE);
    EXPECT_EQ(be_load32(bytes.data() + 0xAF4), 0x11111111u);
    // The watch thread sees the module assembled.
    testing::internal::CaptureStderr();
    kit_write32(PM + 0xAF4, 0x24F880ED);
    EXPECT_TRUE(eventually_file("zuk_spu/pm_wwsjob_complete.bin"));
    const std::string watch = testing::internal::GetCapturedStderr();  // the line comes before the file
    EXPECT_TRUE(std::regex_search(watch, std::regex(R"(\[pm-watch\] PM ASSEMBLED at ~[0-9]+ms: exe@0x14f4 11111111->24F880ED hot@0x11e4 010001F9->010001F9\n)")))
        << watch;
    EXPECT_EQ(be_load32(kit_file_bytes("zuk_spu/pm_wwsjob_complete.bin").data() + 0xAF4), 0x24F880EDu);
  }
}

}  // namespace
