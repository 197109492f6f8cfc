// Indexed draws through the capture and the replay on the stand-in device: the static
// geometry cache over frames, the per-frame cache, merging, the switches and the drops.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "host/host.h"
#include "d3d12/d3d12_draw_indexed.h"
#include "d3d12/d3d12_geometry_cache.h"
#include "d3d12_index_fixture.h"
#include "shaders/rsx_vp_cache.h"

namespace {

// Handles of their own let the recorded calls tell the static buffers, 5 and 6, from the ring
// buffers, 3 and 4, that the copies read.
constexpr d3d12_handle k_static_vertex = 5, k_static_index = 6;

// Each test captures draws with draw_indexed, inspects the records and counters, and then calls
// replay() where a new frame is needed. Promotion depends on that order, because a draw has to be
// seen, replayed and seen again before it is copied to the static buffers.
struct DrawIndexed : D3d12IndexedFixture {
  void SetUp() override {
    D3d12IndexedFixture::SetUp();
    d3d12_geometry_test_reset();
    d3d12_draw_indexed_test_reset();
    g_d3d12.vp.static_vertex = k_static_vertex;
    g_d3d12.vp.static_index = k_static_index;
    // The static buffers start in the copy destination state, ready for the first promotion's
    // copies.
    g_d3d12.vp.static_vertex_state = g_d3d12.vp.static_index_state = D3D12_ST_COPY_DEST;
    g_rsx_vp_pipelines.ready = true;
    g_rsx_vp_pipelines.coverage = 30;
    g_rsx_vp_pipelines.colour = 31;
    state.shader.program = 0x40;
    // Vertex i of 36: x = i; list indices 0..35 (the samples are positions 0, 5, 10 ... 35).
    const u32 base = cellGcmResolveLocated(1, k_array);
    // 64 vertices and indices are filled, more than the 36 of the usual draw, because the merge
    // test reads up to position 62.
    for (u32 i = 0; i < 64; ++i) kit_write32(base + 4 * i, f2u(static_cast<f32>(i)));
    for (u32 i = 0; i < 64; ++i) indices({i}, i);
  }
  void TearDown() override {
    g_rsx_vp_pipelines = {};
    // The caches and counters are global, so without these resets a later test would start with
    // resident draws.
    d3d12_geometry_test_reset();
    d3d12_draw_indexed_test_reset();
    host_env_unset("VTX_LIST");
    host_env_unset("VTX_NODC");
    D3d12IndexedFixture::TearDown();
  }
  // Valid between a capture and its replay, which consumes the records.
  const rsx_draw_record& record(u32 i) const { return g_d3d12.records[i]; }
  // A replay: the records consumed, the frame cache's generation and render_count moved on.
  void replay() { render_frame(); }
  const d3d12_geometry_counters& counters() const { return g_d3d12_geometry_counters; }
};

TEST_F(DrawIndexed, AStaticDrawMissesPromotesThenHits) {
  struct frame {
    u32 misses, promotions, hits;
    u8 static_cached;
    bool uploads;
  };
  // The counters run on over the frames. Frame one is a miss, and frame two promotes but still
  // uploads, because the static copy is made from the ring. Frames three and four hit and upload
  // nothing.
  const frame frames[] = {{1, 0, 0, 0, true}, {1, 1, 0, 1, true}, {1, 1, 1, 1, false}, {1, 1, 2, 1, false}};
  for (u32 k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    draw_indexed(&g_d3d12, 5, 0, 36);
    ASSERT_EQ(g_d3d12.record_count, 1u);
    EXPECT_EQ(counters().static_misses, frames[k].misses);
    EXPECT_EQ(counters().static_promotions, frames[k].promotions);
    EXPECT_EQ(counters().static_hits, frames[k].hits);
    EXPECT_EQ(record(0).static_cached, frames[k].static_cached);
    EXPECT_EQ(record(0).indexed, 1u);
    EXPECT_EQ(record(0).index_count, 36u);
    // The ring positions start each frame at 0, so a non-zero position means that this frame
    // uploaded something.
    EXPECT_EQ(g_d3d12.capture.vp_position != 0, frames[k].uploads);
    EXPECT_EQ(g_d3d12.capture.index_position != 0, frames[k].uploads);
    if (k == 1) {
      // The promotion queued one copy of the draw's own batch.
      ASSERT_EQ(g_d3d12_geometry.copy_count, 1u);
      // A vertex takes 256 bytes in the ring, so 36 of them make the 9,216 bytes seen in the copy
      // call below.
      EXPECT_EQ(g_d3d12_geometry.copies[0].vertex_bytes, 36u * 256);
      EXPECT_EQ(g_d3d12_geometry.copies[0].index_count, 36u);
      EXPECT_EQ(record(0).vertex_offset, 0u);
      d3d12_standin_clear_calls();
    }
    // Read before the replay, so it names the half the capture wrote. The copy source then starts
    // at 0 or 1 << 28 bytes for vertices, and 0 or 1 << 24 for indices.
    const u64 parity = g_d3d12.ring_parity & 1;
    replay();
    if (k == 1) {
      // The static CopyBufferRegion pair comes before the replay's first draw.
      const std::vector<std::string>& calls = d3d12_standin_calls();
      auto at = [&](const char* prefix) {
        return std::find_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
      };
      const std::string vertex_text =
          "CopyBufferRegion(dst=5+0 <- src=3+" + std::to_string(parity << 28) + ", 9216 bytes)";
      const std::string index_text = "CopyBufferRegion(dst=6+0 <- src=4+" + std::to_string(parity << 24) + ", 144 bytes)";
      const auto vertex_copy = at(vertex_text.c_str());
      const auto index_copy = at(index_text.c_str());
      const auto draw = at("DrawIndexedInstanced(36, 1, 0, 0, 0)");
      ASSERT_NE(vertex_copy, calls.end());
      ASSERT_NE(index_copy, calls.end());
      ASSERT_NE(draw, calls.end());
      // The copies must come before the draw, because the promoted record already reads from the
      // static buffers in this same replay.
      EXPECT_LT(vertex_copy, draw);
      EXPECT_LT(index_copy, draw);
      EXPECT_EQ(index_copy, vertex_copy + 1);
      EXPECT_NE(at("IASetIndexBuffer(buffer=6+0"), calls.end());
      EXPECT_EQ(g_d3d12_geometry.copy_count, 0u);
    }
  }
}

TEST_F(DrawIndexed, TheSameDrawTwiceInAFrameSharesItsRanges) {
  draw_indexed(&g_d3d12, 5, 0, 36);
  // These positions are the end of the first upload; if they have not moved after the second draw,
  // its ranges were reused.
  const u32 vertices = g_d3d12.capture.vp_position, indices_used = g_d3d12.capture.index_position;
  draw_indexed(&g_d3d12, 5, 0, 36);
  ASSERT_EQ(g_d3d12.record_count, 2u);
  EXPECT_EQ(record(1).vertex_offset, record(0).vertex_offset);
  EXPECT_EQ(record(1).vertex_count, record(0).vertex_count);
  EXPECT_EQ(record(1).index_offset, record(0).index_offset);
  EXPECT_EQ(record(1).index_count, record(0).index_count);
  EXPECT_EQ(g_d3d12.capture.vp_position, vertices);
  EXPECT_EQ(g_d3d12.capture.index_position, indices_used);
  // A following draw that continues the reused record is uploaded again as one run.
  draw_indexed(&g_d3d12, 5, 36, 6);
  ASSERT_EQ(g_d3d12.record_count, 2u);
  EXPECT_EQ(record(1).index_count, 42u);
  EXPECT_EQ(record(1).index_offset, indices_used);
}

// Counts the static cache and GPU fetch must leave alone: 11 is below the static
// minimum, 13 is not a whole number of triangles.
TEST_F(DrawIndexed, ShortAndRaggedListsStayOffTheStaticCacheAndGpuFetch) {
  // The hook gives every draw shader slot 0 with all attributes in the mask, which together with
  // fetch_shader and gpu_fetch lets draws try GPU fetch.
  g_d3d12_vp_shader_for_draw = [](const rsx_state*, u32* mask) -> i32 {
    *mask = 0xFFFF;
    return 0;
  };
  g_rsx_vs_cache[0].fetch_shader = 1;
  g_d3d12.vp.gpu_fetch = true;
  const struct {
    u32 primitive, count;
    u32 fallbacks;  // GPU fetch tried (and refused) over three frames: a promoted or
                    // resident draw does not try it
    bool statics;   // the static cache takes the draw
  } cases[] = {{5, 11, 0, false}, {6, 11, 3, false}, {5, 13, 0, false}, {5, 36, 1, true}};
  // The 36-index list falls back once: frame one tries GPU fetch, frame two promotes and frame
  // three hits. Primitive 6 with 11 indices is refused in all three frames, and the triangle lists
  // of 11 and 13 are not tried.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    // Cleared for each case, so the expected numbers cover three frames of one draw.
    g_d3d12_geometry_counters = {};
    for (u32 frame = 0; frame < 3; ++frame) {
      draw_indexed(&g_d3d12, c.primitive, 0, c.count);
      EXPECT_EQ(g_d3d12.record_count, 1u);
      replay();
    }
    EXPECT_EQ(counters().gpu_fetch_fallbacks, c.fallbacks);
    EXPECT_EQ(counters().static_promotions, c.statics ? 1u : 0u);
    EXPECT_EQ(counters().static_misses, c.statics ? 1u : 0u);
  }
  g_rsx_vs_cache[0].fetch_shader = 0;
}

TEST_F(DrawIndexed, OnlyASampledChangeDropsAResidentDraw) {
  // Three frames take the draw through miss, promotion and first hit, which leaves it resident.
  for (u32 frame = 0; frame < 3; ++frame) {
    draw_indexed(&g_d3d12, 5, 0, 36);
    replay();
  }
  ASSERT_EQ(counters().static_hits, 1u);
  const u32 base = cellGcmResolveLocated(1, k_array);
  // The sampled hash does not see this change, so the draw hits and keeps showing the old vertex
  // 1. That is the price of sampling every fifth position.
  kit_write32(base + 4 * 1, f2u(100.0f));  // vertex 1: position 1 is not sampled
  draw_indexed(&g_d3d12, 5, 0, 36);
  EXPECT_EQ(counters().static_hits, 2u);
  EXPECT_EQ(record(0).static_cached, 1u);
  replay();
  // The hash now differs, so the resident copy is passed over and the draw is uploaded to the ring
  // as a new miss.
  kit_write32(base + 4 * 5, f2u(100.0f));  // vertex 5: position 5 is sampled
  draw_indexed(&g_d3d12, 5, 0, 36);
  EXPECT_EQ(counters().static_hits, 2u);
  EXPECT_EQ(record(0).static_cached, 0u);
  EXPECT_EQ(counters().static_misses, 2u);
  replay();
  // One replay later a new copy is made; the old copy's space stays used.
  draw_indexed(&g_d3d12, 5, 0, 36);
  EXPECT_EQ(counters().static_promotions, 2u);
  EXPECT_EQ(record(0).static_cached, 1u);
  // The new copy goes behind the old one: 36 + 36 = 72 vertices used, with the draw starting at
  // byte 36 * 256 = 9,216.
  EXPECT_EQ(g_d3d12_geometry.static_vertices_used, 72u);
  EXPECT_EQ(record(0).vertex_offset, 36u * 256);
}

TEST_F(DrawIndexed, AFullStaticCacheIsEmptiedAfterTheNextReplay) {
  // The 12 indices repeat 0, 1, 2, so the draw needs room for just 3 vertices while still meeting
  // the static minimum of 12 indices.
  for (u32 i = 0; i < 12; ++i) indices({i % 3}, i);
  g_d3d12_geometry.static_vertices_used = 786430;
  draw_indexed(&g_d3d12, 5, 0, 12);  // seen
  replay();
  // 786,430 + 3 = 786,433 vertices is over the limit. The refused promotion counts as a second
  // miss and the draw falls back to the ring, so it is still recorded.
  draw_indexed(&g_d3d12, 5, 0, 12);  // 3 vertices do not fit
  EXPECT_TRUE(g_d3d12_geometry.static_cache_full);
  EXPECT_EQ(counters().static_promotions, 0u);
  EXPECT_EQ(record(0).static_cached, 0u);
  EXPECT_EQ(record(0).index_count, 12u);
  const u32 generation = g_d3d12_geometry.static_generation;
  // Emptying waits for the replay because records captured this frame may still read the static
  // buffers.
  replay();
  EXPECT_FALSE(g_d3d12_geometry.static_cache_full);
  EXPECT_EQ(g_d3d12_geometry.static_vertices_used, 0u);
  EXPECT_EQ(g_d3d12_geometry.static_indices_used, 0u);
  EXPECT_EQ(g_d3d12_geometry.static_generation, generation + 1);
  // Every way is invalid: the draw is a miss again.
  draw_indexed(&g_d3d12, 5, 0, 12);
  // The misses are the first sight, the refused promotion and this draw after the emptying.
  EXPECT_EQ(counters().static_misses, 3u);
}

TEST_F(DrawIndexed, ContinuingListsMergeIntoOneRecord) {
  draw_indexed(&g_d3d12, 5, 0, 30);
  draw_indexed(&g_d3d12, 5, 30, 30);
  ASSERT_EQ(g_d3d12.record_count, 1u);
  EXPECT_EQ(record(0).index_count, 60u);
  EXPECT_EQ(record(0).vertex_count, 60u);
  // The second list's indices continue after the first 30 vertices of the record, so one draw call
  // can cover both.
  EXPECT_EQ(ring_indices(30, 3), (std::vector<u32>{30, 31, 32}));
  // Another primitive serial ends the merge.
  state.draw.serial += 1;
  draw_indexed(&g_d3d12, 5, 60, 3);
  EXPECT_EQ(g_d3d12.record_count, 2u);
}

TEST_F(DrawIndexed, ARestartIndexEntersTheHashButItsVertexDoesNot) {
  indices({0xFFFF}, 5);  // a sampled position
  state.vertex_data.restart_index = 0xFFFF;
  // Vertex 65,535 of an array with 4 bytes per vertex, well past the 64 filled by SetUp.
  const u32 far_vertex = cellGcmResolveLocated(1, k_array) + 4 * 0xFFFF;
  for (const u32 restart : {1u, 0u}) {
    SCOPED_TRACE(restart);
    state.vertex_data.restart_enable = restart;
    u64 k1, h1, k2, h2;
    kit_write32(far_vertex, f2u(1.0f));
    ASSERT_TRUE(d3d12_draw_key_hash(&state, 5, 0, 36, &k1, &h1));
    kit_write32(far_vertex, f2u(2.0f));
    ASSERT_TRUE(d3d12_draw_key_hash(&state, 5, 0, 36, &k2, &h2));
    EXPECT_EQ(k1, k2);
    // With restart on, 0xFFFF is a marker and its vertex is not read, so both hashes agree. With
    // restart off it is an ordinary index, and the change from 1.0 to 2.0 changes the hash. The
    // key ignores vertex content in both cases.
    EXPECT_EQ(h1 == h2, restart == 1);
    indices({0xFFFE}, 5);
    ASSERT_TRUE(d3d12_draw_key_hash(&state, 5, 0, 36, &k2, &h2));
    EXPECT_NE(h1, h2);  // the raw value itself is hashed
    // Puts the restart value back for the second pass of the loop.
    indices({0xFFFF}, 5);
  }
}

TEST_F(DrawIndexed, VtxListExpandsEveryDrawAndVtxNodcKeysNone) {
  host_env_set("VTX_LIST", "1");
  // Both parts of this test reset after setting their switch, before the first draw that should
  // obey it.
  d3d12_draw_indexed_test_reset();
  draw_indexed(&g_d3d12, 5, 0, 36);
  draw_indexed(&g_d3d12, 5, 0, 36);
  ASSERT_EQ(g_d3d12.record_count, 2u);
  EXPECT_EQ(record(1).indexed, 0u);
  // The second draw is expanded again behind the first, at 36 * 256 bytes, and neither is merged,
  // shared or keyed.
  EXPECT_EQ(record(1).vertex_offset, 36u * 256);
  EXPECT_EQ(record(1).vertex_count, 36u);
  EXPECT_EQ(g_d3d12.capture.index_position, 0u);
  EXPECT_EQ(counters().static_misses, 0u);
  host_env_unset("VTX_LIST");
  replay();
  host_env_set("VTX_NODC", "1");
  d3d12_draw_indexed_test_reset();
  draw_indexed(&g_d3d12, 5, 0, 36);
  draw_indexed(&g_d3d12, 5, 0, 36);
  ASSERT_EQ(g_d3d12.record_count, 2u);
  EXPECT_EQ(record(1).indexed, 1u);
  EXPECT_EQ(record(1).index_offset, 36u);  // uploaded again, not reused
  EXPECT_EQ(counters().static_misses, 0u);
}

TEST_F(DrawIndexed, DropsAreCountedAndNothingIsRecorded) {
  testing::internal::CaptureStdout();
  draw_indexed(&g_d3d12, 4, 0, 6);  // an indexed line strip
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[D3D12] draw_indexed: skipping prim=4 (not wired)"), std::string::npos) << out;
  EXPECT_EQ(g_d3d12.stats.prim_unwired, 1u);
  // Each call from here breaks a single condition and the test restores it before the next, so
  // each counter proves its own check. Counts of 0 and 0x100001 are both refused as bad.
  draw_indexed(&g_d3d12, 5, 0, 0);
  draw_indexed(&g_d3d12, 5, 0, 0x100001);
  EXPECT_EQ(g_d3d12.stats.bad_count, 2u);
  g_d3d12.pipeline_ready = false;
  draw_indexed(&g_d3d12, 5, 0, 3);
  EXPECT_EQ(g_d3d12.stats.not_ready, 1u);
  g_d3d12.pipeline_ready = true;
  g_d3d12.vp.vertex_map = nullptr;
  draw_indexed(&g_d3d12, 5, 0, 3);
  EXPECT_EQ(g_d3d12.stats.no_vp_resources, 1u);
  g_d3d12.vp.vertex_map = ring;
  state.arrays[0].enabled = 0;
  draw_indexed(&g_d3d12, 5, 0, 3);
  EXPECT_EQ(g_d3d12.stats.upload_empty, 1u);
  EXPECT_EQ(g_d3d12.record_count, 0u);
  // The call counter includes the dropped draws: one strip, two bad counts and three with missing
  // state or data.
  EXPECT_EQ(g_d3d12.stats.draw_calls, 6u);
}

TEST_F(DrawIndexed, PromotionsBeyondOneReplaysCopyListWaitForTheNext) {
  // 5,000 draws of 12 indices at distinct positions, each its own primitive.
  constexpr u32 k_draws = 5000;
  auto draws = [&](u32 base) {
    for (u32 d = 0; d < k_draws; ++d) {
      // A different base index gives each draw its own key, and a different serial stops
      // neighbours from merging. Together they need 5,000 * 12 = 60,000 vertices, so the static
      // buffer does not fill and the copy list is the limit reached.
      state.vertex_data.base_index = base + d;
      state.draw.serial = d;
      draw_indexed(&g_d3d12, 5, 0, 12);
    }
  };
  draws(0);
  replay();
  // The second pass could promote all 5,000 draws, but stops when the list is full. The rest are
  // drawn from the ring.
  draws(0);
  EXPECT_EQ(counters().static_promotions, D3D12_STATIC_COPIES_MAX);
  EXPECT_EQ(g_d3d12_geometry.copy_count, D3D12_STATIC_COPIES_MAX);
  replay();
  // The replay carried out the queued copies and emptied the list, so resident draws hit and
  // waiting ones can be promoted.
  draws(0);
  EXPECT_GT(counters().static_promotions, D3D12_STATIC_COPIES_MAX);
  EXPECT_GT(counters().static_hits, 4000u);
}

}  // namespace
