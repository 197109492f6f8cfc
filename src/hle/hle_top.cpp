// PS3_HLE_TOP: counts the calls served by main-registry rows and, every given number
// of seconds, prints the ten most called. Shared by every guest thread, so guarded by
// a lock; the switch is off by default and the path is then never taken.
#include <cstdio>
#include <mutex>

#include "host/host.h"
#include "hle/hle_internal.h"

namespace {

struct hle_top_row {
  u32 nid;
  const char* name;
  u32 calls;
  u32 last_tid;
  u32 last_lr;
};

std::mutex g_top_lock;
hle_top_row hle_top_stats[HLE_TOP_ROWS];
u32 g_top_count = 0;
u64 g_top_last_report_us = 0;
bool g_top_started = false;

u64 monotonic_us() {
  static const u64 freq = host_perf_frequency();
  u64 t = host_perf_counter();
  return (t / freq) * 1000000ull + (t % freq) * 1000000ull / freq;
}

void top_report(long seconds) {
  std::fprintf(stderr, "--- HLE calls (last %lds) ---\n", seconds);
  for (u32 k = 0; k < HLE_TOP_REPORT_ROWS; k++) {
    i32 best = -1;
    for (u32 i = 0; i < g_top_count; i++)
      if (hle_top_stats[i].calls > 0 && (best < 0 || hle_top_stats[i].calls > hle_top_stats[best].calls))
        best = static_cast<i32>(i);
    if (best < 0) break;
    hle_top_row& r = hle_top_stats[best];
    std::fprintf(stderr, "  %8u  %-36s tid=%-3u lr=0x%08X\n", r.calls, r.name, r.last_tid, r.last_lr);
    r.calls = 0;
  }
  for (u32 i = 0; i < g_top_count; i++) hle_top_stats[i].calls = 0;
}

}  // namespace

void hle_top_count(u32 nid, const char* name, ppu_context* ctx, long seconds) {
  std::lock_guard<std::mutex> hold(g_top_lock);
  hle_top_row* row = nullptr;
  for (u32 i = 0; i < g_top_count; i++) {
    if (hle_top_stats[i].nid == nid) {
      row = &hle_top_stats[i];
      break;
    }
  }
  if (row == nullptr) {
    if (g_top_count >= HLE_TOP_ROWS) return;
    row = &hle_top_stats[g_top_count++];
    *row = {nid, name, 0, 0, 0};
  }
  row->calls++;
  row->last_tid = static_cast<u32>(ctx->thread_id);
  row->last_lr = static_cast<u32>(ctx->lr);
  u64 now = monotonic_us();
  if (!g_top_started) {
    g_top_started = true;
    g_top_last_report_us = now;
    return;
  }
  if (now - g_top_last_report_us >= static_cast<u64>(seconds) * 1000000ull) {
    g_top_last_report_us = now;
    top_report(seconds);
  }
}

void hle_top_reset() {
  std::lock_guard<std::mutex> hold(g_top_lock);
  g_top_count = 0;
  g_top_started = false;
}
