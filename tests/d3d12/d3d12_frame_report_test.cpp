// The frame-end statistics: the PERF report every 20 replays with its sources and the
// accumulators it resets, MEMPEEK, VRAMSCAN, FRAME_BUDGET and RSX_DBG_TRACK.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host.h"
#include "d3d12/d3d12_constants.h"
#include "d3d12/d3d12_frame_report.h"
#include "d3d12/d3d12_geometry_cache.h"
#include "d3d12/d3d12_state.h"
#include "d3d12/d3d12_vertex.h"
#include "guest_kit.h"

namespace {

// Calls d3d12_frame_report for a chosen number of replays and compares what it prints to stdout.
// The clock, CPU times and profiler figures come from fakes installed in g_d3d12_report_sources,
// which read the globals here, so each printed rate can be worked out by hand. The counters being
// reported are globals that a test fills beforehand and, where the report consumes them, checks
// for zero afterwards.
u64 g_now, g_process, g_thread;
u32 g_vertex_counter;
u64 fake_counter() {
  g_now += 50;  // 50 ms per read: one read per replay under PERF
  return g_now;
}
// 1000 ticks a second makes the counter one of milliseconds.
u64 fake_frequency() { return 1000; }
bool fake_cpu(u64* process, u64* thread) {
  *process = g_process;
  *thread = g_thread;
  return true;
}
// Everything but the vertex counter is constant, so that is the one figure that can show growth
// between two reports.
void fake_gprof(u64* drain_ns, u64* wait_ns, u32* drains, u32* vertex_counter, u32* fw, u32* nd, u32* flips) {
  *drain_ns = 1500000000;
  *wait_ns = 250000000;
  *drains = 7;
  *vertex_counter = g_vertex_counter;
  *fw = 1;
  *nd = 2;
  *flips = 20;
}
void fake_spurs(double* seconds, u64* runs, u64* wakes) {
  *seconds = 0.5;
  *runs = 40;
  *wakes = 3;
}
u32 g_edge_reports, g_edge_ticks;
bool edge_on() { return true; }
void edge_report(u32 flips, double, double) { g_edge_reports += flips; }
void edge_tick() { ++g_edge_ticks; }

struct FrameReport : ::testing::Test {
  void SetUp() override {
    kit_guest_space();
    d3d12_frame_report_test_reset();
    d3d12_vertex_test_reset();
    d3d12_geometry_test_reset();
    saved = g_d3d12_report_sources;
    // The null entries are sources left out; tests that need the edge profiler fill in
    // edge_prof_on themselves.
    g_d3d12_report_sources = {fake_gprof, nullptr, fake_spurs, nullptr, edge_report, edge_tick,
                              fake_cpu,   fake_counter, fake_frequency};
    g_now = g_process = g_thread = 0;
    g_vertex_counter = 1000;
    g_edge_reports = g_edge_ticks = 0;
  }
  void TearDown() override {
    for (const char* name : {"PERF", "MEMPEEK", "VRAMSCAN", "VRAMSCAN_BASE", "FRAME_BUDGET", "RSX_DBG_TRACK"})
      host_env_unset(name);
    g_d3d12_report_sources = saved;
    d3d12_frame_report_test_reset();
    d3d12_vertex_test_reset();
    d3d12_geometry_test_reset();
    g_d3d12_tracked_centre = {};
  }
  // Returns just the output of these n replays, while the report's own frame count runs on across
  // calls.
  static std::string replays(u32 n) {
    testing::internal::CaptureStdout();
    for (u32 i = 0; i < n; ++i) d3d12_frame_report(g_d3d12);
    return testing::internal::GetCapturedStdout();
  }
  d3d12_report_sources saved;
};

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

TEST_F(FrameReport, PerfReportsEveryTwentyReplaysAndResetsItsAccumulators) {
  host_env_set("PERF", "1");
  d3d12_vertex_test_reset();
  g_d3d12_report_sources.edge_prof_on = edge_on;
  g_d3d12_geometry_counters = {2, 1, 1, 4, 0.25};
  g_d3d12_geometry.static_vertices_used = 4096;  // 1 MiB
  g_d3d12_upload.vertex_fetch_seconds = 0.5;
  g_d3d12_upload.vertices_fetched = 3000;
  EXPECT_EQ(replays(19), "");
  // The twentieth replay completes the report: 20 / 0.95 = 21.05 fps, and 0.5 s of vertex time is
  // 53% of 0.95 s.
  std::string out = replays(1);
  // 19 gaps of 50 ms since the first replay: T = 0.95 s.
  EXPECT_TRUE(has(out, "[PERF] 21.05 fps | tex 0.00s (0%, 0 calls) | vtx 0.50s (53%, 3k verts) | "
                       "sc hit=2 miss=1 prom=1 (vb=1.0MB) | gf=0 (0.0MB, fb=4) |"))
      << out;
  // vb is 0 although the counter already reads 1000: it shows growth, and the first report has no
  // earlier reading.
  EXPECT_TRUE(has(out, "[GPROF] drain 1.50s (7 calls, cb 0.00s [0cp/0fp], key 0.25s) | wait 0.25s | vb=0 flips=20 "
                       "(fw=1 nd=2) | spu 0.50s (40 runs, iw=3) | llar 0k (cont 0k, slp 0, 0.000s) | "
                       "cpu proc=0.00s (0.0 cores) rsx=0.00s"))
      << out;
  EXPECT_EQ(g_edge_reports, 20u);
  EXPECT_EQ(g_d3d12_geometry_counters.static_hits, 0u);
  EXPECT_EQ(g_d3d12_geometry_counters.gpu_fetch_fallbacks, 0u);
  EXPECT_EQ(g_d3d12_upload.vertices_fetched, 0u);
  // The second report: the vertex counter's growth and the CPU times since the first.
  g_vertex_counter = 1060;
  // CPU times are in units of 100 ns. This interval has 20 gaps of 50 ms, so 2 s of process time
  // over 1 s gives 2.0 cores.
  g_process = 20000000;  // 2 s of process CPU
  g_thread = 5000000;    // 0.5 s on this thread
  out = replays(20);
  EXPECT_TRUE(has(out, "sc hit=0 miss=0 prom=0 (vb=1.0MB)")) << out;
  EXPECT_TRUE(has(out, "vb=60 flips=20")) << out;
  EXPECT_TRUE(has(out, "cpu proc=2.00s (2.0 cores) rsx=0.50s")) << out;
  // Under PERF the edge profiler gets the 20 flips through its report and no ticks.
  EXPECT_EQ(g_edge_ticks, 0u);
}

TEST_F(FrameReport, WithoutPerfTheEdgeProfilerTicksAndNothingPrints) {
  g_d3d12_report_sources.edge_prof_on = edge_on;
  EXPECT_EQ(replays(25), "");
  EXPECT_EQ(g_edge_ticks, 25u);
  EXPECT_EQ(g_edge_reports, 0u);
}

TEST_F(FrameReport, MemPeekListsFloatsOfGuestMemory) {
  // Hexadecimal address, then a count of floats: 0x1000, 0x1004 and 0x1008. The middle one stays
  // zero, hence nonzero=2.
  host_env_set("MEMPEEK", "1000:3");
  kit_write32(0x1000, 0x3F800000);  // 1
  kit_write32(0x1008, 0xC0200000);  // -2.5
  const std::string out = replays(8);
  EXPECT_TRUE(has(out, "[MEMPEEK] 0x00001000 n=3 nonzero=2 range[-2.5..1]\n")) << out;
  // The first 6 replays only.
  size_t lines = 0;
  for (size_t at = out.find("[MEMPEEK]"); at != std::string::npos; at = out.find("[MEMPEEK]", at + 1)) ++lines;
  EXPECT_EQ(lines, 6u);
}

// Blocks are 64 KiB, so block 3 prints as +0x30000. Block 5 changes at a byte that is not sampled
// and goes unreported, the price of a sparse scan.
TEST_F(FrameReport, VramScanNamesTheBlocksWhoseSampledBytesChanged) {
  host_env_set("VRAMSCAN", "1");
  host_env_set("VRAMSCAN_BASE", "0x20000000");
  EXPECT_EQ(replays(1), "");  // the first scan only remembers
  kit_write8(0x20030000 + 61, 9);   // block 3, a sampled byte
  kit_write8(0x20050000 + 1, 9);    // block 5, between samples
  std::string out = replays(1);
  EXPECT_TRUE(has(out, "[VRAMSCAN] base=0x20000000 1/512 blocks changed: +0x30000\n")) << out;
  // Each scan also becomes the baseline of the next, so a change is named once.
  out = replays(1);
  EXPECT_TRUE(has(out, "[VRAMSCAN] base=0x20000000 0/512 blocks changed:\n")) << out;
}

TEST_F(FrameReport, FrameBudgetReportsListUploadsAndZeroesTheCounters) {
  host_env_set("FRAME_BUDGET", "1");
  g_d3d12_upload.budget_vertices = 900;
  g_d3d12_upload.budget_draws = 3;
  g_d3d12_upload.budget_truncated = 1;
  std::string out = replays(1);
  EXPECT_TRUE(has(out, "[BUDGET] frame: requested 900 verts / 3 draws, buffer holds 1048576 verts, 1 draws truncated\n"))
      << out;
  EXPECT_EQ(g_d3d12_upload.budget_draws, 0u);
  // The first report zeroed the draw count, and a frame with no draws prints no line.
  EXPECT_EQ(replays(1), "");  // no list uploads this frame
}

TEST_F(FrameReport, TrackingPublishesTheMeanCentre) {
  host_env_set("RSX_DBG_TRACK", "1");
  // Sums of x and y with the number of draws: 0.5 / 2 = 0.25 and 1.0 / 2 = 0.5.
  g_d3d12_track_sums = {0.5, 1.0, 2};
  std::string out = replays(1);
  EXPECT_TRUE(has(out, "[RSX_DBG_TRACK] frame 1: 2 duck draws, ndc=(0.250,0.500)\n")) << out;
  EXPECT_TRUE(g_d3d12_tracked_centre.valid);
  EXPECT_DOUBLE_EQ(g_d3d12_tracked_centre.x, 0.25);
  EXPECT_EQ(g_d3d12_track_sums.count, 0u);
  // Replays 2 to 20. The sums were cleared by the first report, so frame 20 finds no draws.
  out = replays(19);
  EXPECT_TRUE(has(out, "[RSX_DBG_TRACK] frame 20: NO duck draws\n")) << out;
}

}  // namespace
