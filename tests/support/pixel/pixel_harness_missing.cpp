// The pixel harness where glslang-dev or libvulkan-dev was missing at configure time:
// every draw fails with that reason (tools/lib/deps.sh installs both).
#include "pixel_harness.h"

pixel_result pixel_harness_draw(const pixel_draw&) {
  pixel_result r;
  r.error = "the pixel harness was built without glslang-dev or libvulkan-dev";
  return r;
}

std::vector<float> pixel_fullscreen_triangle(const std::vector<std::vector<float>>&) { return {}; }
