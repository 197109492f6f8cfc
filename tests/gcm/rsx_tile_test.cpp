// The tiled layout and the tiled copy: tiled() maps every region onto itself one to
// one, writes and reads through it round-trip, reads that straddle a region's start,
// regions whose pitch has no tiling, and an accessor that resolves nothing.
#include <random>
#include <string>
#include <vector>

#include "gcm/gcm.h"
#include "gcm/rsx_tile.h"
#include "gcm_test_util.h"

namespace {

// A host stand-in for local memory that the accessor resolves into.
struct fake_local {
  std::vector<u8> bytes = std::vector<u8>(40u << 20);
  u32 resolves = 0;
};

u8* resolve_local(void* context, u32 location, u32 offset, u32 length) {
  auto* m = static_cast<fake_local*>(context);
  m->resolves++;
  if (location != 1 || u64{offset} + length > m->bytes.size()) return nullptr;
  return m->bytes.data() + offset;
}
u8* resolve_nothing(void*, u32, u32, u32) { return nullptr; }

class RsxTile : public GcmTest {
 protected:
  fake_local local;
  rsx_tile_accessor acc{resolve_local, nullptr, &local};
};

// Pitches m * 256 * 2^k for m in {1, 3, 5, 7, 13}.
std::vector<u32> tiled_pitches() {
  std::vector<u32> out;
  for (u32 m : {1u, 3u, 5u, 7u, 13u})
    for (u32 k : {0u, 1u, 2u, 3u, 5u})
      if (u32 p = m * 256 << k; p >= 0x200 && p <= 0x10000) out.push_back(p);
  return out;
}

TEST_F(RsxTile, TiledAddressesMapEveryRegionOntoItselfOneToOne) {
  for (u32 pitch : tiled_pitches()) {
    for (u32 bank = 0; bank < 4; bank++) {
      for (u32 offset : {0x10000u, 0x250000u}) {
        const u32 size = 256 * pitch;  // one whole band of 256 rows
        const rsx_tile_region r{offset, size, pitch, bank};
        ASSERT_TRUE(rsx_tile_is_tiled(r)) << pitch;
        // tiled() keeps the low 5 bits: one flag per 32-byte unit is enough.
        std::vector<u8> hit(size / 32);
        u32 bad = 0xFFFFFFFF;
        for (u32 a = offset; a < offset + size && bad == 0xFFFFFFFF; a += 32) {
          const u32 t = rsx_tile_address(r, a);
          if (t - offset >= size || (t & 31) != 0 || hit[(t - offset) / 32]++ != 0) bad = a;
        }
        ASSERT_EQ(bad, 0xFFFFFFFFu) << "pitch " << pitch << " bank " << bank << " offset 0x" << std::hex << offset
                                    << ": not one to one at 0x" << bad;
      }
    }
  }
}

TEST_F(RsxTile, BankSelectorOfOddAndEvenPitchClasses) {
  // k = 0 (pitch 0x300): the bank selector is T itself, so tile column 1 of row 0
  // lands in bank slot (1 + B) & 3; k = 1 (pitch 0x600) uses (y >> 6) + swap(col),
  // so column 1 lands in slot (2 + B) & 3.
  const rsx_tile_region odd{0, 256 * 0x300, 0x300, 1};
  const rsx_tile_region even{0, 256 * 0x600, 0x600, 1};
  EXPECT_EQ(rsx_tile_address(odd, 0x100) >> 14, 2u);
  EXPECT_EQ(rsx_tile_address(even, 0x100) >> 14, 3u);
  EXPECT_EQ(rsx_tile_address(odd, 0) >> 14, 1u);
  // Inside a 32-byte run the bytes stay in order.
  EXPECT_EQ(rsx_tile_address(odd, 0x105), rsx_tile_address(odd, 0x100) + 5);
  EXPECT_FALSE(rsx_tile_is_tiled({0, 0x90000, 0x900, 0}));   // 9 * 256
  EXPECT_FALSE(rsx_tile_is_tiled({0, 0x100000, 0x100, 0})); // below 0x200
  EXPECT_FALSE(rsx_tile_is_tiled({0, 0x100000, 0x280, 0})); // low 8 bits set
  EXPECT_FALSE(rsx_tile_is_tiled({0, 0x4000, 0x200, 3}));   // tiled(E) passes the region
}

TEST_F(RsxTile, WriteThenReadRoundTripsThroughTiledRegions) {
  rsx_tile_set(0, 1, 0x100000, 256 * 0x1400, 0x1400, 2);  // 5 * 1024
  rsx_tile_set(1, 1, 0x800000, 512 * 0x700, 0x700, 3);    // 7 * 256
  std::mt19937 rng(7);
  const u32 start = 0xF0000, length = 0x800000 + 512 * 0x700 + 0x100 - start;
  std::vector<u8> data(length), back(length);
  for (u8& b : data) b = static_cast<u8>(rng());
  ASSERT_TRUE(rsx_tile_write_rect(acc, 1, start, data.data(), length));
  ASSERT_TRUE(rsx_tile_read_rect(acc, 1, start, back.data(), length));
  EXPECT_EQ(back, data);
  // The region's bytes really lie in tiled order, and the bytes around it linearly.
  const rsx_tile_region r{0x100000, 256 * 0x1400, 0x1400, 2};
  const u32 a = 0x100000 + 70 * 0x1400 + 0x345;
  EXPECT_EQ(local.bytes[rsx_tile_address(r, a)], data[a - start]);
  EXPECT_EQ(local.bytes[0xF0010], data[0x10]);
}

TEST_F(RsxTile, AStraddlingReadTakesTheLinearHeadThenTiledRuns) {
  const rsx_tile_region r{0x200000, 256 * 0x300, 0x300, 0};
  rsx_tile_set(4, 1, r.offset, r.size, r.pitch, r.bank);
  for (u32 i = 0; i < 0x400000; i++) local.bytes[i] = static_cast<u8>(i * 7 + (i >> 9));
  u8 got[100];
  ASSERT_TRUE(rsx_tile_read_rect(acc, 1, r.offset - 16, got, 100));
  for (u32 i = 0; i < 16; i++) EXPECT_EQ(got[i], local.bytes[r.offset - 16 + i]) << i;
  for (u32 i = 16; i < 100; i++) EXPECT_EQ(got[i], local.bytes[rsx_tile_address(r, r.offset - 16 + i)]) << i;
  // The same read at location 0 is linear throughout.
  fake_local* m = &local;
  rsx_tile_accessor any{[](void* c, u32, u32 o, u32 n) -> u8* { return resolve_local(c, 1, o, n); }, nullptr, m};
  ASSERT_TRUE(rsx_tile_read_rect(any, 0, r.offset - 16, got, 100));
  for (u32 i = 0; i < 100; i++) EXPECT_EQ(got[i], local.bytes[r.offset - 16 + i]) << i;
}

TEST_F(RsxTile, RegionsWithoutTilingAreLinearAndReportedFourTimes) {
  rsx_tile_set(0, 1, 0x100000, 0x90000, 0x900, 0);
  for (u32 i = 0; i < 0x200; i++) local.bytes[0x100000 + i] = static_cast<u8>(i);
  u8 got[0x200];
  testing::internal::CaptureStderr();
  for (int n = 0; n < 6; n++) ASSERT_TRUE(rsx_tile_read_rect(acc, 1, 0x100000, got, sizeof got));
  const std::string err = testing::internal::GetCapturedStderr();
  for (u32 i = 0; i < 0x200; i++) ASSERT_EQ(got[i], static_cast<u8>(i));
  const std::string line = "[rsx tiling] tile 0x100000+0x90000 pitch 2304 has no tiling; read as linear\n";
  size_t count = 0;
  for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) count++;
  EXPECT_EQ(count, 4u);
}

TEST_F(RsxTile, AnAccessorThatResolvesNothingReadsZerosAndFails) {
  rsx_tile_accessor none{resolve_nothing, nullptr, nullptr};
  std::vector<u8> got(0x300000, 0xEE);
  EXPECT_FALSE(rsx_tile_read_rect(none, 1, 0x80000, got.data(), static_cast<u32>(got.size())));
  EXPECT_EQ(got, std::vector<u8>(got.size(), 0));
  rsx_tile_set(0, 1, 0x100000, 256 * 0x400, 0x400, 1);
  std::fill(got.begin(), got.end(), 0xEE);
  EXPECT_FALSE(rsx_tile_read_rect(none, 1, 0x80000, got.data(), static_cast<u32>(got.size())));
  EXPECT_EQ(got, std::vector<u8>(got.size(), 0));
  // Writes skip what nothing resolves; zero length is a success.
  EXPECT_FALSE(rsx_tile_write_rect(none, 1, 0x100000, got.data(), 64));
  EXPECT_TRUE(rsx_tile_read_rect(none, 1, 0x100000, got.data(), 0));
}

TEST_F(RsxTile, LinearPiecesSplitAtEveryMebibyte) {
  std::vector<u8> got(0x280000);
  local.resolves = 0;
  ASSERT_TRUE(rsx_tile_read_rect(acc, 1, 0xC0000, got.data(), static_cast<u32>(got.size())));
  EXPECT_EQ(local.resolves, 4u);  // 0xC0000-0x100000, two whole MiB, and the rest
  // A region at the same place picks the lowest offset first; equal offsets the lowest index.
  rsx_tile_set(3, 1, 0x200000, 0x100000, 0x1000, 0);
  rsx_tile_set(2, 1, 0x200000, 256 * 0x200, 0x200, 0);
  rsx_tile_region r{};
  ASSERT_TRUE(rsx_tile_find(1, 0x1F0000, 0x20000, &r));
  EXPECT_EQ(r.pitch, 0x200u);
  rsx_tile_set(2, 0, 0, 0, 0, 0);
  ASSERT_TRUE(rsx_tile_find(1, 0x1F0000, 0x20000, &r));
  EXPECT_EQ(r.pitch, 0x1000u);
  rsx_tile_set(15, 1, 0, 0x100000, 0x200, 0);  // no region 15
  rsx_tile_set(3, 0, 0, 0, 0, 0);
  EXPECT_FALSE(rsx_tile_any_active());
}

}  // namespace
