// Labels, reports, notify addresses, tiles, zcull and display buffers: what the calls
// answer, what they store, and the guest copies the info calls hand out.
#include <string>

#include "gcm/gcm.h"
#include "gcm/gcm_reports.h"
#include "gcm/rsx_tile.h"
#include "gcm_test_util.h"
#include "host/host.h"

namespace {

using GcmReports = GcmTest;

TEST_F(GcmReports, TiledPitchSizesRoundUpToTheTable) {
  struct pitch_case {
    u32 pitch, size;
  };
  // An exact table size stays as it is and one byte more moves to the next entry: 512 gives 512,
  // 513 gives 768. Zero stays zero, and a pitch above 65536 has no entry to round up to and also
  // answers 0.
  const pitch_case cases[] = {{0, 0},        {1, 512},       {512, 512},     {513, 768},     {2561, 3072},
                              {3073, 3328},  {6145, 6656},   {13000, 13312}, {53248, 53248}, {57345, 65536},
                              {65536, 65536}, {65537, 0},    {0xFFFFFFFF, 0}};
  testing::internal::CaptureStderr();
  for (const pitch_case& c : cases) EXPECT_EQ(cellGcmGetTiledPitchSize(c.pitch), c.size) << c.pitch;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[cellGcmSys] GetTiledPitchSize(0x1) -> 0x200\n"), std::string::npos);
  EXPECT_EQ(err.find("GetTiledPitchSize(0xD3)"), std::string::npos);  // only the first 4 are logged
}

TEST_F(GcmReports, LabelsReportsAndTimestamps) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(cellGcmGetLabelAddress(0), gcm_driver_area_base);
  // Labels lie 16 bytes apart, so the last one is 16 * 255 = 0xFF0 past the base, which is the
  // 0x20000FF0 in the log line.
  EXPECT_EQ(cellGcmGetLabelAddress(255), gcm_driver_area_base + 16 * 255);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[cellGcmSys] GetLabelAddress(0xFF) -> 0x20000FF0\n"),
            std::string::npos);
  gcm_report_write(5, 1234, 77);
  testing::internal::CaptureStdout();
  const u64 ts = cellGcmGetTimeStamp(5);
  EXPECT_NE(ts, 0u);
  EXPECT_EQ(cellGcmGetReport(0, 5), 77u);  // the value the walker wrote, unchanged by the timestamp
  // The index comes first here, while cellGcmGetReport takes it second; both calls read report 5.
  EXPECT_EQ(cellGcmGetReportDataLocation(5, 0), 77u);
  EXPECT_EQ(cellGcmGetReport(0, 0x10000), 0u);
  EXPECT_EQ(cellGcmGetTimeStamp(0x10000), 0u);
  // The guest copy holds the 64-bit timestamp at +0 and the value at +8. It must match the
  // timestamp answered above, and the location argument of the next call does not change the
  // address.
  const u32 at = cellGcmGetReportDataAddress(5);
  EXPECT_EQ(cellGcmGetReportDataAddressLocation(5, 1), at);
  EXPECT_EQ(kit_read64(at), ts);
  EXPECT_EQ(kit_read32(at + 8), 77u);
  EXPECT_EQ(cellGcmGetReportDataAddress(0x10000), 0u);
  EXPECT_EQ(cellGcmGetReportDataAddressLocation(0x10000, 0), 0u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[cellGcmSys] GetReport(type=0, index=5) -> 77\n"), std::string::npos);
  EXPECT_NE(out.find("[cellGcmSys] WARNING: GetReportDataAddress index 65536 out of range\n"), std::string::npos);
  // Init clears the table and its guest copy.
  testing::internal::CaptureStdout();
  ASSERT_EQ(cellGcmInit(0x10000, 0, 0), 0u);
  testing::internal::GetCapturedStdout();
  // The old address is read again below without asking for it anew, so the zeros there must come
  // from Init and not from a fresh copy made by the address call.
  EXPECT_EQ(cellGcmGetReport(0, 5), 0u);
  EXPECT_EQ(kit_read64(at), 0u);
  EXPECT_EQ(kit_read32(at + 8), 0u);
}

TEST_F(GcmReports, NotifyAddressesFollowIoPage241) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(cellGcmInit(0x10000, 0, 0), 0u);
  EXPECT_EQ(cellGcmGetNotifyDataAddress(3), 0u);
  // 0x0F100000 >> 20 is 0xF1, page 241 in units of 1 MiB. Until it is mapped the call above
  // answers 0.
  ASSERT_EQ(cellGcmMapEaIoAddress(0x40000000, 0x0F100000, 0x100000), 0u);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(cellGcmGetNotifyDataAddress(3), 0x40000000u + 64 * 3);
  // Entry 256 would start at 64 * 256 = 0x4000, still inside the mapped megabyte, so it is the
  // index that is refused and not the address.
  EXPECT_EQ(cellGcmGetNotifyDataAddress(256), 0u);
}

TEST_F(GcmReports, TilesReachTheRenderSideOnlyForLocationOne) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(cellGcmSetTile(0, 0, 0x100000, 0x200000, 0x300, 1, 0x12345, 2), 0u);
  EXPECT_EQ(g_gcm_tiles[0].tile, 0x300u << 8);
  // The limit is the last byte inside the tile: 0x100000 + 0x200000 - 1. The base below keeps the
  // low 16 bits of 0x12345. The record counts as bound even though location 0 gives the render
  // side nothing.
  EXPECT_EQ(g_gcm_tiles[0].limit, 0x2FFFFFu);
  EXPECT_EQ(g_gcm_tiles[0].base, 0x2345u);
  EXPECT_EQ(g_gcm_tiles[0].bound, 1u);
  EXPECT_FALSE(rsx_tile_any_active());
  ASSERT_EQ(cellGcmSetTileInfo(1, 1, 0x100000, 0x200000, 0x300, 0, 0, 6), 0u);
  rsx_tile_region r{};
  // The lookup takes location, offset and length; 0x180000 lies within 0x100000 to 0x2FFFFF.
  ASSERT_TRUE(rsx_tile_find(1, 0x180000, 4, &r));
  EXPECT_EQ(r.offset, 0x100000u);
  EXPECT_EQ(r.size, 0x200000u);
  EXPECT_EQ(r.pitch, 0x300u);
  // The render side holds bank 2 for the 6 passed in, which matches its low two bits, while the
  // guest copy further down keeps the full 6.
  EXPECT_EQ(r.bank, 2u);
  // Three misses: the other location, an empty range, and the first byte past the end of the
  // region.
  EXPECT_FALSE(rsx_tile_find(0, 0x180000, 4, &r));
  EXPECT_FALSE(rsx_tile_find(1, 0x180000, 0, &r));
  EXPECT_FALSE(rsx_tile_find(1, 0x300000, 4, &r));
  // The guest copy of the record.
  const u32 info = cellGcmGetTileInfo(1);
  EXPECT_EQ(kit_read32(info + 0), 0x300u << 8 | 1);
  EXPECT_EQ(kit_read32(info + 4), 0x2FFFFFu);
  EXPECT_EQ(kit_read32(info + 28), 6u);
  EXPECT_EQ(kit_read32(info + 32), 1u);
  // Unbind disables the region; bind enables it from the record; pitch 0 disables it.
  ASSERT_EQ(cellGcmUnbindTile(1), 0u);
  EXPECT_FALSE(rsx_tile_any_active());
  // Read through the address fetched earlier, so the unbind itself must have updated the guest
  // copy.
  EXPECT_EQ(kit_read32(info + 32), 0u);
  ASSERT_EQ(cellGcmBindTile(1), 0u);
  EXPECT_TRUE(rsx_tile_any_active());
  ASSERT_EQ(cellGcmSetTile(1, 1, 0x100000, 0x200000, 0, 0, 0, 0), 0u);
  EXPECT_FALSE(rsx_tile_any_active());
  // SetInvalidateTile clears the GCM record and leaves the render side as it is.
  ASSERT_EQ(cellGcmSetTile(2, 1, 0x400000, 0x100000, 0x400, 0, 0, 0), 0u);
  ASSERT_EQ(cellGcmSetInvalidateTile(2), 0u);
  EXPECT_EQ(g_gcm_tiles[2].pitch, 0u);
  EXPECT_TRUE(rsx_tile_find(1, 0x400000, 1, &r));
  // Out of range, with the index's low 8 bits only.
  EXPECT_EQ(cellGcmSetTile(15, 1, 0, 0x100000, 0x200, 0, 0, 0), GCM_ERROR_INVALID_VALUE);
  EXPECT_EQ(cellGcmBindTile(15), GCM_ERROR_INVALID_VALUE);
  EXPECT_EQ(cellGcmUnbindTile(200), GCM_ERROR_INVALID_VALUE);
  EXPECT_EQ(cellGcmSetInvalidateTile(15), GCM_ERROR_INVALID_VALUE);
  EXPECT_EQ(cellGcmGetTileInfo(15), 0u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[cellGcmSys] WARNING: GetTileInfo index 15 out of range\n"), std::string::npos);
  EXPECT_NE(out.find("[cellGcmSys] SetInvalidateTile(index=2)\n"), std::string::npos);
}

TEST_F(GcmReports, ZcullRecordsTakeTheirLastArgumentsFromTheStack) {
  // Arguments nine to twelve in the caller's parameter save area (r1 + 48 + 8 * n).
  ppu_context c = kit_stack_context(GT_STACK);
  // n counts arguments from zero, so the ninth is n = 8 at r1 + 112 and holds 0x108. The slots are
  // 64 bits wide, while the record keeps 32-bit words.
  for (u32 n = 8; n < 12; n++) kit_write64(GT_STACK + 48 + 8 * n, 0x100 + n);
  host_thread_state* s = host_thread();
  ppu_context* saved = s->current_ctx;
  // The call finds its stack arguments through the thread's current context. The old pointer has
  // to be put back before the test ends, because c is a local; the call between is checked with
  // EXPECT, which does not return early on failure.
  s->current_ctx = &c;
  testing::internal::CaptureStdout();
  EXPECT_EQ(cellGcmSetZcull(3, 0x200000, 1280, 720, 4, 5, 6, 7), 0u);
  s->current_ctx = saved;
  const u32 info = cellGcmGetZcullInfo(3);
  // Seven words from the direct arguments after the index, four from the stack, then the bound
  // flag. The flag is word 11, at 4 * 11 = 44, the offset read after the bind and unbind below.
  const u32 want[12] = {0x200000, 1280, 720, 4, 5, 6, 7, 0x108, 0x109, 0x10A, 0x10B, 0};
  for (u32 i = 0; i < 12; i++) EXPECT_EQ(kit_read32(info + 4 * i), want[i]) << i;
  EXPECT_EQ(cellGcmBindZcull(3), 0u);
  EXPECT_EQ(kit_read32(info + 44), 1u);
  EXPECT_EQ(cellGcmUnbindZcull(3), 0u);
  EXPECT_EQ(kit_read32(info + 44), 0u);
  EXPECT_EQ(cellGcmSetZcull(8, 0, 0, 0, 0, 0, 0, 0), GCM_ERROR_INVALID_VALUE);
  EXPECT_EQ(cellGcmBindZcull(8), GCM_ERROR_INVALID_VALUE);
  EXPECT_EQ(cellGcmUnbindZcull(8), GCM_ERROR_INVALID_VALUE);
  EXPECT_EQ(cellGcmGetZcullInfo(8), 0u);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[cellGcmSys] WARNING: GetZcullInfo index 8 out of range\n"),
            std::string::npos);
}

TEST_F(GcmReports, DisplayBuffersAndTheirGuestCopies) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(cellGcmSetDisplayBuffer(8, 0, 0, 0, 0), GCM_ERROR_INVALID_VALUE);
  ASSERT_EQ(cellGcmSetDisplayBuffer(3, 0x00100000, 5120, 1280, 720), 0u);
  EXPECT_EQ(cellGcmGetDisplayInfo(8), 0u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[cellGcmSys] SetDisplayBuffer(id=3, offset=0x100000, pitch=5120, 1280x720)\n"),
            std::string::npos);
  EXPECT_NE(out.find("[cellGcmSys] WARNING: GetDisplayInfo index 8 out of range\n"), std::string::npos);
  const u32 info = cellGcmGetDisplayInfo(3);
  // Flip index 11 lands on the record of id 3, which is 11 - 8.
  EXPECT_EQ(cellGcmGetDisplayBufferByFlipIndex(11), info);
  EXPECT_EQ(kit_read32(info + 0), 0x00100000u);
  EXPECT_EQ(kit_read32(info + 4), 5120u);
  EXPECT_EQ(kit_read32(info + 8), 1280u);
  EXPECT_EQ(kit_read32(info + 12), 720u);
  gcm_display_buffer d{};
  ASSERT_TRUE(gcm_display_buffer_get(3, &d));
  EXPECT_EQ(d.pitch, 5120u);
  // Id 2 is in range but was not set since the fixture's reset, so it fails just as the
  // out-of-range id 8 does.
  EXPECT_FALSE(gcm_display_buffer_get(2, &d));
  EXPECT_FALSE(gcm_display_buffer_get(8, &d));
}

}  // namespace
