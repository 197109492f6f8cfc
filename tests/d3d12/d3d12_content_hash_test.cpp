// The sampled content hash and the emptiness test over guest memory, with main-memory
// ranges reached through the GCM IO map.
#include <gtest/gtest.h>

#include "d3d12/d3d12_content_hash.h"
#include "gcm/gcm.h"
#include "guest_kit.h"

namespace {

constexpr u32 k_area = 0x21000000;   // plain guest memory for the hashes
constexpr u32 k_main = 0x22000000;   // 2 MiB mapped at IO offset 0x100000
constexpr u32 k_io = 0x00100000;

struct D3d12ContentHash : ::testing::Test {
  void SetUp() override {
    kit_guest_space();
    gcm_test_reset();
    ASSERT_EQ(cellGcm_io_map_range(k_main, k_io, 0x100000), 0u);  // only the first page
    for (u32 i = 0; i < 0x3000; i += 8) kit_write64(k_area + i, 0);
    for (u32 i = 0; i < 0x200000; i += 0x1000) kit_write64(k_main + i, 0);
  }
  void TearDown() override { gcm_test_reset(); }
};

TEST_F(D3d12ContentHash, KnownValues) {
  kit_write_bytes(k_area, "hello", 5);
  EXPECT_EQ(d3d12_content_hash(k_area, 5), 0x249A654Du) << "byte-wise FNV-1a 64 folded";
  for (u32 i = 0; i < 16; ++i) kit_write8(k_area + 0x100 + i, static_cast<u8>(i));
  EXPECT_EQ(d3d12_content_hash(k_area + 0x100, 16), 0xCD582AC9u) << "words 0 and 8, then the last 8 bytes (python3)";
  EXPECT_EQ(d3d12_content_hash(k_area, 0), 0u);
  EXPECT_EQ(d3d12_content_hash(0, 64), 0u);
  EXPECT_EQ(d3d12_content_hash(0xD0000000u, 64), 0u) << "past the local window";
}

TEST_F(D3d12ContentHash, SamplingDecidesWhichBytesCount) {
  const struct {
    u32 length, changed;
    bool seen;
  } cases[] = {
      {1024, 0, true},    {1024, 13, true},   {1024, 1020, true},  // every 8 bytes up to 1,024
      {4096, 0, true},    {4096, 8, false},   {4096, 33, true},    // every 32 bytes beyond
      {4096, 4080, false}, {4096, 4095, true},                     // the last 8 bytes always
  };
  for (const auto& c : cases) {
    const u32 before = d3d12_content_hash(k_area, c.length);
    kit_write8(k_area + c.changed, 0x5A);
    EXPECT_EQ(d3d12_content_hash(k_area, c.length) != before, c.seen) << c.length << " bytes, byte " << c.changed;
    kit_write8(k_area + c.changed, 0);
  }
}

TEST_F(D3d12ContentHash, LocalWindowEndLimitsTheLength) {
  // A range that runs past the local window hashes only up to its end.
  const u32 near_end = 0xCFFFFF00;
  kit_write8(near_end, 1);
  EXPECT_EQ(d3d12_content_hash(near_end, 0x1000), d3d12_content_hash(near_end, 0x100));
}

TEST_F(D3d12ContentHash, EmptinessByIoPages) {
  EXPECT_EQ(d3d12_guest_range_has_data(2, k_io, k_main, 0x1000), 0u) << "a mapped zero page";
  kit_write8(k_main + 0xFFF, 1);
  EXPECT_EQ(d3d12_guest_range_has_data(2, k_io, k_main, 0x1000), 1u) << "the last byte is always sampled";
  kit_write8(k_main + 0xFFF, 0);
  EXPECT_EQ(d3d12_guest_range_has_data(2, k_io + 0xFF000, k_main + 0xFF000, 0x2000), 1u)
      << "the second IO page is unmapped: cannot tell";
  EXPECT_EQ(d3d12_guest_range_has_data(2, 0x00300000, 0x12345678, 0x100), 1u) << "an unmapped first page";
  EXPECT_EQ(d3d12_guest_range_has_data(1, 0, k_area, 0x2000), 0u) << "local: sampled from the address";
  kit_write8(k_area + 0x1FF8, 7);
  EXPECT_EQ(d3d12_guest_range_has_data(1, 0, k_area, 0x2000), 1u);
  EXPECT_EQ(d3d12_guest_range_has_data(1, 0, 0, 0x100), 1u);
  EXPECT_EQ(d3d12_guest_range_has_data(1, 0, k_area, 0), 1u);
}

}  // namespace
