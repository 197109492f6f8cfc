// The renderer stand-in's placement arithmetic and the SPURS state dump.
#include <gtest/gtest.h>

#include "d3d12/d3d12.h"
#include "spurs/spurs.h"

namespace {

// Half the spare space is added to the area's corner: (1920 - 1616) / 2 = 152 and (1040 - 939) / 2
// = 50. In the second case y would be 40 - 39 = 1 and is held at 40, while x may go left of the
// area, to 92.
TEST(WindowCentre, CentresInTheWorkAreaButNeverAboveIt) {
  struct centre_case {
    int left, top, work_w, work_h, win_w, win_h, x, y;
  } cases[] = {
      {0, 0, 1920, 1040, 1616, 939, 152, 50},
      {100, 40, 1280, 680, 1296, 759, 92, 40},  // taller than the work area: top edge kept
      {-1920, 0, 1920, 1080, 1920, 1080, -1920, 0},
  };
  for (const centre_case& c : cases) {
    const d3d12_point p = d3d12_centre(c.left, c.top, c.work_w, c.work_h, c.win_w, c.win_h);
    EXPECT_EQ(p.x, c.x);
    EXPECT_EQ(p.y, c.y);
  }
}

// A null label prints as "?", and both offsets are padded to eight hex digits.
TEST(SpursDiag, ReportsNoLiveInstances) {
  ::testing::internal::CaptureStderr();
  cellSpurs_diag_dump("resync", 0x100, 0x2000);
  cellSpurs_diag_dump(nullptr, 0, 0xFFFFFFFF);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[cellSpurs] diag (resync get=0x00000100 put=0x00002000) no live SPURS instances\n"
            "[cellSpurs] diag (? get=0x00000000 put=0xFFFFFFFF) no live SPURS instances\n");
}

}  // namespace
