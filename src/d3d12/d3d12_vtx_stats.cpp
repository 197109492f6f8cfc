// The vertex statistics: the counter block, its feeds and the periodic report.
#include "d3d12/d3d12_vtx_stats.h"

#include <cstdio>
#include <vector>

#include "host/host.h"
#include "ppu/env_switch.h"

// Collects vertex workload counts in one shared block and prints them as rates per second. The
// draw counters add to the block as draws arrive, and the upload and conversion code adds to the
// same block directly. A periodic tick compares the clock with the last report, prints once the
// period has passed and then clears the block. Distinct indices are found by stamping a tag table
// with a number that changes per draw, which avoids clearing the table each time.
vtx_stats_block g_vtx_stats;
env_switch_table<bool> g_vtx_stats_switch;

namespace {

u64 g_last_report;  // performance-counter ticks of the last report (0: none yet)
// The distinct count: tag[v] == generation marks index v as seen in this draw.
std::vector<u32> g_tags;
u32 g_generation;

// Starts a new draw's set of seen indices.
void next_generation() {
  // The table is allocated on first use, so this must run before tags are indexed. Zero-filled
  // tags match no draw because generations start at 1.
  if (g_tags.empty()) g_tags.assign(VTX_STATS_DISTINCT_TAGS, 0);
  if (++g_generation == 0) {  // wrapped: old tags could match again
    std::fill(g_tags.begin(), g_tags.end(), 0u);
    g_generation = 1;
  }
}

// The interval d must be above zero, as every figure is divided by it. Upload time is in
// milliseconds per second: 5,000,000 ticks at 10,000,000 per second over 10 s print as 50.0.
void report(double d, double frequency) {
  const vtx_stats_block& b = g_vtx_stats;
  std::fprintf(stderr, "[vtx-stats] %.1f s; indexed draws/s:", d);
  for (u32 p = 0; p < VTX_STATS_PRIMITIVES; p++)
    if (b.indexed_draws[p] != 0) std::fprintf(stderr, " prim%d=%.0f", static_cast<int>(p), b.indexed_draws[p] / d);
  std::fprintf(stderr, "; array draws/s:");
  for (u32 p = 0; p < VTX_STATS_PRIMITIVES; p++)
    if (b.array_draws[p] != 0) std::fprintf(stderr, " prim%d=%.0f", static_cast<int>(p), b.array_draws[p] / d);
  std::fprintf(stderr, "\n");
  std::fprintf(stderr,
               "[vtx-stats]   per s: index refs %.0f, distinct %.0f, index range %.0f, array verts %.0f, conversions "
               "%.0f, vertices written %.0f; indexed upload %.1f ms/s%c",
               b.index_refs / d, b.distinct / d, b.index_range / d, b.array_verts / d, b.conversions / d,
               b.vertices_written / d, b.upload_ticks * 1000.0 / frequency / d, '\n');
  std::fprintf(stderr, "[vtx-stats]   attributes (type x size, per s):");
  for (u32 t = 0; t < VTX_STATS_TYPES; t++)
    for (u32 s = 0; s < VTX_STATS_SIZES; s++)
      if (b.attributes[t][s] != 0)
        std::fprintf(stderr, " t%dx%d=%.0f", static_cast<int>(t), static_cast<int>(s), b.attributes[t][s] / d);
  std::fprintf(stderr, "; draws by enabled count:");
  for (u32 n = 0; n <= RSX_VERTEX_ATTRIBS; n++)
    if (b.draws_by_enabled[n] != 0) std::fprintf(stderr, " %d:%.0f", static_cast<int>(n), b.draws_by_enabled[n] / d);
  std::fprintf(stderr, "; freq-divided %.0f, indices >= 2^20 %.0f%c", b.freq_divided / d, b.indices_high / d, '\n');
}

}  // namespace

bool vtx_stats_read_switch() { return env_present("VTX_STATS"); }

void vtx_stats_tick_at(u64 now, u64 frequency) {
  // The first tick only sets the starting time, so counts gathered before it fall into the first
  // report.
  if (g_last_report == 0) {
    g_last_report = now;
    return;
  }
  // The rates use the real elapsed time, not the nominal period, so a late tick still prints
  // correct values.
  if (frequency == 0 || now - g_last_report < VTX_STATS_PERIOD_S * frequency) return;
  const double f = static_cast<double>(frequency);
  report(static_cast<double>(now - g_last_report) / f, f);
  g_vtx_stats = vtx_stats_block{};
  g_last_report = now;
}

void vtx_stats_tick() { vtx_stats_tick_at(host_perf_counter(), host_perf_frequency()); }

void vtx_stats_count_attributes(const rsx_state* state) {
  if (state == nullptr) return;
  vtx_stats_block& b = g_vtx_stats;
  u32 enabled = 0;
  for (const rsx_vertex_array& a : state->arrays) {
    // The same test as the fetch gather, so the enabled count matches the arrays treated as
    // sources there before its mask is applied.
    if (a.enabled == 0 || a.stride == 0) continue;
    ++enabled;
    // Sizes 0 and above 4 are counted as 4, as the gather reads them.
    const u32 column = a.size >= 1 && a.size <= 3 ? a.size : 4;
    // Masking keeps the row within 0-7, so type 10 is counted in row 2.
    ++b.attributes[a.type & 7][column];
    if (a.frequency > 1) ++b.freq_divided;
  }
  ++b.draws_by_enabled[enabled];
}

void vtx_stats_count_array_draw(const rsx_state* state, u32 primitive, u32 count) {
  vtx_stats_block& b = g_vtx_stats;
  // A primitive outside the table is not counted by kind, but its vertices and attributes still
  // are.
  if (primitive < VTX_STATS_PRIMITIVES) ++b.array_draws[primitive];
  b.array_verts += count;
  vtx_stats_count_attributes(state);
}

void vtx_stats_count_indexed_draw(const rsx_state* state, u32 primitive, const u32* indices, u32 count, u32 base) {
  vtx_stats_block& b = g_vtx_stats;
  if (primitive < VTX_STATS_PRIMITIVES) ++b.indexed_draws[primitive];
  b.index_refs += count;
  vtx_stats_count_attributes(state);
  if (indices == nullptr || count == 0) return;
  next_generation();
  u64 lowest = ~0ull, highest = 0;
  for (u32 k = 0; k < count; k++) {
    // Widened before the addition, so an index plus base beyond 32 bits is counted as high and
    // does not wrap to a small one.
    const u64 v = u64{indices[k]} + base;
    if (v < lowest) lowest = v;
    if (v > highest) highest = v;
    // Indices beyond the tag table have no tag and are missing from the distinct count, though
    // they have already widened the range.
    if (v >= VTX_STATS_DISTINCT_TAGS) {
      ++b.indices_high;
      continue;
    }
    u32& tag = g_tags[static_cast<std::size_t>(v)];
    if (tag != g_generation) {
      tag = g_generation;
      ++b.distinct;
    }
  }
  // The range is inclusive and summed over draws: indices 10, 11 and 14 add 5, against 3 distinct.
  b.index_range += highest - lowest + 1;
}

void vtx_stats_test_reset() {
  g_vtx_stats = vtx_stats_block{};
  g_last_report = 0;
  g_generation = 0;
  g_vtx_stats_switch.reset();
}
