// SPURS_EF_STATS: how long PPU waits on each event flag take, reported every 5 s as
// waits per second, mean and longest wait per flag.
#include <cstdio>
#include <mutex>

#include "host/host.h"
#include "spurs/spurs_switch.h"

namespace {

// Gathers the length of finished waits in a small table keyed by flag and prints the table to
// stderr from time to time. No timer drives it: a report comes out only when a new sample arrives
// after the period has passed. One mutex guards the table and the time of the last report.
struct ef_stat {
  u32 flag;  // 0: free
  u32 waits;
  double total_us, max_us;
};

struct ef_stats {
  std::mutex lock;
  ef_stat entries[SPURS_EF_STATS_FLAGS]{};
  u64 last_report = 0;  // performance counter; 0 until the first sample
};

ef_stats& stats() {
  static ef_stats s;
  return s;
}

}  // namespace

void spurs_ef_stats_sample(u32 flag, u64 start, u64 now) {
  const double freq = static_cast<double>(host_perf_frequency());
  const double us = static_cast<double>(now - start) * 1e6 / freq;
  ef_stats& s = stats();
  std::lock_guard<std::mutex> guard(s.lock);
  ef_stat* e = nullptr;
  // Slots fill from the front and keep their flag after a report, so reaching a free one means the
  // flag is new. Once the table is full, waits on further flags are not counted.
  for (ef_stat& c : s.entries) {
    if (c.flag == flag || c.flag == 0) {
      e = &c;
      break;
    }
  }
  if (e != nullptr) {
    e->flag = flag;
    e->waits += 1;
    e->total_us += us;
    if (us > e->max_us) e->max_us = us;
  }
  if (s.last_report == 0) s.last_report = now;
  const u64 ticks = now - s.last_report;
  if (static_cast<double>(ticks) <= freq * SPURS_EF_STATS_PERIOD_S) return;
  for (ef_stat& c : s.entries) {
    if (c.flag == 0) break;
    std::fprintf(stderr, "[ef-stats] flag=0x%08X waits=%.1f/s mean=%.0fus max=%.0fus%c", c.flag,
                 static_cast<double>(c.waits) * freq / static_cast<double>(ticks),
                 c.waits != 0 ? c.total_us / c.waits : 0.0, c.max_us, '\n');
    c.waits = 0;
    c.total_us = c.max_us = 0;
  }
  s.last_report = now;
}

void spurs_ef_stats_reset_for_tests() {
  ef_stats& s = stats();
  std::lock_guard<std::mutex> guard(s.lock);
  for (ef_stat& c : s.entries) c = {};
  s.last_report = 0;
}
