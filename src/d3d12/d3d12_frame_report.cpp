// The frame-end statistics, in this order: MEMPEEK, VRAMSCAN, FRAME_BUDGET, the PERF
// report (every 20th replay under PERF) or the EDGE profiler's tick, RSX_DBG_TRACK.
#include "d3d12/d3d12_frame_report.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "d3d12/d3d12_constants.h"
#include "d3d12/d3d12_fp_pipeline.h"
#include "d3d12/d3d12_geometry_cache.h"
#include "d3d12/d3d12_vertex.h"
#include "gcm/gcm_pacing.h"
#include "guest_endian.h"
#include "host/host.h"
#include "ppu/env_switch.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"
#include "shaders/rsx_shader_cache.h"

// Gathers what a replay left in the shared counters and prints it at the end of the frame, under
// switches read from the environment. Phase timers elsewhere take a start from d3d12_report_ticks
// and hand it to d3d12_report_add_since, which fills g_d3d12_frame_times. d3d12_frame_report then
// runs the memory probes and the per-replay budget line, adds the frame's wall time, and at every
// 20th replay prints the PERF lines and clears the sums. Budgets, hashes and baselines that must
// outlive a replay are kept in g_r.
d3d12_frame_times g_d3d12_frame_times;
d3d12_track_sums g_d3d12_track_sums;
// Filled by position, so the entries must follow the struct's declaration order. The null ones are
// spurs_gprof and the three EDGE hooks, which count as zeros or off until something is installed.
d3d12_report_sources g_d3d12_report_sources = {cellGcm_gprof_take, spu_lockline_perf_take, nullptr, nullptr,
                                               nullptr,            nullptr,                host_cpu_times, host_perf_counter,
                                               host_perf_frequency};

namespace {

constexpr u32 k_report_every = 20;       // replays per PERF report
constexpr u32 k_mempeek_reports = 6;
constexpr u32 k_vramscan_blocks = 512;   // of 64 KiB
constexpr u32 k_vramscan_block = 0x10000;
constexpr u32 k_vramscan_step = 61;      // every 61st byte: 1,075 bytes a block
constexpr u32 k_vramscan_reports = 6;
constexpr u32 k_vramscan_list_chars = 400;
constexpr u32 k_budget_reports = 40;
constexpr u32 k_budget_buffer_vertices = 1048576;
constexpr u32 k_track_quiet_every = 20;  // "NO duck draws" every 20th tracked replay

struct report_switches {
  bool mempeek;
  u32 mempeek_address;
  int mempeek_count;
  bool vramscan;
  u32 vramscan_base;
  bool frame_budget;
  u32 track;  // RSX_DBG_TRACK
};
env_switch_table<report_switches> g_switches;
const report_switches& sw() {
  return g_switches.get([] {
    report_switches s{};
    if (const char* m = env_text("MEMPEEK")) {
      unsigned address = 0;
      int count = 8;
      // The form is a hexadecimal address with an optional decimal count: "C0001000:16" reads 16
      // words and "C0001000" reads 8. Text that does not start with a hexadecimal number leaves
      // the probe off.
      const int got = std::sscanf(m, "%x:%d", &address, &count);
      s.mempeek = got >= 1;
      s.mempeek_address = address;
      s.mempeek_count = got >= 2 ? count : 8;
    }
    s.vramscan = env_present("VRAMSCAN");
    s.vramscan_base = env_u32("VRAMSCAN_BASE", 0xC6000000u, 0);
    s.frame_budget = env_u32("FRAME_BUDGET", 0, 10) != 0;
    s.track = env_u32("RSX_DBG_TRACK", 0, 10);
    return s;
  });
}

struct report_state {
  u32 mempeek_reports;
  // One hash per block from the previous scan; meaningful only once vram_scanned is set.
  u32 vram_hash[k_vramscan_blocks];
  bool vram_scanned;
  u32 vram_reports;
  u32 budget_reports;
  // PERF
  u64 last_tick;      // the previous frame end (0: none yet)
  // Divides the report's figures to give rates and percentages. It is cleared by each report,
  // whereas last_tick is kept so that the next interval starts where this one ended.
  double elapsed;     // wall seconds since the previous report
  u32 replays;        // since the previous report
  long last_hits_compiles;
  bool have_vertex_counter, have_cpu;
  u32 last_vertex_counter;
  u64 last_process_cpu, last_thread_cpu;
  // RSX_DBG_TRACK
  int tracked_replays;
} g_r;

double seconds_of(u64 ticks) {
  // A missing or zero frequency gives 0 seconds instead of a division by zero.
  const u64 f = g_d3d12_report_sources.perf_frequency ? g_d3d12_report_sources.perf_frequency() : 0;
  return f == 0 ? 0.0 : static_cast<double>(ticks) / static_cast<double>(f);
}

void mempeek() {
  const report_switches& s = sw();
  // Address 0 counts as not given. The budget is spent one line per replay, so the output covers
  // the first six replays in which guest memory is mapped.
  if (!s.mempeek || s.mempeek_address == 0 || vm_base == nullptr || g_r.mempeek_reports >= k_mempeek_reports) return;
  ++g_r.mempeek_reports;
  u32 nonzero = 0;
  // The bounds start inverted so that the first accepted value sets both. If no word passes the
  // test below, the line shows the starting values, 1e+30..-1e+30.
  double lo = 1e30, hi = -1e30;
  for (int i = 0; i < s.mempeek_count; ++i) {
    const u32 w = be_load32(vm_base + static_cast<u32>(s.mempeek_address + 4u * static_cast<u32>(i)));
    if (w != 0) ++nonzero;
    f32 f;
    // Copies the bits, so the word is reinterpreted as a float and not converted to one.
    std::memcpy(&f, &w, 4);
    const double v = f;
    // NaN fails this comparison and infinities exceed it, so neither can spoil the range; they
    // still count as nonzero words.
    if (std::fabs(v) < 1e30) {
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
  }
  std::printf("[MEMPEEK] 0x%08X n=%d nonzero=%u range[%g..%g]%c", s.mempeek_address, s.mempeek_count, nonzero, lo, hi,
              '\n');
}

// Hashes 512 blocks of 64 KiB, 32 MiB in all, and lists those that differ from the scan before.
// Only the sampled bytes enter a hash, so a small write between two samples goes unnoticed.
void vramscan() {
  const report_switches& s = sw();
  if (!s.vramscan || vm_base == nullptr || g_r.vram_reports >= k_vramscan_reports) return;
  u32 changed = 0;
  char list[k_vramscan_list_chars + 1] = "";
  u32 used = 0;
  for (u32 b = 0; b < k_vramscan_blocks; ++b) {
    const u32 block = s.vramscan_base + b * k_vramscan_block;
    u32 h = 0x811C9DC5u;
    for (u32 j = 0; j < k_vramscan_block; j += k_vramscan_step) h = (h ^ vm_base[static_cast<u32>(block + j)]) * 0x01000193u;
    if (g_r.vram_scanned && h != g_r.vram_hash[b]) {
      ++changed;
      char item[16];
      const int n = std::snprintf(item, sizeof item, " +0x%X", b * k_vramscan_block);
      // The buffer has one byte more than the limit, which leaves room for the NUL copied with
      // each item. An offset that does not fit is left out of the list but is still in the changed
      // count.
      if (n > 0 && used + static_cast<u32>(n) <= k_vramscan_list_chars) {
        std::memcpy(list + used, item, static_cast<u32>(n) + 1);
        used += static_cast<u32>(n);
      }
    }
    // Stored on every scan, so each report shows changes since the previous replay's scan and not
    // since the first.
    g_r.vram_hash[b] = h;
  }
  // The first scan has nothing to compare with: it only sets the baseline and costs none of the
  // six reports.
  if (!g_r.vram_scanned) {
    g_r.vram_scanned = true;
    return;
  }
  ++g_r.vram_reports;
  std::printf("[VRAMSCAN] base=0x%08X %u/512 blocks changed:%s%c", s.vramscan_base, changed, list, '\n');
}

void frame_budget() {
  d3d12_upload_counters& u = g_d3d12_upload;
  if (sw().frame_budget && u.budget_draws != 0 && g_r.budget_reports < k_budget_reports) {
    ++g_r.budget_reports;
    std::printf("[BUDGET] frame: requested %llu verts / %llu draws, buffer holds %u verts, %llu draws truncated%c",
                static_cast<unsigned long long>(u.budget_vertices), static_cast<unsigned long long>(u.budget_draws),
                k_budget_buffer_vertices, static_cast<unsigned long long>(u.budget_truncated), '\n');
  }
  // Cleared whether or not a line was printed, so that the figures belong to a single replay.
  u.budget_vertices = u.budget_draws = u.budget_truncated = 0;
}

double share(double part, double total) { return part * 100.0 / total; }

void perf_report(u32 flips_out[1], double* spurs_seconds_out) {
  const d3d12_report_sources& src = g_d3d12_report_sources;
  // Stands in 1 second when no time was measured, for instance without a performance counter, so
  // the divisions by T below stay finite.
  const double T = g_r.elapsed != 0.0 ? g_r.elapsed : 1.0;
  // [D3D12-DXBC]
  const rsx_shader_cache_counts cache = rsx_shader_cache_counters();
  // Printed only when lookups happened since the last line; a change in writes alone does not
  // bring it out.
  if (cache.hits + cache.compiles != g_r.last_hits_compiles) {
    g_r.last_hits_compiles = cache.hits + cache.compiles;
    std::printf("[D3D12-DXBC] hits=%ld compiles=%ld writes=%ld\n", cache.hits, cache.compiles, cache.writes);
  }
  // [PERF]
  const d3d12_frame_times& t = g_d3d12_frame_times;
  const d3d12_upload_counters& u = g_d3d12_upload;
  const d3d12_geometry_counters& g = g_d3d12_geometry_counters;
  const fp_pipeline_stats& pso = g_fp_pipeline_stats;
  // Each static vertex takes 256 bytes, so 4,096 of them show as 1.0 MB.
  const double static_mb = static_cast<double>(g_d3d12_geometry.static_vertices_used) * 256.0 / (1024.0 * 1024.0);
  const double gf_mb = 0.0;  // GPU-fetched bytes (no GPU fetch yet)
  const u32 gf_draws = 0;
  // The shares overlap and do not add up to 100%: prepass lies inside render_frame, and srv and
  // pso inside prepass. The guest part is the remainder, so with T = 2 s and render_frame 0.5 s it
  // reads 1.50 s (75%), and 20 replays in those 2 s give 10 fps.
  std::printf(
      "[PERF] %.2f fps | tex %.2fs (%.0f%%, %d calls) | vtx %.2fs (%.0f%%, %.0fk verts) | sc hit=%u miss=%u prom=%u "
      "(vb=%.1fMB) | gf=%u (%.1fMB, fb=%u) | render_frame %.2fs (%.0f%%) | prepass %.2fs (%.0f%%) [srv %.2fs %.0f%% | "
      "pso %.2fs %.0f%% %d calls %d MISS %dKB hashed] | guest %.2fs (%.0f%%)%c",
      k_report_every / T, t.texture_seconds, share(t.texture_seconds, T), static_cast<int>(t.texture_units),
      u.vertex_fetch_seconds, share(u.vertex_fetch_seconds, T), static_cast<double>(u.vertices_fetched) / 1000.0,
      g.static_hits, g.static_misses, g.static_promotions, static_mb, gf_draws, gf_mb, g.gpu_fetch_fallbacks,
      t.render_frame_seconds, share(t.render_frame_seconds, T), t.prepass_seconds, share(t.prepass_seconds, T),
      t.srv_seconds, share(t.srv_seconds, T), t.pso_seconds, share(t.pso_seconds, T), static_cast<int>(pso.pso_lookups),
      static_cast<int>(pso.pso_misses), static_cast<int>(pso.pso_hashed_bytes / 1024), T - t.render_frame_seconds,
      share(T - t.render_frame_seconds, T), '\n');
  // [GPROF]
  u64 drain_ns = 0, wait_ns = 0;
  u32 drains = 0, vertex_counter = 0, fw = 0, nd = 0, flips = 0;
  // The outputs start at zero, so an absent source prints zeros; the same holds for the sources
  // below.
  if (src.gcm_gprof) src.gcm_gprof(&drain_ns, &wait_ns, &drains, &vertex_counter, &fw, &nd, &flips);
  // The vertex counter is reported as a difference, with 0 in the first report for want of a
  // baseline. Unsigned subtraction stays right across a wrap: from 4294967290 to 4 is 10.
  const u32 vb = g_r.have_vertex_counter ? vertex_counter - g_r.last_vertex_counter : 0;
  g_r.have_vertex_counter = true;
  g_r.last_vertex_counter = vertex_counter;
  double spurs_seconds = 0;
  u64 runs = 0, wakes = 0;
  if (src.spurs_gprof) src.spurs_gprof(&spurs_seconds, &runs, &wakes);
  u64 acquisitions = 0, contended = 0, sleeps = 0;
  double lock_wait = 0;
  if (src.lockline) src.lockline(&acquisitions, &contended, &sleeps, &lock_wait);
  u64 process = 0, thread = 0;
  const bool cpu = src.cpu_times != nullptr && src.cpu_times(&process, &thread);
  double proc_seconds = 0, rsx_seconds = 0;
  // CPU times are running totals in units of 100 ns, so two readings are needed. A difference of
  // 40,000,000 is 4 s, which over T = 2 s prints as 2.0 cores.
  if (cpu && g_r.have_cpu) {
    proc_seconds = static_cast<double>(process - g_r.last_process_cpu) * 1e-7;
    rsx_seconds = static_cast<double>(thread - g_r.last_thread_cpu) * 1e-7;
  }
  // A failed reading leaves the old baseline in place, so the next good one covers the longer
  // span.
  if (cpu) {
    g_r.have_cpu = true;
    g_r.last_process_cpu = process;
    g_r.last_thread_cpu = thread;
  }
  const d3d12_constant_stats& c = g_d3d12_constant_stats;
  // Nanosecond counts are scaled to seconds, while the lock-line counts are divided as integers:
  // 1,999 acquisitions print as 1k.
  std::printf(
      "[GPROF] drain %.2fs (%u calls, cb %.2fs [%ucp/%ufp], key %.2fs) | wait %.2fs | vb=%u flips=%u (fw=%u nd=%u) | "
      "spu %.2fs (%llu runs, iw=%llu) | llar %lluk (cont %lluk, slp %llu, %.3fs) | cpu proc=%.2fs (%.1f cores) "
      "rsx=%.2fs%c",
      static_cast<double>(drain_ns) * 1e-9, drains, c.constant_write_seconds, static_cast<u32>(c.vs_block_writes),
      static_cast<u32>(c.fp_block_writes), g.draw_key_seconds, static_cast<double>(wait_ns) * 1e-9, vb, flips, fw, nd,
      spurs_seconds, static_cast<unsigned long long>(runs), static_cast<unsigned long long>(wakes),
      static_cast<unsigned long long>(acquisitions / 1000), static_cast<unsigned long long>(contended / 1000),
      static_cast<unsigned long long>(sleeps), lock_wait, proc_seconds, proc_seconds / T, rsx_seconds, '\n');
  // Handed back to perf() because the sources reset when read; a second call for the EDGE report
  // would find them emptied.
  flips_out[0] = flips;
  *spurs_seconds_out = spurs_seconds;
  std::fflush(stdout);
}

// The upload and pipeline counters are cleared field by field, since their structs also hold
// values with another lifetime, such as the budget counts that frame_budget clears each replay.
// The baselines for differences in g_r must survive.
void reset_accumulators() {
  g_r.elapsed = 0;
  g_r.replays = 0;
  g_d3d12_frame_times = {};
  g_d3d12_upload.vertex_fetch_seconds = 0;
  g_d3d12_upload.vertices_fetched = 0;
  g_d3d12_upload.upload_ticks = 0;
  g_d3d12_geometry_counters = {};
  g_d3d12_constant_stats = {};
  g_fp_pipeline_stats.pso_lookups = g_fp_pipeline_stats.pso_misses = g_fp_pipeline_stats.pso_hashed_bytes = 0;
}

void perf(bool edge_on) {
  const d3d12_report_sources& src = g_d3d12_report_sources;
  const u64 now = src.perf_counter ? src.perf_counter() : 0;
  // The first call only records the time, as no earlier frame end exists to measure from.
  if (g_r.last_tick != 0) g_r.elapsed += seconds_of(now - g_r.last_tick);
  g_r.last_tick = now;
  if (++g_r.replays < k_report_every) return;
  u32 flips = 0;
  double spurs_seconds = 0;
  const double T = g_r.elapsed != 0.0 ? g_r.elapsed : 1.0;
  perf_report(&flips, &spurs_seconds);
  if (edge_on && src.edge_prof_frame_report) src.edge_prof_frame_report(flips, T, spurs_seconds);
  // Must come after both reports, which read the sums that this clears.
  reset_accumulators();
}

void track() {
  d3d12_track_sums& t = g_d3d12_track_sums;
  if (sw().track != 0) {
    ++g_r.tracked_replays;
    // Replays with marked draws print each time; without any, a line comes only when the replay
    // number is a multiple of 20.
    if (t.count != 0)
      std::printf("[RSX_DBG_TRACK] frame %d: %u duck draws, ndc=(%.3f,%.3f)%c", g_r.tracked_replays, t.count,
                  t.x / t.count, t.y / t.count, '\n');
    else if (g_r.tracked_replays % k_track_quiet_every == 0)
      std::printf("[RSX_DBG_TRACK] frame %d: NO duck draws%c", g_r.tracked_replays, '\n');
  }
  // Runs even with the switch off, as the centre is published for other code and not just printed.
  // A replay without marked draws leaves the last centre standing.
  if (t.count != 0) {
    g_d3d12_tracked_centre = {true, t.x / t.count, t.y / t.count};
    // Emptied after publishing so that the next mean covers one replay alone.
    t = {};
  }
}

}  // namespace

u64 d3d12_report_ticks() {
  // A return of 0 doubles as the mark for not timing, which lets callers start and stop their
  // timers without testing PERF themselves.
  return vtx_perf_enabled() != 0 && g_d3d12_report_sources.perf_counter ? g_d3d12_report_sources.perf_counter() : 0;
}

void d3d12_report_add_since(u64 start, double* into) {
  // Also guards the call below: a nonzero start can only come from an installed performance
  // counter, so the pointer is used without a test.
  if (start == 0) return;
  *into += seconds_of(g_d3d12_report_sources.perf_counter() - start);
}

void d3d12_frame_report(d3d12_backend_state& s) {
  (void)s;
  mempeek();
  vramscan();
  frame_budget();
  const d3d12_report_sources& src = g_d3d12_report_sources;
  // Asked once and used on both paths: under PERF the EDGE profiler reports along with the
  // 20-replay report, otherwise it gets a tick each replay.
  const bool edge_on = src.edge_prof_on != nullptr && src.edge_prof_on();
  if (vtx_perf_enabled() != 0) perf(edge_on);
  else if (edge_on && src.edge_prof_frame_tick) src.edge_prof_frame_tick();
  track();
}

void d3d12_frame_report_test_reset() {
  // The installed sources are left alone, so a test can set its own before or after this call.
  g_switches.reset();
  g_r = {};
  g_d3d12_frame_times = {};
  g_d3d12_track_sums = {};
}
