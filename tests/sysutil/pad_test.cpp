// The pad library as a game drives it: Init, GetData every frame, the information
// calls and vibration, on a fake XInput, keyboard and clock.
#include <string>
#include <thread>
#include <vector>

#include "pad_fake.h"

namespace {

// XInput's own button bits, which differ from the pad's words: A arrives as 0x40 in word 3, START
// as 0x08 in word 2 and LEFT as 0x80 in word 2.
constexpr u16 XI_A = 0x1000, XI_DPAD_LEFT = 0x0004, XI_START = 0x0010;

TEST_F(PadTest, SecondGetDataWithin4msReportsNoNewDataButTheSameRecord) {
  struct {
    u32 setting;
    i32 len;
    // The low digit of the mode word is half the length: 8 gives 4, 24 gives 0xC, 28 gives 0xE.
    // The sensor words lie behind the pressure words, so sensor mode alone also has length 28.
    u16 mode_word;
  } cases[] = {{0, 8, 0x74}, {PAD_SETTING_PRESS, 24, 0x7C}, {PAD_SETTING_SENSOR, 28, 0x7E},
               {PAD_SETTING_PRESS | PAD_SETTING_SENSOR, 28, 0x7E}};
  for (const auto& c : cases) {
    // Each row needs a library that is not initialised, or Init would answer
    // PAD_ERROR_ALREADY_INITIALIZED.
    pad_test_reset();
    pad_fake::present[0] = true;
    // The fields are buttons, left and right trigger, then LX, LY, RX, RY.
    pad_fake::state[0] = {static_cast<u16>(XI_A | XI_START), 0, 200, 32767, 0, 0, -32768};
    ASSERT_EQ(cellPadInit(1), 0u);
    ASSERT_EQ(cellPadSetPortSetting(0, c.setting), 0u);
    // Init polls the pads itself, so the clock leaves that poll's 4 ms window before the first
    // read.
    advance(10);
    ASSERT_EQ(cellPadGetData(0, DATA), 0u);
    EXPECT_EQ(len(), c.len);
    std::vector<u16> first;
    for (u32 k = 0; k < PAD_DATA_WORDS; k++) first.push_back(word(k));
    advance(3);  // still inside the 4 ms window: no poll
    ASSERT_EQ(cellPadGetData(0, DATA), 0u);
    // Length 0 means no new data; the words are still written in full, so a caller that ignores
    // the length reads the last state.
    EXPECT_EQ(len(), 0) << c.setting;
    for (u32 k = 0; k < PAD_DATA_WORDS; k++) EXPECT_EQ(word(k), first[k]) << "setting " << c.setting << " word " << k;
    EXPECT_EQ(word(1), c.mode_word);
    EXPECT_EQ(word(2), 0x08);  // START
    EXPECT_EQ(word(3), 0x42);  // CROSS, and R2 from its trigger
    EXPECT_EQ(word(6), 255);   // LX at full right
    EXPECT_EQ(word(5), 255);   // RY at XInput's full down
    if (c.setting & PAD_SETTING_PRESS) {
      EXPECT_EQ(word(14), 255);  // CROSS pressure
      EXPECT_EQ(word(18), 0);    // L2: the raw trigger
      // The trigger stands at 200, yet the word is 255: above the threshold the full value
      // replaces the raw one.
      EXPECT_EQ(word(19), 255);  // R2 above 30, so its bit is set and its word full
    }
    if (c.setting & PAD_SETTING_SENSOR) {
      EXPECT_EQ(word(20), 0x0200);
      EXPECT_EQ(word(21), 0x018F);
    }
    // 7 ms have now passed since the last poll. The pad's state has not changed, so the length
    // tells of a new poll and not of a new state.
    advance(4);  // the next poll reports new data again
    ASSERT_EQ(cellPadGetData(0, DATA), 0u);
    EXPECT_EQ(len(), c.len);
  }
}

TEST_F(PadTest, NoControllerAndNoKeyboardStillFillsPort0) {
  set_switch("PAD_NO_KEYBOARD", "1");
  // The window is in front and a key is held, so PAD_NO_KEYBOARD alone keeps CROSS out of the
  // record.
  pad_fake::in_front = true;
  pad_fake::keys[0x5A] = true;  // Z, ignored
  ASSERT_EQ(cellPadInit(1), 0u);
  ASSERT_EQ(cellPadGetData(0, DATA), 0u);
  EXPECT_EQ(len(), 8);
  EXPECT_EQ(word(1), 0x74);
  EXPECT_EQ(word(2), 0);
  EXPECT_EQ(word(3), 0);
  // Words 4 to 7 are the sticks, which rest at 128 and not at 0.
  for (u32 k = 4; k < 8; k++) EXPECT_EQ(word(k), 128) << k;
  ASSERT_EQ(cellPadGetInfo(INFO), 0u);
  EXPECT_EQ(kit_read32(INFO), 1u);      // max_connect
  EXPECT_EQ(kit_read32(INFO + 4), 1u);  // now_connect
  // The offsets follow from arrays of 127 entries: 16-bit ones at 12 and at 12 + 254 = 266, then
  // the status bytes at 266 + 254 = 520.
  EXPECT_EQ(kit_read8(INFO + 520), 1u);  // status[0]
  EXPECT_EQ(kit_read16(INFO + 12), 0x054C);
  EXPECT_EQ(kit_read16(INFO + 266), 0x0268);
}

TEST_F(PadTest, KeyboardServesPort0OnlyWhileTheWindowIsInFront) {
  pad_fake::keys[0x5A] = true;  // Z: CROSS
  pad_fake::keys[0x25] = true;  // Left arrow
  ASSERT_EQ(cellPadInit(1), 0u);
  // Press mode makes the record 24 long, so the pressure words can be checked below.
  ASSERT_EQ(cellPadSetPressMode(0, 1), 0u);
  advance(5);
  ASSERT_EQ(cellPadGetData(0, DATA), 0u);  // another program in front: an empty word
  EXPECT_EQ(word(2), 0);
  EXPECT_EQ(word(3), 0);
  EXPECT_EQ(word(6), 128);

  pad_fake::in_front = true;
  advance(5);
  // Two polls run inside this capture and the text is compared whole, so the fallback must be
  // announced on the first one and not repeated.
  testing::internal::CaptureStdout();
  ASSERT_EQ(cellPadGetData(0, DATA), 0u);
  advance(5);
  ASSERT_EQ(cellPadGetData(0, DATA), 0u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[cellPad] keyboard fallback active on port 0 (no controller)\n");
  EXPECT_EQ(len(), 24);
  EXPECT_EQ(word(3), 0x40);
  EXPECT_EQ(word(2), 0x80);
  // The left arrow acts twice: it sets the LEFT bit and pushes the left stick fully to 0. An
  // XInput stick at full left gives 1.
  EXPECT_EQ(word(6), 0);     // LX
  EXPECT_EQ(word(7), 128);   // LY
  EXPECT_EQ(word(9), 255);   // LEFT pressure
  EXPECT_EQ(word(14), 255);  // CROSS pressure
  EXPECT_EQ(word(8), 0);     // RIGHT pressure

  pad_fake::keys[0x5A] = pad_fake::keys[0x25] = false;
  pad_fake::keys[0x31] = true;  // 1: L2
  advance(5);
  ASSERT_EQ(cellPadGetData(0, DATA), 0u);
  EXPECT_EQ(word(2), 0);
  EXPECT_EQ(word(3), 0x01);
  // A key has no travel, so a held L2 gives full pressure, where an XInput trigger gives its raw
  // value.
  EXPECT_EQ(word(18), 255);  // L2 at full pressure
}

TEST_F(PadTest, StickAxesHaveADeadZoneAndYGrowsDownwards) {
  struct {
    i16 v;
    // The values fit (|v| - 7849) * 127 / (32767 - 7849), rounded down and added to or taken from
    // 128. For 20309 that is 12460 * 127 / 24918 = 63, so x is 191 and y is 65. The range thus
    // starts from the centre at the edge of the dead zone, and 7850 still gives 128.
    u8 x, y;
  } cases[] = {{32767, 255, 1},  {-32768, 1, 255}, {7849, 128, 128}, {-7849, 128, 128},
               {0, 128, 128},    {7850, 128, 128}, {20309, 191, 65}, {-20309, 65, 191}};
  for (const auto& c : cases) {
    pad_test_reset();
    pad_fake::present[0] = true;
    // All four axes get the same value, so both sticks must share one dead zone and one scale.
    pad_fake::state[0] = {0, 0, 0, c.v, c.v, c.v, c.v};
    ASSERT_EQ(cellPadInit(1), 0u);
    ASSERT_EQ(cellPadGetData(0, DATA), 0u);
    EXPECT_EQ(word(6), c.x) << c.v;  // LX
    EXPECT_EQ(word(7), c.y) << c.v;  // LY
    EXPECT_EQ(word(4), c.x) << c.v;  // RX
    EXPECT_EQ(word(5), c.y) << c.v;  // RY
  }
}

TEST_F(PadTest, InitEndAndPortChecks) {
  EXPECT_EQ(cellPadGetData(0, DATA), PAD_ERROR_UNINITIALIZED);
  EXPECT_EQ(cellPadEnd(), PAD_ERROR_UNINITIALIZED);
  EXPECT_EQ(cellPadInit(0), PAD_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(cellPadInit(128), PAD_ERROR_INVALID_PARAMETER);
  // Init takes 1 to 127 and lowers anything above 7 to 7, the number of ports; 10 is accepted and
  // stored as 7.
  ASSERT_EQ(cellPadInit(10), 0u);
  EXPECT_EQ(cellPadInit(1), PAD_ERROR_ALREADY_INITIALIZED);
  EXPECT_EQ(pad_max_connect.load(), 7u);
  // A port number from 7 up to 126 is well formed but has no device; 127 is outside the range and
  // gets the other code.
  EXPECT_EQ(cellPadGetData(7, DATA), PAD_ERROR_NO_DEVICE);
  EXPECT_EQ(cellPadGetData(127, DATA), PAD_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(cellPadGetData(0, 0), PAD_ERROR_INVALID_PARAMETER);
  // Ports 4..6 and absent ports 1..3 report the zero record.
  kit_write32(DATA, 0xFFFFFFFF);
  // The length was filled with ones before the call, so reading 0 shows that the record was
  // written.
  EXPECT_EQ(cellPadGetData(5, DATA), 0u);
  EXPECT_EQ(len(), 0);
  EXPECT_EQ(word(1), 0);
  EXPECT_EQ(cellPadGetData(2, DATA), 0u);
  // An absent port has 0 in its stick words, unlike an idle pad, whose sticks read 128.
  EXPECT_EQ(word(4), 0);
  // The setting calls answer port 7 with the parameter code, where GetData and ClearBuf answer
  // that there is no device.
  EXPECT_EQ(cellPadSetPortSetting(7, 2), PAD_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(cellPadInfoPressMode(6), 1u);
  EXPECT_EQ(cellPadInfoSensorMode(7), PAD_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(cellPadClearBuf(6), 0u);
  EXPECT_EQ(cellPadClearBuf(7), PAD_ERROR_NO_DEVICE);
  EXPECT_EQ(cellPadClearBuf(127), PAD_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(cellPadGetCapabilityInfo(0, 0), PAD_ERROR_INVALID_PARAMETER);
  kit_write32(INFO + 8, 0x12345678);
  // Port 3 has no device and still gets the capabilities. The word at 8 was filled beforehand to
  // show that the call clears what follows the first word.
  ASSERT_EQ(cellPadGetCapabilityInfo(3, INFO), 0u);
  EXPECT_EQ(kit_read32(INFO), 0x1Fu);
  EXPECT_EQ(kit_read32(INFO + 8), 0u);
  ASSERT_EQ(cellPadEnd(), 0u);
  // End puts the port count back to 0, and each call below must check for that state before it
  // looks at its arguments.
  EXPECT_EQ(pad_max_connect.load(), 0u);
  EXPECT_EQ(cellPadGetInfo(INFO), PAD_ERROR_UNINITIALIZED);
  EXPECT_EQ(cellPadSetActDirect(0, DATA), PAD_ERROR_UNINITIALIZED);
  EXPECT_EQ(cellPadClearBuf(0), PAD_ERROR_UNINITIALIZED);
}

TEST_F(PadTest, SensorModeReportsOnlyItsChanges) {
  ASSERT_EQ(cellPadInit(1), 0u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(cellPadSetSensorMode(0, 1), 0u);
  // Any nonzero value means on, so 5 after 1 is no change and prints nothing.
  EXPECT_EQ(cellPadSetSensorMode(0, 5), 0u);
  EXPECT_EQ(cellPadSetSensorMode(0, 0), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[cellPad] SetSensorMode(port 0) -> on\n[cellPad] SetSensorMode(port 0) -> off\n");
  EXPECT_EQ(cellPadSetPressMode(0, 1), 0u);
  // Switching the sensor off has removed its bit, so the press bit stands alone.
  EXPECT_EQ(pad_port_setting[0].load(), PAD_SETTING_PRESS);
}

TEST_F(PadTest, GetInfoWithMaxConnect1CountsPort0WithoutADevice) {
  pad_fake::has_xinput = false;
  testing::internal::CaptureStdout();
  // Init succeeds without the DLL; port 0 is then served without a controller.
  ASSERT_EQ(cellPadInit(1), 0u);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "[cellPad] no XInput DLL (XInput1_4, XInput1_3, XInput9_1_0): no XInput pads\n"),
            std::string::npos);
  ASSERT_EQ(cellPadGetInfo(INFO), 0u);
  EXPECT_EQ(kit_read32(INFO), 1u);
  EXPECT_EQ(kit_read32(INFO + 4), 1u);
  EXPECT_EQ(kit_read8(INFO + 520), 1u);
  EXPECT_EQ(kit_read8(INFO + 521), 0u);
}

TEST_F(PadTest, ConnectionChangesReachTheInformationCalls) {
  ASSERT_EQ(cellPadInit(4), 0u);
  ASSERT_EQ(cellPadGetInfo2(INFO), 0u);
  EXPECT_EQ(kit_read32(INFO + 4), 1u);       // now_connect: port 0
  // The arrays here have seven 32-bit entries, 28 bytes each: port_status at 12, device_capability
  // at 12 + 2 * 28 = 68, pclass_type at 12 + 4 * 28 = 124.
  EXPECT_EQ(kit_read32(INFO + 12), 1u);      // port_status[0]
  EXPECT_EQ(kit_read32(INFO + 16), 0u);      // port_status[1]
  EXPECT_EQ(kit_read32(INFO + 68), 0x1Fu);   // device_capability[0]

  // User 1 plugs in: after its back-off it is asked again, connects and is reported once.
  pad_fake::present[1] = true;
  // The back-off grows by 250 ms per user: 1000 ms for user 0, 1250 for user 1, 1750 for user 3. A
  // shorter step would leave the new pad unseen.
  advance(1250);
  ASSERT_EQ(cellPadGetInfo2(INFO), 0u);
  EXPECT_EQ(kit_read32(INFO + 4), 2u);
  EXPECT_EQ(kit_read32(INFO + 16), 3u);      // connected, assignment changed
  EXPECT_EQ(kit_read32(INFO + 72), 0x1Fu);
  // The changed bit (2) shows up in one report; after the next poll the connected bit (1) is left
  // alone.
  advance(5);
  ASSERT_EQ(cellPadPeriphGetInfo(INFO), 0u);
  EXPECT_EQ(kit_read32(INFO + 16), 1u);
  EXPECT_EQ(kit_read32(INFO + 124), 0u);     // pclass_type[0]

  // And unplugs: "changed" once, then nothing.
  pad_fake::present[1] = false;
  // A connected user is asked on each poll, so 5 ms are enough to notice the unplugging; the
  // back-off is for absent users.
  advance(5);
  ASSERT_EQ(cellPadGetInfo(INFO), 0u);
  EXPECT_EQ(kit_read32(INFO + 4), 1u);
  EXPECT_EQ(kit_read8(INFO + 521), 2u);
  advance(5);
  ASSERT_EQ(cellPadGetInfo2(INFO), 0u);
  EXPECT_EQ(kit_read32(INFO + 16), 0u);
}

TEST_F(PadTest, SetActDirectDrivesXInputVibration) {
  pad_fake::present[0] = true;
  ASSERT_EQ(cellPadInit(4), 0u);
  struct {
    u32 port;
    u8 small, big;
    u32 calls;
    // The big motor's byte goes to the left motor times 257, so 128 gives 32896 and 255 gives
    // 65535. The small motor is on or off: 1 gives 65535 on the right.
    u32 left, right;
  } cases[] = {{0, 1, 128, 1, 32896, 65535}, {0, 0, 255, 1, 65535, 0}, {0, 0, 0, 1, 0, 0},
               {1, 1, 128, 0, 0, 0} /* absent */, {5, 1, 128, 0, 0, 0} /* no host port */};
  for (const auto& c : cases) {
    // Counting starts anew for each row. Both motors at 0 must still make a call, as that is what
    // stops them, while a port without a pad answers 0 and makes none.
    pad_fake::vib_calls = 0;
    kit_write8(DATA, c.small);
    kit_write8(DATA + 1, c.big);
    ASSERT_EQ(cellPadSetActDirect(c.port, DATA), 0u);
    EXPECT_EQ(pad_fake::vib_calls, c.calls) << c.port;
    if (c.calls) {
      EXPECT_EQ(pad_fake::vib_user, c.port);
      EXPECT_EQ(pad_fake::vib_left, c.left);
      EXPECT_EQ(pad_fake::vib_right, c.right);
    }
  }
  EXPECT_EQ(cellPadSetActDirect(7, DATA), PAD_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(cellPadSetActDirect(0, 0), PAD_ERROR_INVALID_PARAMETER);
}

TEST_F(PadTest, AnAbsentUserIsAskedOncePerSecondAtMost) {
  ASSERT_EQ(cellPadInit(4), 0u);
  // Init has already asked each user once; the counts start after that.
  for (u32 i = 0; i < PAD_HOST_PORTS; i++) pad_fake::asked[i] = 0;
  for (u32 ms = 0; ms < 10000; ms++) {
    advance(1);
    ASSERT_EQ(cellPadGetData(0, DATA), 0u);
  }
  // Ten seconds at one question per 1000 ms give about 10, with one to spare either way for where
  // the first falls. User 3, at 1750 ms, gives 5 or 6. Reading port 0 alone polls the other users
  // as well.
  EXPECT_LE(pad_fake::asked[0].load(), 11u);
  EXPECT_GE(pad_fake::asked[0].load(), 9u);
  EXPECT_LE(pad_fake::asked[3].load(), 10u);  // every 1750 ms
  EXPECT_GE(pad_fake::asked[3].load(), 5u);
}

TEST_F(PadTest, EndThenInitKeepsThePadsAlive) {
  pad_fake::present[0] = true;
  pad_fake::state[0].buttons = XI_A;
  ASSERT_EQ(cellPadInit(1), 0u);
  ASSERT_EQ(cellPadGetData(0, DATA), 0u);
  EXPECT_EQ(word(3), 0x40);
  ASSERT_EQ(cellPadEnd(), 0u);
  // End must leave no poll marked as running, or later polls could be held off.
  EXPECT_EQ(pad_poll_busy.load(), 0u);
  ASSERT_EQ(cellPadInit(1), 0u);
  // The button changes after the second Init has polled, so LEFT can appear below only if GetData
  // really polls again.
  pad_fake::state[0].buttons = XI_DPAD_LEFT;
  for (int frame = 0; frame < 3; frame++) {
    advance(16);
    ASSERT_EQ(cellPadGetData(0, DATA), 0u);
    EXPECT_EQ(len(), 8);
    EXPECT_EQ(word(3), 0);
    EXPECT_EQ(word(2), 0x80);  // LEFT: the poll runs again
  }
}

// Every poll hands out one of two whole states; a reader must never see a mixture.
TEST_F(PadTest, ConcurrentGetDataNeverSeesATornRecord) {
  // Static, because the override is a plain function pointer and its lambda cannot capture
  // anything.
  static std::atomic<u32> flips{0};
  pad_fake::get_override = [](u32 user, pad_xinput_gamepad* out) -> u32 {
    if (user != 0) return 1167;
    // The polls alternate, starting with the idle state. 0xF3FF sets all the button bits XInput
    // defines, so both digital words become 0xFF.
    const bool on = (flips++ & 1) != 0;
    *out = on ? pad_xinput_gamepad{0xF3FF, 255, 255, 32767, 32767, 32767, 32767} : pad_xinput_gamepad{};
    return 0;
  };
  // Each tick read moves the clock, so polls keep running while the threads read.
  g_pad_host.tick_ms = []() -> u64 { return pad_fake::now += 2; };
  ASSERT_EQ(cellPadInit(1), 0u);
  ASSERT_EQ(cellPadSetPressMode(0, 1), 0u);
  std::atomic<u32> torn{0};
  std::vector<std::thread> threads;
  for (u32 t = 0; t < 4; t++) {
    threads.emplace_back([t, &torn] {
      // Each thread has its own record, 0x400 bytes apart, so a mixture can come only from the
      // state shared inside the library.
      const u32 data = DATA + 0x400 * (t + 1);
      for (int i = 0; i < 3000; i++) {
        if (cellPadGetData(0, data) != 0) torn++;
        const u16 b2 = kit_read16(data + 8), b3 = kit_read16(data + 10), lx = kit_read16(data + 16);
        // Words 18 and 10, the L2 and UP pressures. With the digital words and LX they sample
        // distant parts of the record, where a half-written one would show.
        const u16 l2 = kit_read16(data + 4 + 36), up = kit_read16(data + 4 + 20);
        const bool all_on = b2 == 0xFF && b3 == 0xFF && lx == 255 && l2 == 255 && up == 255;
        const bool all_off = b2 == 0 && b3 == 0 && lx == 128 && l2 == 0 && up == 0;
        if (!all_on && !all_off) torn++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn.load(), 0u);
  // Without this check the test would also pass if the state had hardly changed while the threads
  // were reading.
  EXPECT_GT(flips.load(), 10u);
}

TEST_F(PadTest, XInputIsLoadedOncePerProcess) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(cellPadInit(1), 0u);
  ASSERT_EQ(cellPadEnd(), 0u);
  ASSERT_EQ(cellPadInit(1), 0u);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string line = "[cellPad] XInput from fake_xinput.dll\n";
  ASSERT_NE(out.find(line), std::string::npos);
  // One match in the whole output: the second Init uses the XInput that is already open.
  EXPECT_EQ(out.find(line), out.rfind(line));
}

// The hook registered as cellPad_poll polls only while initialised.
TEST_F(PadTest, PollHookPollsWhenInitialised) {
  EXPECT_EQ(cellPad_poll(), 0u);
  EXPECT_EQ(pad_fake::asked[0].load(), 0u);
  ASSERT_EQ(cellPadInit(1), 0u);
  // Longer than user 0's back-off of 1000 ms, so the absent user is due again. The count of 2 is
  // one question from Init and one from the hook.
  advance(5000);
  EXPECT_EQ(cellPad_poll(), 0u);
  EXPECT_EQ(pad_fake::asked[0].load(), 2u);
}

}  // namespace
