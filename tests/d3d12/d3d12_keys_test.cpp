// Render-state keys: one table of cases per key, each case a state as the RSX method
// state holds it and the key the pipeline cache compares.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "d3d12/d3d12_record.h"
#include "d3d12/d3d12_state.h"
#include "gcm/rsx_state.h"
#include "host/host.h"

namespace {

// The tests write RSX method values into one shared state and compare the packed keys or
// draw-record fields derived from it with hand-computed numbers. The key functions take the state
// as an argument, while the functions that fill a draw record are given only the record and reach
// the state through the capture's pointer, which the fixture aims here. Several tests end by
// passing or installing a null state to pin the fallback values.
rsx_state g_state;

// The state is reset per test, not per table row, so a loop must write every field its key depends
// on or a row would inherit values from the one before. The capture pointer is set after the
// resets, so neither can overwrite it.
struct D3d12Keys : ::testing::Test {
  void SetUp() override {
    d3d12_state_reset();
    d3d12_capture_test_reset();
    rsx_state_reset(&g_state);
    g_d3d12.capture.rsx_state_ptr = &g_state;
  }
  void TearDown() override {
    // The environment outlives a test, and the last DepthBias row leaves this variable set to "2".
    host_env_unset("HALYARD_POLY_OFFSET");
    d3d12_capture_test_reset();
    d3d12_state_reset();
  }
};

// The key is a sum of bits: 1 for culling on, 2 for the front-face selection, 4 for winding 0x901
// and 8 for depth clip off. The first row gives 4 + 8 = 12, because its face is ignored while
// culling is off and its control word is 0.
TEST_F(D3d12Keys, CullKey) {
  struct cull_case {
    u32 enable, face, front_face, zminmax, key;
  } cases[] = {
      {0, 0x405, 0x901, 0, 12},     // disabled: only the front face and the depth clip
      {1, 0x405, 0x900, 1, 1},      // back faces: bit 0 only
      {1, 0x404, 0x900, 1, 3},      // front
      {1, 0x408, 0x901, 1, 7},      // front and back, counter-clockwise
      {0, 0x404, 0x900, 1, 0},      // the face is ignored while culling is off
      {1, 0x405, 0x900, 0x11, 9},   // a bit of 4-7 set: depth clip off
      {1, 0x405, 0x900, 0x10, 9},   // low nibble 0
  };
  for (const cull_case& c : cases) {
    g_state.cull.enable = c.enable;
    g_state.cull.face = c.face;
    g_state.cull.front_face = c.front_face;
    g_state.depth.zmin_max_control = c.zminmax;
    EXPECT_EQ(d3d12_cull_key(&g_state), c.key) << c.enable << " 0x" << std::hex << c.face << " 0x" << c.front_face;
  }
  EXPECT_EQ(d3d12_cull_key(nullptr), 0u);
}

// Each code is the D3D12 enumeration value minus one, so keep is 0 and zero is 1. Unknown
// operations such as 0x1234 fall back to keep.
TEST_F(D3d12Keys, StencilOperationsAndComparisons) {
  const u32 ops[][2] = {{0x1E00, 0}, {0, 1},      {0x1E01, 2}, {0x1E02, 3}, {0x1E03, 4},
                        {0x150A, 5}, {0x8507, 6}, {0x8508, 7}, {0x1234, 0}, {0x1E04, 0}};
  for (const auto& o : ops) EXPECT_EQ(d3d12_stencil_op_code(o[0]), o[1]) << std::hex << o[0];
  for (u32 n = 0; n < 8; ++n) EXPECT_EQ(d3d12_compare_code(0x200 + n), n);
}

// Bits 0 and 1 hold depth test and write, 2-4 the depth function, 5 the stencil test, 6-17 the
// front face, 18-29 the back face, 32-39 the read mask and 40-47 the write mask. Each face packs
// function, fail, depth-fail and pass in three bits apiece. Less-equal with writes is 1 + 2 + (3
// << 2) = 0xF; the stencil function 0x207 adds nothing while its test is off. Masks are cut to
// eight bits: 0x1FF becomes 0xFF.
TEST_F(D3d12Keys, DepthStencilKey) {
  struct ds_case {
    const char* name;
    u32 depth_test, depth_write, depth_func;
    u32 stencil_test, two_sided;
    u32 func, fail, zfail, zpass, read_mask, write_mask;
    u32 back_func, back_fail, back_zfail, back_zpass;
    u64 key;
  } cases[] = {
      {"depth off, stencil keep/always", 0, 1, 0x203, 1, 0, 0x207, 0x1E00, 0x1E00, 0x1E00, 0xA5, 0x3C, 0x201, 0, 0, 0,
       0x20ull | 7ull << 6 | 7ull << 18 | 0xA5ull << 32 | 0x3Cull << 40},
      {"depth less-equal with writes", 1, 1, 0x203, 0, 0, 0x207, 0, 0, 0, 0xFF, 0xFF, 0x207, 0, 0, 0, 0xF},
      {"depth less without writes", 1, 0, 0x201, 0, 0, 0x207, 0, 0, 0, 0xFF, 0xFF, 0x207, 0, 0, 0, 0x5},
      {"depth off: its write and function ignored", 0, 1, 0x206, 0, 0, 0x207, 0, 0, 0, 0xFF, 0xFF, 0x207, 0, 0, 0, 0},
      {"one-sided: the back repeats the front", 1, 0, 0x207, 1, 0, 0x202, 0x1E01, 0x150A, 0x8508, 0x0F, 0xF0, 0x204,
       0x8507, 0x8507, 0x8507,
       0x1ull | 7ull << 2 | 1ull << 5 | (2ull | 2ull << 3 | 5ull << 6 | 7ull << 9) << 6 |
           (2ull | 2ull << 3 | 5ull << 6 | 7ull << 9) << 18 | 0x0Full << 32 | 0xF0ull << 40},
      {"two-sided: back fields of their own", 0, 0, 0x207, 1, 1, 0x205, 0, 0x1E02, 0x1E03, 0x1FF, 0x180, 0x206, 0x8507,
       0x8508, 0x1E01,
       1ull << 5 | (5ull | 1ull << 3 | 3ull << 6 | 4ull << 9) << 6 | (6ull | 6ull << 3 | 7ull << 6 | 2ull << 9) << 18 |
           0xFFull << 32 | 0x80ull << 40},
  };
  for (const ds_case& c : cases) {
    auto& st = g_state.stencil;
    g_state.depth.test_enable = c.depth_test;
    g_state.depth.write_mask = c.depth_write;
    g_state.depth.func = c.depth_func;
    st.test_enable = c.stencil_test;
    st.two_sided = c.two_sided;
    st.func = c.func;
    st.fail = c.fail;
    st.zfail = c.zfail;
    st.zpass = c.zpass;
    st.func_mask = c.read_mask;
    st.write_mask = c.write_mask;
    st.back_func = c.back_func;
    st.back_fail = c.back_fail;
    st.back_zfail = c.back_zfail;
    st.back_zpass = c.back_zpass;
    EXPECT_EQ(d3d12_depth_stencil_key(&g_state), c.key) << c.name;
  }
  EXPECT_EQ(d3d12_depth_stencil_key(nullptr), 0u);
}

// Results are D3D12_BLEND values. D3D12 does not accept colour factors in the alpha slots, so
// those map to their alpha counterparts there: 0x300 gives 3 for colour but 5 for alpha. Unknown
// factors become 2, which is one.
TEST_F(D3d12Keys, BlendFactorsAndOperations) {
  struct factor_case {
    u32 rsx, colour, alpha;
  } factors[] = {
      {0, 1, 1},          {1, 2, 2},          {0x300, 3, 5},     {0x301, 4, 6},     {0x302, 5, 5},
      {0x303, 6, 6},      {0x304, 7, 7},      {0x305, 8, 8},     {0x306, 9, 7},     {0x307, 10, 8},
      {0x308, 11, 11},    {0x8001, 14, 14},   {0x8002, 15, 15},  {0x8003, 14, 14},  {0x8004, 15, 15},
      {0x309, 2, 2},      {0x8005, 2, 2},
  };
  for (const factor_case& f : factors) {
    EXPECT_EQ(d3d12_blend_factor(f.rsx, false), f.colour) << std::hex << f.rsx;
    EXPECT_EQ(d3d12_blend_factor(f.rsx, true), f.alpha) << std::hex << f.rsx;
  }
  // Results are D3D12_BLEND_OP values; 0 and 0x8009 fall back to add.
  const u32 ops[][2] = {{0x8006, 1}, {0x8009, 1}, {0x8007, 4}, {0x8008, 5}, {0x800A, 2}, {0x800B, 3}, {0, 1}};
  for (const auto& o : ops) EXPECT_EQ(d3d12_blend_op(o[0]), o[1]) << std::hex << o[0];
}

// Builds the expected key: an enable bit, four five-bit factors, then two three-bit operations.
u32 pack(u32 sc, u32 dc, u32 sa, u32 da, u32 oc, u32 oa) {
  return 1u | sc << 1 | dc << 6 | sa << 11 | da << 16 | oc << 21 | oa << 24;
}

// The low half of each word serves colour and the high half alpha, so 0x03060300 gives source
// factors 3 and 7. When both factor words are 0 the equation is ignored too, and the default
// equals pack(5, 6, 2, 6, 1, 1). A single zero word does not trigger that.
TEST_F(D3d12Keys, BlendKey) {
  struct blend_case {
    const char* name;
    u32 enable, sfactor, dfactor, equation, key;
  } cases[] = {
      {"disabled", 0, 0x03020302, 0x03030303, 0x80068006, 0},
      {"both words 0: the default", 1, 0, 0, 0x800A800A, 0x0126118B},
      {"source word 0", 1, 0, 0x303, 0, pack(1, 6, 1, 1, 1, 1)},
      {"alpha from the high halves", 1, 0x00010302, 0x03030303, 0x80068006, pack(5, 6, 2, 6, 1, 1)},
      {"colour factors map apart from alpha", 1, 0x03060300, 0x03070301, 0x800B8007, pack(3, 4, 7, 8, 4, 3)},
      {"constants and min/max", 1, 0x80038001, 0x80048002, 0x80088007, pack(14, 15, 14, 15, 4, 5)},
  };
  for (const blend_case& c : cases) {
    g_state.blend.sfactor = c.sfactor;
    g_state.blend.dfactor = c.dfactor;
    g_state.blend.equation = c.equation;
    EXPECT_EQ(d3d12_blend_key(&g_state, c.enable), c.key) << c.name;
  }
  EXPECT_EQ(d3d12_blend_key(nullptr, 1), 0x0126118Bu);
  EXPECT_EQ(d3d12_blend_key(nullptr, 0), 0u);
}

// The 8-bit form is ARGB: 0x80FF4020 has red 0xFF / 255 = 1.0 and alpha 0x80 / 255 = 0.502. D3D12
// has one blend constant, and constant-alpha factors share codes 14 and 15 with constant colour,
// so alpha must be copied to every channel unless a constant-colour factor is also in use. The
// wide form takes red and green from the low and high halves of the first word, blue and alpha
// from the second.
TEST_F(D3d12Keys, BlendColour) {
  struct colour_case {
    const char* name;
    u32 surface_format, enable, sfactor, dfactor, colour, colour2;
    f32 rgba[4];
  } cases[] = {
      {"8-bit target", 0x128, 0, 0, 0, 0x80FF4020, 0, {1.0f, 0.251f, 0.125f, 0.502f}},
      {"constant alpha on every channel", 0x128, 1, 0x8003, 0x303, 0x80FF4020, 0, {0.502f, 0.502f, 0.502f, 0.502f}},
      {"constant colour keeps the channels", 0x128, 1, 0x8003, 0x8001, 0x80FF4020, 0, {1.0f, 0.251f, 0.125f, 0.502f}},
      {"blend off keeps the channels", 0x128, 0, 0x8004, 0, 0x80FF4020, 0, {1.0f, 0.251f, 0.125f, 0.502f}},
      {"16-bit float target", 0x12B, 0, 0, 0, 0xFFFF0000, 0x8000FFFF, {0.0f, 1.0f, 1.0f, 0.50001f}},
  };
  for (const colour_case& c : cases) {
    g_state.blend.sfactor = c.sfactor;
    g_state.blend.dfactor = c.dfactor;
    g_state.blend.colour = c.colour;
    g_state.blend.colour2 = c.colour2;
    rsx_draw_record r{};
    r.surface_format = c.surface_format;
    r.blend_enable = c.enable;
    // This call fills the blend colour as well as the depth bias.
    d3d12_depth_bias(&r);
    for (u32 i = 0; i < 4; ++i) EXPECT_NEAR(r.blend_colour[i], c.rgba[i], 0.001) << c.name << " channel " << i;
  }
  g_d3d12.capture.rsx_state_ptr = nullptr;
  rsx_draw_record r{};
  d3d12_depth_bias(&r);
  for (f32 v : r.blend_colour) EXPECT_EQ(v, 1.0f);
}

// The bias is scaled by 128 for the 16-bit format and by 0.5 for the 24-bit one, then rounded and
// clamped to 1,000,000 either way: 3.0 gives 1.5 and so 2, while 3,000,000 gives 1,500,000 and is
// clamped. The slope passes through unscaled. NaN needs its own case because converting it to an
// integer is undefined in C++.
TEST_F(D3d12Keys, DepthBias) {
  struct bias_case {
    const char* name;
    const char* env;  // HALYARD_POLY_OFFSET (null: unset)
    u32 fill, format;
    f32 bias, scale;
    i32 depth_bias;
    f32 slope;
  } cases[] = {
      {"16-bit depth", nullptr, 1, 0x28, 1.0f, 2.0f, 128, 2.0f},
      {"24-bit depth clamped", nullptr, 1, 0x48, 3000000.0f, 0.0f, 1000000, 0.0f},
      {"negative clamp", nullptr, 1, 0x48, -5000000.0f, 0.0f, -1000000, 0.0f},
      {"rounded to nearest", nullptr, 1, 0x48, 3.0f, 0.0f, 2, 0.0f},
      {"NaN bias and slope count as 0", nullptr, 1, 0x48, NAN, NAN, 0, 0.0f},
      {"fill offset off", nullptr, 0, 0x48, 8.0f, 1.0f, 0, 0.0f},
      {"switched off", "0", 1, 0x48, 8.0f, 1.0f, 0, 0.0f},
      {"switched on by value", "2", 1, 0x48, 8.0f, 1.0f, 4, 1.0f},
  };
  for (const bias_case& c : cases) {
    if (c.env) {
      host_env_set("HALYARD_POLY_OFFSET", c.env);
    } else {
      host_env_unset("HALYARD_POLY_OFFSET");
    }
    // Comes after the environment change, so that the switch follows this row's value and not the
    // previous row's.
    d3d12_capture_switches_test_reset();
    g_state.polygon_offset.fill_enable = c.fill;
    g_state.polygon_offset.bias = c.bias;
    g_state.polygon_offset.scale_factor = c.scale;
    g_state.surface.format = c.format;
    rsx_draw_record r{};
    d3d12_depth_bias(&r);
    EXPECT_EQ(r.depth_bias, c.depth_bias) << c.name;
    EXPECT_EQ(r.slope_scaled_depth_bias, c.slope) << c.name;
  }
}

TEST_F(D3d12Keys, ColourMaskAlphaTestAndViewport) {
  // The guest word has one byte per channel in the order A, R, G, B, whereas D3D12 numbers the
  // bits R = 1, G = 2, B = 4, A = 8.
  const u32 masks[][2] = {{0x01010101, 15}, {0x00010000, 1}, {0x00000100, 2}, {0x00000001, 4}, {0x01000000, 8}, {0, 0}};
  for (const auto& m : masks) {
    g_state.colour_mask.mask = m[0];
    EXPECT_EQ(d3d12_colour_write_mask(&g_state), m[1]) << std::hex << m[0];
  }
  EXPECT_EQ(d3d12_colour_write_mask(nullptr), 15u);
  g_state.alpha.enable = 1;
  g_state.alpha.func = 0x204;
  g_state.alpha.ref = 0x180;
  // Enable is bit 16, the low three bits of the function start at bit 8, and the reference is cut
  // to its low byte, 0x80. Function and reference stay in the key when the test is disabled.
  EXPECT_EQ(d3d12_alpha_test_key(&g_state), 0x10480u);
  g_state.alpha.enable = 0;
  EXPECT_EQ(d3d12_alpha_test_key(&g_state), 0x0480u);
  EXPECT_EQ(d3d12_alpha_test_key(nullptr), 0u);

  g_state.viewport = {10, 20, 640, 360, 0.0f, 1.0f};
  g_state.scissor = {1, 2, 3, 4};
  for (u32 i = 0; i < 4; ++i) {
    g_state.viewport_scale[i] = 1.5f + i;
    g_state.viewport_offset[i] = -2.0f - i;
  }
  rsx_draw_record r{};
  d3d12_viewport_scissor(&r);
  // Two pointers in the braces select the vector's iterator-range constructor, so this compares
  // four elements.
  EXPECT_EQ((std::vector<u32>{r.viewport, r.viewport + 4}), (std::vector<u32>{10, 20, 640, 360}));
  EXPECT_EQ((std::vector<u32>{r.scissor, r.scissor + 4}), (std::vector<u32>{1, 2, 3, 4}));
  EXPECT_EQ((std::vector<f32>{r.viewport_scale, r.viewport_scale + 3}), (std::vector<f32>{1.5f, 2.5f, 3.5f}));
  EXPECT_EQ((std::vector<f32>{r.viewport_offset, r.viewport_offset + 3}), (std::vector<f32>{-2.0f, -3.0f, -4.0f}));
  g_d3d12.capture.rsx_state_ptr = nullptr;
  // The record still holds the values of the first call, so these checks also show that a null
  // state overwrites them.
  d3d12_viewport_scissor(&r);
  EXPECT_EQ((std::vector<u32>{r.viewport, r.viewport + 4}), (std::vector<u32>{0, 0, 0, 0}));
  EXPECT_EQ((std::vector<u32>{r.scissor, r.scissor + 4}), (std::vector<u32>{0, 0, 4096, 4096}));
  EXPECT_EQ(r.viewport_scale[0], 0.0f);
}

}  // namespace
