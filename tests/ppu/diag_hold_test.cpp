// The memory diagnostics started after a load: the byte and word holders and the
// range keeper keep guest memory at their values; their holding lines and limits.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "guest_kit.h"
#include "host/host.h"
#include "ppu/ppu_diag.h"
#include "ppu/vm.h"

namespace {

// The search resumes one character after each hit, so overlapping matches would count too.
int count_of(const std::string& text, const std::string& piece) {
  int n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Waits (bounded) until the word at ea reads `want`.
bool word_becomes(u32 ea, u32 want) {
  // The hold threads write on their own schedule, so the word is polled with 1 ms sleeps, up to
  // 2000 times; a word that never changes costs about two seconds or more and answers false.
  for (int i = 0; i < 2000; ++i) {
    if (kit_read32(ea) == want) return true;
    host_sleep_ms(1);
  }
  return false;
}

// Starts the diagnostics with these switches; stop() ends the hold threads and
// answers what they printed.
class Holders {
 public:
  // The switches must be in the environment and the capture running before the start call, or the
  // lines printed at start would be lost. No destructor undoes this: each test has to call stop()
  // itself.
  Holders(std::initializer_list<std::pair<const char*, const char*>> set) : set_(set) {
    for (const auto& [name, value] : set_) host_env_set(name, value);
    testing::internal::CaptureStderr();
    ppu_image_diagnostics_start();
  }
  std::string stop() {
    // The threads end first, so that the capture holds all they printed and nothing writes guest
    // memory behind the checks that follow.
    ppu_hold_stop();
    for (const auto& kv : set_) host_env_unset(kv.first);
    return testing::internal::GetCapturedStderr();
  }

 private:
  std::vector<std::pair<const char*, const char*>> set_;
};

class HoldThreads : public ::testing::Test {
 protected:
  void SetUp() override { kit_guest_space(); }
};

TEST_F(HoldThreads, NinePokedBytesHoldTheFirstEight) {
  std::vector<u8> zero(16, 0);
  kit_write_bytes(0x30000, zero.data(), 16);
  // Entries may be parted by commas or spaces, with address and value in hexadecimal. Guest words
  // are big-endian, so bytes 55, 66, 77 and 88 from 0x30004 on read as 0x55667788.
  Holders h({{"PPU_POKE8", "30000:11,30001:22 30002:33,30003:44,30004:55,30005:66,30006:77,30007:188 30008:99"}});
  EXPECT_TRUE(word_becomes(0x30004, 0x55667788));
  EXPECT_TRUE(word_becomes(0x30000, 0x11223344));
  std::string out = h.stop();
  EXPECT_EQ(count_of(out, "[poke8] holding 0x"), 8) << out;
  EXPECT_NE(out.find("[poke8] holding 0x00030000 = 0x11\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[poke8] holding 0x00030007 = 0x88\n"), std::string::npos) << out;  // the byte of 0x188
  EXPECT_EQ(kit_read8(0x30008), 0u);
}

TEST_F(HoldThreads, PokedWordsAreWrittenBackAfterTheyChange) {
  kit_write32(0x30100, 0);
  Holders h({{"PPU_POKE", "30100:DEADBEEF"}, {"PPU_POKE_AFTER_MS", "4"}});
  // The first hold must be seen before the word is changed; otherwise the second wait could be met
  // by that first write and would prove no write-back.
  EXPECT_TRUE(word_becomes(0x30100, 0xDEADBEEF));
  vm_write32(0x30100, 1);
  EXPECT_TRUE(word_becomes(0x30100, 0xDEADBEEF));
  // The whole output is compared: writing the word back adds no second line.
  EXPECT_EQ(h.stop(), "[poke] holding 0x00030100 = 0xDEADBEEF\n");
}

TEST_F(HoldThreads, KeptRangeIsRestoredAndCutAtTheTopOfTheSpace) {
  kit_write32(0x30200, 0x12345678);
  kit_write32(0x3020C, 0x9ABCDEF0);
  {
    // The address is hexadecimal but a length without 0x is decimal: 16 bytes from 0x30200 end at
    // 0x3020F. The snapshot has to be taken before the constructor returns, since the test
    // overwrites the range at once.
    Holders h({{"PPU_KEEP_EA", "30200:16"}});
    vm_write32(0x3020C, 0);
    EXPECT_TRUE(word_becomes(0x3020C, 0x9ABCDEF0));
    // Each change is waited for before the next, so there are at least ten restorations for the
    // eight lines expected below.
    for (int i = 0; i < 10; ++i) {
      vm_write32(0x30200, static_cast<u32>(i));
      EXPECT_TRUE(word_becomes(0x30200, 0x12345678));
    }
    std::string out = h.stop();
    EXPECT_EQ(out.rfind("[keep] snapshotting 0x00030200..0x0003020F and restoring it\n", 0), 0u) << out;
    EXPECT_EQ(count_of(out, "[keep] restored 0x00030200\n"), 8) << out;  // the first eight restorations
  }
  {
    kit_write32(0xFFFFFFFC, 0x0BADF00D);
    // 0xFFFFFFF0 + 0x1000 passes 4 GiB, so only the 16 bytes up to 0xFFFFFFFF are kept.
    Holders h({{"PPU_KEEP_EA", "FFFFFFF0:0x1000"}});
    vm_write32(0xFFFFFFFC, 0);
    EXPECT_TRUE(word_becomes(0xFFFFFFFC, 0x0BADF00D));
    std::string out = h.stop();
    EXPECT_EQ(out.rfind("[keep] snapshotting 0xFFFFFFF0..0xFFFFFFFF and restoring it (cut at the top of the guest "
                        "space)\n",
                        0),
              0u)
        << out;
  }
  {
    Holders h({{"PPU_KEEP_EA", "30200:0"}});  // length 0: off
    EXPECT_EQ(h.stop(), "");
  }
}

}  // namespace
