// The resolution converter, driven as the game calls it: its state, the fixed sizes,
// convert-and-flip as GCM flips of the next display buffer, the handlers it calls, and
// the interlace tables against python3's struct.
#include <vector>

#include "host/host.h"
#include "../sysutil/avconf_records.h"
#include "gcm/cellResc.h"
#include "guest_kit.h"
#include "ppu/guest_call.h"
#include "ppu/ppu_limits.h"

namespace {

constexpr u32 OUT = 0x00230000;
constexpr u32 FLIP_HANDLER = 0x00238000, VBLANK_HANDLER = 0x00238010;

// What the converter asked of GCM and the guest, recorded by the tests' hooks.
std::vector<u32> g_flips;
std::vector<u32> g_handler_calls;
u32 g_display_buffers = 0;

class Resc : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_guest_space();
    resc_reset();
    g_flips.clear();
    g_handler_calls.clear();
    g_display_buffers = 0;
    g_resc_gcm_hooks = {[] { return g_display_buffers; }, [](u32 id) { g_flips.push_back(id); }};
    saved_caller_ = g_guest_caller;
    g_guest_caller = [](u32 opd, u64 a1, u64, u64, u64, u64, u64, u64, u64) -> u64 {
      EXPECT_EQ(a1, 1u);
      g_handler_calls.push_back(opd);
      return 0;
    };
  }
  void TearDown() override {
    g_guest_caller = saved_caller_;
    g_resc_gcm_hooks = {};
    resc_reset();
  }

 private:
  guest_caller_fn saved_caller_ = nullptr;
};

TEST_F(Resc, InitTwiceAndTheCallsBeforeInit) {
  EXPECT_EQ(static_cast<u32>(cellRescSetDisplayMode(2)), RESC_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(static_cast<u32>(cellRescGetBufferSize(OUT, 0, 0)), RESC_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(static_cast<u32>(cellRescSetConvertAndFlip(0)), RESC_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(static_cast<u32>(cellRescInit(0)), RESC_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(cellRescInit(OUT), 0);
  EXPECT_EQ(static_cast<u32>(cellRescInit(OUT)), RESC_ERROR_REINITIALIZED);
  // The display mode starts at 4, needs no Init to read and survives Exit.
  EXPECT_EQ(cellRescGetDisplayMode(OUT), 0);
  EXPECT_EQ(kit_read32(OUT), 4u);
  EXPECT_EQ(cellRescSetDisplayMode(2), 0);
  EXPECT_EQ(cellRescExit(), 0);
  EXPECT_EQ(cellRescGetDisplayMode(OUT), 0);
  EXPECT_EQ(kit_read32(OUT), 2u);
  EXPECT_EQ(static_cast<u32>(cellRescGetDisplayMode(0)), RESC_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(static_cast<u32>(cellRescAdjustAspectRatio(1.0f, 1.0f)), RESC_ERROR_NOT_INITIALIZED);
}

TEST_F(Resc, FixedSizesAndColourBufferCounts) {
  cellRescInit(OUT);
  kit_write32(OUT + 8, 0xEEEEEEEE);
  EXPECT_EQ(cellRescGetBufferSize(OUT, OUT + 4, 0), 0);
  EXPECT_EQ(kit_read32(OUT), 8294400u);
  EXPECT_EQ(kit_read32(OUT + 4), 65536u);
  EXPECT_EQ(kit_read32(OUT + 8), 0xEEEEEEEEu);
  EXPECT_EQ(cellRescGetBufferSize(0, 0, OUT + 8), 0);
  EXPECT_EQ(kit_read32(OUT + 8), 262144u);
  struct {
    u32 mode, count;
  } cases[] = {{1, 2}, {2, 6}, {3, 6}, {4, 6}, {5, 2}, {0, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(cellRescGetNumColorBuffers(c.mode, OUT), 0);
    EXPECT_EQ(kit_read32(OUT), c.count) << c.mode;
  }
  EXPECT_EQ(static_cast<u32>(cellRescGetNumColorBuffers(1, 0)), RESC_ERROR_BAD_ARGUMENT);
}

TEST_F(Resc, SourcesAndDestinations) {
  cellRescInit(OUT);
  // {u32 format, u32 pitch, u16 width, u16 height, u32 offset}
  kit_write32(OUT, 8);
  kit_write32(OUT + 4, 5120);
  kit_write16(OUT + 8, 1280);
  kit_write16(OUT + 10, 720);
  kit_write32(OUT + 12, 0x00C00000);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(cellRescSetSrc(7, OUT), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[cellResc] SetSrc(index=7)\n[cellResc] SetSrc(7): offset=0xC00000 pitch=5120 1280x720 fmt=8\n");
  EXPECT_EQ(static_cast<u32>(cellRescSetSrc(8, OUT)), RESC_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(static_cast<u32>(cellRescSetSrc(-1, OUT)), RESC_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(static_cast<u32>(cellRescSetSrc(0, 0)), RESC_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(cellRescSetDsts(4, OUT), 0);
  EXPECT_EQ(static_cast<u32>(cellRescSetDsts(4, 0)), RESC_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(cellRescSetBufferAddress(), 0);
}

TEST_F(Resc, ConvertAndFlipShowsTheDisplayBuffersInTurn) {
  cellRescInit(OUT);
  cellRescSetFlipHandler(FLIP_HANDLER);
  g_display_buffers = 3;
  for (int i = 0; i < 6; i++) EXPECT_EQ(cellRescSetConvertAndFlip(0), 0);
  EXPECT_EQ(g_flips, (std::vector<u32>{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(g_handler_calls, std::vector<u32>(6, FLIP_HANDLER));
  // With no display buffers nothing is flipped, but the count advances.
  g_display_buffers = 0;
  g_flips.clear();
  cellRescSetConvertAndFlip(1);
  cellRescSetConvertAndFlip(1);
  EXPECT_TRUE(g_flips.empty());
  EXPECT_EQ(cellRescGetLastFlipTime(OUT), 0);
  EXPECT_EQ(kit_read64(OUT), 8u);
  EXPECT_EQ(static_cast<u32>(cellRescGetLastFlipTime(0)), RESC_ERROR_BAD_ARGUMENT);
  // Without the GCM hooks (not built yet) the flip count still advances.
  g_resc_gcm_hooks = {};
  EXPECT_EQ(cellRescSetConvertAndFlip(0), 0);
  EXPECT_EQ(g_resc.flip_count, 9u);
}

TEST_F(Resc, FlipStatusAfterAResetCallsBothHandlersOnce) {
  cellRescInit(OUT);
  cellRescSetFlipHandler(FLIP_HANDLER);
  cellRescSetVBlankHandler(VBLANK_HANDLER);
  EXPECT_EQ(cellRescGetFlipStatus(), 0);
  EXPECT_TRUE(g_handler_calls.empty());
  cellRescResetFlipStatus();
  EXPECT_EQ(cellRescGetFlipStatus(), 0);
  EXPECT_EQ(g_handler_calls, (std::vector<u32>{FLIP_HANDLER, VBLANK_HANDLER}));
  EXPECT_EQ(cellRescGetFlipStatus(), 0);
  EXPECT_EQ(g_handler_calls.size(), 2u);
  EXPECT_EQ(g_resc.flip_count, 1u);
  // Init clears the handlers.
  cellRescExit();
  cellRescInit(OUT);
  cellRescResetFlipStatus();
  cellRescGetFlipStatus();
  EXPECT_EQ(g_handler_calls.size(), 2u);
}

TEST_F(Resc, InterlaceTablesMatchSinglePrecisionDivision) {
  for (u32 n : {1u, 2u, 5u, 9u}) {
    for (u32 i = 0; i < 12; i++) kit_write32(OUT + 4 * i, 0xEEEEEEEE);
    EXPECT_EQ(cellRescCreateInterlaceTable(OUT, 0, n, 2), 0);
    EXPECT_EQ(guest_bytes(OUT, 4 * n), avconf_record("interlace_" + std::to_string(n))) << n;
    EXPECT_EQ(kit_read32(OUT + 4 * n), 0xEEEEEEEEu) << n;
  }
  EXPECT_EQ(cellRescCreateInterlaceTable(OUT, 0, 0, 2), 0);
  EXPECT_EQ(static_cast<u32>(cellRescCreateInterlaceTable(0, 0, 4, 2)), RESC_ERROR_BAD_ARGUMENT);
}

// A length whose table would pass the top of the guest space is refused before anything
// is written (the asan build shows no write beyond the space).
TEST_F(Resc, AnInterlaceTablePastTheTopIsRefused) {
  const u32 near_top = static_cast<u32>(VM_GUEST_SPACE - 16);
  for (u32 i = 0; i < 16; i += 4) kit_write32(near_top + i, 0xABABABAB);
  kit_write32(OUT, 0xEEEEEEEE);
  EXPECT_EQ(static_cast<u32>(cellRescCreateInterlaceTable(OUT, 0, 0x40000000, 2)), RESC_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(kit_read32(OUT), 0xEEEEEEEEu);
  EXPECT_EQ(static_cast<u32>(cellRescCreateInterlaceTable(near_top, 0, 5, 2)), RESC_ERROR_BAD_ARGUMENT);
  for (u32 i = 0; i < 16; i += 4) EXPECT_EQ(kit_read32(near_top + i), 0xABABABABu);
  EXPECT_EQ(cellRescCreateInterlaceTable(near_top, 0, 4, 2), 0);  // ends exactly at the top
  EXPECT_EQ(kit_read32(near_top + 12), 0x3F800000u);
}

}  // namespace
