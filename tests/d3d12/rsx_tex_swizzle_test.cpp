// The swizzled texel order against python3's (tools/fixtures/morton_order.py), which
// builds the index bit by bit, alternating x and y while each has bits left.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "d3d12/rsx_tex_swizzle.h"
#include "guest_kit.h"

TEST(RsxTexSwizzle, Log2Ceil) {
  const struct {
    u32 v, k;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {255, 8}, {256, 8}, {257, 9}, {0x80000000u, 31},
               {0x80000001u, 32}, {0xFFFFFFFFu, 32}};
  for (const auto& c : cases) EXPECT_EQ(rsx_tex_log2_ceil(c.v), c.k) << c.v;
}

TEST(RsxTexSwizzle, MortonOrderMatchesPython) {
  const std::string path = kit_test_data() + "/morton_order.txt";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "missing " << path;
  std::string line;
  u32 sizes = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    u32 w = 0, h = 0;
    ls >> w >> h;
    const u32 lw = rsx_tex_log2_ceil(w), lh = rsx_tex_log2_ceil(h);
    u32 wrong = 0;
    for (u32 y = 0; y < h; ++y)
      for (u32 x = 0; x < w; ++x) {
        u32 want = 0;
        ls >> want;
        if (rsx_tex_morton(x, y, lw, lh) != want && ++wrong <= 3)
          ADD_FAILURE() << w << "x" << h << " texel (" << x << ", " << y << "): " << rsx_tex_morton(x, y, lw, lh)
                        << ", python " << want;
      }
    EXPECT_EQ(wrong, 0u) << w << "x" << h;
    ++sizes;
  }
  EXPECT_GE(sizes, 10u) << "the fixture lists every size";
}

TEST(RsxTexSwizzle, TheLongerSidesHighBitsGoOnTop) {
  // 256 x 128: seven bit pairs, then x's eighth bit at bit 14.
  EXPECT_EQ(rsx_tex_morton(128, 0, 8, 7), 1u << 14);
  EXPECT_EQ(rsx_tex_morton(0, 64, 8, 7), 1u << 13);
  EXPECT_EQ(rsx_tex_morton(255, 127, 8, 7), 0x7FFFu);
  // A side of one texel: the index is the other coordinate.
  EXPECT_EQ(rsx_tex_morton(5, 0, 3, 0), 5u);
  EXPECT_EQ(rsx_tex_morton(0, 6, 0, 3), 6u);
}
