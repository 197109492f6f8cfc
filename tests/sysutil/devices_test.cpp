// The mouse, microphone, camera and motion-controller libraries as a game probes them.
#include <gtest/gtest.h>

#include "host/host.h"

#include <string>
#include <vector>

#include "guest_kit.h"
#include "sysutil/input.h"

namespace {

// Probes the mouse, microphone, camera and motion-controller handlers through guest memory, mainly
// for their refusals: before initialisation, on null addresses and with no device attached. Each
// test walks one library through its life, so its steps depend on the ones before. Result buffers
// are often filled with a marker first, to show that a call clears its output even when it reports
// an error. Mouse input is injected through the host event functions, and camera images are
// compared with prepared files.
constexpr u32 DATA = 0x00220000;
constexpr u32 OUT = 0x00221000;

class DeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    kit_guest_space();
    input_test_reset();
  }
  void TearDown() override {
    // The variable goes before the reset, because the camera test relies on a reset to make a
    // changed value count.
    host_env_unset("PS3_CAMERA");
    input_test_reset();
  }
};

std::vector<u8> guest_bytes(u32 ea, u32 n) {
  std::vector<u8> v(n);
  kit_read_bytes(ea, v.data(), n);
  return v;
}

TEST_F(DeviceTest, MouseReportsMovesOnceAndNothingWithoutAMouse) {
  EXPECT_EQ(cellMouseGetData(0, DATA), MOUSE_ERROR_UNINITIALIZED);
  EXPECT_EQ(cellMouseInit(0), MOUSE_ERROR_INVALID_PARAMETER);
  ASSERT_EQ(cellMouseInit(1), 0u);
  EXPECT_EQ(cellMouseInit(1), MOUSE_ERROR_ALREADY_INITIALIZED);
  // All ones beforehand, so the zero read below shows that the no-device path still clears the
  // eight-byte record.
  kit_write64(DATA, ~0ull);
  EXPECT_EQ(cellMouseGetData(0, DATA), MOUSE_ERROR_NO_DEVICE);
  EXPECT_EQ(kit_read64(DATA), 0u);
  EXPECT_EQ(cellMouseGetData(1, DATA), MOUSE_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(cellMouseGetData(0, 0), MOUSE_ERROR_INVALID_PARAMETER);

  // The first event is what makes the mouse present: the same GetData call answered no-device a
  // moment ago. The movement bytes are signed, so 0xF0 is -16.
  cellMouse_moveEvent(0, 0xF0, 0x10);
  cellMouse_buttonEvent(0, 0x5, 1);
  ASSERT_EQ(cellMouseGetData(0, DATA), 0u);
  EXPECT_EQ(guest_bytes(DATA, 8), (std::vector<u8>{1, 5, 0xF0, 0x10, 0, 0, 0, 0}));
  // A read consumes the movement and the change flag but not the buttons, which stay 5 until a
  // release event.
  ASSERT_EQ(cellMouseGetData(0, DATA), 0u);
  EXPECT_EQ(guest_bytes(DATA, 8), (std::vector<u8>{0, 5, 0, 0, 0, 0, 0, 0}));
  // Movement adds up and is clamped to a signed byte; the wheel too.
  for (int i = 0; i < 3; i++) cellMouse_moveEvent(0, 100, 0x9C /* -100 */);
  cellMouse_wheelEvent(0, 0xFF);
  cellMouse_buttonEvent(0, 0x1, 0);
  ASSERT_EQ(cellMouseGetData(0, DATA), 0u);
  // Three moves of 100 add to 300 and clamp to 127, and three of -100 clamp to -128, stored as
  // 0x80. Releasing button bit 1 turns 5 into 4, and the wheel's 0xFF is -1.
  EXPECT_EQ(guest_bytes(DATA, 8), (std::vector<u8>{1, 4, 127, 0x80, 0xFF, 0, 0, 0}));

  ASSERT_EQ(cellMouseGetInfo(OUT), 0u);
  EXPECT_EQ(kit_read32(OUT), 1u);
  EXPECT_EQ(kit_read32(OUT + 4), 1u);
  // The tables here have 127 entries: two-byte values from offset 12 run up to 12 + 254 = 266, the
  // next such table up to 266 + 254 = 520, and single status bytes follow.
  EXPECT_EQ(kit_read16(OUT + 12), 0x054C);
  EXPECT_EQ(kit_read16(OUT + 266), 0x0001);
  EXPECT_EQ(kit_read8(OUT + 520), 1u);
  EXPECT_EQ(kit_read8(OUT + 521), 0u);
  EXPECT_EQ(cellMouseSetTabletMode(2, 1), MOUSE_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(cellMouseSetTabletMode(0, 1), 0u);
  ASSERT_EQ(cellMouseEnd(), 0u);
  EXPECT_EQ(cellMouseEnd(), MOUSE_ERROR_UNINITIALIZED);
}

TEST_F(DeviceTest, MouseDataListHoldsAtMostTheLastChange) {
  ASSERT_EQ(cellMouseInit(2), 0u);
  // A non-zero count beforehand shows that the refused call resets it.
  kit_write32(DATA, 9);
  EXPECT_EQ(cellMouseGetDataList(1, DATA), MOUSE_ERROR_NO_DEVICE);
  EXPECT_EQ(kit_read32(DATA), 0u);
  // Two moves of 3 and 4 merge into one entry of 6 and 8. Repeating the round shows that nothing
  // is left over from the last read.
  for (int round = 0; round < 3; round++) {
    cellMouse_moveEvent(1, 3, 4);
    cellMouse_moveEvent(1, 3, 4);
    ASSERT_EQ(cellMouseGetDataList(1, DATA), 0u);
    EXPECT_EQ(kit_read32(DATA), 1u);
    EXPECT_EQ(guest_bytes(DATA + 4, 8), (std::vector<u8>{1, 0, 6, 8, 0, 0, 0, 0}));
  }
  ASSERT_EQ(cellMouseGetDataList(1, DATA), 0u);  // nothing new
  EXPECT_EQ(kit_read32(DATA), 0u);
  cellMouse_moveEvent(1, 1, 1);
  // Clearing drops the pending move but not the mouse, so the next GetData succeeds with its
  // change flag at 0.
  ASSERT_EQ(cellMouseClearBuf(1), 0u);
  ASSERT_EQ(cellMouseGetData(1, DATA), 0u);
  EXPECT_EQ(kit_read8(DATA), 0u);
}

TEST_F(DeviceTest, MicrophoneHasNoDevice) {
  EXPECT_EQ(cellMicSetNotifyCallback(), MIC_ERROR_NOT_INIT);
  ASSERT_EQ(cellMicInit(), 0u);
  EXPECT_EQ(cellMicInit(), MIC_ERROR_ALREADY_INIT);
  EXPECT_EQ(cellMicSetNotifyCallback(), 0u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(cellMicOpen(3), MIC_ERROR_NO_DEVICE);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[cellMic] Open(3) - no device\n");
  EXPECT_EQ(cellMicStart(), MIC_ERROR_NO_DEVICE);
  kit_write32(OUT, 9);
  // The count at OUT is zeroed although the read fails, and the call below shows that a null count
  // address is accepted.
  EXPECT_EQ(cellMicRead(0, DATA, 16, OUT), MIC_ERROR_NO_DEVICE);
  EXPECT_EQ(kit_read32(OUT), 0u);
  EXPECT_EQ(cellMicRead(0, DATA, 16, 0), MIC_ERROR_NO_DEVICE);
  EXPECT_EQ(cellMicGetDeviceAttr(0, 0), MIC_ERROR_NO_ADDRESS);
  EXPECT_EQ(cellMicGetDeviceAttr(0, OUT), MIC_ERROR_NO_DEVICE);
  for (auto fn : {cellMicGetType, cellMicGetSignalState}) {
    kit_write32(OUT, 9);
    EXPECT_EQ(fn(0, 0), MIC_ERROR_NO_ADDRESS);
    EXPECT_EQ(fn(0, OUT), 0u);
    EXPECT_EQ(kit_read32(OUT), 0u);
  }
  kit_write64(OUT, ~0ull);
  EXPECT_EQ(cellMicGetDeviceGUID(0, OUT), 0u);
  EXPECT_EQ(kit_read64(OUT), 0u);
  EXPECT_EQ(cellMicGetDeviceGUID(0, 0), MIC_ERROR_NO_ADDRESS);
  ASSERT_EQ(cellMicEnd(), 0u);
  EXPECT_EQ(cellMicSetNotifyCallback(), MIC_ERROR_NOT_INIT);
}

// The frames drawn by the python3 rendering of the same formula (camera_frames.py).
TEST_F(DeviceTest, CameraFramesMatchTheRenderedFormula) {
  ASSERT_EQ(cellCameraInit(), 0u);
  ASSERT_EQ(cellCameraOpenEx(0, OUT), 0u);
  EXPECT_EQ(kit_read32(OUT + 12), CAMERA_BUFFER);
  EXPECT_EQ(kit_read32(OUT + 16), 307200u);
  EXPECT_EQ(kit_read32(OUT + 20), 640u);
  EXPECT_EQ(kit_read32(OUT + 24), 480u);
  EXPECT_EQ(kit_read32(OUT + 32), 0x00EE7031u);
  EXPECT_EQ(kit_read32(OUT + 52), CAMERA_BUFFER);
  EXPECT_EQ(cellCameraIsOpen(0), 1u);
  // A refused read must not advance the frame counter, or the first real frame would not be number
  // 1.
  EXPECT_EQ(cellCameraRead(0, DATA, DATA + 4), CAMERA_ERROR_NOT_STARTED);
  EXPECT_EQ(camera_frame, 0u);
  ASSERT_EQ(cellCameraStart(), 0u);
  EXPECT_EQ(cellCameraIsStarted(0), 1u);
  for (u32 n = 1; n <= 544; n++) {
    // The two read calls alternate to show that they share one frame counter and fill the same
    // buffer.
    if (n % 2) ASSERT_EQ(cellCameraRead(0, DATA, DATA + 4), 0u);
    else ASSERT_EQ(cellCameraReadEx(0, DATA), 0u);
    // Frames in between are read just to advance the counter; comparing 640 * 480 = 307200 bytes
    // is kept to three of them.
    if (n != 1 && n != 109 && n != 544) continue;
    EXPECT_EQ(kit_read32(DATA), n);
    EXPECT_EQ(kit_read32(DATA + 4), 307200u);
    const std::vector<u8> want = kit_file_bytes(kit_fixture_path(("camera_frame_" + std::to_string(n) + ".raw").c_str()));
    ASSERT_EQ(want.size(), 307200u);
    // Compares inside EXPECT_TRUE so that a mismatch prints the frame number instead of dumping
    // both images.
    EXPECT_TRUE(guest_bytes(CAMERA_BUFFER, 307200) == want) << "frame " << n;
  }
  EXPECT_EQ(kit_read8(CAMERA_BUFFER + 1 * 640 + 0), 255u);    // outside the square
  EXPECT_EQ(kit_read8(CAMERA_BUFFER + 479 * 640 + 1), 254u);
  ASSERT_EQ(cellCameraClose(), 0u);
  EXPECT_EQ(cellCameraIsStarted(0), 0u);
  EXPECT_EQ(cellCameraReadEx(0, DATA), CAMERA_ERROR_NOT_STARTED);
}

// The setting is compared as text: "01" turns the camera off, although as a number it would equal
// 1.
TEST_F(DeviceTest, CameraAnswersWhenOnAndWhenOff) {
  struct {
    const char* value;  // null: unset
    u32 available, type, open;
  } cases[] = {{nullptr, 1, 2, 0}, {"1", 1, 2, 0}, {"0", 0, 0, CAMERA_ERROR_NO_CAMERA}, {"01", 0, 0, CAMERA_ERROR_NO_CAMERA}};
  for (const auto& c : cases) {
    if (c.value) host_env_set("PS3_CAMERA", c.value);
    else host_env_unset("PS3_CAMERA");
    // The reset makes the new value of the variable take effect.
    input_test_reset();
    EXPECT_EQ(cellCameraIsAvailable(0), c.available);
    kit_write32(OUT, 9);
    EXPECT_EQ(cellCameraGetType(0, OUT), 0u);
    EXPECT_EQ(kit_read32(OUT), c.type);
    EXPECT_EQ(cellCameraOpenEx(0, DATA), c.open);
  }
  // The last case left the camera off, yet the null address is the error reported, so the address
  // is checked first.
  EXPECT_EQ(cellCameraOpenEx(0, 0), CAMERA_ERROR_NO_ADDRESS);
  EXPECT_EQ(cellCameraGetType(0, 0), CAMERA_ERROR_NO_ADDRESS);
  EXPECT_EQ(cellCameraGetBufferSize(), 307200u);
  EXPECT_EQ(camera_ok_when_initialised(), CAMERA_ERROR_NOT_INIT);
  ASSERT_EQ(cellCameraInit(), 0u);
  // A second Init succeeds here, unlike the mouse, microphone and motion-controller ones.
  EXPECT_EQ(cellCameraInit(), 0u);
  EXPECT_EQ(camera_ok_when_initialised(), 0u);
  EXPECT_EQ(cellCameraGetAttribute(0, 0, OUT, OUT + 4), 0u);
  EXPECT_EQ(kit_read32(OUT), 128u);
  EXPECT_EQ(kit_read32(OUT + 4), 0u);
}

TEST_F(DeviceTest, MotionControllerInitialisesButNeverConnects) {
  EXPECT_EQ(cellGemGetInfo(OUT), GEM_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(cellGemCalibrate(0), GEM_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(gem_ok_when_initialised(), GEM_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(cellGemInit(0), GEM_ERROR_INVALID_PARAMETER);
  // Although this word is 7, the first word GetInfo returns below is 4.
  kit_write32(DATA + 4, 7);
  ASSERT_EQ(cellGemInit(DATA), 0u);
  EXPECT_EQ(cellGemInit(DATA), GEM_ERROR_ALREADY_INITIALIZED);
  for (u32 k = 0; k < 10; k++) kit_write32(OUT + 4 * k, 9);
  ASSERT_EQ(cellGemGetInfo(OUT), 0u);
  EXPECT_EQ(kit_read32(OUT), 4u);
  for (u32 k = 1; k < 10; k++) EXPECT_EQ(kit_read32(OUT + 4 * k), 0u) << k;
  EXPECT_EQ(cellGemGetState(0, 0, 0, OUT), 1u);
  EXPECT_EQ(cellGemGetState(0, 0, 0, 0), GEM_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(cellGemIsTrackableHue(10), 1u);
  EXPECT_EQ(cellGemGetHue(0, OUT), GEM_ERROR_UNSUPPORTED);
  EXPECT_EQ(cellGemCalibrate(0), GEM_ERROR_UNSUPPORTED);
  kit_write64(OUT, ~0ull);
  EXPECT_EQ(cellGemGetStatusFlags(0, OUT), 0u);
  EXPECT_EQ(kit_read64(OUT), 0u);
  EXPECT_EQ(gem_ok_when_initialised(), 0u);
  // Indexed by the argument: 1 to 4 have a size, while 0 and 5 lie just outside and are refused.
  const u32 sizes[] = {GEM_ERROR_INVALID_PARAMETER, 0x120000, 0x120000, 0x140000, 0x140000, GEM_ERROR_INVALID_PARAMETER};
  for (u32 m = 0; m < 6; m++) EXPECT_EQ(cellGemGetMemorySize(m), sizes[m]) << m;
  ASSERT_EQ(cellGemEnd(), 0u);
  EXPECT_EQ(cellGemIsTrackableHue(10), GEM_ERROR_NOT_INITIALIZED);
}

}  // namespace
