// The pad's test switches on the fake clock: scripted presses, fixed and swept sticks,
// injected buttons.
#include <string>

#include "pad_fake.h"

namespace {

// One GetData on port 0 after `ms` more milliseconds; answers the digital word.
u16 frame_word(u64 ms) {
  // The clock moves before the read, so a step of 5 ms or more leaves the 4 ms poll window and the
  // call sees fresh data.
  pad_fake::now += ms;
  // EXPECT and not ASSERT: a fatal gtest assertion returns void, and this function has to answer a
  // value.
  EXPECT_EQ(cellPadGetData(0, 0x00200000), 0u);
  // A record is a 4-byte length followed by 16-bit words, so bytes 8 and 10 are button[2] and
  // button[3]. They become the low and high byte: CROSS, 0x40 in button[3], reads as 0x4000 here.
  return static_cast<u16>(kit_read16(0x00200000 + 8) | kit_read16(0x00200000 + 10) << 8);
}

TEST_F(PadTest, PadScriptPressesEachWordFor40CallsWhenItsTimeComes) {
  set_switch("PAD_NO_KEYBOARD", "1");
  // Entries are seconds:word pairs; "junk" is not one and is skipped, which leaves three events.
  set_switch("PAD_SCRIPT", "1:0x4000, 2.5:0x4080,junk 9:8");
  ASSERT_EQ(cellPadInit(1), 0u);
  // The capture starts after Init, so the event count and the press lines have to be printed by
  // the GetData calls.
  testing::internal::CaptureStdout();
  std::vector<u16> words;
  for (int call = 0; call < 60; call++) words.push_back(frame_word(100));  // 0.1 s per frame
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[cellPad] PAD_SCRIPT: 3 event(s)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[cellPad] PAD_SCRIPT t=1.0s press 0x4000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[cellPad] PAD_SCRIPT t=2.5s press 0x4080\n"), std::string::npos) << out;
  // The script's clock starts at the first call (t = 0 there): calls 0..9 are before 1 s.
  for (int c = 0; c < 10; c++) EXPECT_EQ(words[c], 0) << c;
  for (int c = 10; c < 25; c++) EXPECT_EQ(words[c], 0x4000) << c;
  for (int c = 25; c < 60; c++) EXPECT_EQ(words[c], 0x4080) << c;  // 40 calls from 2.5 s
}

TEST_F(PadTest, PadScriptReportsATruncatedScript) {
  std::string script;
  // Builds 0:1 to 299:1, which is 44 entries more than the 256 that are kept.
  for (int i = 0; i < 300; i++) script += std::to_string(i) + ":1 ";
  set_switch("PAD_SCRIPT", script.c_str());
  ASSERT_EQ(cellPadInit(1), 0u);
  testing::internal::CaptureStdout();
  frame_word(5);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "[cellPad] PAD_SCRIPT: 256 event(s) -- TRUNCATED at 256, the rest are ignored\n"),
            std::string::npos);
}

TEST_F(PadTest, PadStickHoldsTheSticksInsideItsWindow) {
  // The fields are LX, LY, RX, RY, then the start and end in seconds. The last one is an end and
  // not a length: the sticks are held at 1999 ms and centred again at 2000 ms.
  set_switch("PAD_STICK", "10,20,30,40,1,2");
  ASSERT_EQ(cellPadInit(2), 0u);
  struct {
    u64 ms;  // since the first call
    u16 lx, ly, rx, ry;
  } cases[] = {{0, 128, 128, 128, 128}, {999, 128, 128, 128, 128}, {1000, 10, 20, 30, 40},
               {1999, 10, 20, 30, 40},  {2000, 128, 128, 128, 128}};
  const u64 start = pad_fake::now;
  for (const auto& c : cases) {
    pad_fake::now = start + c.ms;
    ASSERT_EQ(cellPadGetData(0, DATA), 0u);
    EXPECT_EQ(word(6), c.lx) << c.ms;
    EXPECT_EQ(word(7), c.ly) << c.ms;
    EXPECT_EQ(word(4), c.rx) << c.ms;
    EXPECT_EQ(word(5), c.ry) << c.ms;
  }
  // Inside its window the stick makes an absent port count as connected.
  pad_fake::now = start + 1500;
  // The clock has gone back from 2000 to 1500 ms, into the window again. Without the stick, port 1
  // has no device and would report length 0.
  ASSERT_EQ(cellPadGetData(1, DATA), 0u);
  EXPECT_EQ(len(), 8);
  EXPECT_EQ(word(6), 10);
}

TEST_F(PadTest, PadSweepStepsThroughNinePositions) {
  // The value is the number of seconds per position: 4000 ms is step 2, 16000 ms is step 8, and at
  // 18000 ms all nine are used up and the sticks are centred again.
  set_switch("PAD_SWEEP", "2");
  ASSERT_EQ(cellPadInit(1), 0u);
  const u64 start = pad_fake::now;
  struct {
    u64 ms;
    u16 lx, ly, rx, ry;
  } cases[] = {{0, 128, 128, 128, 128},    {1999, 128, 128, 128, 128}, {2000, 128, 0, 128, 128},
               {4000, 128, 255, 128, 128}, {6000, 0, 128, 128, 128},   {16000, 128, 128, 255, 128},
               {18000, 128, 128, 128, 128}};
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    pad_fake::now = start + c.ms;
    ASSERT_EQ(cellPadGetData(0, DATA), 0u);
    EXPECT_EQ(word(6), c.lx) << c.ms;
    EXPECT_EQ(word(7), c.ly) << c.ms;
    EXPECT_EQ(word(4), c.rx) << c.ms;
    EXPECT_EQ(word(5), c.ry) << c.ms;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // The two lines are adjacent, so the call at 1999 ms, still in step 0, must print nothing.
  EXPECT_NE(err.find("[PADSWEEP] step 0: l=(128,128) r=(128,128)\n[PADSWEEP] step 1: l=(128,0) r=(128,128)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[PADSWEEP] step 8: l=(128,128) r=(255,128)\n"), std::string::npos) << err;
}

TEST_F(PadTest, PadClockFlipsCountsRequestedFlips) {
  static u64 flips = 0;
  // The hook is set before the switches, so it has to survive the pad_test_reset inside
  // set_switch. A lambda without captures can read flips because it is static.
  g_pad_hooks.flip_request_count = []() -> u64 { return flips; };
  set_switch("PAD_CLOCK", "flips");
  set_switch("PAD_SCRIPT", "3:0x0010");
  ASSERT_EQ(cellPadInit(1), 0u);
  flips = 2;
  EXPECT_EQ(frame_word(5000), 0);  // seconds do not count
  // The first call saw 2 flips and this one sees 3. The press is due at the hook's own count of 3,
  // not three flips after the first call.
  flips = 3;
  EXPECT_EQ(frame_word(5), 0x0010);
  // TearDown restores g_pad_host but not g_pad_hooks, so the test takes its hook out itself.
  g_pad_hooks.flip_request_count = nullptr;
}

TEST_F(PadTest, AutopressAndInjectAddTheirButtons) {
  set_switch("PAD_AUTOPRESS", "1");
  set_switch("PAD_NO_KEYBOARD", "1");
  ASSERT_EQ(cellPadInit(1), 0u);
  std::vector<u16> words;
  // Presses last 12 calls and start 120 calls apart: 0x4000 on calls 0..11, 0x0008 on calls
  // 120..131.
  for (int c = 0; c < 240; c++) words.push_back(frame_word(5));
  EXPECT_EQ(words[0], 0x4000);
  EXPECT_EQ(words[11], 0x4000);
  EXPECT_EQ(words[12], 0);
  EXPECT_EQ(words[120], 0x0008);
  EXPECT_EQ(words[131], 0x0008);
  EXPECT_EQ(words[132], 0);

  set_switch("QOPH_INJECT_PAD", "1");
  set_switch("QOPH_PAD_DELAY", "0");
  set_switch("QOPH_PAD_BTN", "0x20");
  // A second Init without End works because set_switch has reset the library; that also restarts
  // the call counts.
  ASSERT_EQ(cellPadInit(1), 0u);
  words.clear();
  for (int c = 0; c < 180; c++) words.push_back(frame_word(5));
  // PAD_AUTOPRESS is still set and adds its own buttons, so the checks mask out the injected bit.
  // It is held while (call + 1) mod 180 is below 15.
  EXPECT_EQ(words[0] & 0x20, 0x20);    // (0 + 1) mod 180 = 1
  EXPECT_EQ(words[13] & 0x20, 0x20);   // 14
  EXPECT_EQ(words[14] & 0x20, 0);      // 15
  EXPECT_EQ(words[179] & 0x20, 0x20);  // 0
}

TEST_F(PadTest, PadFilePressesWhatTheFileHolds) {
  const std::string path = kit_test_dir() + "/pad_press.txt";
  // The file holds a word and a number of calls: 0x80 for 3 calls.
  ASSERT_TRUE(kit_write_file(path, {'0', 'x', '8', '0', ' ', '3', '\n'}));
  set_switch("PAD_FILE", path.c_str());
  set_switch("PAD_NO_KEYBOARD", "1");
  ASSERT_EQ(cellPadInit(1), 0u);
  testing::internal::CaptureStdout();
  std::vector<u16> words;
  for (int c = 0; c < 5; c++) words.push_back(frame_word(5));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[cellPad] PAD_FILE press 0x0080\n"), std::string::npos) << out;
  // The first and last match are the same, so the press is reported once and not on each of its
  // three calls.
  EXPECT_EQ(out.find("PAD_FILE"), out.rfind("PAD_FILE"));
  EXPECT_EQ(words, (std::vector<u16>{0x80, 0x80, 0x80, 0, 0}));
  EXPECT_TRUE(kit_file_bytes(path).empty());  // taken
}

}  // namespace
