// The vertex statistics: the counter feeds and the periodic report's clock and lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "d3d12/d3d12_vertex.h"
#include "d3d12/d3d12_vtx_stats.h"
#include "host/host.h"

namespace {

constexpr u64 k_freq = 1000;  // ticks per second in these tests

struct VtxStats : ::testing::Test {
  void SetUp() override {
    vtx_stats_test_reset();
    std::memset(&state, 0, sizeof state);
  }
  void TearDown() override {
    host_env_unset("VTX_STATS");
    vtx_stats_test_reset();
  }
  void attribute(u32 i, u32 type, u32 size, u32 stride, u32 frequency = 0) {
    state.arrays[i] = {0, 0, stride, size, type, frequency, size != 0 ? 1u : 0u};
  }
  static std::string tick(u64 now) {
    ::testing::internal::CaptureStderr();
    vtx_stats_tick_at(now, k_freq);
    return ::testing::internal::GetCapturedStderr();
  }
  rsx_state state;
};

TEST_F(VtxStats, TheSwitchIsPresenceOfTheVariable) {
  for (const char* value : {static_cast<const char*>(nullptr), "1", "0"}) {
    if (value) host_env_set("VTX_STATS", value);
    vtx_stats_test_reset();
    EXPECT_EQ(vtx_stats_enabled(), value != nullptr) << (value ? value : "unset");
  }
}

TEST_F(VtxStats, AttributesAreCountedByTypeAndSizeColumn) {
  attribute(0, 2, 3, 12);        // float x3
  attribute(1, 4, 4, 4);         // ub x4: column 4
  attribute(2, 13, 1, 2, 3);     // type 13 & 7 = 5, frequency-divided
  attribute(3, 2, 2, 0);         // zero stride: not counted
  attribute(5, 1, 2, 8, 1);      // frequency 1 is not divided
  vtx_stats_count_array_draw(&state, 5, 30);
  vtx_stats_count_array_draw(&state, 12, 6);  // beyond the primitive table
  const vtx_stats_block& b = g_vtx_stats;
  EXPECT_EQ(b.array_draws[5], 1u);
  EXPECT_EQ(b.array_verts, 36u);
  EXPECT_EQ(b.attributes[2][3], 2u);
  EXPECT_EQ(b.attributes[4][4], 2u);
  EXPECT_EQ(b.attributes[5][1], 2u);
  EXPECT_EQ(b.attributes[1][2], 2u);
  EXPECT_EQ(b.attributes[2][2], 0u);
  EXPECT_EQ(b.draws_by_enabled[4], 2u);
  EXPECT_EQ(b.freq_divided, 2u);
  u64 total = 0;
  for (u64 p : b.array_draws) total += p;
  EXPECT_EQ(total, 1u);
}

TEST_F(VtxStats, IndexedDrawsCountDistinctIndicesAndTheirRange) {
  struct row {
    std::vector<u32> indices;
    u32 base;
    u64 distinct, range, high;
  } rows[] = {
      {{0, 1, 2, 2, 1, 3}, 0, 4, 4, 0},
      {{5, 5, 5}, 100, 1, 1, 0},
      {{10, 2, 7}, 0, 3, 9, 0},
      {{0xFFFFE, 0xFFFFF, 0}, 1, 2, 0x100000, 1},  // 0xFFFFF counts, 0x100000 is above the tags
      {{0xFFFFFFFF}, 1, 0, 1, 1},        // base added without wrapping
      {{}, 0, 0, 0, 0},
  };
  for (const row& r : rows) {
    g_vtx_stats = vtx_stats_block{};
    vtx_stats_count_indexed_draw(&state, 4, r.indices.data(), static_cast<u32>(r.indices.size()), r.base);
    EXPECT_EQ(g_vtx_stats.indexed_draws[4], 1u);
    EXPECT_EQ(g_vtx_stats.index_refs, r.indices.size());
    EXPECT_EQ(g_vtx_stats.distinct, r.distinct) << r.base;
    EXPECT_EQ(g_vtx_stats.index_range, r.range) << r.base;
    EXPECT_EQ(g_vtx_stats.indices_high, r.high) << r.base;
    EXPECT_EQ(g_vtx_stats.draws_by_enabled[0], 1u);
  }
  // A second draw of the same indices counts them afresh.
  g_vtx_stats = vtx_stats_block{};
  const u32 same[] = {3, 4, 3};
  vtx_stats_count_indexed_draw(&state, 4, same, 3, 0);
  vtx_stats_count_indexed_draw(&state, 4, same, 3, 0);
  EXPECT_EQ(g_vtx_stats.distinct, 4u);
}

// The indexed uploads' time and vertex count reach the block only with the switch set.
TEST_F(VtxStats, IndexedUploadsAddTheirTimeAndVerticesWithTheSwitchSet) {
  for (const bool on : {false, true}) {
    if (on) host_env_set("VTX_STATS", "1");
    vtx_stats_test_reset();
    vtx_upload_time_add(0, 5);  // no start time: nothing
    EXPECT_EQ(g_vtx_stats.vertices_written, 0u);
    const u64 start = host_perf_counter();
    vtx_upload_time_add(start > 1 ? start - 1 : 1, 7);
    EXPECT_EQ(g_vtx_stats.vertices_written, on ? 7u : 0u);
    EXPECT_EQ(g_vtx_stats.upload_ticks != 0, on);
  }
}

TEST_F(VtxStats, EachCpuConvertedVertexIsCountedWithTheSwitchSet) {
  const f32 defaults[16][4] = {};
  f32 out[16][4];
  for (const bool on : {false, true}) {
    if (on) host_env_set("VTX_STATS", "1");
    vtx_stats_test_reset();
    for (u32 i = 0; i < 3; i++) fetch_vertex_vp(nullptr, defaults, nullptr, 0, i, out);
    EXPECT_EQ(g_vtx_stats.conversions, on ? 3u : 0u);
  }
}

TEST_F(VtxStats, TheFirstDrawStartsTheClockAndReportsComeEveryFiveSeconds) {
  EXPECT_EQ(tick(1000), "");  // starts the clock
  g_vtx_stats.indexed_draws[4] = 100;
  EXPECT_EQ(tick(1000 + 4999), "");  // under five seconds: counters kept
  EXPECT_EQ(g_vtx_stats.indexed_draws[4], 100u);
  // A ten-second gap (no draws in between) averages over the whole gap.
  g_vtx_stats.array_draws[0] = 20;
  g_vtx_stats.array_draws[10] = 15;
  g_vtx_stats.index_refs = 3000;
  g_vtx_stats.upload_ticks = 250;  // 0.25 s of 10 s: 25 ms/s
  g_vtx_stats.attributes[2][3] = 40;
  g_vtx_stats.attributes[7][4] = 10;
  g_vtx_stats.draws_by_enabled[3] = 30;
  g_vtx_stats.draws_by_enabled[16] = 10;
  g_vtx_stats.freq_divided = 100;
  const std::string out = tick(11000);
  EXPECT_EQ(out,
            "[vtx-stats] 10.0 s; indexed draws/s: prim4=10; array draws/s: prim0=2 prim10=2\n"
            "[vtx-stats]   per s: index refs 300, distinct 0, index range 0, array verts 0, conversions 0, vertices "
            "written 0; indexed upload 25.0 ms/s\n"
            "[vtx-stats]   attributes (type x size, per s): t2x3=4 t7x4=1; draws by enabled count: 3:3 16:1; "
            "freq-divided 10, indices >= 2^20 0\n");
  const vtx_stats_block zero{};
  EXPECT_EQ(std::memcmp(&g_vtx_stats, &zero, sizeof zero), 0);  // cleared
  EXPECT_EQ(tick(15999), "");  // the clock restarted at the report
  const std::string empty = tick(16000);
  EXPECT_EQ(empty,
            "[vtx-stats] 5.0 s; indexed draws/s:; array draws/s:\n"
            "[vtx-stats]   per s: index refs 0, distinct 0, index range 0, array verts 0, conversions 0, vertices "
            "written 0; indexed upload 0.0 ms/s\n"
            "[vtx-stats]   attributes (type x size, per s):; draws by enabled count:; freq-divided 0, indices >= 2^20 "
            "0\n");
}

}  // namespace
