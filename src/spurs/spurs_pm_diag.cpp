// Diagnostics of policy-module runs: the RUN/END trace, the flow recorder armed for SPU 0
// runs with its dump and the 5 s watchdog that reports a run that never returns, and the
// pipeline report of the job-manager module's LS state.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest_endian.h"
#include "host/host.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "spu/spu_flow.h"
#include "spu/spu_mfc.h"
#include "spurs/spurs_internal.h"
#include "spurs/spurs_switch.h"

namespace {

// Brackets a policy-module run with two hooks: the before hook numbers the run and samples values,
// and the after hook sets those samples against what the run left in the local store. The run
// record carries the samples and the armed flag from one hook to the other, so both must get the
// same record. Counters kept per host thread cap the pipe reports, the dumps and the arming
// messages. The watchdog thread shares nothing with the hooks but the global flow recorder and its
// own started flag.
constexpr u32 TRACE_FIRST = 64, TRACE_EVERY = 4096;
// ARM_REPORTS caps the message alone: runs are still armed after the eighth. PIPE_RUNS counts
// separately for each workload.
constexpr u32 ARM_REPORTS = 8, FLOW_DUMPS = 6, PIPE_RUNS = 299;
constexpr u32 WATCHDOG_MS = 5000;
constexpr u32 WATCHDOG_STACK = 256u << 10;

env_switch_table<spurs_pm_switches> g_switches;
// Stays true once set, also across the test reset, so at most one watchdog thread is started per
// process.
std::atomic<bool> g_watchdog_started{false};

struct pm_thread_diag {
  u64 runs;
  u32 arm_reports, flow_dumps;
  u32 pipe_runs[SPURS_WORKLOADS];
};
thread_local pm_thread_diag t_diag;

// An offset and byte count in the local store. The size must be a multiple of 4, because the
// printer reads whole words.
struct ls_region {
  const char* name;
  u32 at, size;
};
constexpr ls_region k_flow_regions[] = {{"cmds", 0xC00, 96},  {"rec", 0xDF0, 64},   {"ring", 0xEB0, 96},
                                        {"mark", 0x11B0, 32}, {"busy", 0x1270, 32}, {"st12A0", 0x12A0, 16},
                                        {"state", 0x12C0, 64}};
constexpr ls_region k_watchdog_regions[] = {{"cmds", 0xC00, 96},   {"rec", 0xDF0, 64},    {"ring", 0xEB0, 64},
                                            {"mark", 0x11B0, 32},  {"sched", 0x1270, 64}, {"state", 0x12C0, 80},
                                            {"qvar", 0x13B0, 48},  {"qcache", 0x14A0, 48}, {"batchrec", 0x1440, 64}};

u32 ls32(const spu_context* ctx, u32 at) { return be_load32(ctx->ls_ptr + at); }

// A region's bytes as words; `groups` puts " |" before every 16-byte group after the first.
void region_words(std::FILE* f, const spu_context* ctx, const ls_region& r, bool groups) {
  for (u32 k = 0; k < r.size; k += 4) {
    if (groups && k != 0 && k % 16 == 0) std::fputs(" |", f);
    const u8* b = ctx->ls_ptr + r.at + k;
    std::fprintf(f, " %02X%02X%02X%02X", b[0], b[1], b[2], b[3]);
  }
}

// The recorded PCs, a run of equal ones once with "*length". The separator before a run
// is "\n  " at buffer positions that are multiples of 16 (or, `by_printed`, before the
// 1st, 17th ... printed PC), " " otherwise.
void flow_pcs(std::FILE* f, u32 n, bool by_printed) {
  // Two counts advance here: i moves by buffer positions, printed by one for each run of equal
  // PCs. With a run of 3 at the start, the next PC has i = 3 but printed = 1.
  u32 printed = 0;
  for (u32 i = 0; i < n;) {
    const u32 pc = spu_flow_recorder.pcs[i] & 0x3FFFF;
    u32 len = 1;
    while (i + len < n && (spu_flow_recorder.pcs[i + len] & 0x3FFFF) == pc) ++len;
    // Since i jumps by len, a run from position 14 to 17 passes 16 without a line break. Counting
    // printed PCs instead gives lines of 16 whatever the run lengths.
    const bool line = by_printed ? printed % 16 == 0 : i % 16 == 0;
    std::fprintf(f, "%s%05X", line ? "\n  " : " ", pc);
    if (len > 1) std::fprintf(f, "*%u", len);
    ++printed;
    i += len;
  }
}

bool any_nonzero(const spu_context* ctx, u32 at, u32 size) {
  for (u32 k = 0; k < size; ++k) {
    if (ctx->ls_ptr[at + k] != 0) return true;
  }
  return false;
}

void watchdog_main(void*) { spurs_pm_watchdog_main(); }

}  // namespace

const spurs_pm_switches& spurs_pm_sw() {
  return g_switches.get([] {
    spurs_pm_switches s{};
    s.trace = env_present("SPURS_PM_TRACE");
    s.flow = env_present("SPURS_PM_FLOW");
    s.flow_all = env_present("SPURS_PM_FLOW_ALL");
    s.pipe = env_present("SPURS_PM_PIPE");
    if (const char* a = env_text("SPU_ATOM_EA")) {
      // Clearing the low 7 bits gives the start of the 128-byte line: 12345 becomes 0x12300. Text
      // without hex digits parses as 0, which leaves the watch at 0.
      const u32 ea = static_cast<u32>(std::strtoul(a, nullptr, 16)) & ~0x7Fu;
      s.watch = ea >= 128 ? ea : 0;
    }
    // flow_all and the watch address merely narrow or widen what flow arms, so setting them alone
    // does not turn the hooks on.
    s.any = s.trace || s.flow || s.pipe;
    return s;
  });
}

void spurs_pm_diag_before(spu_context* ctx, spurs_pm_diag_run& run) {
  const spurs_pm_switches& sw = spurs_pm_sw();
  pm_thread_diag& t = t_diag;
  run.number = ++t.runs;
  // Runs are numbered from 1 on each thread, so this traces 1 to 64, then 4096, 8192 and so on.
  // The decision is stored so that the END line matches its RUN line.
  run.traced = sw.trace && (run.number <= TRACE_FIRST || run.number % TRACE_EVERY == 0);
  if (run.traced)
    std::fprintf(stderr, "[spurs-pm] RUN#%lu wid=%u data=0x%llX spurs=0x%08X image=%d entry=0xA00 size=%u\n",
                 static_cast<unsigned long>(run.number), run.wid, static_cast<unsigned long long>(run.data), run.spurs,
                 run.image, run.size);
  // Sampled whether or not the run is armed, since the after hook needs the value from before the
  // run to work out the difference.
  run.putllc_before = spu_sync_putllc_count();
  run.load_state_before = be_load16(ctx->ls_ptr + 0x12A2);
  run.armed = false;
  // Arming comes last in the condition, so the recorder is not touched for runs the filters
  // reject. If it is refused, run.armed stays false and the after hook leaves the recorder alone.
  if (sw.flow && run.spu == 0 && (sw.flow_all || static_cast<u32>(run.data) == sw.watch) && spu_flow_arm(ctx)) {
    run.armed = true;
    if (t.arm_reports++ < ARM_REPORTS)
      std::fprintf(stderr, "[pm-flow] ARM wid=%u spu=%u (watch=0x%08X)\n", run.wid, 0u, sw.watch);
    // The exchange lets one thread through even when several arm at once. The handle is detached
    // because nobody joins the watchdog.
    if (!g_watchdog_started.exchange(true)) {
      host_thread_handle* h = host_thread_start(watchdog_main, nullptr, WATCHDOG_STACK, "spurs pm watchdog");
      if (h != nullptr) host_thread_detach(h);
    }
  }
}

void spurs_pm_diag_after(spu_context* ctx, const spurs_pm_diag_run& run, int halted, u32 polls, u32 exited) {
  (void)halted;
  const spurs_pm_switches& sw = spurs_pm_sw();
  pm_thread_diag& t = t_diag;
  const u32 pc = ctx->pc & 0x3FFFF;
  // The workload check comes before the array access it protects.
  if (sw.pipe && run.spu == 0 && run.wid < SPURS_WORKLOADS && t.pipe_runs[run.wid] < PIPE_RUNS) {
    const u32 n = ++t.pipe_runs[run.wid];
    std::fprintf(stderr,
                 "[pm-pipe] wid=%u run#%lu first=%d halt_pc=0x%05X loadState=%u->%u nextLoad=0x%X loadJob=0x%X runJob=0x%X "
                 "storeJob=0x%X lastStore=0x%X\n",
                 run.wid, static_cast<unsigned long>(n), run.fresh ? 1 : 0, pc, run.load_state_before,
                 be_load16(ctx->ls_ptr + 0x12A2), ls32(ctx, 0x12C0), ls32(ctx, 0x12D0), ls32(ctx, 0x12E0),
                 ls32(ctx, 0x12F0), ls32(ctx, 0x1300));
    const u32 header = ls32(ctx, 0x1420), list = ls32(ctx, 0x13F0);
    std::fprintf(stderr, "         jobIndex=0x%X jobHeader=0x%08X(cmd=%u) eaWL=0x%08X\n", ls32(ctx, 0x1410), header,
                 header & 0xFFFF, list);
    // The list address is in guest memory, not the local store. Ten rows of 16 bytes cover offsets
    // 0x00 to 0x9F.
    if (list != 0) {
      for (u32 row = 0; row < 10; ++row) {
        const u32 at = list + 16 * row;
        std::fprintf(stderr, "         jl+%02X: %08X %08X %08X %08X\n", 16 * row, spurs_load32(at), spurs_load32(at + 4),
                     spurs_load32(at + 8), spurs_load32(at + 12));
      }
    }
  }
  // Disarming does not depend on the dump conditions, so a run that prints nothing still gives up
  // the recorder.
  if (run.armed) {
    spu_flow_disarm(ctx);
    // A run that left both areas zero prints no dump and does not use up one of the six.
    if ((any_nonzero(ctx, 0xDF0, 0x20) || any_nonzero(ctx, 0xC00, 0x60)) && t.flow_dumps < FLOW_DUMPS) {
      // The clamp keeps the reads inside the PC buffer even if the count is larger.
      const u32 n = std::min<u32>(spu_flow_recorder.count.load(std::memory_order_acquire), SPU_FLOW_PCS);
      std::fprintf(stderr, "[pm-flow] dump#%d wid=%u %u transfers (sync-PUTLLC delta %u):", static_cast<int>(t.flow_dumps),
                   run.wid, n, spu_sync_putllc_count() - run.putllc_before);
      t.flow_dumps++;
      flow_pcs(stderr, n, false);
      std::fputc('\n', stderr);
      for (const ls_region& r : k_flow_regions) {
        std::fprintf(stderr, "[pm-ls] %-6s 0x%04X:", r.name, r.at);
        region_words(stderr, ctx, r, true);
        std::fputc('\n', stderr);
      }
    }
  }
  if (run.traced)
    std::fprintf(stderr, "[spurs-pm] END wid=%u status=0x%X pc=0x%05X polls=%u exited=%u\n", run.wid, ctx->run_state, pc,
                 polls, exited);
}

void spurs_pm_watchdog_report() {
  // No lock is taken, and the armed run may still be executing. The PC and local-store bytes below
  // are therefore samples that can change between reads.
  spu_context* ctx = spu_flow_recorder.armed.load(std::memory_order_acquire);
  if (ctx == nullptr) {
    std::fprintf(stderr, "[pm-flow] watchdog: run returned (no hang)\n");
    std::fflush(stderr);
    return;
  }
  const u32 n = std::min<u32>(spu_flow_recorder.count.load(std::memory_order_acquire), SPU_FLOW_PCS);
  const u8* ls = ctx->ls_ptr;
  std::fprintf(stderr,
               "[pm-flow] HUNG-RUN PARTIAL: %u transfers, live pc=0x%05X LS12A0=%02X%02X LS12C0=%02X%02X "
               "LS12F0=%02X%02X%02X%02X LS1300=%02X%02X:",
               n, ctx->pc & 0x3FFFF, ls[0x12A0], ls[0x12A1], ls[0x12C0], ls[0x12C1], ls[0x12F0], ls[0x12F1], ls[0x12F2],
               ls[0x12F3], ls[0x1300], ls[0x1301]);
  for (const ls_region& r : k_watchdog_regions) {
    std::fprintf(stderr, "\n[pm-ls] %-8s 0x%04X:", r.name, r.at);
    region_words(stderr, ctx, r, false);
  }
  std::fputc('\n', stderr);
  flow_pcs(stderr, n, true);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Sleeps once and reports once. The delay starts with the first armed run, but the report covers
// whichever run is armed on waking.
void spurs_pm_watchdog_main() {
  host_sleep_ms(WATCHDOG_MS);
  spurs_pm_watchdog_report();
}

// Clears the counters of the calling thread; other threads keep theirs.
void spurs_pm_diag_reset_for_tests() {
  g_switches.reset();
  t_diag = pm_thread_diag{};
}
