// The ring form (vertex batch, reuse cache, index ring) and the expansion form of
// indexed uploads, against a small model: vertex i of the array has x = i.
#include <string>

#include "host/host.h"
#include "d3d12_index_fixture.h"
#include "ppu/vm.h"

namespace {

using IndexUpload = D3d12IndexedFixture;

TEST_F(IndexUpload, ConsecutiveListsShareTheBatchAndConvertOnlyNewVertices) {
  indices({0, 1, 2, 3, 4, 5, 3, 4, 5, 6, 7, 8});
  ASSERT_EQ(upload_tris_vp_ix(&state, 0, 6, false, 0xFFFF, false), 6u);
  ASSERT_EQ(upload_tris_vp_ix(&state, 6, 6, false, 0xFFFF, false), 6u);
  // The second draw converted 6-8 only; its indices name host vertices 3-8 of one batch.
  EXPECT_EQ(ring_indices(6, 6), (std::vector<u32>{3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(g_d3d12_vertex_batch.base, 0u);
  EXPECT_EQ(g_d3d12_vertex_batch.count, 9u);
  EXPECT_EQ(host_xs(0, 9), (std::vector<u32>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(g_d3d12.capture.vp_position, 9u * 256);
  EXPECT_EQ(g_d3d12.capture.index_position, 12u);
}

// Each change between two draws that must open a new batch for the second one.
struct batch_change {
  const char* name;
  void (*change)(rsx_state& s, u32& mask);
};
const batch_change k_batch_changes[] = {
    {"default value", [](rsx_state& s, u32&) { s.attrib[5][0] = 2.0f; }},
    {"base offset", [](rsx_state& s, u32&) { s.vertex_data.base_offset = 4; }},
    {"attribute outside the batch's mask", [](rsx_state&, u32& mask) { mask = 0x3; }},
};

TEST_F(IndexUpload, ALayoutOrMaskChangeOpensANewBatch) {
  for (const batch_change& c : k_batch_changes) {
    SCOPED_TRACE(c.name);
    TearDown();  // a fresh fixture per case
    SetUp();
    indices({0, 1, 2, 0, 1, 2});
    ASSERT_EQ(upload_tris_vp_ix(&state, 0, 3, false, 0x1, false), 3u);
    u32 mask = 0x1;
    c.change(state, mask);
    ASSERT_EQ(upload_tris_vp_ix(&state, 3, 3, false, mask, false), 3u);
    EXPECT_EQ(g_d3d12_vertex_batch.base, 3u);
    EXPECT_EQ(g_d3d12_vertex_batch.count, 3u);
    EXPECT_EQ(ring_indices(3, 3), (std::vector<u32>{0, 1, 2}));
  }
}

TEST_F(IndexUpload, VtxNoreuseStopsTheLayoutTestButNotContinue) {
  host_env_set("VTX_NOREUSE", "1");
  d3d12_index_test_reset();
  indices({0, 1, 2, 0, 1, 2, 0, 1, 2});
  ASSERT_EQ(upload_tris_vp_ix(&state, 0, 3, false, 0xFFFF, false), 3u);
  ASSERT_EQ(upload_tris_vp_ix(&state, 3, 3, false, 0xFFFF, false), 3u);
  EXPECT_EQ(g_d3d12_vertex_batch.base, 3u);
  ASSERT_EQ(upload_tris_vp_ix(&state, 6, 3, true, 0xFFFF, false), 3u);
  EXPECT_EQ(g_d3d12_vertex_batch.base, 3u);
  EXPECT_EQ(g_d3d12_vertex_batch.count, 3u);
  host_env_unset("VTX_NOREUSE");
  d3d12_index_test_reset();
}

TEST_F(IndexUpload, AStaticCallOpensABatchOfItsOwn) {
  indices({0, 1, 2, 0, 1, 2});
  ASSERT_EQ(upload_tris_vp_ix(&state, 0, 3, false, 0xFFFF, false), 3u);
  ASSERT_EQ(upload_tris_vp_ix(&state, 3, 3, true, 0xFFFF, true), 3u);
  EXPECT_EQ(g_d3d12_vertex_batch.base, 3u);
  EXPECT_EQ(g_d3d12_vertex_batch.count, 3u);
}

// Strips, fans, quads and restart: the triangles written, as host numbers (which equal
// the guest ones here, every vertex being first seen in order).
struct ring_case {
  const char* name;
  u32 primitive;  // 5 list, 6 strip, 7 fan, 8 quads
  bool restart;
  std::vector<u32> input;
  std::vector<u32> written;
};
const u32 R = 0xFFFF;
const ring_case k_ring_cases[] = {
    {"strip with restart", 6, true, {0, 1, 2, R, 3, 4, 5}, {0, 1, 2, 3, 4, 5}},
    {"strip parity with degenerates", 6, false, {0, 1, 1, 2, 3}, {1, 2, 3}},
    {"strip odd triangle swapped", 6, false, {0, 1, 2, 3}, {0, 1, 2, 1, 3, 2}},
    {"fan", 7, false, {0, 1, 2, 3, 4}, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
    {"quads", 8, false, {0, 1, 2, 3, 4, 5, 6, 7, 9}, {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}},
    {"list without restart reads the value", 5, false, {1, 2, 3}, {0, 1, 2}},
};

TEST_F(IndexUpload, RingFormsWriteTriangleLists) {
  for (const ring_case& c : k_ring_cases) {
    SCOPED_TRACE(c.name);
    TearDown();  // a fresh fixture per case
    SetUp();
    state.vertex_data.restart_enable = c.restart ? 1 : 0;
    state.vertex_data.restart_index = R;
    for (u32 i = 0; i < c.input.size(); ++i) indices({c.input[i]}, i);
    const u32 n = static_cast<u32>(c.input.size());
    u32 r = 0;
    switch (c.primitive) {
      case 5: r = upload_tris_vp_ix(&state, 0, n, false, 0xFFFF, false); break;
      case 6: r = upload_strip_vp_ix(&state, 0, n, false, 0xFFFF, false); break;
      case 7: r = upload_strip_vp_ix(&state, 0, n, true, 0xFFFF, false); break;
      default: r = upload_quads_vp_ix(&state, 0, n, 0xFFFF, false); break;
    }
    ASSERT_EQ(r, c.written.size());
    EXPECT_EQ(ring_indices(0, r), c.written);
  }
}

TEST_F(IndexUpload, ARestartValueInAListReadsVertexZero) {
  state.vertex_data.restart_enable = 1;
  state.vertex_data.restart_index = 0xFFFF;
  state.vertex_data.base_index = 2;
  indices({5, 0xFFFF, 6});
  ASSERT_EQ(upload_tris_vp_ix(&state, 0, 3, false, 0xFFFF, false), 3u);
  // 5 + 2, vertex 0 itself (no base index), 6 + 2.
  EXPECT_EQ(host_xs(0, 3), (std::vector<u32>{7, 0, 8}));
}

TEST_F(IndexUpload, AFullIndexRingWarnsAndWritesNothing) {
  g_d3d12.capture.index_position = 4194300;
  indices({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  testing::internal::CaptureStderr();
  EXPECT_EQ(upload_tris_vp_ix(&state, 0, 10, false, 0xFFFF, false), 0u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[D3D12] WARNING: VP_MAX_INDICES (4194304) full (used=4194300 want=10)"), std::string::npos) << err;
  EXPECT_EQ(g_d3d12.capture.index_position, 4194300u);
  EXPECT_EQ(g_d3d12.capture.vp_position, 0u);
  // The expansion form still draws the list.
  EXPECT_EQ(expand_tris_vp_ix(&state, 0, 9, 0xFFFF), 9u);
  EXPECT_EQ(host_xs(0, 3), (std::vector<u32>{0, 1, 2}));
}

TEST_F(IndexUpload, AnIndexBeyondTheReuseCacheBailsAndExpands) {
  // 1,048,575 + base index 1 = 1,048,576: the first vertex the cache cannot hold.
  const u32 base = cellGcmResolveLocated(1, k_array);
  kit_write32(base + 4 * 1048576u, f2u(77.0f));
  state.vertex_data.base_index = 1;
  state.draw.index_dma = 0x20;  // 32-bit indices
  indices({0, 1, 1048575});
  testing::internal::CaptureStderr();
  EXPECT_EQ(upload_tris_vp_ix(&state, 0, 3, false, 0xFFFF, false), 0u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("upload_tris_vp_ix bail (ix=1048576 vbase=0 n=2 MAX_VERTICES=1048576)"), std::string::npos) << err;
  EXPECT_FALSE(g_d3d12.capture.vertex_batch_open);
  EXPECT_EQ(g_d3d12.capture.index_position, 0u);
  EXPECT_EQ(g_d3d12.capture.vp_position, 0u);
  EXPECT_EQ(expand_tris_vp_ix(&state, 0, 3, 0xFFFF), 3u);
  EXPECT_EQ(host_xs(0, 3), (std::vector<u32>{1, 2, 77}));
}

TEST_F(IndexUpload, TheGenerationWrapZeroesTheTags) {
  indices({0, 1, 2, 3, 4, 5});
  ASSERT_EQ(upload_tris_vp_ix(&state, 3, 3, false, 0xFFFF, false), 3u);
  const u32 old = d3d12_reuse_generation();
  EXPECT_EQ(d3d12_reuse_tag(3), old);
  d3d12_reuse_set_generation(0xFFFFFFFF);
  ASSERT_EQ(upload_tris_vp_ix(&state, 0, 3, false, 0xFFFF, true), 3u);
  EXPECT_EQ(d3d12_reuse_generation(), 1u);
  EXPECT_EQ(d3d12_reuse_tag(0), 1u);
  EXPECT_EQ(d3d12_reuse_tag(3), 0u);  // zeroed by the wrap
}

// The expansion forms: the guest vertices written, in order.
struct expand_case {
  const char* name;
  u32 primitive;  // 5 list, 6 strip, 7 fan, 8 quads, 9 quad strip
  std::vector<u32> input;
  std::vector<u32> written;
};
const expand_case k_expand_cases[] = {
    {"list", 5, {4, 5, 6}, {4, 5, 6}},
    {"strip", 6, {0, 1, 2, 3}, {0, 1, 2, 1, 3, 2}},
    {"fan", 7, {0, 1, 2, 3}, {0, 1, 2, 0, 2, 3}},
    {"quads", 8, {0, 1, 2, 3}, {0, 1, 2, 0, 2, 3}},
    {"quad strip", 9, {0, 1, 2, 3, 4, 5}, {0, 1, 3, 0, 3, 2, 2, 3, 5, 2, 5, 4}},
    {"strip of 2 expands to nothing", 6, {0, 1}, {}},
    {"fan of 2 expands to nothing", 7, {0, 1}, {}},
    {"quad strip of 3 expands to nothing", 9, {0, 1, 2}, {}},
};

u32 expand(const rsx_state* s, u32 primitive, u32 n) {
  switch (primitive) {
    case 5: return expand_tris_vp_ix(s, 0, n, 0xFFFF);
    case 6: return expand_strip_vp_ix(s, 0, n, false, 0xFFFF);
    case 7: return expand_strip_vp_ix(s, 0, n, true, 0xFFFF);
    case 8: return expand_quads_vp_ix(s, 0, n, 0xFFFF);
    default: return expand_quadstrip_vp_ix(s, 0, n, 0xFFFF);
  }
}

TEST_F(IndexUpload, ExpansionFormsWriteEveryVertex) {
  for (const expand_case& c : k_expand_cases) {
    SCOPED_TRACE(c.name);
    TearDown();  // a fresh fixture per case
    SetUp();
    for (u32 i = 0; i < c.input.size(); ++i) indices({c.input[i]}, i);
    const u32 e = expand(&state, c.primitive, static_cast<u32>(c.input.size()));
    ASSERT_EQ(e, c.written.size());
    EXPECT_EQ(host_xs(0, e), c.written);
    EXPECT_EQ(g_d3d12.capture.vp_position, e * 256);
  }
}

// Index values near 2^32 (with the base index) over a large stride: the element address
// wraps inside the 4 GiB space, so every read stays in guest memory and its slack.
TEST_F(IndexUpload, HugeIndicesOverALargeStrideReadOnlyGuestMemory) {
  state.draw.index_dma = 0x20;  // 32-bit indices
  state.arrays[0] = {0xFF42, k_array, 255, 1, 2, 0, 1};
  state.vertex_data.base_index = 0x10;
  indices({0xFFFFFFF0u, 0xFFFFFFFFu, 0xFFFFFFEEu});
  EXPECT_EQ(upload_tris_vp_ix(&state, 0, 3, false, 0xFFFF, false), 0u);  // bails
  EXPECT_EQ(expand_tris_vp_ix(&state, 0, 3, 0xFFFF), 3u);
  // An index array at the very top of the space reads wrapped addresses too.
  state.draw.index_address = 0xFFFFFFFCu;
  state.draw.index_dma = 0x21;  // main memory
  EXPECT_EQ(expand_strip_vp_ix(&state, 0, 4, false, 0xFFFF), 6u);
}

}  // namespace
