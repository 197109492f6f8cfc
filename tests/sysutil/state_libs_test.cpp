// User information and the state-only libraries, driven as the game calls them: their
// codes, what they store, and the finish callbacks that run before the call returns.
#include "sysutil_test_util.h"

#include "ppu/ppu_limits.h"
#include "sysutil/state_libs.h"

namespace {

constexpr u32 OUT = 0x00220000;
constexpr u32 TEXT = 0x00228000;
constexpr u32 CB = 0x00229000;

class StateLibs : public SysutilTest {
 protected:
  void SetUp() override {
    SysutilTest::SetUp();
    state_libs_reset();
    for (u32 i = 0; i < 256; i += 4) kit_write32(OUT + i, 0xEEEEEEEE);
  }
  void TearDown() override {
    state_libs_reset();
    SysutilTest::TearDown();
  }
};

TEST_F(StateLibs, OneUserNamedUser) {
  EXPECT_EQ(static_cast<u32>(cellUserInfoGetStat(2, OUT)), USERINFO_ERROR_NOUSER);
  EXPECT_EQ(kit_read32(OUT), 0xEEEEEEEEu);  // nothing written
  EXPECT_EQ(static_cast<u32>(cellUserInfoGetStat(1, 0)), USERINFO_ERROR_PARAM);
  EXPECT_EQ(cellUserInfoGetStat(1, OUT), 0);
  EXPECT_EQ(kit_read32(OUT), 1u);
  EXPECT_EQ(kit_read_string(OUT + 4), "User");
  for (u32 i = 8; i < 68; i++) EXPECT_EQ(kit_read8(OUT + i), 0u) << i;
  EXPECT_EQ(kit_read32(OUT + 68), 0xEEEEEEEEu);

  EXPECT_EQ(cellUserInfoGetList(OUT, OUT + 8, OUT + 4), 0);
  EXPECT_EQ(kit_read32(OUT), 1u);
  EXPECT_EQ(kit_read32(OUT + 4), 1u);
  EXPECT_EQ(kit_read32(OUT + 8), 1u);
  for (u32 i = 12; i < 72; i++) EXPECT_EQ(kit_read8(OUT + i), 0u) << i;
  EXPECT_EQ(cellUserInfoGetList(0, 0, 0), 0);
  EXPECT_EQ(static_cast<u32>(cellUserInfoSelectUser_ListGet(0)), USERINFO_ERROR_PARAM);

  EXPECT_EQ(cellUserInfoSelectUser_ListSet(0, 0, CB, 0x77), 0);
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].opd, CB);
  EXPECT_EQ(c[0].a[0], 0u);
  EXPECT_EQ(c[0].a[1], 1u);
  EXPECT_EQ(c[0].a[2], 0x77u);
}

TEST_F(StateLibs, HomeDirIsCutToTheGamesSize) {
  std::string out = output_of([] { EXPECT_EQ(cellUserInfoGetHomeDir(1, OUT, 8), 0); });
  EXPECT_EQ(out, "[cellUserInfo] GetHomeDir(id=1)\n");
  EXPECT_EQ(kit_read_string(OUT), "/dev_hd");
  EXPECT_EQ(kit_read8(OUT + 7), 0u);
  EXPECT_EQ(kit_read8(OUT + 8), 0xEEu);  // nothing past the size
  EXPECT_EQ(cellUserInfoGetHomeDir(1, OUT, 64), 0);
  EXPECT_EQ(kit_read_string(OUT), "/dev_hdd0/home/00000001");
  for (u32 i = 23; i < 64; i++) EXPECT_EQ(kit_read8(OUT + i), 0u) << i;
  EXPECT_EQ(kit_read8(OUT + 64), 0xEEu);
  EXPECT_EQ(static_cast<u32>(cellUserInfoGetHomeDir(2, OUT, 8)), USERINFO_ERROR_NOUSER);
  EXPECT_EQ(static_cast<u32>(cellUserInfoGetHomeDir(1, OUT, 0)), USERINFO_ERROR_PARAM);
  EXPECT_EQ(static_cast<u32>(cellUserInfoGetHomeDir(1, 0, 8)), USERINFO_ERROR_PARAM);
}

// A buffer whose size would carry the fill past the top of the guest space is refused
// with nothing written (the asan build shows no write beyond the space).
TEST_F(StateLibs, HomeDirNearTheTopIsRefused) {
  constexpr u32 near_top = 0xFFFFFFF0;
  for (u32 i = 0; i < 16; i++) kit_write8(near_top + i, 0xAB);
  EXPECT_EQ(static_cast<u32>(cellUserInfoGetHomeDir(1, near_top, 0x10000)), USERINFO_ERROR_PARAM);
  EXPECT_EQ(static_cast<u32>(cellUserInfoGetHomeDir(1, near_top, 0xFFFFFFFF)), USERINFO_ERROR_PARAM);
  for (u32 i = 0; i < 16; i++) EXPECT_EQ(kit_read8(near_top + i), 0xABu) << i;
  EXPECT_EQ(cellUserInfoGetHomeDir(1, near_top, 16), 0);  // exactly up to the top: allowed
  EXPECT_EQ(kit_read_string(near_top), "/dev_hdd0/home/");
}

// Each library's Init, End and "initialised?" call with its own facility codes.
TEST_F(StateLibs, InitTwiceAndCallsBeforeInit) {
  struct {
    const char* name;
    i32 (*init)();
    i32 (*end)();
    i32 (*ready)();  // a call that answers 0 when initialised (null: none)
    u32 facility;
  } libs[] = {
      {"Ovis", cellOvisInit, cellOvisTerm, cellOvisDestroyOverlay, 0x80410700},
      {"Print", cellPrintInit, cellPrintEnd, nullptr, 0x80610A00},
      {"RemotePlay", cellRemotePlayInit, cellRemotePlayEnd, cellRemotePlayIsAvailable, 0x80029600},
      {"Subdisplay", cellSubdisplayInit, cellSubdisplayEnd, cellSubdisplayIsConnected, 0x80029500},
      {"Usbd", cellUsbdInit, cellUsbdEnd, nullptr, 0x80110000},
      {"Bgdl", cellBgdlInit, cellBgdlTerm, nullptr, 0x80410900},
      {"PhotoExport", cellPhotoExportInit, cellPhotoExportEnd, nullptr, 0x80610800},
      {"PhotoImport", cellPhotoImportInit, cellPhotoImportEnd, nullptr, 0x80610900},
  };
  for (const auto& l : libs) {
    if (l.ready) {
      EXPECT_EQ(static_cast<u32>(l.ready()), l.facility + 1) << l.name;
    }
    EXPECT_EQ(l.init(), 0) << l.name;
    EXPECT_EQ(static_cast<u32>(l.init()), l.facility + 2) << l.name;
    if (l.ready) {
      EXPECT_EQ(l.ready(), 0) << l.name;
    }
    EXPECT_EQ(l.end(), 0) << l.name;
    EXPECT_EQ(l.init(), 0) << l.name;  // End cleared the flag
  }
  // The stores: not initialised, missing address, then 0 stored.
  state_libs_reset();
  EXPECT_EQ(static_cast<u32>(cellPrintGetPrinterCount(OUT)), 0x80610A01u);
  cellPrintInit();
  EXPECT_EQ(static_cast<u32>(cellPrintGetPrinterCount(0)), 0x80610A03u);
  EXPECT_EQ(cellPrintGetPrinterCount(OUT), 0);
  EXPECT_EQ(kit_read32(OUT), 0u);
  // Background downloads: busy while initialised, refused to start.
  EXPECT_EQ(static_cast<u32>(cellBgdlGetInfo()), 0x80410901u);
  cellBgdlInit();
  EXPECT_EQ(static_cast<u32>(cellBgdlCancelDownload()), 0x80410904u);
  EXPECT_EQ(static_cast<u32>(cellBgdlStartDownload()), 0x80410905u);
  // Overlay ids count from 1, again after a new Init.
  cellOvisInit();
  for (u32 id = 1; id <= 3; id++) {
    EXPECT_EQ(cellOvisCreateOverlay(0, 0, OUT), 0);
    EXPECT_EQ(kit_read32(OUT), id);
  }
  cellOvisTerm();
  cellOvisInit();
  EXPECT_EQ(cellOvisCreateOverlay(0, 0, OUT), 0);
  EXPECT_EQ(kit_read32(OUT), 1u);
  // The second display's memory needs no Init; its touch data does.
  EXPECT_EQ(cellSubdisplayGetRequiredMemory(OUT), 0);
  EXPECT_EQ(kit_read32(OUT), 0x00100000u);
  EXPECT_EQ(static_cast<u32>(cellSubdisplayGetTouchData(OUT)), 0x80029501u);
}

TEST_F(StateLibs, PhotoStartsRunTheirCallbackOnlyWhenInitialised) {
  EXPECT_EQ(static_cast<u32>(cellPhotoImportStart(CB, 0x42)), 0x80610901u);
  EXPECT_TRUE(calls().empty());
  cellPhotoImportInit();
  EXPECT_EQ(static_cast<u32>(cellPhotoImportStart(CB, 0x42)), 0x80610905u);
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].opd, CB);
  EXPECT_EQ(c[0].a[0], 0x80610905u);
  EXPECT_EQ(c[0].a[1], 0u);
  EXPECT_EQ(c[0].a[2], 0x42u);

  EXPECT_EQ(static_cast<u32>(cellPhotoExportStart(0, 0, CB, 9)), 0x80610801u);
  cellPhotoExportInit();
  EXPECT_EQ(static_cast<u32>(cellPhotoExportStart(0, 0, CB, 9)), 0x80610805u);
  c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].a[0], 0x80610805u);
  EXPECT_EQ(c[0].a[1], 9u);
}

TEST_F(StateLibs, FiveOverlaysLeaveTheFifthInSlotZero) {
  for (int i = 0; i < 5; i++) {
    kit_write_string(TEXT, ("dir" + std::to_string(i)).c_str());
    kit_write_string(TEXT + 0x100, ("file" + std::to_string(i)).c_str());
    EXPECT_EQ(cellScreenShotSetOverlayImage(TEXT, TEXT + 0x100, i, -i), 0);
  }
  EXPECT_STREQ(screenshot_overlay_slot(0).directory, "dir4");
  EXPECT_STREQ(screenshot_overlay_slot(0).file, "file4");
  EXPECT_EQ(screenshot_overlay_slot(0).x, 4);
  EXPECT_EQ(screenshot_overlay_slot(0).y, -4);
  for (u32 i = 1; i < 4; i++) EXPECT_EQ(screenshot_overlay_slot(i).directory, "dir" + std::to_string(i));
  std::string out = output_of([] { EXPECT_EQ(static_cast<u32>(cellScreenShotSetOverlayImage(0, TEXT, 1, 2)), 0x80010002u); });
  EXPECT_EQ(out, "[cellScreenshot] SetOverlayImage(dir=(null), file=dir4, x=1, y=2)\n");
  EXPECT_EQ(static_cast<u32>(cellScreenShotSetParameter(0)), 0x80010002u);
}

// Texts read from the guest stop at the top of the space and at 1023 characters.
TEST_F(StateLibs, GuestTextsAreBounded) {
  const u32 top = static_cast<u32>(VM_GUEST_SPACE - 4);
  kit_write_bytes(top, "abcd", 4);  // no terminator before the top
  const std::string long_text(2000, 'x');
  kit_write_string(TEXT, long_text.c_str());
  std::string out = output_of([&] { EXPECT_EQ(cellScreenShotSetOverlayImage(top, TEXT, 0, 0), 0); });
  EXPECT_HAS(out, "dir=abcd, file=" + std::string(1023, 'x') + ", x=0");
  EXPECT_STREQ(screenshot_overlay_slot(0).directory, "abcd");
  EXPECT_EQ(std::string(screenshot_overlay_slot(0).file), std::string(1023, 'x'));

  cellUsbdInit();
  kit_write32(OUT, top);  // the driver record's name word
  out = output_of([] { EXPECT_EQ(cellUsbdRegisterLdd(OUT), 0); });
  EXPECT_EQ(out, "[cellUsbd] RegisterLdd(abcd)\n");
  kit_write32(OUT + 16, 0);
  out = output_of([] { cellUsbdRegisterLdd(OUT + 16); });
  EXPECT_EQ(out, "[cellUsbd] RegisterLdd(?)\n");
  out = output_of([] { EXPECT_EQ(static_cast<u32>(cellUsbdRegisterLdd(0)), 0x80110003u); });
  EXPECT_EQ(out, "[cellUsbd] RegisterLdd(null)\n");
  // A driver record in the last three bytes of the space has no whole name word.
  out = output_of([&] { cellUsbdRegisterLdd(static_cast<u32>(VM_GUEST_SPACE - 2)); });
  EXPECT_EQ(out, "[cellUsbd] RegisterLdd(?)\n");
}

TEST_F(StateLibs, UsbdKeepsEightDriversInOrder) {
  kit_write32(OUT, TEXT);
  kit_write_string(TEXT, "drv");
  EXPECT_EQ(static_cast<u32>(cellUsbdRegisterLdd(OUT)), 0x80110001u);
  cellUsbdInit();
  for (u32 i = 0; i < 8; i++) {
    kit_write32(OUT + 16 * i, TEXT);
    EXPECT_EQ(cellUsbdRegisterLdd(OUT + 16 * i), 0) << i;
  }
  EXPECT_EQ(static_cast<u32>(cellUsbdRegisterLdd(OUT + 0x80)), 0x80110003u);
  EXPECT_EQ(usbd_ldd_count(), 8u);
  cellUsbdInit();  // refused while initialised: the list stays
  EXPECT_EQ(usbd_ldd_count(), 8u);
  cellUsbdEnd();
  cellUsbdInit();  // a new Init empties it
  EXPECT_EQ(usbd_ldd_count(), 0u);
  for (u32 i = 0; i < 3; i++) cellUsbdRegisterLdd(OUT + 16 * i);
  EXPECT_EQ(cellUsbdUnregisterLdd(OUT + 16), 0);
  ASSERT_EQ(usbd_ldd_count(), 2u);
  EXPECT_EQ(usbd_ldd(0), OUT);
  EXPECT_EQ(usbd_ldd(1), OUT + 32);
  EXPECT_EQ(cellUsbdUnregisterLdd(0x1234), 0);  // no match: no change
  EXPECT_EQ(usbd_ldd_count(), 2u);
  EXPECT_EQ(cellUsbdGetDeviceList(0, 0, OUT + 0x100), 0);
  EXPECT_EQ(kit_read32(OUT + 0x100), 0u);
  EXPECT_EQ(static_cast<u32>(cellUsbdOpenPipe()), 0x80110004u);
  EXPECT_EQ(static_cast<u32>(cellUsbdBulkTransfer()), 0x80110005u);
}

}  // namespace
