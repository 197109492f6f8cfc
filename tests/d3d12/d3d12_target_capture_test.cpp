// The RSX capture's target parts: the offrt and offds manifest lines of the targets used
// in the captured replay, and their rt_ and ds_ images, on the stand-in device.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "d3d12/d3d12_record.h"
#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "d3d12/d3d12_target.h"
#include "d3d12/d3d12_target_prepass.h"
#include "gcm/gcm.h"
#include "guest_kit.h"
#include "host/host.h"

namespace {

// Carriage returns are dropped, so the expectations can end a line with a plain \n whichever line
// ending the manifest was written with. A file that cannot be opened gives an empty string, which
// makes the searches for expected lines fail.
std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string out;
  for (char c : ss.str())
    if (c != '\r') out += c;
  return out;
}

struct D3d12TargetCapture : ::testing::Test {
  void SetUp() override {
    kit_guest_space();
    d3d12_standin_install({});
    d3d12_state_reset();
    d3d12_targets_reset();
    d3d12_capture_test_reset();
    gcm_test_reset();
    d3d12_backend_state& s = g_d3d12;
    s.device = 1;
    s.queue = 100;
    s.allocators[0] = 10;
    s.allocators[1] = 11;
    s.list = 20;
    s.offscreen_rtv_heap = 30;
    s.srv_heap = 31;
    g_d3d12_device->create_fence(0, &s.fence);
    g_d3d12_device->create_event(&s.fence_event);
    s.render_width = 8;
    s.render_height = 4;
    s.guest_width = 8;
    s.guest_height = 4;
    s.present_serial = 1;
    // The capture prints this replay number back: the depth line expected below ends in
    // last_frame=7.
    s.render_count = 7;
    dir = kit_test_dir();
    host_env_set("RSX_CAP_DIR", dir.c_str());
  }
  void TearDown() override {
    host_env_unset("RSX_CAP_DIR");
    // Resources still waiting for release are let go first, while g_d3d12 still holds the lists
    // that name them.
    d3d12_release_deferred_all();
    d3d12_targets_reset();
    d3d12_capture_test_reset();
    d3d12_state_reset();
    gcm_test_reset();
  }
  std::string dir;
};

TEST_F(D3d12TargetCapture, TargetsUsedInTheReplayAreListedAndImaged) {
  // Doubles targets whose sides both reach 32: the 32x32 colour target gets a 64x64 texture, while
  // the 16x8 depth target further down stays 16x8 on the host.
  g_d3d12.scale = {2, 1};
  const i32 used = d3d12_offscreen_rt_create(0x100000, 32, 32, 0x108, D3D12_LOC_LOCAL, false);
  const i32 idle = d3d12_offscreen_rt_create(0x200000, 4, 4, 0x108, D3D12_LOC_LOCAL, false);
  ASSERT_GE(used, 0);
  ASSERT_GE(idle, 0);
  g_d3d12_targets.colour[idle].used = 0;  // not used in this replay
  u8* m = d3d12_standin_memory(g_d3d12_targets.colour[used].resource);
  // The fill covers the 64x64 host texels, not the 32x32 guest ones. With one colour everywhere,
  // the row order of the image cannot affect the pixel check.
  for (u32 i = 0; i < 64 * 64; ++i) {
    m[4 * i] = 0x20;  // R
    m[4 * i + 1] = 0x40;
    m[4 * i + 2] = 0x60;
    m[4 * i + 3] = 0xFF;
  }
  rsx_draw_record r{};
  r.guest_shaders = 1;
  r.zeta_offset = 0x800000;
  r.zeta_location = D3D12_LOC_LOCAL;
  r.depth_only = 1;
  r.clip_width = 16;
  r.clip_height = 8;
  const i32 d = d3d12_depth_target_prepare(r);
  ASSERT_GE(d, 0);
  // Appears as gen=3 in the offds line.
  g_d3d12_targets.depth[d].write_count = 3;
  testing::internal::CaptureStdout();
  d3d12_rsx_capture(0, 1, 0);
  testing::internal::GetCapturedStdout();
  const std::string manifest = read_text(dir + "/frame_00/manifest.txt");
  EXPECT_NE(manifest.find("offrt[" + std::to_string(used) + "] off=0x00100000 32x32 (host 64x64) dxgi=28\n"),
            std::string::npos)
      << manifest;
  EXPECT_EQ(manifest.find("off=0x00200000"), std::string::npos) << "a target not used in this replay is not listed";
  EXPECT_NE(manifest.find("offds[" + std::to_string(d) + "] off=0x00800000 16x8 (host 16x8) cleared=0 gen=3 last_frame=7\n"),
            std::string::npos)
      << manifest;
  EXPECT_LT(manifest.find("offds["), manifest.find("--- ops ---"));
  const std::vector<u8> rt = kit_file_bytes(dir + "/frame_00/rt_00100000.bmp");
  // 54 header bytes and three bytes per pixel: 64 * 3 = 192 bytes per row is already a multiple of
  // 4, so the rows need no padding and the file has 12342 bytes.
  ASSERT_EQ(rt.size(), 54u + 64 * 64 * 3);
  // A BMP pixel is stored blue first, so the texel 0x20, 0x40, 0x60 comes out reversed and its
  // alpha is left out.
  EXPECT_EQ(std::vector<u8>(rt.begin() + 54, rt.begin() + 57), (std::vector<u8>{0x60, 0x40, 0x20})) << "blue, green, red";
  EXPECT_FALSE(host_path_exists((dir + "/frame_00/rt_00200000.bmp").c_str()));
  EXPECT_TRUE(host_path_exists((dir + "/frame_00/ds_00800000.bmp").c_str()));
  EXPECT_EQ(d3d12_standin_state_errors(), 0u) << "each image leaves its target in its tracked state";
}

}  // namespace
