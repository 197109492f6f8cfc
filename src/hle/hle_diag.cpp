// Reports of the dispatch path: the trace switches and the reports that print without
// a switch (GCM tile and flip calls, the exit chain of sys_process_exit).
#include <atomic>
#include <cstdio>

#include "hle/hle_internal.h"
#include "ppu/icall.h"
#include "ppu/ppu_diag.h"

namespace {

// Prints reports around a firmware call and can answer one NID itself. The dispatcher runs
// hle_default_reports for three fixed NIDs, then hle_diag_before when a diagnostic switch is on,
// and hle_ptrcheck on the result of a main-registry handler. The counters and budgets are shared
// by all threads, which is why they are atomic; hle_diag_reset refills them.
std::atomic<u32> g_trace_left{0};
std::atomic<u32> g_trace_armed{0};
diag_budget g_args_budget;
diag_budget g_tunerfix_budget;
diag_budget g_gcm_trace_budget;
diag_budget g_ptrleak_budget;
// Indexed by the low three bits of the thread id, so threads 1 and 9 advance the same counter.
std::atomic<u32> g_bt_counts[8];


bool exit_chain_word(u32 w) {
  return (w >= 0x10000 && w <= 0x8FFFFF && w != 0x008969A8) || (w >= 0x30000000 && w <= 0x300FFFFF);
}

void exit_chain_report(ppu_context* ctx) {
  u32 sp = lo32(ctx->gpr[1]);
  std::fprintf(stderr, "[exit-chain] code=0x%X lr=0x%08X sp=0x%08X\n", lo32(ctx->gpr[3]), lo32(ctx->lr), sp);
  std::fprintf(stderr, "[exit-chain] codeptrs:");
  // A stack pointer outside this range is not read at all and leaves the list empty; the end of
  // the scan is clamped to the same upper bound.
  if (sp >= 0x10000 && sp < 0x0FF00000) {
    u32 end = sp + HLE_EXIT_CHAIN_REACH;
    if (end > 0x0FF00000) end = 0x0FF00000;
    u32 listed = 0, prev = 0;
    for (u32 a = sp; a + 4 <= end && listed < HLE_EXIT_CHAIN_WORDS; a += 4) {
      u32 w = vm_read32(a);
      // Only a repeat of the last listed word is dropped. Skipped words leave prev alone, so A, a
      // non-matching word, A lists A once, while A, B, A lists all three.
      if (!exit_chain_word(w) || w == prev) continue;
      std::fprintf(stderr, " 0x%08X", w);
      prev = w;
      listed++;
    }
  }
  std::fprintf(stderr, "\n");
  ppu_host_rva_line("[exit-chain] HOST-bt rva:", HLE_EXIT_CHAIN_FRAMES);
}

}  // namespace

void hle_default_reports(u32 nid, ppu_context* ctx, const hle_switches& sw) {
  if (nid == HLE_NID_PROCESS_EXIT) {
    // An exit code of zero is reported only with the switch on. The return keeps an exit from
    // using up the GCM budget below.
    if (sw.exit_chain || ctx->gpr[3] != 0) exit_chain_report(ctx);
    return;
  }
  if (!g_gcm_trace_budget.take(HLE_GCM_TRACE_REPORTS)) return;
  const u64* g = ctx->gpr;
  std::fprintf(stderr, "[hle-trace] %s lr=0x%08X cia=0x%08X r3..r8=%08X %08X %08X %08X %08X %08X\n",
               nid == HLE_NID_GCM_SET_TILE ? "cellGcmSetTile" : "cellGcmSetFlip", lo32(ctx->lr), lo32(ctx->cia),
               lo32(g[3]), lo32(g[4]), lo32(g[5]), lo32(g[6]), lo32(g[7]), lo32(g[8]));
}

bool hle_diag_before(u32 nid, ppu_context* ctx, const hle_switches& sw) {
  const u64* g = ctx->gpr;
  if (sw.trace) {
    u32 expected = 0;
    // The first traced call loads the countdown from the switch; the exchange lets one thread do
    // it once until a reset.
    if (g_trace_armed.compare_exchange_strong(expected, 1)) g_trace_left.store(sw.trace);
    u32 left = g_trace_left.load(std::memory_order_relaxed);
    // Takes one report without ever going below zero, which a plain decrement could do when
    // threads race. A failed exchange reloads left.
    while (left > 0 && !g_trace_left.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0)
      std::fprintf(stderr, "[HLETRACE] nid=0x%08X r3=0x%08X r4=0x%08X r5=0x%08X lr=0x%08X\n", nid, lo32(g[3]),
                   lo32(g[4]), lo32(g[5]), lo32(ctx->lr));
  }
  if (sw.args_on && nid == sw.args_nid && g_args_budget.take(HLE_ARGS_REPORTS))
    std::fprintf(stderr,
                 "[hle-args] nid=0x%08X r3=0x%08X r4=0x%08X r5=0x%08X r6=0x%08X r7=0x%08X r8=0x%08X r9=0x%08X "
                 "r10=0x%08X lr=0x%08X\n",
                 nid, lo32(g[3]), lo32(g[4]), lo32(g[5]), lo32(g[6]), lo32(g[7]), lo32(g[8]), lo32(g[9]),
                 lo32(g[10]), lo32(ctx->lr));
  if (sw.bt_every) {
    u32 n = g_bt_counts[ctx->thread_id & 7].fetch_add(1, std::memory_order_relaxed) + 1;
    // With bt_every at 100, the dump comes on calls 100, 200 and so on of that counter. The
    // enclosing test keeps the divisor from being zero.
    if (n % sw.bt_every == 0) {
      char label[64];
      std::snprintf(label, sizeof label, "hle#%u tid=%llu nid=0x%08X", n,
                    static_cast<unsigned long long>(ctx->thread_id), nid);
      ppu_guest_stack_dump(ctx, label);
      ppu_bctrl_ring_dump(ctx->thread_id, label);
    }
  }
  if (sw.tunerfix && nid == HLE_NID_PRX_MODULE_ID) {
    ctx->gpr[3] = HLE_TUNERFIX_RESULT;
    if (g_tunerfix_budget.take(HLE_TUNERFIX_REPORTS))
      std::fprintf(stderr, "[TUNERFIX] sysPrxForUser 0xE0998DBF -> 0x8001112E (profiler not loaded)\n");
    // True makes the dispatcher skip the lookup and the handler, so r3 must already be set. The
    // budget limits the line printed, not the replaced result.
    return true;
  }
  return false;
}

void hle_ptrcheck(u32 nid, const char* name, u64 result) {
  u32 low = lo32(result);
  u32 top = low >> 16;
  // Low values and results with these two upper halves pass unreported, for example 0x80010003;
  // 0x30001000 would use up one report.
  if (low < 0x10000000 || top == 0x8001 || top == 0x8002) return;
  if (g_ptrleak_budget.take(HLE_PTRLEAK_REPORTS))
    std::fprintf(stderr, "[PTRLEAK] NID 0x%08X %s returned 0x%08X (out-of-guest-RAM host ptr?)\n", nid, name, low);
}

void hle_diag_reset() {
  g_trace_left.store(0);
  // Disarming makes the next traced call load the countdown from the switch again.
  g_trace_armed.store(0);
  g_args_budget.seen.store(0);
  g_tunerfix_budget.seen.store(0);
  g_gcm_trace_budget.seen.store(0);
  g_ptrleak_budget.seen.store(0);
  for (auto& c : g_bt_counts) c.store(0);
}
