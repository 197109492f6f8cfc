// Helpers of the image-library tests: firmware calls by name as the guest makes them,
// the ImageMagick fixtures of the build, and the guest addresses the tests use.
#pragma once
#include "host/host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guest_kit.h"
#include "hle/hle.h"
#include "sysutil/imgcodec.h"

// Guest addresses of the test records.
inline constexpr u32 IMG_STACK = 0x0FE80000;
inline constexpr u32 IMG_OUT = 0x10000000;    // handle words
inline constexpr u32 IMG_SRC = 0x10001000;    // source record
inline constexpr u32 IMG_NAME = 0x10002000;   // PNG file name text
inline constexpr u32 IMG_HDR = 0x10003000;    // header record
inline constexpr u32 IMG_PIN = 0x10003100;    // parameter record
inline constexpr u32 IMG_POUT = 0x10003200;   // output-parameter record
inline constexpr u32 IMG_DCTRL = 0x10003300;  // PNG data-control record
inline constexpr u32 IMG_DOUT = 0x10003400;   // decode-output record
inline constexpr u32 IMG_BUF = 0x11000000;    // image data of buffer sources, encoder pictures
inline constexpr u32 IMG_PIX = 0x12000000;    // decoded pixels

// Calls the firmware function `name` through ppu_hle_call with r3.. = args; returns r3.
inline u64 img_call(const char* name, std::initializer_list<u64> args) {
  kit_write64(IMG_STACK + HLE_TOC_SLOT, 0);
  ppu_context c = kit_stack_context(IMG_STACK, args);
  ppu_hle_call(ppu_hle_nid_from_name(name), &c);
  return c.gpr[3];
}

// A fixture file of the build (testdata/images/NAME).
inline std::string img_fixture(const char* name) { return kit_test_data() + "/images/" + name; }
inline std::vector<u8> img_fixture_bytes(const char* name) {
  std::vector<u8> b = kit_file_bytes(img_fixture(name));
  EXPECT_FALSE(b.empty()) << img_fixture(name);
  return b;
}
inline std::vector<u8> img_guest_bytes(u32 ea, u32 size) {
  std::vector<u8> b(size);
  if (size) kit_read_bytes(ea, b.data(), size);
  return b;
}
// R, G, B, A pixels as A, R, G, B.
inline std::vector<u8> img_to_argb(std::vector<u8> rgba) {
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const u8 a = rgba[i + 3];
    rgba[i + 3] = rgba[i + 2];
    rgba[i + 2] = rgba[i + 1];
    rgba[i + 1] = rgba[i];
    rgba[i] = a;
  }
  return rgba;
}
// The largest difference of two equally long byte runs (255 when the lengths differ).
inline int img_max_diff(const std::vector<u8>& a, const std::vector<u8>& b) {
  if (a.size() != b.size()) return 255;
  int m = 0;
  for (std::size_t i = 0; i < a.size(); i++) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
  return m;
}

// Prepares guest memory and the registry, with every image library empty.
class ImgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_guest_space();
    ppu_hle_reset();
    ppu_hle_init();
    imgcodec_reset();
    imgenc_test_set_buffer_cap(0);
  }
  void TearDown() override {
    imgcodec_reset();
    imgenc_test_set_buffer_cap(0);
  }
};
