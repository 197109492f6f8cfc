// The EDGE profiler's report of the run's totals at process exit.
#include <cstdio>

#include "spurs/edge_prof_internal.h"

namespace {

// Counts in units of 1,048,576 bytes, so 1,572,864 bytes print as 1.5MB.
double mb(u64 bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

// Holds the profiler lock from the switch test to the final flush, so the totals can't change
// between lines for code that takes the same lock. The accounting's report runs inside it and must
// not lock again, as std::mutex is not recursive.
void edge_prof_report_total() {
  edge_prof_shared& s = edge_prof_state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.cfg.prof) return;
  spu_time_report_total_locked();
  if (s.cfg.unique && s.n_signatures != 0) {
    std::fprintf(stderr, "[edge-dump] unique signatures captured: %u/%u\n", s.n_signatures, EDGE_DUMP_MAX_JOBS);
  }
  const edge_job_stats& t = s.total;
  // Every average below divides by the job count, so a run without jobs prints neither totals
  // line.
  if (t.jobs != 0) {
    const double n = static_cast<double>(t.jobs);
    // Nanoseconds to seconds: 3,000,000,000 ns over 1,500 jobs print as 3.000s and 2.00 ms/job.
    const double secs = static_cast<double>(t.time_ns) / 1e9;
    std::fprintf(stderr,
                 "[EDGE-PROF-TOTAL] jobs=%llu | cpu_time=%.3fs (%.2f ms/job) | avg_v=%.1f (act=%.1f) avg_idx=%.1f->%.1f | "
                 "dma get=%llu (%.1fMB) put=%llu (%.1fMB) jts_patch=%llu | atomic llar=%llu ok=%llu fail=%llu "
                 "ring=%.1fMB\n",
                 static_cast<unsigned long long>(t.jobs), secs, secs * 1000.0 / n, static_cast<double>(t.verts) / n,
                 static_cast<double>(t.active_verts) / n, static_cast<double>(t.idx) / n,
                 static_cast<double>(t.last_idx) / n, static_cast<unsigned long long>(t.gets), mb(t.get_bytes),
                 static_cast<unsigned long long>(t.puts), mb(t.put_bytes), static_cast<unsigned long long>(t.rsx_patches),
                 static_cast<unsigned long long>(t.llar), static_cast<unsigned long long>(t.putllc_ok),
                 static_cast<unsigned long long>(t.putllc_fail), mb(t.ring_bytes));
    std::fputs("[EDGE-OPHIST-TOTAL]", stderr);
    for (u32 i = 0; i < EDGE_OPCODES; ++i) {
      // Opcodes that never ran are left out, so a missing opN means zero.
      if (t.ops[i] != 0) std::fprintf(stderr, " op%u=%llu", i, static_cast<unsigned long long>(t.ops[i]));
    }
    std::fputs("\n", stderr);
  }
  std::fflush(stderr);
}
