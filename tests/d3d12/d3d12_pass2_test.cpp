// Pass 2 on the stand-in device: the set-up with root signature "VP" and the fallback
// choice, then per record the bindings issued only on change (pipeline, stencil
// reference, blend factor, viewport and scissor, SRV table, samplers, b0, b1, vertex and
// index buffers) and the draw calls, read back from the call trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "d3d12/d3d12_pass2.h"
#include "d3d12/d3d12_sampler_cache.h"
#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "shaders/rsx_vp_cache.h"

namespace {

// Handles are plain distinct numbers, so an object can be recognised in a trace string:
// "buffer=40+0" is the vertex-shader constants at offset 0, "SetPipelineState(32)" a record's own
// pipeline.
constexpr d3d12_handle k_list = 20, k_root = 21, k_vpps = 30, k_vppsc = 31, k_own = 32;
constexpr d3d12_handle k_vs_const = 40, k_fs_const = 41, k_ring = 42, k_index = 43, k_static = 44, k_static_index = 45;
constexpr d3d12_handle k_srv_heap = 50, k_sampler_heap = 51;

// rfind with position 0 can match only at the start, so this is a starts-with test that keeps
// trace order. The punctuation in a prefix matters: "SetGraphicsRootDescriptorTable(1," leaves out
// parameters 10 to 18, which would match without the comma.
std::vector<std::string> calls_from(const char* prefix) {
  std::vector<std::string> out;
  for (const std::string& c : d3d12_standin_calls())
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  return out;
}

// Runs the pass on global state filled by hand: SetUp installs the device and the handles, add()
// appends draw records, and a test calls d3d12_pass2 once they are complete, then reads the trace.
// The globals outlive a test, so both ends reset them.
struct D3d12Pass2 : ::testing::Test {
  void SetUp() override {
    d3d12_standin_install({});
    d3d12_state_reset();
    d3d12_pass2_test_reset();
    d3d12_sampler_cache_test_reset();
    g_d3d12.list = k_list;
    g_d3d12.vp_root = k_root;
    g_d3d12.render_width = g_d3d12.guest_width = 1280;
    g_d3d12.render_height = g_d3d12.guest_height = 720;
    g_d3d12.vp.vs_constants = k_vs_const;
    g_d3d12.vp.fs_constants = k_fs_const;
    g_d3d12.vp.vertex_ring = k_ring;
    g_d3d12.vp.index_ring = k_index;
    g_d3d12.vp.static_vertex = k_static;
    g_d3d12.vp.static_index = k_static_index;
    g_d3d12.srv_heap = k_srv_heap;
    g_d3d12.sampler_heap = k_sampler_heap;
    // The set-up binds sampler slots 0 and 1 as defaults, so the first sampler from the cache
    // lands in slot 2, as SamplersTablesAndBuffersOfEachRecord expects.
    g_d3d12.sampler_cursor = 2;
    g_rsx_vp_pipelines.ready = true;
    g_rsx_vp_pipelines.coverage = k_vpps;
    g_rsx_vp_pipelines.colour = k_vppsc;
  }
  void TearDown() override {
    g_rsx_vp_pipelines = {};
    d3d12_sampler_cache_test_reset();
    d3d12_state_reset();
  }
  // Appends a record at record_count and returns it for further changes. Tests keep using earlier
  // references after adding more records, so the record storage must not move.
  static rsx_draw_record& add(u32 vertex_offset = 0, u32 count = 6) {
    rsx_draw_record& r = g_d3d12.records[g_d3d12.record_count];
    r = {};
    r.guest_shaders = 1;
    r.vertex_offset = vertex_offset;
    r.vertex_count = count;
    // A record starts with constant blocks and a texture table of its own, numbered by its index;
    // a test shares a block by copying another record's slot number.
    r.constant_slot = r.fp_constant_slot = r.texture_source_record = g_d3d12.record_count;
    r.viewport[2] = 1280;
    r.viewport[3] = 720;
    r.scissor[2] = r.scissor[3] = 4096;
    r.vs_slot = -1;
    ++g_d3d12.record_count;
    return r;
  }
};

// The trace splits at index 24: eight calls of state and sixteen sampler tables from the set-up,
// then what the one record adds. With pso left at 0 the record draws with the fallback pipeline.
TEST_F(D3d12Pass2, SetUpAndAFallbackRecord) {
  rsx_draw_record& r = add(0x1000, 6);
  r.textures[0].valid = 0;
  d3d12_pass2(g_d3d12);
  const std::vector<std::string> expect = {
      "SetGraphicsRootSignature(21)",
      "SetPipelineState(31)",  // no atlas uploaded: "vppsc"
      "IASetPrimitiveTopology(4)",
      "SetGraphicsRootConstantBufferView(0, buffer=40+0)",
      "SetDescriptorHeaps(50, 51)",
      "SetGraphicsRootDescriptorTable(1, heap=50, slot=0)",
      "IASetVertexBuffers(0, buffer=42+0, 268435456 bytes, stride 256)",
      "SetGraphicsRootConstantBufferView(2, buffer=41+0)",
  };
  const std::vector<std::string>& calls = d3d12_standin_calls();
  ASSERT_GE(calls.size(), expect.size() + 16);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 8), expect);
  // Texture unit u has root parameter 3 + u, so its table sits at calls[8 + u]. Unit 0 gets
  // sampler slot 0; units 1 and 15, checked next, get slot 1.
  EXPECT_EQ(calls[8], "SetGraphicsRootDescriptorTable(3, heap=51, slot=0)");
  EXPECT_EQ(calls[9], "SetGraphicsRootDescriptorTable(4, heap=51, slot=1)");
  EXPECT_EQ(calls[23], "SetGraphicsRootDescriptorTable(18, heap=51, slot=1)");
  // No pipeline or vertex buffer call follows, since the set-up has already bound the fallback and
  // the ring. The texture table and constant buffers are issued again even though their values
  // equal the set-up's.
  const std::vector<std::string> record(calls.begin() + 24, calls.end());
  const std::vector<std::string> expect_record = {
      "OMSetStencilRef(0)",
      "RSSetViewports(0.0, 0.0, 1280.0x720.0, depth 0.00..1.00)+Scissor(0, 0, 1280, 720)",
      "SetGraphicsRootDescriptorTable(1, heap=50, slot=0)",  // the fallback samples t0 with s0
      "SetGraphicsRootConstantBufferView(0, buffer=40+0)",
      "SetGraphicsRootConstantBufferView(2, buffer=41+0)",
      "DrawInstanced(6, 1, 16, 0)",  // vertex offset 0x1000 is vertex 16
  };
  EXPECT_EQ(record, expect_record);
  EXPECT_EQ(g_d3d12.stats.vp_fallback_ps, 1u);
  EXPECT_EQ(g_d3d12.stats.vp_guest_fp, 0u);
}

// Records a and b agree in what gets bound, so b should cost a draw call and nothing else; c then
// changes the pipeline, stencil reference, viewport and scissor.
TEST_F(D3d12Pass2, BindingsAreIssuedOnlyOnChange) {
  g_d3d12.capture.atlas.uploaded = true;  // the fallback is "vpps"
  // Parity 1 moves the per-record constants to the second half of the buffer, which the half_b0
  // offsets below check.
  g_d3d12.ring_parity = 1;
  rsx_draw_record& a = add(0, 3);
  a.pso = k_own;
  a.blend_enable = 1;
  a.blend_colour[0] = 0.5f;
  rsx_draw_record& b = add(0x300, 3);
  b.pso = k_own;
  b.blend_enable = 1;
  b.blend_colour[0] = 0.5f;
  b.constant_slot = a.constant_slot;  // a shared constant block
  b.fp_constant_slot = a.fp_constant_slot;
  rsx_draw_record& c = add(0x600, 3);  // the fallback, a new stencil reference and viewport
  c.stencil_ref = 0x1FF;
  c.viewport[0] = 640;
  c.viewport[2] = 640;
  // The record holds x, y, width and height in guest pixels, while the trace prints left, top,
  // right and bottom at render size: 700 * 2 = 1400, (700 + 100) * 2 = 1600 and 100 * 2 = 200.
  c.scissor[0] = 700;
  c.scissor[2] = 100;
  c.scissor[3] = 100;
  g_d3d12.render_width = 2560;  // twice the guest size
  g_d3d12.render_height = 1440;
  d3d12_pass2(g_d3d12);
  EXPECT_EQ(calls_from("SetPipelineState("), (std::vector<std::string>{"SetPipelineState(30)", "SetPipelineState(32)",
                                                                        "SetPipelineState(30)"}));
  EXPECT_EQ(calls_from("OMSetStencilRef("), (std::vector<std::string>{"OMSetStencilRef(0)", "OMSetStencilRef(255)"}));
  EXPECT_EQ(calls_from("OMSetBlendFactor("), (std::vector<std::string>{"OMSetBlendFactor(0.500, 0.000, 0.000, 0.000)"}));
  // Widened to u64 before the multiplication. c has constant slot 2, so its block lies two slots
  // into the half; the set-up's own binding stays at offset 0 despite the parity.
  const u64 half_b0 = u64{D3D12_RECORDS_MAX} * D3D12_VS_CONSTANT_SLOT_BYTES;
  EXPECT_EQ(calls_from("SetGraphicsRootConstantBufferView(0,"),
            (std::vector<std::string>{"SetGraphicsRootConstantBufferView(0, buffer=40+0)",
                                      "SetGraphicsRootConstantBufferView(0, buffer=40+" + std::to_string(half_b0) + ")",
                                      "SetGraphicsRootConstantBufferView(0, buffer=40+" +
                                          std::to_string(half_b0 + 2 * D3D12_VS_CONSTANT_SLOT_BYTES) + ")"}))
      << "one b0 for the two draws sharing a block";
  EXPECT_EQ(calls_from("SetGraphicsRootConstantBufferView(2,").size(), 3u);
  EXPECT_EQ(calls_from("RSSetViewports("),
            (std::vector<std::string>{"RSSetViewports(0.0, 0.0, 2560.0x1440.0, depth 0.00..1.00)+Scissor(0, 0, 2560, 1440)",
                                      "RSSetViewports(1280.0, 0.0, 1280.0x1440.0, depth 0.00..1.00)+Scissor(1400, 0, 1600, 200)"}));
  EXPECT_EQ(calls_from("DrawInstanced("),
            (std::vector<std::string>{"DrawInstanced(3, 1, 0, 0)", "DrawInstanced(3, 1, 3, 0)", "DrawInstanced(3, 1, 6, 0)"}));
  // Own pipelines that sample nothing bind no textures; the fallback binds its table and s0.
  EXPECT_EQ(calls_from("SetGraphicsRootDescriptorTable(1,").size(), 2u);
  EXPECT_EQ(g_d3d12.stats.vp_guest_fp, 2u);
  EXPECT_EQ(g_d3d12.stats.vp_fallback_ps, 1u);
}

// Covers textures and geometry sources in one pass: a samples two units, b repeats a's texture but
// draws indexed from the static buffers, c is dropped after some of its bindings and d is skipped
// outright.
TEST_F(D3d12Pass2, SamplersTablesAndBuffersOfEachRecord) {
  rsx_draw_record& a = add();
  a.pso = k_own;
  a.fp_texture_mask = 0x5;  // units 0 and 2
  a.textures[0] = {};
  a.textures[0].valid = 1;
  a.textures[0].filter = 0x02020000;
  a.textures[2].valid = 0;  // an unbound unit takes its default
  rsx_draw_record& b = add(0x100, 36);
  b.pso = k_own;
  b.fp_texture_mask = 0x1;
  b.textures[0] = a.textures[0];
  b.indexed = 1;
  b.index_offset = 12;
  b.index_count = 36;
  b.static_cached = 1;
  rsx_draw_record& c = add(0, 3);
  c.gpu_fetch = 1;  // no pipeline of its own: not drawn
  rsx_draw_record& d = add(0, 3);
  d.is_clear = 1;
  d3d12_pass2(g_d3d12);
  EXPECT_EQ(calls_from("SetGraphicsRootDescriptorTable(3,"),
            (std::vector<std::string>{"SetGraphicsRootDescriptorTable(3, heap=51, slot=0)",
                                      "SetGraphicsRootDescriptorTable(3, heap=51, slot=2)",
                                      "SetGraphicsRootDescriptorTable(3, heap=51, slot=0)"}))
      << "unit 0's sampler from the cache, once for both records; the fallback's unbound unit 0 its default";
  EXPECT_EQ(calls_from("SetGraphicsRootDescriptorTable(5,").size(), 1u) << "unit 2 keeps its default from the set-up";
  // A record's table starts at 16 times its texture source record: 0, 16 and 32 for a, b and c. c
  // binds its table although it is not drawn; slot 48, which would be the clear's, does not
  // appear.
  EXPECT_EQ(calls_from("SetGraphicsRootDescriptorTable(1,"),
            (std::vector<std::string>{"SetGraphicsRootDescriptorTable(1, heap=50, slot=0)",
                                      "SetGraphicsRootDescriptorTable(1, heap=50, slot=0)",
                                      "SetGraphicsRootDescriptorTable(1, heap=50, slot=16)",
                                      "SetGraphicsRootDescriptorTable(1, heap=50, slot=32)"}));
  EXPECT_EQ(calls_from("IASetVertexBuffers("),
            (std::vector<std::string>{"IASetVertexBuffers(0, buffer=42+0, 268435456 bytes, stride 256)",
                                      "IASetVertexBuffers(0, buffer=44+0, 201326592 bytes, stride 256)"}));
  EXPECT_EQ(calls_from("IASetIndexBuffer("),
            (std::vector<std::string>{"IASetIndexBuffer(buffer=45+0, 16777216 bytes, format=42)"}));
  // Base vertex 1 is the vertex offset 0x100 divided by the 256-byte stride.
  EXPECT_EQ(calls_from("DrawIndexedInstanced("), (std::vector<std::string>{"DrawIndexedInstanced(36, 1, 12, 1, 0)"}));
  EXPECT_EQ(calls_from("DrawInstanced(").size(), 1u) << "the GPU-fetched record without a pipeline and the clear are not drawn";
}

// Each row breaks one precondition and leaves the others met, so a failure points to that row's
// rule. The pass must not even set the root signature.
TEST_F(D3d12Pass2, NoPassWithoutPipelinesRecordsOrAFallback) {
  struct row {
    const char* name;
    bool ready;
    d3d12_handle vpps, vppsc;
    bool records, guest;
  } rows[] = {
      {"pipelines not ready", false, k_vpps, k_vppsc, true, true},
      {"no records", true, k_vpps, k_vppsc, false, true},
      {"no guest-shader record", true, k_vpps, k_vppsc, true, false},
      {"no fallback pipeline", true, 0, 0, true, true},
  };
  for (const row& c : rows) {
    d3d12_standin_clear_calls();
    g_d3d12.record_count = 0;
    if (c.records) add().guest_shaders = c.guest ? 1 : 0;
    g_rsx_vp_pipelines.ready = c.ready;
    g_rsx_vp_pipelines.coverage = c.vpps;
    g_rsx_vp_pipelines.colour = c.vppsc;
    d3d12_pass2(g_d3d12);
    EXPECT_TRUE(d3d12_standin_calls().empty()) << c.name;
  }
  // "vppsc" missing: "vpps" even without the atlas.
  d3d12_standin_clear_calls();
  g_d3d12.record_count = 0;
  add();
  // The last row left both fallback handles at 0. Only coverage comes back, so it must be chosen
  // although no atlas is uploaded.
  g_rsx_vp_pipelines = {};
  g_rsx_vp_pipelines.ready = true;
  g_rsx_vp_pipelines.coverage = k_vpps;
  d3d12_pass2(g_d3d12);
  EXPECT_EQ(calls_from("SetPipelineState("), (std::vector<std::string>{"SetPipelineState(30)"}));
}

}  // namespace
