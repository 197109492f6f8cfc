// The renderer stand-in's logging back end: registered by rsx_backend_init, it prints
// the first 8 clears and every 60th after.
#include <string>

#include "d3d12/d3d12.h"
#include "gcm_test_util.h"
#include "gcm/rsx_state.h"

namespace {

// Sends 120 clears through rsx_method to the back end that rsx_backend_init registers, captures
// what is printed, and compares the clear lines alone with a list built for clears 1 to 8, 60 and
// 120.
TEST(RsxLogBackend, RendererStandInLogsFirstClearsThenEverySixtieth) {
  rsx_method_test_reset();
  rsx_state_reset(&g_rsx_state);
  d3d12_log_backend_test_reset();
  ASSERT_EQ(rsx_backend_init(0, 0, nullptr), 0);
  ASSERT_NE(rsx_get_backend(), nullptr);
  EXPECT_NE(rsx_get_backend()->clear, nullptr);
  testing::internal::CaptureStdout();
  rsx_method(&g_rsx_state, 0x0208, 0x21);        // Z16
  rsx_method(&g_rsx_state, 0x1D8C, 0x0000FFFF);  // depth 1.0, stencil 255
  // The loop number is also the clear colour, so each printed line tells which clear it came from.
  for (u32 i = 1; i <= 120; i++) {
    rsx_method(&g_rsx_state, 0x1D90, i);
    rsx_method(&g_rsx_state, 0x1D94, 0xF3);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  std::string lines;
  // Text between clear lines is skipped, and each copy keeps its newline so that the pieces join
  // up like `expected`.
  for (std::size_t at = 0; (at = out.find("[rsx] clear", at)) != std::string::npos; at++) {
    lines += out.substr(at, out.find('\n', at) - at + 1);
  }
  std::string expected;
  for (u32 i : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 60u, 120u}) {
    char line[96];
    std::snprintf(line, sizeof line, "[rsx] clear mask=0xF3 colour=0x%08X depth=1.000000 stencil=255\n", i);
    expected += line;
  }
  EXPECT_EQ(lines, expected);
  rsx_set_backend(nullptr);
  rsx_method_test_reset();
}

}  // namespace
