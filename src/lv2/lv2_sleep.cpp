// The kernel's sleeps (141, 142) and the usleep diagnostics. Sleeps below 1000 us
// spin against the counter, yielding between reads, so a guest polling loop costs
// microseconds rather than a scheduler quantum; longer ones take one precise host
// sleep. Sleeps hold no lock.
#include "host/host.h"
#include "lv2/lv2_time.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "guest_endian.h"
#include "lv2/ppu_thread.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "ppu/vm.h"

namespace {

struct sleep_switches {
  u64 wait_us;       // PS3_USLEEP_WAIT_US: short sleeps at least this long block (0: never)
  long poll_top_s;   // PS3_POLLTOP: report period in seconds (0: off)
  u32 wait_obj_lr;   // PS3_WAIT_OBJ: the call site whose sleeps are shown (0: off)
  bool poll_site;    // POLLSITE
};
env_switch_table<sleep_switches> g_switches;

// Negative or non-numeric settings come out as 0, so a bad value turns its switch off. With
// PS3_USLEEP_WAIT_US=500, a 300 us sleep still spins and a 700 us one blocks.
const sleep_switches& sw() {
  return g_switches.get([] {
    const char* wait = env_text("PS3_USLEEP_WAIT_US");
    const int wait_us = wait != nullptr ? std::atoi(wait) : 0;
    const char* top = env_text("PS3_POLLTOP");
    const long top_s = top != nullptr ? std::atol(top) : 0;
    return sleep_switches{wait_us > 0 ? static_cast<u64>(wait_us) : 0, top_s >= 1 ? top_s : 0,
                          env_u32("PS3_WAIT_OBJ", 0, 16), env_present("POLLSITE")};
  });
}

diag_budget g_wait_reports;
diag_budget g_wait_obj_reports;
diag_budget g_poll_site_reports;

// PS3_POLLTOP: calls and slept time per caller LR.
struct poll_site {
  u32 lr;
  // The thread that first slept at this site in the period; later threads sharing the LR are added
  // to the same row.
  u32 tid;
  u32 calls;
  // Sum of the requested lengths, not of measured time.
  u64 slept_us;
};
std::mutex g_poll_lock;
poll_site g_poll_sites[LV2_POLLTOP_SITES];
// Rows in use. Entries at or past this index are stale, so setting it to 0 empties the table.
u32 g_poll_count = 0;
// Start of the current period in time_now_us units; 0 until the first noted sleep.
u64 g_poll_started_us = 0;

// Adds one sleep to its caller's row and, once the period is over, prints the busiest rows and
// starts again. No timer drives it: a report waits for the next sleep, so it can cover longer than
// period_s.
VM_NOINLINE void poll_top_note(u32 lr, u64 tid, u64 t, long period_s) {
  std::lock_guard<std::mutex> hold(g_poll_lock);
  const u64 now = time_now_us();
  if (g_poll_started_us == 0) g_poll_started_us = now;
  u32 i = 0;
  while (i < g_poll_count && g_poll_sites[i].lr != lr) i++;
  // With the table full, a new caller is left out until the next report empties it.
  if (i == g_poll_count && g_poll_count < LV2_POLLTOP_SITES) g_poll_sites[g_poll_count++] = {lr, static_cast<u32>(tid), 0, 0};
  if (i < g_poll_count) {
    g_poll_sites[i].calls++;
    g_poll_sites[i].slept_us += t;
  }
  if (now - g_poll_started_us < static_cast<u64>(period_s) * 1000000u) return;
  std::sort(g_poll_sites, g_poll_sites + g_poll_count,
            [](const poll_site& a, const poll_site& b) { return a.calls > b.calls; });
  std::fprintf(stderr, "--- usleep poll sites (last %lds) ---\n", period_s);
  for (u32 k = 0; k < g_poll_count && k < LV2_POLLTOP_LINES; k++)
    std::fprintf(stderr, "  %8u calls  %6llums slept  tid=%-3u lr=0x%08X\n", g_poll_sites[k].calls,
                 static_cast<unsigned long long>(g_poll_sites[k].slept_us / 1000), g_poll_sites[k].tid,
                 g_poll_sites[k].lr);
  g_poll_count = 0;
  g_poll_started_us = now;
}

VM_NOINLINE void wait_obj_report(const ppu_context* c, u64 t) {
  std::fprintf(stderr, "[wait-obj] lr=0x%08X sleep=%lluus", static_cast<u32>(c->lr), static_cast<unsigned long long>(t));
  // r28 to r31 keep their values across calls in the PowerPC ABI, so they may still hold the
  // caller's object pointers; r3 is still the sleep length.
  for (int r : {28, 29, 30, 31, 3}) {
    const u32 v = static_cast<u32>(c->gpr[r]);
    std::fprintf(stderr, " r%d=0x%08X", r, v);
    // The sum is made in 64 bits because 0xFFFFFFF8 + 16 would wrap to 8 and pass the check.
    if (v > 0xFFFF && vm_base != nullptr && static_cast<u64>(v) + 16 <= VM_GUEST_SPACE)
      std::fprintf(stderr, " [%08X %08X %08X %08X]", vm_read32(v), vm_read32(v + 4), vm_read32(v + 8),
                   vm_read32(v + 12));
  }
  std::fprintf(stderr, "\n");
}

// Converts t to counter ticks: 500 us at 10 MHz is 5000 ticks past start.
void spin_until(u64 start, u64 t) {
  const u64 end = start + time_scale(t, host_perf_frequency(), 1000000u);
  while (host_perf_counter() < end) host_thread_yield();
}

}  // namespace

i64 timer_usleep(ppu_context* ctx) {
  // Taken before the diagnostics, so the time they use counts towards a spinning sleep.
  const u64 start = host_perf_counter();
  const u64 t = ctx->gpr[3];
  ppu_thread_mark_blocked(ctx->thread_id);
  if (VM_UNLIKELY(g_wait_reports.take(LV2_USLEEP_REPORTS)))
    std::fprintf(stderr, "[WAIT] t=%lluus timer_usleep(%llu us) lr=0x%08llX cia=0x%08llX\n",
                 static_cast<unsigned long long>(time_now_us()), static_cast<unsigned long long>(t),
                 static_cast<unsigned long long>(ctx->lr), static_cast<unsigned long long>(ctx->cia));
  const sleep_switches& w = sw();
  if (VM_UNLIKELY(w.poll_top_s > 0)) poll_top_note(static_cast<u32>(ctx->lr), ctx->thread_id, t, w.poll_top_s);
  // The LR is compared before the budget is taken, so other call sites don't use up the reports.
  if (VM_UNLIKELY(w.wait_obj_lr != 0) && static_cast<u32>(ctx->lr) == w.wait_obj_lr &&
      g_wait_obj_reports.take(LV2_WAIT_OBJ_REPORTS))
    wait_obj_report(ctx, t);
  if (VM_UNLIKELY(w.poll_site) && t == 1000 && g_poll_site_reports.take(LV2_POLLSITE_REPORTS))
    ppu_chain_dump("usleep1ms");
  // A zero sleep returns without yielding, but the diagnostics above have already counted it.
  if (t == 0) return 0;
  if (t < LV2_SPIN_SLEEP_US) {
    if (w.wait_us > 0 && t >= w.wait_us) {
      host_sleep_precise_us(t);
    } else {
      spin_until(start, t);
    }
    return 0;
  }
  host_sleep_precise_us(t);
  return 0;
}

i64 timer_sleep(ppu_context* ctx) {
  ppu_thread_mark_blocked(ctx->thread_id);
  // In 64 bits: seconds * 1000 passes 32 bits above 49 days.
  u64 ms = static_cast<u64>(static_cast<u32>(ctx->gpr[3])) * 1000u;
  while (ms > 0) {
    // Each host sleep is kept within a positive 32-bit int: 3,000,000 s is 3,000,000,000 ms, slept
    // as 2,147,483,647 and then 852,516,353.
    const unsigned chunk = static_cast<unsigned>(ms < 0x7FFFFFFFu ? ms : 0x7FFFFFFFu);
    host_sleep_ms(chunk);
    ms -= chunk;
  }
  return 0;
}

void timer_sleep_reset() {
  g_switches.reset();
  for (diag_budget* b : {&g_wait_reports, &g_wait_obj_reports, &g_poll_site_reports}) b->seen.store(0);
  // Needed because guest threads may be inside poll_top_note; the budgets above are atomic
  // counters and do without it.
  std::lock_guard<std::mutex> hold(g_poll_lock);
  g_poll_count = 0;
  g_poll_started_us = 0;
}
