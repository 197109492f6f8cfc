// lv2_syscall as translated code reaches it: the numbers answered inline, the policy
// for numbers without a handler, and the console write with its repeat suppression.
#include <gtest/gtest.h>

#include "host/host.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lv2/lv2.h"
#include "lv2_test_util.h"
#include "ppu/syscall.h"

namespace {

constexpr u32 LINE = 0x10001000;  // guest text of console writes
constexpr u32 WRITTEN = 0x10000F00;

class SyscallEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    lv2_init();
    lv2_syscall_entry_reset();
  }
  void TearDown() override {
    host_env_unset("TTY_NO_DEDUPE");
    lv2_syscall_entry_reset();
  }
  // One console write of `text` (system call 403); returns the written-length word.
  static u32 tty(const std::string& text, u64 n = 403) {
    kit_write_bytes(LINE, text.data(), static_cast<u32>(text.size()));
    kit_write32(WRITTEN, 0xFFFFFFFF);
    EXPECT_EQ(lv2_test_sc(n, {0, LINE, text.size(), WRITTEN}), 0u);
    return kit_read32(WRITTEN);
  }
};

TEST_F(SyscallEntry, UnservedNumbersAnswerZeroWithThirtyReports) {
  testing::internal::CaptureStderr();
  for (int i = 0; i < 30; i++) EXPECT_EQ(lv2_test_sc(i % 2 ? 42 : 999, {0x77}), 0u);
  std::string reports = testing::internal::GetCapturedStderr();
  EXPECT_NE(reports.find("[ppu] lv2_syscall 42 (stub)\n"), std::string::npos);
  EXPECT_NE(reports.find("[ppu] lv2_syscall 999 (stub)\n"), std::string::npos);
  testing::internal::CaptureStderr();
  EXPECT_EQ(lv2_test_sc(42, {0x77}), 0u);  // the 31st
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// r11 holds the number in all 64 bits: one with high bits set is no number the kernel
// serves, neither inline nor through the table (which would see only its low word).
TEST_F(SyscallEntry, NumbersOfTwoToTheThirtyTwoOrMoreAreUnserved) {
  struct row {
    u64 n;
    const char* report;
  } rows[] = {
      {0x100000000ull + 25, "[ppu] lv2_syscall 4294967321 (stub)\n"},   // the table's SDK-version call
      {0x100000000ull + 352, "[ppu] lv2_syscall 4294967648 (stub)\n"},  // the inline user-memory call
      {0x8000000000000000ull + 25, "[ppu] lv2_syscall 9223372036854775833 (stub)\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.report);
    kit_write64(TEST_DATA, 0xEEEEEEEEEEEEEEEEull);
    testing::internal::CaptureStderr();
    EXPECT_EQ(lv2_test_sc(r.n, {TEST_DATA, TEST_DATA}), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.report);
    EXPECT_EQ(kit_read64(TEST_DATA), 0xEEEEEEEEEEEEEEEEull);  // nothing written
  }
}

TEST_F(SyscallEntry, Gpio) {
  struct {
    u64 device, mask, value;
    u64 expect_dev2;
  } cases[] = {
      {2, 0x0F, 0xFF, 0xFF},  // device 2 held 0xF0
      {8, 0xFF, 0x00, 0xFF},  // out of range: nothing changes
      {2, 0xF0, 0x00, 0x0F},
  };
  lv2_test_sc(630, {2, ~0ull, 0xF0});
  for (const auto& k : cases) {
    EXPECT_EQ(lv2_test_sc(630, {k.device, k.mask, k.value}), 0u);
    kit_write64(TEST_DATA, ~0ull);
    EXPECT_EQ(lv2_test_sc(631, {2, TEST_DATA}), 0u);
    EXPECT_EQ(kit_read64(TEST_DATA), k.expect_dev2);
  }
  kit_write64(TEST_DATA, ~0ull);
  EXPECT_EQ(lv2_test_sc(631, {9, TEST_DATA}), 0u);
  EXPECT_EQ(kit_read64(TEST_DATA), 0u);
  EXPECT_EQ(lv2_test_sc(631, {2, 0}), 0u);
}

TEST_F(SyscallEntry, UserMemorySize) {
  // Without the memory subsystem: the fixed figures.
  auto installed = g_ppu_entry_hooks.user_memory_size;
  g_ppu_entry_hooks.user_memory_size = nullptr;
  EXPECT_EQ(lv2_test_sc(352, {TEST_DATA}), 0u);
  EXPECT_EQ(kit_read32(TEST_DATA), 0x10000000u);
  EXPECT_EQ(kit_read32(TEST_DATA + 4), 0x0C000000u);
  kit_write32(0x10000, 0x5A5A5A5A);
  EXPECT_EQ(lv2_test_sc(352, {0}), 0u);  // null: nothing written
  g_ppu_entry_hooks.user_memory_size = installed;

  // With it: the tracked budget, the same figures as 343 reports for the user budget.
  ASSERT_NE(installed, nullptr);
  ASSERT_EQ(lv2_test_sc(348, {1, 0, TEST_DATA + 0x40}), 0u);
  EXPECT_EQ(lv2_test_sc(352, {TEST_DATA}), 0u);
  EXPECT_EQ(kit_read32(TEST_DATA), 0x0D500000u);
  EXPECT_EQ(kit_read32(TEST_DATA + 4), 0x0D500000u - 0x10000u);
  EXPECT_EQ(lv2_test_sc(352, {0}), 0u);
}

TEST_F(SyscallEntry, ConsoleRepeatSuppression) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 6; i++) EXPECT_EQ(tty("again\n"), 6u);
  tty("other\n", 988);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "again\nagain\nagain\nagain\nother\n");
  EXPECT_EQ(err, "[tty] (x2) [tty] (x3) [tty] (x4) [tty] previous line repeated 6 times\n");
}

TEST_F(SyscallEntry, ConsoleRepeatsShownEveryThousand) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 1000; i++) tty("x\n");
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "x\nx\nx\nx\nx\n");
  EXPECT_EQ(err, "[tty] (x2) [tty] (x3) [tty] (x4) [tty] (x1000) ");
}

TEST_F(SyscallEntry, ConsoleWithoutDedupe) {
  host_env_set("TTY_NO_DEDUPE", "1");
  lv2_syscall_entry_reset();
  testing::internal::CaptureStdout();
  for (int i = 0; i < 6; i++) tty("same\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "same\nsame\nsame\nsame\nsame\nsame\n");
}

TEST_F(SyscallEntry, ConsoleLengths) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(tty(""), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  std::string big(20000, 'z');
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(tty(big), 20000u);  // the asked length is reported as written
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.size(), 16384u);
  EXPECT_NE(err.find("[tty] suspicious len=20000 (buf=0x10001000) clamped\n"), std::string::npos);

  // No written-length word: nothing stored, still answered.
  testing::internal::CaptureStdout();
  kit_write_bytes(LINE, "ok\n", 3);
  EXPECT_EQ(lv2_test_sc(403, {0, LINE, 3, 0}), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ok\n");
}

TEST_F(SyscallEntry, PoolErrorLinesAreTraced) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  tty("block does not belong to pool 3\n");
  testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\n[POOLTRACE] \"block does not belong to pool 3\n\"\n"), std::string::npos) << err;
}

TEST_F(SyscallEntry, ConcurrentConsoleLinesStayWhole) {
  // Four threads writing their own lines at once: every line reaches standard output
  // whole, and the repeat state is never torn between two of them.
  constexpr int threads = 4, writes = 300;
  std::vector<std::string> texts;
  for (int t = 0; t < threads; t++) texts.push_back("thread " + std::to_string(t) + " says hello\n");
  for (int t = 0; t < threads; t++)
    kit_write_bytes(LINE + 0x100 * t, texts[t].data(), static_cast<u32>(texts[t].size()));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([t, &texts] {
      for (int i = 0; i < writes; i++) lv2_test_sc(403, {0, LINE + 0x100u * t, texts[t].size(), 0});
    });
  for (auto& th : pool) th.join();
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  std::istringstream lines(out);
  std::string line;
  int shown = 0;
  while (std::getline(lines, line)) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), line + "\n"), texts.end()) << "torn line: " << line;
    shown++;
  }
  EXPECT_GT(shown, 0);
  std::istringstream reports(err);
  while (std::getline(reports, line, '[')) {
    if (line.empty()) continue;
    EXPECT_TRUE(line.rfind("tty] (x", 0) == 0 || line.rfind("tty] previous line repeated ", 0) == 0) << line;
  }
}

}  // namespace
