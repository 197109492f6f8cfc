// The start-up check of the guest areas the firmware libraries write at fixed
// addresses: a loaded segment over either is reported on standard error.
#include <gtest/gtest.h>

#include "boot/boot.h"
#include "ppu/loader.h"

TEST(FixedAreas, ASegmentOverEitherAreaIsReported) {
  struct overlap_case {
    std::vector<ppu_segment_range> segments;
    int reports;
  };
  const overlap_case cases[] = {
      {{}, 0},
      {{{0x10000, 0x70000}, {0x10000000, 0x10100000}}, 0},
      {{{0x02400000, 0x024E0000}, {0x02500000, 0x02520000}, {0x02521320, 0x02600000}}, 0},  // touching ends
      {{{0x024FFFFF, 0x02500001}}, 1},                                                     // the save records
      {{{0x02521000, 0x02530000}}, 1},                                                     // the game-data records
      {{{0x02000000, 0x03000000}}, 2},                                                     // both
  };
  const std::vector<ppu_segment_range> saved = ppu_loaded_segments;
  for (const overlap_case& k : cases) {
    ppu_loaded_segments = k.segments;
    testing::internal::CaptureStderr();
    const bool clear = boot_check_fixed_areas();
    const std::string err = testing::internal::GetCapturedStderr();
    int lines = 0;
    for (std::size_t at = err.find("ERROR: the "); at != std::string::npos; at = err.find("ERROR: the ", at + 1)) lines++;
    EXPECT_EQ(lines, k.reports) << err;
    EXPECT_EQ(clear, k.reports == 0);
  }
  ppu_loaded_segments = saved;
}
