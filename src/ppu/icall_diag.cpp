// The computed-call gate's switch-driven diagnostics: the call recorders (BCTRL_RING,
// PS3_BREADCRUMB, PPU_TOCWATCH), the call and library traces, FLOW_FORCE_RTCFG, the
// checks around the call (PPU_TOCFIX, PPU_CSCHECK, PPU_RETWATCH) and the
// PS3_ICALL_GATE statistics. The gate reaches them only when a switch is set.
#include "host/host.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "guest_endian.h"
#include "ppu/console.h"
#include "ppu/env_switch.h"
#include "ppu/ftab.h"
#include "ppu/icall.h"
#include "ppu/icall_internal.h"
#include "ppu/ppu_diag.h"
#include "ppu/ppu_diag_line.h"
#include "ppu/vm.h"

namespace {

// Watches computed calls for the gate, according to the switches that are set. icall_diag_before
// records and traces the raw target, icall_diag_library sees it once it is known to be non-zero,
// and icall_diag_run makes the call itself, drains its tail calls and checks registers afterwards.
// The gate statistics stand apart: icall_gate_poll before the call decides whether
// icall_gate_count runs after it. The state is process-wide and shared by the guest threads, with
// atomics for the recorders and mutexes for the tables.
struct diag_reports {
  diag_budget retwatch, tocwatch;
  std::atomic<u32> calltrace_left{0};
  std::atomic<int> calltrace_armed{0};
};
diag_reports g_rep;

// Targets a report names once each, up to N of them.
template <u32 N>
struct seen_targets {
  std::mutex lock;
  u32 targets[N];
  u32 count = 0;
  // The target's 1-based number when it is new and there is room, else 0.
  u32 first_sight(u32 t) {
    std::lock_guard<std::mutex> hold(lock);
    for (u32 i = 0; i < count; ++i) {
      if (targets[i] == t) return 0;
    }
    // With N = 2, the targets A, B, A, C give 1, 2, 0, 0: once the list is full, new targets go
    // unreported.
    if (count >= N) return 0;
    targets[count++] = t;
    return count;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(lock);
    count = 0;
  }
};
seen_targets<PPU_PRX_TRACE_TARGETS> g_prx_seen;
seen_targets<PPU_CSCHECK_TARGETS> g_cscheck_seen;

u32 word_at(u32 ea) { return vm_base ? be_load32(vm_ptr(ea)) : 0; }

// Recorders of BCTRL_RING and PS3_BREADCRUMB.
struct bctrl_ring {
  std::atomic<u32> count;
  std::atomic<u32> targets[PPU_BCTRL_RING_SIZE];
};
bctrl_ring g_rings[PPU_BCTRL_RINGS];
struct breadcrumb {
  std::atomic<u32> target;
  std::atomic<u32> count;
};
breadcrumb g_crumbs[PPU_BREADCRUMB_SLOTS];


void record_call(ppu_context* ctx, u32 t) {
  const icall_switches& sw = icall_switches_get();
  if (sw.bctrl_ring) {
    // Thread ids that agree in the masked bits share a ring: with 8 rings, threads 3 and 11 would
    // mix their targets in one. The mask needs a power of two.
    bctrl_ring& r = g_rings[ctx->thread_id & (PPU_BCTRL_RINGS - 1)];
    u32 n = r.count.fetch_add(1, std::memory_order_relaxed);
    r.targets[n % PPU_BCTRL_RING_SIZE].store(t, std::memory_order_relaxed);
  }
  if (sw.breadcrumb) {
    breadcrumb& b = g_crumbs[ctx->thread_id & (PPU_BREADCRUMB_SLOTS - 1)];
    b.target.store(t, std::memory_order_relaxed);
    b.count.fetch_add(1, std::memory_order_relaxed);
  }
  if (sw.tocwatch_on && lo32(ctx->gpr[2]) == sw.tocwatch && g_rep.tocwatch.take(4)) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "[TOCWATCH] r2=0x%08X ctr=0x%08X bt:", sw.tocwatch, lo32(ctx->ctr));
    ppu_host_rva_line(prefix, 16);
  }
}

// The call-trace filters (each applies only when set).
bool trace_filters_pass(const icall_switches& sw, ppu_context* ctx, u32 t, const char* from) {
  bool pass = (!sw.trace_to_on || t == sw.trace_to) && (!sw.trace_r5_on || ctx->gpr[5] == sw.trace_r5) &&
              (!sw.trace_lr_on || lo32(ctx->lr) == sw.trace_lr);
  if (pass && sw.trace_from_on) {
    char want[16];
    // The caller's name carries an offset, as in func_00012340+0x1C, so only the part in front is
    // compared; its eight digits keep one address from matching the start of another.
    std::snprintf(want, sizeof want, "func_%08X", sw.trace_from);
    pass = std::strncmp(from, want, std::strlen(want)) == 0;
  }
  return pass;
}

// FLOW_FORCE_RTCFG: supplies the configuration word that a call to 0x000DBD84 with
// r4 = 0 should have been given, read from the object in r29.
void force_rtcfg(const icall_switches& sw, ppu_context* ctx) {
  u32 obj = lo32(ctx->gpr[29]);
  u32 cfg = obj != 0 ? word_at(obj + 0x18F4) : 0;
  std::fprintf(stderr, "[FLOW-RTCFG] obj=0x%08X read cfg=0x%08X\n", obj, cfg);
  std::fprintf(stderr, "[FLOW-RTCFG] obj+0x18E0..0x1900:");
  for (u32 i = 0; i < 8; ++i) std::fprintf(stderr, " %08X", obj != 0 ? word_at(obj + 0x18E0 + 4 * i) : 0u);
  std::fprintf(stderr, "\n");
  if (cfg == 0 && sw.rtcfg_supplied_on) {
    std::fprintf(stderr, "[FLOW-RTCFG] field was 0; using supplied 0x%08X\n", sw.rtcfg_supplied);
    cfg = sw.rtcfg_supplied;
  }
  std::fprintf(stderr, "[FLOW-RTCFG] supplying config 0x%08X (from 0x%08X+0x18F4)\n", cfg, obj);
  // This changes the guest's argument, unlike the traces around it. r4 stays 0 when neither the
  // field nor the switch gave a word.
  ctx->gpr[4] = cfg;
}

void trace_call(ppu_context* ctx, u32 t, const void* ra) {
  const icall_switches& sw = icall_switches_get();
  bool rtcfg = sw.rtcfg_on && t == 0x000DBD84 && ctx->gpr[4] == 0;
  if (sw.calltrace == 0 && !rtcfg) return;
  char from[64];
  icall_host_name(from, sizeof from, ra);
  bool pass = trace_filters_pass(sw, ctx, t, from);
  if (sw.calltrace != 0 && pass) {
    // A budget of 0 could mean not started or used up; the armed flag tells them apart, so the
    // budget is loaded once and not refilled when it runs out.
    int expected = 0;
    if (g_rep.calltrace_armed.compare_exchange_strong(expected, 1)) g_rep.calltrace_left.store(sw.calltrace);
    u32 left = g_rep.calltrace_left.load(std::memory_order_relaxed);
    // Takes one from the budget without going below 0. A failed exchange reloads left: when two
    // threads see 1, one takes it and the other comes back with 0 and prints nothing.
    while (left != 0 && !g_rep.calltrace_left.compare_exchange_weak(left, left - 1)) {
    }
    if (left != 0) {
      std::fprintf(stderr, "[CALL] -> 0x%08X r3=0x%08X r4=0x%08X r5=%lld lr=0x%08X from=%s tid=%llu\n", t,
                   lo32(ctx->gpr[3]), lo32(ctx->gpr[4]), static_cast<long long>(ctx->gpr[5]), lo32(ctx->lr), from,
                   static_cast<unsigned long long>(ctx->thread_id));
      std::fprintf(stderr, "[CALL]    r28=0x%08X r29=0x%08X r30=0x%08X r31=0x%08X\n", lo32(ctx->gpr[28]),
                   lo32(ctx->gpr[29]), lo32(ctx->gpr[30]), lo32(ctx->gpr[31]));
    }
  }
  // Comes after the trace, so the [CALL] line shows r4 as the guest passed it. The trace filters
  // limit this step too.
  if (rtcfg && pass) force_rtcfg(sw, ctx);
}

void trace_library(ppu_context* ctx, u32 t) {
  const icall_switches& sw = icall_switches_get();
  if (sw.spurs_trace && t >= 0x30031200 && t <= 0x300318FF) {
    std::fprintf(stderr, "[SPURSTRACE] call libsre 0x%08X  r3=0x%08X r4=0x%08X r5=0x%08X\n", t, lo32(ctx->gpr[3]),
                 lo32(ctx->gpr[4]), lo32(ctx->gpr[5]));
  }
  if (sw.prx_calltrace && t >= 0x30000000 && t < 0x3001D718) {
    // A target is printed on its first call only, while the SPURS trace above prints each call in
    // its range.
    u32 number = g_prx_seen.first_sight(t);
    if (number == 0) return;
    const char* tag = t == 0x30014DC4 ? " <CreateTaskset>" : t == 0x30012520 ? " <CreateTask>" : "";
    std::fprintf(stderr, "[LIBTRACE] #%u libsre 0x%08X r3=0x%08X r4=0x%08X r5=0x%08X%s\n", number, t,
                 lo32(ctx->gpr[3]), lo32(ctx->gpr[4]), lo32(ctx->gpr[5]), tag);
  }
}

// Names the call's target, not the guest function the reverse map finds for the host
// function: several guest addresses may share one host function.
void check_return(ppu_context* ctx, u32 t) {
  const icall_switches& sw = icall_switches_get();
  if (sw.retwatch_on && lo32(ctx->gpr[3]) == sw.retwatch && g_rep.retwatch.take(PPU_RETWATCH_LINES)) {
    std::fprintf(stderr, "[RETWATCH] vcall -> func_%08X returned r3=0x%08X\n", t, sw.retwatch);
    ppu_chain_dump("retwatch");
  }
}


// The changed callee-saved registers of a target, reported once per target.
void report_cscheck(u32 t, const u64 (&saved)[19], const ppu_context* ctx) {
  // All 64 bits are compared but only the low 32 are printed, so a pair that reads the same on
  // both sides differs in the high half.
  bool changed = saved[0] != ctx->gpr[1];
  for (int r = 14; r < 32; ++r) changed = changed || saved[r - 13] != ctx->gpr[r];
  // The change is tested first, so a target that keeps its registers takes no place in the list.
  if (!changed || g_cscheck_seen.first_sight(t) == 0) return;
  std::fprintf(stderr, "[cscheck] target 0x%08X changed:", t);
  if (saved[0] != ctx->gpr[1]) std::fprintf(stderr, " r1 %08X->%08X", lo32(saved[0]), lo32(ctx->gpr[1]));
  for (int r = 14; r < 32; ++r) {
    if (saved[r - 13] != ctx->gpr[r]) std::fprintf(stderr, " r%d %08X->%08X", r, lo32(saved[r - 13]), lo32(ctx->gpr[r]));
  }
  std::fprintf(stderr, "\n");
}

// ---- PS3_ICALL_GATE statistics ------------------------------------------------------------

struct gate_entry {
  u32 target;
  u32 tid;
  // 0 marks the slot as free.
  u32 calls;
  u32 ret0;
};
struct gate_stats {
  std::mutex lock;
  gate_entry table[PPU_GATE_SLOTS];
  u64 next_poll = 0;
  bool counting = false;
};
gate_stats g_gate;

// The caller must hold g_gate.lock. Zeroing the table also frees its slots, so the next counting
// period starts empty.
void gate_print_and_clear() {
  std::vector<gate_entry> used;
  for (const gate_entry& e : g_gate.table) {
    if (e.calls != 0) used.push_back(e);
  }
  std::sort(used.begin(), used.end(), [](const gate_entry& a, const gate_entry& b) { return a.calls > b.calls; });
  for (std::size_t i = 0; i < used.size() && i < PPU_GATE_PRINTED; ++i) {
    std::fprintf(stderr, "[icall] tid=%u target=0x%08X calls=%u ret0=%u\n", used[i].tid, used[i].target,
                 used[i].calls, used[i].ret0);
  }
  std::memset(g_gate.table, 0, sizeof g_gate.table);
}

}  // namespace

void icall_diag_before(ppu_context* ctx, u32 target, const void* ra) {
  record_call(ctx, target);
  trace_call(ctx, target, ra);
}

void icall_diag_library(ppu_context* ctx, u32 target) { trace_library(ctx, target); }

void icall_diag_run(ppu_context* ctx, host_thread_state* s, ppu_host_fn fn, u32 target) {
  const icall_switches& sw = icall_switches_get();
  const u32 toc = lo32(ctx->gpr[2]);  // PPU_TOCFIX remembers the TOC's 32 bits
  // saved[0] is r1 and saved[r - 13] is r14 to r31: r14 lands at 1 and r31 at 18, which fills the
  // 19 places.
  u64 saved[19] = {};
  if (sw.cscheck) {
    saved[0] = ctx->gpr[1];
    for (int r = 14; r < 32; ++r) saved[r - 13] = ctx->gpr[r];
  }
  fn(ctx);
  while (ppu_host_fn next = s->pending_tail_call) {
    // Cleared before next runs, as next may leave a tail call of its own; cleared afterwards, that
    // one would be lost.
    s->pending_tail_call = nullptr;
    if (sw.tocfix) ctx->gpr[2] = toc;  // the remembered value, not the callee's high bits
    next(ctx);
  }
  if (sw.cscheck) report_cscheck(target, saved, ctx);
  check_return(ctx, target);
}

void ppu_bctrl_ring_dump(u64 thread_id, const char* tag) {
  bctrl_ring& r = g_rings[thread_id & (PPU_BCTRL_RINGS - 1)];
  u32 count = r.count.load(std::memory_order_relaxed);
  if (count == 0) return;
  // Opened on the first dump and kept for the later ones. A name of two or more characters is a
  // file to append to; a shorter value such as 1 sends the dumps to stderr, as does a failed open.
  static std::FILE* file = [] {
    const char* name = env_text("BCTRL_RING");
    return (name != nullptr && std::strlen(name) >= 2) ? host_fopen(name, "a") : nullptr;
  }();
  std::FILE* out = file ? file : stderr;
  u32 n = count < static_cast<u32>(PPU_BCTRL_RING_SIZE) ? count : PPU_BCTRL_RING_SIZE;
  diag_line<PPU_BCTRL_DUMP_LINE> line;
  line.add("[BCTRL:%s] tid=%u last %u indirect targets:", tag ? tag : "?", lo32(thread_id), n);
  // Goes from the oldest kept target to the newest. With a ring of 16 and a count of 18, i runs
  // from 2 to 17 and reads slots 2 to 15, then 0 and 1.
  for (u32 i = count - n; i < count; ++i) line.add(" %08X", r.targets[i % PPU_BCTRL_RING_SIZE].load());
  line.emit(out);
  std::fflush(out);
}

void ppu_breadcrumb_dump(const char* tag) {
  diag_line<PPU_BREADCRUMB_DUMP_LINE> line;
  line.add("[BC:%s]:", tag ? tag : "?");
  for (int i = 0; i < PPU_BREADCRUMB_SLOTS; ++i) {
    u32 c = g_crumbs[i].count.load(std::memory_order_relaxed);
    // The number after t is the slot, that is the masked thread id, not the full one.
    if (c != 0) line.add(" t%d=%08X(%u)", i, g_crumbs[i].target.load(std::memory_order_relaxed), c);
  }
  line.emit();
  std::fflush(stderr);
}

bool icall_gate_poll() {
  const icall_switches& sw = icall_switches_get();
  std::lock_guard<std::mutex> lock(g_gate.lock);
  u64 now = host_perf_counter();
  if (now >= g_gate.next_poll) {
    g_gate.next_poll = now + static_cast<u64>(PPU_GATE_POLL_S * static_cast<double>(host_perf_frequency()));
    bool exists = host_path_exists(sw.gate_file);
    // The file's disappearance ends a counting period and prints it. It is noticed only inside a
    // gated call, at most once per poll interval, so nothing prints while the guest makes no
    // computed calls.
    if (g_gate.counting && !exists) gate_print_and_clear();
    g_gate.counting = exists;
  }
  return g_gate.counting;
}

void icall_gate_count(ppu_context* ctx, u32 t) {
  const icall_switches& sw = icall_switches_get();
  u32 tid = lo32(ctx->thread_id);
  u32 r3 = lo32(ctx->gpr[3]);
  if (sw.ict_on && ctx->thread_id == sw.ict_tid) std::fprintf(stderr, "[ict] %08X %u\n", t, r3);
  std::lock_guard<std::mutex> lock(g_gate.lock);
  // Hashes thread and target, then probes the slots that follow. Slots are freed only all at once,
  // so a free one proves that the pair is not in the table. When every slot belongs to another
  // pair, the call goes uncounted.
  u32 slot = (tid + t * 2481u) & (PPU_GATE_SLOTS - 1);
  for (u32 probe = 0; probe < PPU_GATE_SLOTS; ++probe, slot = (slot + 1) & (PPU_GATE_SLOTS - 1)) {
    gate_entry& e = g_gate.table[slot];
    if (e.calls == 0) {
      e.target = t;
      e.tid = tid;
    } else if (e.target != t || e.tid != tid) {
      continue;
    }
    e.calls += 1;
    if (r3 == 0) e.ret0 += 1;
    break;
  }
}

void icall_diag_reset() {
  g_rep.retwatch.seen.store(0);
  g_rep.tocwatch.seen.store(0);
  // calltrace_left needs no reset, as the next traced call arms again and stores a fresh budget.
  g_rep.calltrace_armed.store(0);
  // A count of 0 is enough to hide the old targets from the dumps.
  for (bctrl_ring& r : g_rings) r.count.store(0);
  for (breadcrumb& b : g_crumbs) b.count.store(0);
  g_prx_seen.clear();
  g_cscheck_seen.clear();
  std::lock_guard<std::mutex> lock(g_gate.lock);
  std::memset(g_gate.table, 0, sizeof g_gate.table);
  g_gate.next_poll = 0;
  g_gate.counting = false;
}
