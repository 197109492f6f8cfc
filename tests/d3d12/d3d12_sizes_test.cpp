// The render size and depth-buffer size rules of the resolution scale.
#include <gtest/gtest.h>

#include "d3d12/d3d12_state.h"

namespace {

TEST(D3d12Sizes, ScaleFromResScaleOrRenderWidth) {
  struct scale_case {
    const char* res_scale;
    const char* render_width;
    u32 num, den, width, height;
  } cases[] = {
      {"1.5", nullptr, 3, 2, 1920, 1080},
      {"5", "1920", 1, 1, 1280, 720},     // out of range: the width switch is not consulted
      {"0.4", nullptr, 1, 1, 1280, 720},
      {"", "1920", 3, 2, 1920, 1080},     // empty counts as unset
      {nullptr, "1280", 1, 1, 1280, 720},
      {nullptr, "300", 1, 1, 1280, 720},  // below 320: ignored
      {nullptr, "7681", 1, 1, 1280, 720},
      {"0.5", nullptr, 1, 2, 640, 360},
      {"1.333", nullptr, 133, 100, 1702, 958},
      {"4", nullptr, 4, 1, 5120, 2880},
      {nullptr, nullptr, 1, 1, 1280, 720},
  };
  for (const scale_case& c : cases) {
    SCOPED_TRACE(c.res_scale ? c.res_scale : (c.render_width ? c.render_width : "none"));
    const d3d12_scale s = d3d12_resolve_scale(c.res_scale, c.render_width, 1280);
    EXPECT_EQ(s.num, c.num);
    EXPECT_EQ(s.den, c.den);
    EXPECT_EQ(d3d12_scaled_side(1280, s), c.width);
    EXPECT_EQ(d3d12_scaled_side(720, s), c.height);
  }
}

TEST(D3d12Sizes, DepthBufferCoversTargetsAndTheScaledMinimum) {
  struct depth_case {
    u32 rw, rh, num, den, w, h;
  } cases[] = {
      {1280, 720, 1, 1, 2048, 2048},
      {1920, 1080, 3, 2, 3072, 3072},  // floor((2048 * 3 + 1) / 2)
      {3840, 2160, 1, 1, 3840, 2160},  // grows with a larger back buffer
      {640, 360, 1, 2, 2048, 2048},    // a smaller scale never shrinks below 2048
      {5120, 2880, 4, 1, 8192, 8192},
  };
  for (const depth_case& c : cases) {
    u32 w = 0, h = 0;
    d3d12_depth_size(c.rw, c.rh, {c.num, c.den}, &w, &h);
    EXPECT_EQ(w, c.w) << c.rw << "x" << c.rh;
    EXPECT_EQ(h, c.h) << c.rw << "x" << c.rh;
  }
}

}  // namespace
