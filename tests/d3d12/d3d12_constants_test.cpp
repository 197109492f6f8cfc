// Per-draw constants: the vertex and fragment blocks the capture writes for guest-shader
// draws (dedup by the memos, the position fields, fp_alpha, the 255-constant bound, the
// fallback projection and the zoom) and the fragment-program facts behind them (the hit
// test and a forced miss), driven through d3d12_write_draw_constants over host-mapped
// constant buffers and guest memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "../shaders/fp_builder.h"
#include "d3d12/d3d12_constants.h"
#include "d3d12/d3d12_state.h"
#include "gcm/gcm.h"
#include "gcm/rsx_state.h"
#include "guest_kit.h"
#include "host/host.h"
#include "shaders/rsx_vp_cache.h"

namespace {

// The low bit of the program word stands for location 1, the same location load_program passes to
// cellGcmResolveLocated, so the word and the written bytes name the same place.
constexpr u32 k_program_offset = 0x200000;  // local memory
constexpr u32 k_program_word = k_program_offset | 1;

// Copies the bits instead of converting the value, so comparisons can tell -0.0 from 0.0 and a NaN
// can be stored as a register word.
u32 f2u(f32 f) {
  u32 u;
  std::memcpy(&u, &f, 4);
  return u;
}

// The two constant buffers, mapped by the test (pages untouched until written).
struct mapped_buffers {
  // Each buffer has two halves of D3D12_RECORDS_MAX slots, and ring_parity picks the half. The
  // 2ull factor keeps the size product in 64 bits.
  u8* vs = static_cast<u8*>(std::calloc(2ull * D3D12_RECORDS_MAX * D3D12_VS_CONSTANT_SLOT_BYTES, 1));
  u8* fs = static_cast<u8*>(std::calloc(2ull * D3D12_RECORDS_MAX * D3D12_FS_CONSTANT_SLOT_BYTES, 1));
};
// A function-local static gives every test the same two buffers, with whatever earlier tests wrote
// still in them. A check that nothing was written therefore has to plant a marker value first.
mapped_buffers& buffers() {
  static mapped_buffers b;
  return b;
}

rsx_state g_state;

// Tests change g_state or g_d3d12, write a draw's constants and then read the slot named by the
// record. The slot is the draw's own record index when a block was written, or an earlier index
// when the memo matched.
struct D3d12Constants : ::testing::Test {
  void SetUp() override {
    kit_guest_space();
    d3d12_state_reset();
    d3d12_constants_test_reset();
    rsx_vp_cache_test_reset();
    rsx_state_reset(&g_state);
    g_state.viewport_scale[2] = 0.5f;
    g_state.viewport_offset[2] = 0.5f;
    // The pointers and sizes are set after the resets above so that those cannot undo them.
    g_d3d12.vp.vs_const_map = buffers().vs;
    g_d3d12.vp.fs_const_map = buffers().fs;
    g_d3d12.capture.rsx_state_ptr = &g_state;
    // Guest and render sizes are equal, so the on-screen ratio in fp_alpha is 1280 / 1280 = 1
    // unless a test changes it.
    g_d3d12.guest_width = 1280;
    g_d3d12.guest_height = 720;
    g_d3d12.render_width = 1280;
    g_d3d12.render_height = 720;
    g_d3d12.scale = {1, 1};
  }
  void TearDown() override {
    // Other suites read this local memory as empty.
    const std::vector<u8> zeros(D3D12_FP_PROGRAM_MAX, 0);
    kit_write_bytes(cellGcmResolveLocated(1, k_program_offset), zeros.data(), D3D12_FP_PROGRAM_MAX);
    // Switches left set would change the draws of later tests, so they are cleared before the
    // final reset.
    for (const char* v : {"NO_ALPHATEST", "VP_NOFIXPROJ", "VP_FIXPROJ", "DBG_ZOOM", "DBG_CENTER", "DBG_LOCK"})
      host_env_unset(v);
    d3d12_constants_test_reset();
    rsx_vp_cache_test_reset();
    d3d12_state_reset();
  }

  // One draw at the next record index.
  rsx_draw_record draw(u32 fp_program = 0) {
    rsx_draw_record r{};
    r.fp_program = fp_program;
    r.vs_slot = -1;
    // The index advances even when the draw shares an older block, so slot numbers in the
    // expectations can skip. Three draws whose second one shares use slots 0, 0 and 2.
    const u32 slot = g_d3d12.record_count++;
    d3d12_write_draw_constants(slot, -1, &r);
    return r;
  }
  // A block starts with 512 constants of four floats, so the position fields begin at float 512 *
  // 4 = 2048: scale x, y, z, w and then offset x, y, z, w from 2052. The u64 cast keeps the offset
  // of the second half from overflowing.
  static const f32* vertex_block(u32 slot, u32 half = 0) {
    return reinterpret_cast<const f32*>(buffers().vs + (u64{half} * D3D12_RECORDS_MAX + slot) * D3D12_VS_CONSTANT_SLOT_BYTES);
  }
  // Fragment blocks hold the program's constants first and fp_alpha directly after them, so the
  // position of fp_alpha depends on the constant count.
  static const f32* fragment_block(u32 slot, u32 half = 0) {
    return reinterpret_cast<const f32*>(buffers().fs + (u64{half} * D3D12_RECORDS_MAX + slot) * D3D12_FS_CONSTANT_SLOT_BYTES);
  }
  static void constant(u32 index, f32 x, f32 y, f32 z, f32 w) {
    const f32 v[4] = {x, y, z, w};
    // The word index passed on is relative to shader.constant_load. Constant 10 with a load base
    // of 2 gives words 32 to 35; a base above the index wraps in unsigned arithmetic.
    for (u32 k = 0; k < 4; ++k) rsx_transform_constant_store(&g_state, 4 * index + k - 4 * g_state.shader.constant_load, f2u(v[k]));
  }
  static void load_program(const std::vector<u8>& bytes) {
    kit_write_bytes(cellGcmResolveLocated(1, k_program_offset), bytes.data(), static_cast<u32>(bytes.size()));
  }
  // MOV r0, c with constant i for each of n instructions.
  static std::vector<u8> constants_program(u32 n, f32 base = 0.0f) {
    fpb::program p;
    for (u32 i = 0; i < n; ++i) {
      // The four components differ by quarters, which floats hold exactly at these sizes, so a
      // swapped or shifted component fails an exact comparison.
      const f32 v = base + static_cast<f32>(i);
      p.add(fpb::op(fpb::MOV).to(0).src0(fpb::c()).constant(v, v + 0.25f, v + 0.5f, v + 0.75f));
    }
    return p.end();
  }
};

TEST_F(D3d12Constants, VertexBlocksAreSharedUntilAConstantLoadOrViewportZChanges) {
  constant(0, 1, 2, 3, 4);
  const rsx_draw_record a = draw();
  EXPECT_EQ(a.constant_slot, 0u);
  EXPECT_EQ(vertex_block(0)[0], 1.0f);
  EXPECT_EQ(g_state.constants.dirty.valid, 0u) << "the writer clears the changed flag";

  // The buffers outlive each test: slot 1 gets a value no draw writes, which a shared
  // block leaves standing.
  const_cast<f32*>(vertex_block(1))[0] = -7.0f;
  const rsx_draw_record b = draw();
  EXPECT_EQ(b.constant_slot, 0u) << "same constants and viewport z share the block";
  EXPECT_EQ(vertex_block(1)[0], -7.0f) << "nothing is written for a shared block";

  // Sharing depends on the changed flag, not on comparing 512 constants, so a reload of 1, 2, 3, 4
  // costs a new block. Slot 1 was used up by the sharing draw, hence slot 2.
  constant(0, 1, 2, 3, 4);  // the same values loaded again
  const rsx_draw_record c = draw();
  EXPECT_EQ(c.constant_slot, 2u) << "a load forces a rewrite even when the values are equal";

  // No constant is loaded here, so the viewport z key alone must cause the rewrite.
  g_state.viewport_offset[2] = 0.25f;
  const rsx_draw_record d = draw();
  EXPECT_EQ(d.constant_slot, 3u);
  const f32* block = vertex_block(3);
  EXPECT_EQ((std::vector<f32>(block + 2048, block + 2056)), (std::vector<f32>{1, 1, 0.5f, 1, 0, 0, 0.25f, 0}));
}

TEST_F(D3d12Constants, ViewportScaleZeroAndNaN) {
  // A zero z scale is replaced by scale 1 and offset 0, and the offset of 7 is ignored.
  g_state.viewport_scale[2] = 0.0f;
  g_state.viewport_offset[2] = 7.0f;
  EXPECT_EQ(draw().constant_slot, 0u);
  const f32* block = vertex_block(0);
  EXPECT_EQ((std::vector<f32>(block + 2048, block + 2056)), (std::vector<f32>{1, 1, 1, 1, 0, 0, 0, 0}));
  g_state.viewport_offset[2] = 9.0f;  // keys stay 1 and 0 while the scale is 0
  EXPECT_EQ(draw().constant_slot, 0u);

  // NaN compares unequal even to itself, so two identical NaN draws write two blocks. The first
  // gets slot 2 because the sharing draw before it was record 1.
  g_state.viewport_scale[2] = std::numeric_limits<f32>::quiet_NaN();
  g_state.viewport_offset[2] = 0.5f;
  EXPECT_EQ(draw().constant_slot, 2u);
  EXPECT_EQ(draw().constant_slot, 3u) << "a NaN key never matches the memo";
  EXPECT_TRUE(std::isnan(vertex_block(3)[2048 + 2])) << "the NaN scale is written unchanged";
  EXPECT_EQ(vertex_block(3)[2052 + 2], 0.5f);
}

// The four expected values are the alpha reference (low byte of the key over 255), the window
// height, the window bias and the scale ratio. For 0x112D0 the low bits 0x2D0 give 720, which
// needs bit 0x1000, and bit 0x10000 gives -0.5. An off-screen target with scale 2/1 gives 1 / 2 =
// 0.5.
TEST_F(D3d12Constants, FpAlphaFromTheAlphaKeyTheShaderWindowAndTheTarget) {
  struct row {
    u32 window;
    u32 alpha_key;
    u32 target, clip_w, clip_h;
    d3d12_scale scale;
    u32 render_width;
    f32 expect[4];
  } rows[] = {
      {0x000012D0, 0x10780, 0, 0, 0, {1, 1}, 1280, {0x80 / 255.0f, 720, 0, 1}},
      {0x000112D0, 0, 0, 0, 0, {1, 1}, 1280, {0, 720, -0.5f, 1}},
      {0x000002D0, 0xFF, 0, 0, 0, {1, 1}, 1280, {1, 0, 0, 1}},
      {0, 0, 0x100000, 640, 360, {2, 1}, 2560, {0, 0, 0, 0.5f}},
      {0, 0, 0x100000, 640, 16, {2, 1}, 2560, {0, 0, 0, 1}},  // clip height below 32: h = g
      {0, 0, 0x100000, 640, 360, {0, 0}, 2560, {0, 0, 0, 1}},  // no denominator
      {0, 0, 0, 0, 0, {3, 2}, 1920, {0, 0, 0, 1280.0f / 1920.0f}},  // on screen: guest / render width
      {0, 0, 0, 0, 0, {1, 1}, 0, {0, 0, 0, 1}},                     // no render width
  };
  // The slot is counted here because these draws bypass draw(), which would hide the record's key,
  // target and clip fields.
  u32 slot = 0;
  for (const row& c : rows) {
    g_state.shader.window = c.window;
    g_d3d12.scale = c.scale;
    g_d3d12.render_width = c.render_width;
    rsx_draw_record r{};
    r.alpha_test_key = c.alpha_key;
    r.colour_target_offset = c.target;
    r.clip_width = c.clip_w;
    r.clip_height = c.clip_h;
    d3d12_write_draw_constants(slot, -1, &r);
    const f32* b = fragment_block(r.fp_constant_slot);  // an equal block shares an earlier slot
    // With no program there is still one constant of zeros, which puts fp_alpha at floats 4 to 7.
    EXPECT_EQ((std::vector<f32>(b, b + 4)), (std::vector<f32>{0, 0, 0, 0})) << "one zero constant without a program";
    EXPECT_EQ((std::vector<f32>(b + 4, b + 8)), (std::vector<f32>(c.expect, c.expect + 4))) << "window 0x" << std::hex << c.window;
    ++slot;
  }
  host_env_set("NO_ALPHATEST", "1");
  // The reset also drops the memo. With the reference forced to 0 this block equals the last
  // row's, and a shared block would leave slot 8, read below, unwritten.
  d3d12_constants_test_reset();
  g_state.shader.window = 0;
  rsx_draw_record r{};
  r.alpha_test_key = 0x107FF;
  d3d12_write_draw_constants(slot, -1, &r);
  EXPECT_EQ(fragment_block(slot)[4], 0.0f);
}

TEST_F(D3d12Constants, InlineConstantsInProgramOrderAndDedup) {
  fpb::program p;
  p.add(fpb::op(fpb::MOV).to(0).src0(fpb::c()).constant(1, 2, 3, 4));
  // Raw bits are needed to place NaN, +infinity and -infinity in the program. They come out as 0,
  // 3.0e38 and -3.0e38, while the finite -2 passes unchanged.
  p.add(fpb::op(fpb::ADD).to(0).src0(fpb::r(0)).src1(fpb::c()).constant_bits(0x7FC00000, 0x7F800000, 0xFF800000, f2u(-2)));
  load_program(p.end());
  const rsx_draw_record a = draw(k_program_word);
  const f32* b = fragment_block(a.fp_constant_slot);
  EXPECT_EQ((std::vector<f32>(b, b + 8)), (std::vector<f32>{1, 2, 3, 4, 0, 3.0e38f, -3.0e38f, -2}))
      << "decoded and sanitised";
  // Two constants take floats 0 to 7, so fp_alpha starts at 8 and its ratio is at 8 + 3.
  EXPECT_EQ(b[8 + 3], 1.0f) << "fp_alpha follows the last constant";

  const rsx_draw_record same = draw(k_program_word);
  EXPECT_EQ(same.fp_constant_slot, a.fp_constant_slot) << "an equal block shares the slot";
  rsx_draw_record other{};
  other.fp_program = k_program_word;
  // Only the alpha key differs from the draws above: the reference becomes 0x40 / 255. Slot 2 is
  // the record's own index, as record 1 shared slot 0.
  other.alpha_test_key = 0x10740;
  d3d12_write_draw_constants(g_d3d12.record_count++, -1, &other);
  EXPECT_EQ(other.fp_constant_slot, 2u) << "a different fp_alpha is a different block";
}

TEST_F(D3d12Constants, AProgramOf300ConstantsFillsExactlyOneSlot) {
  load_program(constants_program(300));
  // The marker catches an overrun by one constant: 255 constants and fp_alpha make 256 * 16 =
  // 4,096 bytes, and one more would land here.
  std::memset(buffers().fs + D3D12_FS_CONSTANT_SLOT_BYTES, 0xA5, 16);  // slot 1's first bytes
  const rsx_draw_record r = draw(k_program_word);
  const rsx_fp_analysis_entry* e = rsx_fp_analysis(k_program_word);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->constant_count, 255u);
  const f32* b = fragment_block(r.fp_constant_slot);
  // Index 254 is the last constant kept of the 300; its components run from 254 to 254.75.
  EXPECT_EQ(b[254 * 4], 254.0f);
  EXPECT_EQ(b[254 * 4 + 3], 254.75f);
  EXPECT_EQ((std::vector<f32>(b + 255 * 4, b + 256 * 4)), (std::vector<f32>{0, 0, 0, 1})) << "fp_alpha at index 255";
  const u8* next = buffers().fs + D3D12_FS_CONSTANT_SLOT_BYTES;
  for (u32 i = 0; i < 16; ++i) EXPECT_EQ(next[i], 0xA5) << "the next slot is untouched";
}

TEST_F(D3d12Constants, AnalysisHitsUntilASampledWordChanges) {
  const std::vector<u8> bytes = constants_program(16);  // 512 bytes
  load_program(bytes);
  const rsx_fp_analysis_entry* e = rsx_fp_analysis(k_program_word);
  ASSERT_NE(e, nullptr);
  // An instruction with an inline constant takes 16 + 16 bytes, so 16 of them make 512. Constant i
  // lies at 32 * i + 16, from 16 up to 496.
  EXPECT_EQ(e->length, 512u);
  EXPECT_EQ(e->constant_count, 16u);
  EXPECT_EQ(e->constant_offsets[0], 16u);
  EXPECT_EQ(e->constant_offsets[15], 496u);
  // The value is copied because a later lookup may rebuild the entry that e points to.
  const u32 hash = e->hash;
  const u32 base = cellGcmResolveLocated(1, k_program_offset);
  // Samples lie at 128, 256 and 384; head 0-15, tail 496. Byte 48 is none of them.
  kit_write32(base + 48, 0x12345678);
  const rsx_fp_analysis_entry* hit = rsx_fp_analysis(k_program_word);
  EXPECT_EQ(hit, e);
  EXPECT_EQ(hit->hash, hash) << "a hit keeps the old entry";
  // Byte 48 is restored first, so that the sampled word is the sole difference in the next lookup.
  kit_write_bytes(base + 48, bytes.data() + 48, 4);
  kit_write32(base + 4 * (512 / 8), 0x00000000);  // word 0 of the instruction at 256
  const rsx_fp_analysis_entry* miss = rsx_fp_analysis(k_program_word);
  ASSERT_NE(miss, nullptr);
  EXPECT_NE(miss->hash, hash) << "a changed sample forces a rebuild";
  EXPECT_EQ(miss->constant_count, 16u);
}

TEST_F(D3d12Constants, FallbackProjectionForZeroLowConstantsReadByTheShader) {
  // Draws passing -1 as the vertex shader index take this flag; a valid index takes the flag of
  // its own cache entry.
  g_rsx_vp_pipelines.uses_low_constants = 1;  // the whole-program shader reads vp_c[0..3]
  testing::internal::CaptureStdout();
  for (u32 i = 0; i < 8; ++i) {
    // Constant 10 lies outside the low four, so the load forces a block without ending the
    // all-zero state that triggers the fallback.
    constant(10, static_cast<f32>(i), 0, 0, 0);  // a load each time: every draw writes its block
    draw();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  u32 lines = 0;
  for (size_t at = out.find("[VPFB] "); at != std::string::npos; at = out.find("[VPFB] ", at + 1)) ++lines;
  // Eight draws use the fallback but the log stops at six lines.
  EXPECT_EQ(lines, 6u) << out;
  EXPECT_NE(out.find("[VPFB] fallback proj on draw slot 0 (c00=0 vs_idx=-1)\n"), std::string::npos) << out;
  const f32* b = vertex_block(7);
  const u32 bits[16] = {0x3FADD2F2, 0, 0, 0, 0, 0x401A7EFA, 0, 0, 0, 0, 0x3C257EB5, 0x3F800000, 0, 0, 0xBC257EB5, 0};
  // The matrix is compared as bits, so a change in rounding or a -0.0 in place of 0 fails.
  for (u32 i = 0; i < 16; ++i) EXPECT_EQ(f2u(b[i]), bits[i]) << i;
  // The fallback also replaces the viewport z values: the state holds 0.5 and 0.5, the block gets
  // 1 and 0.
  EXPECT_EQ(b[2048 + 2], 1.0f);
  EXPECT_EQ(b[2052 + 2], 0.0f);
  // The matrix goes into the block alone. Were it stored in the state, the next draw would find
  // non-zero constants and no longer use the fallback.
  EXPECT_EQ(g_state.constants.values[0][0], 0u) << "the RSX state is not changed";

  struct row {
    const char* no_fix;
    const char* fix;
    u32 reads;
    f32 c0;
    bool fallback;
  } rows[] = {
      {nullptr, nullptr, 0, 0, false},                                          // the shader does not read them
      {"1", nullptr, 1, 0, false},                                              // VP_NOFIXPROJ
      {nullptr, nullptr, 1, std::numeric_limits<f32>::quiet_NaN(), false},      // NaN is non-zero
      {nullptr, nullptr, 1, -0.0f, true},                                       // -0.0 equals 0.0
      {nullptr, "1", 0, 5, true},                                               // VP_FIXPROJ always
  };
  for (const row& c : rows) {
    // Each row starts without a memo, and the switches are set or cleared before the draw so
    // nothing carries over from the row before.
    d3d12_constants_test_reset();
    if (c.no_fix) host_env_set("VP_NOFIXPROJ", c.no_fix); else host_env_unset("VP_NOFIXPROJ");
    if (c.fix) host_env_set("VP_FIXPROJ", c.fix); else host_env_unset("VP_FIXPROJ");
    g_rsx_vp_pipelines.uses_low_constants = c.reads;
    constant(0, c.c0, 0, 0, 0);
    // The index is taken before draw() advances it.
    const u32 slot = g_d3d12.record_count;
    testing::internal::CaptureStdout();
    draw();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(f2u(vertex_block(slot)[0]) == 0x3FADD2F2, c.fallback) << "c0 " << c.c0 << " reads " << c.reads;
  }
}

TEST_F(D3d12Constants, TheDrawsVertexShaderDecidesWhetherLowConstantsAreRead) {
  g_rsx_vp_pipelines.uses_low_constants = 0;
  g_rsx_vs_cache_count = 2;
  // The whole-program flag is 0 and entry 1 says 1, so a fallback proves the entry was used. The
  // index comes from the argument, since the record's own vs_slot is 0 here.
  g_rsx_vs_cache[1].uses_low_constants = 1;
  rsx_draw_record r{};
  testing::internal::CaptureStdout();
  d3d12_write_draw_constants(0, 1, &r);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("vs_idx=1)"), std::string::npos);
  EXPECT_EQ(f2u(vertex_block(0)[0]), 0x3FADD2F2u);
  g_rsx_vs_cache_count = 0;
}

TEST_F(D3d12Constants, ZoomOverridesThePositionFields) {
  host_env_set("DBG_ZOOM", "2");
  host_env_set("DBG_CENTER", "0.25,-0.5");
  d3d12_constants_test_reset();
  draw();
  const f32* b = vertex_block(0);
  // The offset is minus the centre times the zoom: -0.25 * 2 = -0.5 and 0.5 * 2 = 1. Both z values
  // keep the viewport's 0.5.
  EXPECT_EQ((std::vector<f32>(b + 2048, b + 2056)), (std::vector<f32>{2, 2, 0.5f, 1, -0.5f, 1, 0.5f, 0}));
  host_env_set("DBG_LOCK", "1");
  d3d12_constants_test_reset();
  // Assigned after the reset so that it is in place for the draw. It wins over the DBG_CENTER
  // still set: -1 * 2 = -2 and -2 * 2 = -4.
  g_d3d12_tracked_centre = {true, 1.0, 2.0};
  draw();
  b = vertex_block(1);
  EXPECT_EQ((std::vector<f32>(b + 2052, b + 2054)), (std::vector<f32>{-2, -4})) << "the tracked centre under DBG_LOCK";
}

TEST_F(D3d12Constants, NothingWithoutBuffersStateOrRoom) {
  struct row {
    const char* name;
    bool vs, state;
    u32 slot;
  } rows[] = {{"no vertex buffer", false, true, 0}, {"no state", true, false, 0}, {"slot past the records", true, true, 6144}};
  for (const row& c : rows) {
    g_d3d12.vp.vs_const_map = c.vs ? buffers().vs : nullptr;
    g_d3d12.capture.rsx_state_ptr = c.state ? &g_state : nullptr;
    rsx_draw_record r{};
    // The marks 77 and 78 show that a refused draw leaves both slot fields of the record as they
    // were.
    r.constant_slot = 77;
    r.fp_constant_slot = 78;
    d3d12_write_draw_constants(c.slot, -1, &r);
    EXPECT_EQ(r.constant_slot, 77u) << c.name;
    EXPECT_EQ(r.fp_constant_slot, 78u) << c.name;
  }
  // Without the fragment buffer only the vertex block is written.
  g_d3d12.vp.vs_const_map = buffers().vs;
  g_d3d12.vp.fs_const_map = nullptr;
  g_d3d12.capture.rsx_state_ptr = &g_state;
  const rsx_draw_record r = draw();
  EXPECT_EQ(r.constant_slot, 0u);
  EXPECT_EQ(r.fp_constant_slot, 0u);
}

TEST_F(D3d12Constants, MemosNeverReachForwardOrAcrossFrames) {
  g_d3d12.record_count = 5;
  draw();  // memo slot 5
  // Record 0 must not point ahead to slot 5, because this pass may later write that slot for its
  // own record 5.
  g_d3d12.record_count = 0;  // a discarded frame starts again at 0
  const rsx_draw_record a = draw();
  EXPECT_EQ(a.constant_slot, 0u) << "a memo at or past the record is none";
  EXPECT_EQ(a.fp_constant_slot, 0u);
  draw();
  d3d12_capture_frame_reset();  // the replay consumed the records
  // The other half of the buffers is now current. A slot remembered from half 0 would name a block
  // not written in half 1, so record 3 writes both of its blocks.
  g_d3d12.ring_parity = 1;
  g_d3d12.record_count = 3;
  const rsx_draw_record b = draw();
  EXPECT_EQ(b.constant_slot, 3u);
  EXPECT_EQ(b.fp_constant_slot, 3u);
  EXPECT_EQ(vertex_block(3, 1)[2048 + 2], 0.5f) << "written into the current half";
}

}  // namespace
