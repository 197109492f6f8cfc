// The SPURS state dump of the walker's resync hook, and the worker profile counters.
#include <atomic>
#include <cstdio>
#include <string>

#include "host/host.h"
#include "spurs/cellSpurs.h"
#include "spurs/spurs.h"
#include "spurs/spurs_internal.h"

namespace {

std::atomic<u64> g_run_ticks{0}, g_runs{0}, g_idle_wakes{0};

// The priorities of SPUs 0..n-1 joined by ",", at most 28 characters.
std::string priority_list(const u8* priority, u32 nspus) {
  std::string out;
  for (u32 k = 0; k < nspus && k < 8; k++) {
    const std::string item = (k != 0 ? "," : "") + std::to_string(priority[k]);
    // The comma is counted with its number, so the list is cut between items and never inside one.
    // Seven three-digit priorities take 3 + 6 * 4 = 27 characters; an eighth would make 31 and is
    // dropped.
    if (out.size() + item.size() > 28) break;
    out += item;
  }
  return out;
}

void dump_header(u32 data) {
  // Reads the words only when the value can be a guest pointer: word-aligned, at least 0x10000 and
  // with 128 bytes in range. Otherwise the workload's own line stands alone. The last word read is
  // at 0x5C, inside the checked range.
  if ((data & 3) != 0 || data < 0x10000 || !spurs_guest_range_ok(data, 128)) return;
  u32 w[16];
  const u32 offs[16] = {0x00, 0x04, 0x08, 0x0C, 0x30, 0x34, 0x38, 0x3C, 0x40, 0x44, 0x48, 0x4C, 0x50, 0x54, 0x58, 0x5C};
  for (u32 i = 0; i < 16; i++) w[i] = spurs_load32(data + offs[i]);
  std::fprintf(stderr,
               "[cellSpurs]     hdr@0x%08X: [0..C]=%08X %08X %08X %08X [30..3C]=%08X %08X %08X %08X "
               "[40..5C]=%08X %08X %08X %08X %08X %08X %08X %08X\n",
               data, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12], w[13], w[14],
               w[15]);
}

// Takes no lock, so workers may change the state between two loads and one report can mix values
// from different moments.
void dump_instance(const char* reason, u32 get, u32 put, u32 index, const spurs_instance& in) {
  const u32 ea = in.addr.load();
  const u32 nspus = in.nspus.load();
  const bool spurs2 = in.spurs2.load() != 0;
  // Bit k of busy is set while worker k runs a policy module.
  u32 busy = 0;
  // With workers 0 and 2 running, busy is 0x05.
  for (u32 k = 0; k < SPURS_MAX_SPUS; k++)
    if (in.workers[k].run.load(std::memory_order_relaxed) != 0) busy |= 1u << k;
  std::fprintf(stderr,
               "[cellSpurs] diag (%s get=0x%08X put=0x%08X) inst[%d] ea=0x%08X nspus=%u is2=%u enabled=0x%08X "
               "busy=0x%02X flag_recv=0x%02X flag_word=0x%08X\n",
               reason, get, put, static_cast<int>(index), ea, nspus, spurs2 ? 1u : 0u,
               spurs_load32(ea + SPURS_OFF_ENABLED), busy, spurs_load8(ea + SPURS_OFF_FLAG_RECEIVER),
               spurs_load32(ea + SPURS_OFF_FLAG_WORD));
  const u32 wids = spurs2 ? SPURS_WORKLOADS : SPURS_WORKLOADS_GEN1;
  for (u32 wid = 0; wid < wids; wid++) {
    const spurs_workload_slot& s = g_spurs_slots[wid];
    // The slot table is shared by all instances; the owner check keeps each workload under the
    // instance it belongs to.
    if (s.in_use == 0 || s.owner != ea) continue;
    const u32 enabled = (spurs_load32(ea + SPURS_OFF_ENABLED) & spurs_enabled_bit(wid)) != 0 ? 1 : 0;
    // The idle request byte is read only for the first 16 workloads of an instance without the
    // spurs2 flag; for others the line shows 0.
    const u32 idle_req = !spurs2 && wid < 16 ? spurs_load8(ea + SPURS_OFF_IDLE_REQ + wid) : 0;
    // Workload ids 16 apart share one byte: 3 and 19 both load byte 3, and spurs_nibble_get picks
    // the half from the id and the spurs2 flag.
    const u32 cont = spurs_nibble_get(spurs_load8(ea + SPURS_OFF_CONTENTION + (wid & 15)), wid, spurs2);
    const u32 max = spurs_nibble_get(spurs_load8(ea + SPURS_OFF_MAX_CONT + (wid & 15)), wid, spurs2);
    std::fprintf(stderr,
                 "[cellSpurs]   wid=%2u en=%u st=%u active=%u ready=%u idle_req=%u cont=%u/%u sig=0x%04X pm=%d "
                 "data=0x%08X prio=[%s]\n",
                 wid, enabled, spurs_load8(ea + spurs_state_off(wid)), in.active[wid],
                 spurs_load8(ea + SPURS_OFF_READY + wid), idle_req, cont, max, spurs_load16(ea + spurs_signal_off(wid)),
                 g_spurs_pm_cache[wid].status == 1 ? 1 : 0, static_cast<u32>(s.data),
                 priority_list(s.priority, nspus).c_str());
    dump_header(static_cast<u32>(s.data));
  }
}

}  // namespace

void cellSpurs_diag_dump(const char* reason, u32 get, u32 put) {
  if (reason == nullptr) reason = "?";
  bool any = false;
  for (u32 i = 0; i < SPURS_INSTANCES; i++) {
    const spurs_instance& in = g_spurs_instances[i];
    // An entry is reported only with both its address and its in-use flag set, since dump_instance
    // reads guest memory at that address unchecked.
    if (in.addr.load() == 0 || in.in_use.load() == 0) continue;
    any = true;
    dump_instance(reason, get, put, i, in);
  }
  if (!any)
    std::fprintf(stderr, "[cellSpurs] diag (%s get=0x%08X put=0x%08X) no live SPURS instances\n", reason, get, put);
  std::fflush(stderr);
}

// The same dump with eight 64-bit arguments. The reason is a host pointer, not a guest address,
// and 0 becomes the null that prints as "?"; get and put keep their low 32 bits.
u64 cellSpurs_diag_dump_row(u64 reason, u64 get, u64 put, u64, u64, u64, u64, u64) {
  cellSpurs_diag_dump(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(reason)), static_cast<u32>(get),
                      static_cast<u32>(put));
  return 0;
}

void spurs_gprof_add_run(u64 ticks) {
  g_run_ticks.fetch_add(ticks, std::memory_order_relaxed);
  g_runs.fetch_add(1, std::memory_order_relaxed);
}

void spurs_gprof_add_idle_wake() { g_idle_wakes.fetch_add(1, std::memory_order_relaxed); }

void cellSpurs_gprof_take(double* seconds, u64* runs, u64* wakes) {
  // Worked out once, on the first call. A frequency of 0 gives a tick of 0, so the seconds come
  // out as 0 instead of dividing by zero. At 10,000,000 Hz, 25,000,000 ticks give 2.5 seconds.
  static const double tick = [] {
    const u64 f = host_perf_frequency();
    return f < 1 ? 0.0 : 1.0 / static_cast<double>(f);
  }();
  // Each exchange is atomic, but the three are not one snapshot: a run added meanwhile can have
  // its ticks in one take and its count in the next. No run is lost, only split between two
  // intervals.
  if (seconds) *seconds = static_cast<double>(g_run_ticks.exchange(0)) * tick;
  if (runs) *runs = g_runs.exchange(0);
  if (wakes) *wakes = g_idle_wakes.exchange(0);
}

// The arguments are host pointers; a 0 turns into null, so that counter is left to keep counting.
u64 cellSpurs_gprof_take_row(u64 seconds, u64 runs, u64 wakes, u64, u64, u64, u64, u64) {
  cellSpurs_gprof_take(reinterpret_cast<double*>(static_cast<std::uintptr_t>(seconds)),
                       reinterpret_cast<u64*>(static_cast<std::uintptr_t>(runs)),
                       reinterpret_cast<u64*>(static_cast<std::uintptr_t>(wakes)));
  return 0;
}
