// Fragment-program pipelines on the stand-in device: which records share a pipeline
// (program hash, not address; constants only under FP_CONSTBUF=0; -0.0 and +0.0 slope;
// alpha function 7), the vertex shader chosen, failed builds kept and not retried, the
// 255-constant bound, eviction from a full cache, and the pipeline descriptions the
// stand-in records compared field by field with the keys and switches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../shaders/fp_builder.h"
#include "d3d12/d3d12_constants.h"
#include "d3d12/d3d12_fp_pipeline.h"
#include "d3d12/d3d12_shader_services.h"
#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "gcm/gcm.h"
#include "guest_kit.h"
#include "host/host.h"
#include "shaders/rsx_shader_cache.h"
#include "shaders/rsx_vp_cache.h"

namespace {

constexpr u32 k_program_a = 0x300000, k_program_b = 0x310000;

// Matches from the start of the logged text, so a longer prefix narrows the count: "D3DCompile("
// takes in every compile, "D3DCompile(guest_fp" just the fragment programs.
u32 count_calls(const char* prefix) {
  u32 n = 0;
  for (const std::string& c : d3d12_standin_calls())
    if (c.rfind(prefix, 0) == 0) ++n;
  return n;
}

// Emits one MOV per inline constant and then a MUL by the colour input. Constant i has k + i as
// its first component, so (1.0f, 300) carries 1 to 300. For an equal count, a different k changes
// the constants and leaves the instructions alone, which the sharing test depends on.
std::vector<u8> program_with(f32 k, u32 constants = 1) {
  fpb::program p;
  for (u32 i = 0; i < constants; ++i)
    p.add(fpb::op(fpb::MOV).to(0).src0(fpb::c()).constant(k + static_cast<f32>(i), 0.5f, 0.25f, 1.0f));
  p.add(fpb::op(fpb::MUL).to(0).src0(fpb::r(0)).src1(fpb::in().swizzle("xyzw")).input_attr(fpb::COL0));
  return p.end();
}

// A switch that a test sets has to be listed here: TearDown and the description test unset exactly
// these names, and one left out would leak into later tests.
const char* const k_switches[] = {"FP_OFF",       "FP_CONSTBUF", "NO_ALPHATEST", "CULL_OFF",
                                  "CULL_FLIP",    "CMASK_FORCE", "DEPTH_OFF",    "HALYARD_DEPTH_CLIP",
                                  "RSX_FP_CTRL_AUTO"};

struct D3d12FpPipeline : ::testing::Test {
  void SetUp() override {
    kit_guest_space();
    host_env_set("RSX_NO_SHADER_DISK_CACHE", "1");
    rsx_shader_cache_init();  // every compile reaches the (stand-in) compiler
    d3d12_standin_install({});
    d3d12_state_reset();
    d3d12_constants_test_reset();
    d3d12_fp_pipeline_test_reset();
    rsx_vp_cache_test_reset();
    d3d12_shader_services_install();
    g_d3d12.device = 1;
    // The description test expects this 2 back as the root signature.
    g_d3d12.vp_root = 2;
    g_d3d12.scale = {1, 1};
    g_d3d12_device->create_blob(16, &g_rsx_vp_pipelines.vertex_shader);
    g_rsx_vp_pipelines.generation = 3;
    write(k_program_a, program_with(1.0f));
    // Comes last, so that calls logged during setup do not count in the tests.
    d3d12_standin_clear_calls();
  }
  void TearDown() override {
    for (const char* v : k_switches) host_env_unset(v);
    host_env_unset("RSX_NO_SHADER_DISK_CACHE");
    // 0x20000 bytes from 0x300000 reach 0x320000, so this one write also wipes the program at
    // k_program_b.
    const std::vector<u8> zeros(0x20000, 0);
    write(k_program_a, zeros);
    g_rsx_vp_pipelines = {};
    rsx_vp_cache_test_reset();
    d3d12_fp_pipeline_test_reset();
    d3d12_constants_test_reset();
    d3d12_state_reset();
  }
  static void write(u32 offset, const std::vector<u8>& bytes) {
    kit_write_bytes(cellGcmResolveLocated(1, offset), bytes.data(), static_cast<u32>(bytes.size()));
  }
  // Resets the pipeline cache and its statistics with the switch, so a handle taken before the
  // call must be fetched again before it is compared.
  static void set(const char* name, const char* value) {
    host_env_set(name, value);
    d3d12_fp_pipeline_test_reset();
  }
  // The baseline each test varies: an on-screen draw with guest shaders and no vertex shader slot
  // of its own. The low bit joins the program offset, so 0x300000 shows up as fp=0x00300001 in the
  // log lines.
  static rsx_draw_record record(u32 program = k_program_a) {
    rsx_draw_record r{};
    r.guest_shaders = 1;
    r.fp_program = program | 1;
    r.shader_control = 0x40;
    r.vs_slot = -1;
    r.colour_write_mask = 0xF;
    // Bits 32 to 47 hold the stencil read and write masks, both 0xFF here. The function 3 in bits
    // 2 to 4 becomes D3D12's 4, whose comparison values start at 1.
    r.depth_stencil_key = 0x0000FFFF00000000ull | 0x3 | (3u << 2);  // depth test and writes, less-equal
    return r;
  }
  // Takes the record by value: the handle is written to the copy, and the caller's record can be
  // looked up again unchanged.
  static u64 pso(rsx_draw_record r) {
    d3d12_fp_pipeline_for_record(r);
    return r.pso;
  }
};

TEST_F(D3d12FpPipeline, WhichRecordsShareAPipeline) {
  write(k_program_b, program_with(1.0f));  // byte-identical at another address
  const u64 a = pso(record());
  ASSERT_NE(a, 0u);
  EXPECT_EQ(pso(record(k_program_b)), a) << "the key holds the program hash, not the address";
  EXPECT_EQ(count_calls("CreateGraphicsPipelineState("), 1u);

  rsx_draw_record minus = record(), plus = record();
  // The two zeros compare equal as floats but differ in their sign bit, so a key compared or
  // hashed by raw bytes would build two pipelines for one state.
  minus.slope_scaled_depth_bias = -0.0f;
  plus.slope_scaled_depth_bias = 0.0f;
  EXPECT_EQ(pso(minus), pso(plus));

  rsx_draw_record always = record();
  always.alpha_test_key = 0x10780;  // enabled, function 7 (always)
  EXPECT_EQ(pso(always), a) << "an always-passing alpha test is no alpha test";
  rsx_draw_record less = record();
  // Differs from the value above in the function digit alone, 1 in place of 7, so a real
  // comparison must split the key.
  less.alpha_test_key = 0x10180;
  EXPECT_NE(pso(less), a);

  write(k_program_b, program_with(2.0f));  // the same instructions, another constant
  EXPECT_EQ(pso(record(k_program_b)), a) << "constants are not part of the program hash";
  set("FP_CONSTBUF", "0");
  // Looked up again because set() emptied the cache; the handle in a belongs to the entries from
  // before.
  const u64 raw_a = pso(record());
  EXPECT_NE(pso(record(k_program_b)), raw_a) << "FP_CONSTBUF=0 hashes the constants too";
  EXPECT_GT(g_fp_pipeline_stats.pso_hashed_bytes, 0u);
  write(k_program_b, std::vector<u8>(0x100, 0));
}

TEST_F(D3d12FpPipeline, TheVertexShaderOfTheRecord) {
  // Slot 100 lies beyond the entries in use, so the lookup has to fall back to the whole-program
  // shader and must not read the slot.
  rsx_draw_record out_of_range = record();
  out_of_range.vs_slot = 100;  // no cache entry in use
  EXPECT_NE(pso(out_of_range), 0u) << "a plain record takes the whole-program shader";
  rsx_draw_record fetch = out_of_range;
  fetch.gpu_fetch = 1;
  EXPECT_EQ(pso(fetch), 0u) << "a GPU-fetched record cannot read its vertices through it";
  // Still the description of the plain record before it: the refused record created no pipeline,
  // so back() has not moved.
  EXPECT_TRUE(d3d12_standin_graphics_pipelines().back().guest_attributes);

  // A count of 1 makes slot 0 valid. The slot carries two blobs, one for vertices supplied through
  // the input layout and one that fetches them itself, and gpu_fetch picks between them.
  g_rsx_vs_cache_count = 1;
  g_rsx_vs_cache[0].hash = 0x1234;
  g_d3d12_device->create_blob(16, &g_rsx_vs_cache[0].vertex_shader);
  g_d3d12_device->create_blob(16, &g_rsx_vs_cache[0].fetch_shader);
  rsx_draw_record own = record();
  own.vs_slot = 0;
  const u64 p = pso(own);
  EXPECT_NE(p, 0u);
  EXPECT_NE(p, pso(out_of_range)) << "a per-draw shader is its own pipeline";
  own.gpu_fetch = 1;
  EXPECT_NE(pso(own), 0u);
  EXPECT_FALSE(d3d12_standin_graphics_pipelines().back().guest_attributes) << "no input layout when fetching on the GPU";

  // The same record got a pipeline at the top of the test and the cache was not reset since, so
  // this also shows that a cached entry is not handed out once its vertex shader is gone.
  g_rsx_vp_pipelines.vertex_shader = 0;
  EXPECT_EQ(pso(out_of_range), 0u) << "no shader at all";
}

// Both cases must give up before the compiler is reached; the log is not cleared between them, so
// the one count covers both.
TEST_F(D3d12FpPipeline, RecordsWithoutAPipelineOfTheirOwn) {
  rsx_draw_record none = record();
  none.fp_program = 0;
  EXPECT_EQ(pso(none), 0u);
  set("FP_OFF", "1");
  EXPECT_EQ(pso(record()), 0u);
  EXPECT_EQ(count_calls("D3DCompile("), 0u);
}

// A failed build leaves an entry whose pipeline is zero. The second lookup finds that entry, which
// keeps a broken program from being compiled again on every draw.
TEST_F(D3d12FpPipeline, AFailedBuildIsKeptAndNotRetried) {
  struct row {
    const char* name;
    const char* failing_call;
    const char* line;
  } rows[] = {
      {"compile", "D3DCompile(guest_fp", "[FP] PS compile FAIL (fp=0x00300001): "},
      {"pipeline", "CreateGraphicsPipelineState(", "[FP] PSO FAIL (fp=0x00300001, 0x80004005, removed=0x00000000)"},
  };
  for (const row& c : rows) {
    // Without this reset the second row would find the failed entry of the first, as both use the
    // same record, and its injected failure would never be reached.
    d3d12_fp_pipeline_test_reset();
    d3d12_standin_control_now().failures = {{c.failing_call, D3D12_E_FAIL}};
    d3d12_standin_clear_calls();
    testing::internal::CaptureStdout();
    EXPECT_EQ(pso(record()), 0u) << c.name;
    EXPECT_EQ(pso(record()), 0u) << c.name;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    // Holds for the pipeline row too: there the shader compiles and the later creation fails, and
    // neither step is repeated.
    EXPECT_EQ(count_calls("D3DCompile(guest_fp"), 1u) << c.name << ": the second record is not built again";
    EXPECT_EQ(g_fp_pipeline_stats.pso_misses, 1u) << c.name;
    EXPECT_EQ(g_fp_pipeline_stats.failed_builds, 1u) << c.name;
    EXPECT_EQ(g_fp_pipeline_cache.count, 1u) << c.name;
  }
  d3d12_standin_control_now().failures.clear();
}

TEST_F(D3d12FpPipeline, AProgramOf300ConstantsDrawsWithTheFallback) {
  // 300 constants exceed the bound of 255, so the program is refused after translation and before
  // any compile. The refusal is remembered, which is why the second lookup leaves builds at 1.
  write(k_program_a, program_with(1.0f, 300));
  testing::internal::CaptureStdout();
  EXPECT_EQ(pso(record()), 0u);
  EXPECT_EQ(pso(record()), 0u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[FP] 300 inline constants do not fit the constant block (fp=0x00300001)"), std::string::npos)
      << out;
  EXPECT_EQ(count_calls("D3DCompile("), 0u) << "nothing is compiled";
  EXPECT_EQ(g_fp_pipeline_stats.builds, 1u) << "nor translated again";
  write(k_program_b, program_with(1.0f, 255));
  EXPECT_NE(pso(record(k_program_b)), 0u) << "255 constants fit";
  // An instruction takes 16 bytes and an inline constant 16 more, so the program is 255 * 32 + 16
  // = 8176 bytes, just inside the 0x2000 cleared here.
  write(k_program_b, std::vector<u8>(0x2000, 0));
}

TEST_F(D3d12FpPipeline, AFullCacheEvictsTheLeastRecentlyUsedEntry) {
  ASSERT_NE(pso(record()), 0u);
  // Fill the cache with entries used in this replay, one of them the oldest.
  fp_pipeline_cache& c = g_fp_pipeline_cache;
  // The replay number that counts as now; entries stamped 50 are in use by this replay.
  g_d3d12.render_count = 50;
  // Clones the one real entry under distinct program hashes, so none of the copies can match a
  // later lookup. The made-up handles 1000 + i tell which entry was evicted: entry 77 holds 1077.
  for (u32 i = 1; i < D3D12_FP_PIPELINES; ++i) {
    c.entries[i] = c.entries[0];
    c.entries[i].key.program_hash = 0xA0000000u + i;
    c.entries[i].last_used = 50;
    c.entries[i].pipeline = 1000 + i;
  }
  c.entries[0].last_used = 50;
  c.entries[77].last_used = 10;  // the only one not used in this replay
  c.count = D3D12_FP_PIPELINES;
  // An arbitrary non-zero slot, planted to show that the eviction wipes the index, which could
  // otherwise still point at a replaced entry.
  c.index[5] = 9;
  // The current back buffer's pipeline list is full: the eviction synchronises first.
  d3d12_deferred_list& list = g_d3d12.deferred_release_lists[g_d3d12.frame_index & 1];
  list.pipeline_count = D3D12_DEFERRED_PIPELINES;
  rsx_draw_record other = record();
  // A cull key not in the cache forces a miss, and with every entry taken a miss has to evict.
  other.cull_key = 1;
  const u64 p = pso(other);
  EXPECT_NE(p, 0u);
  EXPECT_EQ(c.entries[77].pipeline, p) << "the least recently used entry";
  EXPECT_EQ(c.count, D3D12_FP_PIPELINES);
  EXPECT_EQ(list.pipeline_count, 1u) << "drained, then appended";
  // The evicted handle waits in the deferred list instead of being released at once, since
  // submitted GPU work may still refer to it.
  EXPECT_EQ(list.pipelines[0], 1077u);
  EXPECT_EQ(c.index[5], 0u) << "the index is cleared";
  // A later lookup scans once and repairs its slot.
  const u64 first = pso(record());
  EXPECT_EQ(first, c.entries[0].pipeline);
  EXPECT_EQ(pso(record()), first);
}

TEST_F(D3d12FpPipeline, PipelineDescriptionsFollowTheKeys) {
  struct row {
    const char* name;
    const char* env;
    const char* value;
    u32 blend_key, cull_key, colour_write_mask;
    u64 ds_key;
    u32 target, surface_format, mrt_b, mrt_c, depth_only;
    // The loop does not compare every field of this: root signature, shaders and the two depth
    // biases are checked against fixed values, so their zeros in the rows mean nothing.
    d3d12_graphics_pipeline_desc expect;
  };
  // Read mask 0x5A, write mask 0xA5 and the enable in bit 5, followed by three-bit fields in the
  // order function, fail, depth fail, pass, front face first. D3D12 counts these from 1, so front
  // 2, 1, 2, 3 is expected as function 3 and operations 2, 3, 4.
  const u64 stencil = (0x5Aull << 32) | (0xA5ull << 40) | 0x20 | (2u << 6) | (1u << 9) | (2u << 12) | (3u << 15) |
                      (4u << 18) | (5u << 21) | (6u << 24) | (7u << 27);
  // Blend: enabled, src 5, dest 6, src alpha 2, dest alpha 1, op 1, alpha op 4.
  const u32 blend = 1 | (5u << 1) | (6u << 6) | (2u << 11) | (1u << 16) | (1u << 21) | (4u << 24);
  // In cull_key, bit 0 enables culling, bit 1 picks the front face, bit 2 sets counter-clockwise
  // and bit 3 turns depth clip off: 0x3 | 0x4 gives cull mode 2 with counter-clockwise front
  // faces. DEPTH_OFF clears the depth enables but keeps the function at 4, and depth_only gives
  // zero render targets while the colour format still follows the surface.
  row rows[] = {
      {"defaults", nullptr, nullptr, 0, 0, 0xF, 0x3 | (3u << 2), 0, 0, 0, 0, 0,
       {nullptr, 0, 0, 0, true, {false, 2, 1, 1, 2, 1, 1, 0xF}, 1, false, 0, 0, true, true, true, 4, false, 0, 0,
        {1, 1, 1, 1}, {1, 1, 1, 1}, 1, D3D12_FMT_R8G8B8A8_UNORM, D3D12_FMT_D24_UNORM_S8_UINT}},
      {"blend, front culling, stencil, two offscreen half-float targets", nullptr, nullptr, blend, 0x3 | 0x4, 0x5,
       stencil, 0x100000, 11, 0x200000, 0, 0,
       {nullptr, 0, 0, 0, true, {true, 5, 6, 1, 2, 1, 4, 0x5}, 2, true, 0, 0, true, false, false, 1, true, 0x5A, 0xA5,
        {2, 3, 4, 3}, {6, 7, 8, 5}, 2, D3D12_FMT_R16G16B16A16_FLOAT, D3D12_FMT_D24_UNORM_S8_UINT}},
      {"back culling without depth clip, depth only", nullptr, nullptr, 0, 0x1 | 0x8, 0xF, 0x1 | (1u << 2), 0x100000, 13,
       0, 0, 1,
       {nullptr, 0, 0, 0, true, {false, 2, 1, 1, 2, 1, 1, 0xF}, 3, false, 0, 0, false, true, false, 2, false, 0, 0,
        {1, 1, 1, 1}, {1, 1, 1, 1}, 0, D3D12_FMT_R32_FLOAT, D3D12_FMT_D24_UNORM_S8_UINT}},
      {"CULL_OFF", "CULL_OFF", "1", 0, 0x3, 0xF, 0, 0, 0, 0, 0, 0,
       {nullptr, 0, 0, 0, true, {false, 2, 1, 1, 2, 1, 1, 0xF}, 1, false, 0, 0, true, false, false, 1, false, 0, 0,
        {1, 1, 1, 1}, {1, 1, 1, 1}, 1, D3D12_FMT_R8G8B8A8_UNORM, D3D12_FMT_D24_UNORM_S8_UINT}},
      {"CULL_FLIP", "CULL_FLIP", "1", 0, 0x1, 0xF, 0, 0, 0, 0x100000, 0x200000, 0,
       {nullptr, 0, 0, 0, true, {false, 2, 1, 1, 2, 1, 1, 0xF}, 3, true, 0, 0, true, false, false, 1, false, 0, 0,
        {1, 1, 1, 1}, {1, 1, 1, 1}, 4, D3D12_FMT_R8G8B8A8_UNORM, D3D12_FMT_D24_UNORM_S8_UINT}},
      {"CMASK_FORCE", "CMASK_FORCE", "1", 0, 0, 0x2, 0, 0, 0, 0, 0, 0,
       {nullptr, 0, 0, 0, true, {false, 2, 1, 1, 2, 1, 1, 0xF}, 1, false, 0, 0, true, false, false, 1, false, 0, 0,
        {1, 1, 1, 1}, {1, 1, 1, 1}, 1, D3D12_FMT_R8G8B8A8_UNORM, D3D12_FMT_D24_UNORM_S8_UINT}},
      {"DEPTH_OFF", "DEPTH_OFF", "1", 0, 0, 0xF, 0x3 | (3u << 2), 0, 0, 0, 0, 0,
       {nullptr, 0, 0, 0, true, {false, 2, 1, 1, 2, 1, 1, 0xF}, 1, false, 0, 0, true, false, false, 4, false, 0, 0,
        {1, 1, 1, 1}, {1, 1, 1, 1}, 1, D3D12_FMT_R8G8B8A8_UNORM, D3D12_FMT_D24_UNORM_S8_UINT}},
      {"HALYARD_DEPTH_CLIP=0", "HALYARD_DEPTH_CLIP", "0", 0, 0, 0xF, 0, 0x100000, 12, 0, 0, 0,
       {nullptr, 0, 0, 0, true, {false, 2, 1, 1, 2, 1, 1, 0xF}, 1, false, 0, 0, false, false, false, 1, false, 0, 0,
        {1, 1, 1, 1}, {1, 1, 1, 1}, 1, D3D12_FMT_R32G32B32A32_FLOAT, D3D12_FMT_D24_UNORM_S8_UINT}},
  };
  for (const row& c : rows) {
    for (const char* v : k_switches) host_env_unset(v);
    if (c.env) host_env_set(c.env, c.value);
    // Makes every row build its own pipeline; a cache hit would leave back() on the description of
    // an earlier row.
    d3d12_fp_pipeline_test_reset();
    rsx_draw_record r = record();
    r.blend_key = c.blend_key;
    r.cull_key = c.cull_key;
    r.colour_write_mask = c.colour_write_mask;
    r.depth_stencil_key = c.ds_key;
    r.colour_target_offset = c.target;
    r.surface_format = c.surface_format;
    r.mrt_offsets[0] = c.mrt_b;
    r.mrt_offsets[1] = c.mrt_c;
    // The third extra target follows the second, so mrt_c alone takes a row from two targets to
    // four.
    r.mrt_offsets[2] = c.mrt_c != 0 ? 0x300000 : 0;
    r.depth_only = c.depth_only;
    r.depth_bias = -3;
    r.slope_scaled_depth_bias = 1.5f;
    ASSERT_NE(pso(r), 0u) << c.name;
    const d3d12_graphics_pipeline_desc& d = d3d12_standin_graphics_pipelines().back();
    const d3d12_graphics_pipeline_desc& e = c.expect;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(d.root_signature, 2u);
    EXPECT_EQ(d.ps != 0 && d.vs == g_rsx_vp_pipelines.vertex_shader, true);
    EXPECT_EQ(d.guest_attributes, e.guest_attributes);
    EXPECT_EQ(d.blend.enable, e.blend.enable);
    // Comparing whole vectors prints the full blend state on a mismatch. The extra parentheses are
    // required, because braces do not shield commas from the macro.
    EXPECT_EQ((std::vector<u32>{d.blend.src, d.blend.dest, d.blend.op, d.blend.src_alpha, d.blend.dest_alpha,
                                d.blend.op_alpha, d.blend.write_mask}),
              (std::vector<u32>{e.blend.src, e.blend.dest, e.blend.op, e.blend.src_alpha, e.blend.dest_alpha,
                                e.blend.op_alpha, e.blend.write_mask}));
    EXPECT_EQ(d.cull_mode, e.cull_mode);
    EXPECT_EQ(d.front_counter_clockwise, e.front_counter_clockwise);
    EXPECT_EQ(d.depth_bias, -3);
    EXPECT_EQ(d.slope_scaled_depth_bias, 1.5f);
    EXPECT_EQ(d.depth_clip, e.depth_clip);
    EXPECT_EQ(d.depth_enable, e.depth_enable);
    EXPECT_EQ(d.depth_write, e.depth_write);
    EXPECT_EQ(d.depth_func, e.depth_func);
    EXPECT_EQ(d.stencil_enable, e.stencil_enable);
    EXPECT_EQ(d.stencil_read_mask, e.stencil_read_mask);
    EXPECT_EQ(d.stencil_write_mask, e.stencil_write_mask);
    EXPECT_EQ((std::vector<u32>{d.front.fail, d.front.depth_fail, d.front.pass, d.front.func, d.back.fail,
                                d.back.depth_fail, d.back.pass, d.back.func}),
              (std::vector<u32>{e.front.fail, e.front.depth_fail, e.front.pass, e.front.func, e.back.fail,
                                e.back.depth_fail, e.back.pass, e.back.func}));
    EXPECT_EQ(d.render_targets, e.render_targets);
    EXPECT_EQ(d.rt_format, e.rt_format);
    EXPECT_EQ(d.dsv_format, e.dsv_format);
  }
}

// Of the three records, a clear and a draw without guest shaders must be skipped before the cache
// is consulted, hence a single lookup and two handles left at zero.
TEST_F(D3d12FpPipeline, PassOneGivesEveryGuestShaderDrawItsPipeline) {
  g_d3d12.records[0] = record();
  g_d3d12.records[1] = record();
  g_d3d12.records[1].is_clear = 1;
  g_d3d12.records[2] = record();
  g_d3d12.records[2].guest_shaders = 0;
  g_d3d12.record_count = 3;
  d3d12_fp_pipelines_pass1();
  EXPECT_NE(g_d3d12.records[0].pso, 0u);
  EXPECT_EQ(g_d3d12.records[1].pso, 0u);
  EXPECT_EQ(g_d3d12.records[2].pso, 0u);
  EXPECT_EQ(g_fp_pipeline_stats.pso_lookups, 1u);
}

}  // namespace
