// The demo's "vpquad" draw as the renderer captures it against the stand-in device, drawn
// on the software Vulkan driver: the two texts it compiled (the draw's vertex shader and
// its fragment program's pixel shader), the six vertices pass 2 binds from the vertex
// buffer, and the b0 and b1 blocks at the draw's slots, with the checker as RGBA texels.
// Every checked pixel equals what tools/fixtures/quad_scene.py computes for the scene
// (corner colours interpolated over the two triangles, times the texel) within 1.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../../shaders/fp_builder.h"
#include "../../shaders/vp_builder.h"
#include "d3d12/d3d12.h"
#include "d3d12/d3d12_record.h"
#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "gcm/gcm.h"
#include "gcm/rsx_state.h"
#include "guest_kit.h"
#include "host/host.h"
#include "pixel_harness.h"
#include "shaders/rsx_shader_cache.h"
#include "shaders/rsx_vp_cache.h"

namespace {

// The test has the renderer draw one quad on a recording device, then rebuilds that draw from the
// record and compares its pixels with a script's. rsx_state and guest memory are filled first, one
// render_frame prepares the pipelines, and a second carries the draw. compiled() and bound() then
// find the shader texts and buffer positions, floats_at() copies the data out, and
// pixel_harness_draw() renders it. reference() supplies the expected points. The renderer's
// globals are shared with other tests, so the window and GCM hooks are saved at the start and put
// back after the drawing.
constexpr u32 k_width = 1280, k_height = 720;
// Guest offsets. The vertex block holds four positions of 16 bytes at +0, four colours of 4 bytes
// at +0x40 and four texture coordinates of 8 bytes at +0x50.
constexpr u32 k_vertices = 0x1010000, k_program = 0x1020000;

u32 zero() { return 0; }
// Reports success and hands back a made-up handle, so the backend can initialise without a
// display.
bool open_headless(u32, u32, const char*, u64* w) {
  *w = 7;
  return true;
}
void no_destroy() {}
void no_title(const char*) {}

// Guest memory is big-endian, so each float goes out with its high byte first: 1.0f is 0x3F800000
// and becomes 3F 80 00 00.
void put_floats(u32 offset, const std::vector<f32>& values) {
  std::vector<u8> bytes;
  for (f32 v : values) {
    u32 w;
    std::memcpy(&w, &v, 4);
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<u8>(w >> s));
  }
  kit_write_bytes(cellGcmResolveLocated(1, offset), bytes.data(), static_cast<u32>(bytes.size()));
}

// The checker of 8x8 cells, white where x / 8 + y / 8 is even, else opaque black.
pixel_texture checker() {
  pixel_texture t;
  t.width = t.height = 64;
  for (u32 y = 0; y < 64; ++y)
    for (u32 x = 0; x < 64; ++x) {
      const u8 v = (x / 8 + y / 8) % 2 == 0 ? 0xFF : 0;
      t.rgba.insert(t.rgba.end(), {v, v, v, 0xFF});
    }
  return t;
}

// The last text the stand-in compiled under `name`.
std::string compiled(const char* name) {
  std::string text;
  // A later match overwrites an earlier one. With no match the text stays empty, which the test
  // asserts against.
  for (const d3d12_standin_source& s : d3d12_standin_sources())
    if (s.name == name) text = s.text;
  return text;
}

// The resource and offset of the last trace call that matches `pattern` (two groups).
bool bound(const std::string& pattern, d3d12_handle* resource, u64* offset) {
  const std::regex re(pattern);
  bool found = false;
  // The loop runs to the end so that the last match wins. Without a match both outputs keep their
  // old values, so callers must check the result.
  for (const std::string& c : d3d12_standin_calls()) {
    std::smatch m;
    if (!std::regex_match(c, m, re)) continue;
    *resource = std::stoull(m[1]);
    *offset = std::stoull(m[2]);
    found = true;
  }
  return found;
}

// The vector starts zeroed, so a resource without memory yields zeros instead of a crash. The
// caller must keep offset plus 4 * count bytes inside the resource.
std::vector<float> floats_at(d3d12_handle resource, u64 offset, u32 count) {
  std::vector<float> v(count);
  const u8* m = d3d12_standin_memory(resource);
  if (m != nullptr) std::memcpy(v.data(), m + offset, 4ull * count);
  return v;
}

struct reference_point {
  u32 x, y, rgba[4];
};

// Standard error is merged into the pipe so that a failing script's message appears in the
// expectation's text. Parsing stops at the first word that is no number, and a pipe that can't be
// opened gives an empty list; the test's check on the point count catches both.
std::vector<reference_point> reference() {
  std::vector<reference_point> points;
  FILE* pipe = popen(VELMORA_PYTHON3 " '" VELMORA_QUAD_SCENE "' vpquad-points 2>&1", "r");
  if (pipe == nullptr) return points;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << out;
  std::istringstream lines(out);
  reference_point p;
  while (lines >> p.x >> p.y >> p.rgba[0] >> p.rgba[1] >> p.rgba[2] >> p.rgba[3]) points.push_back(p);
  return points;
}

TEST(VpquadPixels, TheCapturedDrawComputesTheScene) {
  kit_guest_space();
  const d3d12_window_ops saved_window = g_d3d12_window;
  const d3d12_gcm_view saved_gcm = g_d3d12_gcm;
  g_d3d12_window = {open_headless, no_destroy, no_title};
  host_env_set("RSX_NO_SHADER_DISK_CACHE", "1");
  rsx_shader_cache_init();
  rsx_vp_cache_test_reset();
  d3d12_standin_install({});
  d3d12_switches_test_reset();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(rsx_backend_init(k_width, k_height, "t"), 0);
  g_d3d12_gcm = {zero, zero, nullptr, nullptr, nullptr};
  // Static because the renderer keeps a pointer to it, which must not dangle once the test
  // returns.
  static rsx_state state;
  rsx_state_reset(&state);
  g_d3d12.capture.rsx_state_ptr = &state;

  // The scene's vertex program, fragment program and arrays, as "vpquad" sets them.
  vpb::program vp;
  // The inputs 0, 3 and 8 read here are the indices of the three arrays filled below.
  vp.add(vpb::insn().vec(vpb::VMOV).src0(vpb::in()).input(0).out(vpb::O_POS));
  vp.add(vpb::insn().vec(vpb::VMOV).src0(vpb::in()).input(3).out(vpb::O_COL0));
  vp.add(vpb::insn().vec(vpb::VMOV).src0(vpb::in()).input(8).out(vpb::O_TC0));
  vp.finish();
  std::memcpy(state.program.words, vp.words.data(), vp.bytes());
  state.program.length = vp.bytes();
  state.program.changed = 1;
  fpb::program fp;
  // The texel is fetched into register 0 and then multiplied by the interpolated colour.
  fp.add(fpb::op(fpb::TEX).to(0).src0(fpb::in()).input_attr(fpb::TC0).tex(0));
  fp.add(fpb::op(fpb::MUL).to(0).src0(fpb::r(0)).src1(fpb::in()).input_attr(fpb::COL0));
  const std::vector<u8>& fp_bytes = fp.end();
  kit_write_bytes(cellGcmResolveLocated(1, k_program), fp_bytes.data(), static_cast<u32>(fp_bytes.size()));
  state.shader.program = k_program | 1;
  state.shader.control = 0x40;
  // Bits 0, 3 and 8, matching the three inputs: 1 + 8 + 0x100 = 0x109.
  state.shader.input_mask = 0x109;
  // Corners run top left, top right, bottom right, bottom left; the colours and texture
  // coordinates below must keep that order.
  put_floats(k_vertices, {-0.5f, 0.5f, 0, 1, 0.5f, 0.5f, 0, 1, 0.5f, -0.5f, 0, 1, -0.5f, -0.5f, 0, 1});
  const u8 colours[16] = {0xFF, 0, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  kit_write_bytes(cellGcmResolveLocated(1, k_vertices + 0x40), colours, sizeof colours);
  put_floats(k_vertices + 0x50, {0, 0, 1, 0, 1, 1, 0, 1});
  // The first word packs the stride, size and type that follow separately: 0x1042 is stride 0x10,
  // size 4, type 2. Both forms must agree.
  state.arrays[0] = {0x1042, k_vertices, 16, 4, 2, 0, 1};
  state.arrays[3] = {0x0444, k_vertices + 0x40, 4, 4, 4, 0, 1};
  state.arrays[8] = {0x0822, k_vertices + 0x50, 8, 2, 2, 0, 1};

  render_frame();  // the vertex-program pipelines, once the program is there
  // Drops the first frame's calls, so that bound() can't pick up a binding made before the draw.
  d3d12_standin_clear_calls();
  // Four guest vertices go in; the host draw looked up below has six, two triangles.
  draw_arrays(&g_d3d12, 8, 0, 4);
  render_frame();
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();

  ASSERT_EQ(g_d3d12.stats.vp_guest_fp, 1u) << "the draw has a pipeline of its own";
  const std::string vs = compiled("guest_vp2"), ps = compiled("guest_fp");
  ASSERT_FALSE(vs.empty());
  ASSERT_FALSE(ps.empty());
  d3d12_handle vb = 0, b0 = 0, b1 = 0;
  u64 vb_at = 0, b0_at = 0, b1_at = 0;
  ASSERT_TRUE(bound(R"(IASetVertexBuffers\(0, buffer=(\d+)\+(\d+), \d+ bytes, stride 256\))", &vb, &vb_at));
  ASSERT_TRUE(bound(R"(SetGraphicsRootConstantBufferView\(0, buffer=(\d+)\+(\d+)\))", &b0, &b0_at));
  ASSERT_TRUE(bound(R"(SetGraphicsRootConstantBufferView\(2, buffer=(\d+)\+(\d+)\))", &b1, &b1_at));
  d3d12_handle first = 0;
  u64 unused = 0;
  // bound() needs two groups, so the constant 0 is captured just to fill the second.
  ASSERT_TRUE(bound(R"(DrawInstanced\(6, 1, (\d+), (0)\))", &first, &unused));

  pixel_draw d;
  d.vertex_hlsl = vs;
  d.pixel_hlsl = ps;
  d.width = k_width;
  d.height = k_height;
  // The stride of 256 bytes is 64 floats, and the draw starts at vertex `first`: with first = 6
  // the copy begins 1536 bytes past the binding.
  d.vertices = floats_at(vb, vb_at + 256ull * first, 6 * 64);
  d.b0 = floats_at(b0, b0_at, D3D12_VS_CONSTANT_SLOT_BYTES / 4);
  d.b1 = floats_at(b1, b1_at, 4096 / 4);
  d.textures = {checker()};
  const pixel_result drawn = pixel_harness_draw(d);
  // Restored before the assertion on the result, because a failing ASSERT leaves the test at once.
  g_d3d12_window = saved_window;
  g_d3d12_gcm = saved_gcm;
  host_env_unset("RSX_NO_SHADER_DISK_CACHE");
  rsx_vp_cache_test_reset();
  d3d12_state_reset();
  ASSERT_TRUE(drawn.ok) << drawn.error;

  const std::vector<reference_point> points = reference();
  ASSERT_EQ(points.size(), 70u);
  u32 bad = 0;
  for (const reference_point& p : points) {
    const float* got = drawn.at(p.x, p.y);
    for (u32 c = 0; c < 4; ++c) {
      const float want = static_cast<float>(p.rgba[c]) / 255.0f;
      // One 8-bit step plus a little slack for float rounding. The counter moves only on a
      // mismatch, so the first eight are described and the rest just counted.
      if (std::fabs(got[c] - want) > 1.0f / 255 + 1e-4f && bad++ < 8)
        ADD_FAILURE() << "pixel (" << p.x << ", " << p.y << ") component " << c << ": drawn " << got[c] * 255
                      << ", the scene " << p.rgba[c];
    }
  }
  EXPECT_EQ(bad, 0u);
}

}  // namespace
