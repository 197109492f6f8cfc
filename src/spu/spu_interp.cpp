// The SPU interpreter's driver loop, its process-wide diagnostic records (the call ring,
// the last PCs, the step count, the statistics tables) and its switches. The records are shared by every SPU
// thread that interprets: indices are bounded and counters atomic, so concurrent
// threads can at worst garble a diagnostic line, never write outside a record.
#include <algorithm>
#include <atomic>
#include <cstdio>

#include "guest_endian.h"
#include "host/host.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "spu/spu_channels.h"
#include "spu/spu_hooks.h"
#include "spu/spu_interp.h"
#include "spu/spu_lookup.h"
#include "spu/spu_run_internal.h"

namespace {

constexpr u32 LS_TASKSET_SYSCALL = 0xA70;       // the SPURS taskset call's entry
constexpr u32 LS_TASKSET_SYSCALL_WORD = 0x27C4;  // holds 0xA70 in a policy module's LS
constexpr i32 TASKSET_IMAGE = 22;
constexpr u32 TRACE_PCS = 64;                    // PCs QOPH_SPU_TRACE keeps

constexpr u32 STOP_RECEIVE_EVENT = 0x110;       // the program's stop to take a pending event
constexpr u32 GATE1_LO = 0x26E80, GATE1_HI = 0x26F13;  // the stretch QOPH_CRI_GATE1TRACE watches

struct interp_switches {
  u64 stepcap;     // SPU_STEPCAP (0: none)
  u32 trace;       // QOPH_SPU_TRACE: step caps and stops that print the last PCs
  bool calltrace;  // SPU_CALLTRACE
  u32 stats;       // SPU_INTERP_STATS: seconds between reports (0: off)
  u32 gate1;       // QOPH_CRI_GATE1TRACE: exits from the gate stretch that print
  bool watch;      // stats or gate1: the per-step diagnostics run
};
env_switch_table<interp_switches> g_switches;
const interp_switches& switches() {
  return g_switches.get([] {
    interp_switches s{env_u64("SPU_STEPCAP", 0, 0), env_u32("QOPH_SPU_TRACE", 0, 0), env_present("SPU_CALLTRACE"),
                      env_u32("SPU_INTERP_STATS", 0, 0), env_u32("QOPH_CRI_GATE1TRACE", 0, 0), false};
    s.watch = s.stats != 0 || s.gate1 != 0;
    return s;
  });
}

// ---- Statistics (SPU_INTERP_STATS) ---------------------------------------------------------
// Two tables of 64 keys {image id, LS address}, claimed by compare-and-swap and counted
// atomically; a key that finds the table full is not counted.
constexpr u32 STAT_KEYS = 64;
constexpr u32 STAT_REPORT_STEPS = 65536;
struct stat_row {
  std::atomic<u64> key{0};
  std::atomic<u64> count{0};
};
stat_row g_pages[STAT_KEYS], g_entries[STAT_KEYS];
std::atomic<u64> g_stat_steps{0};        // steps since the last report
std::atomic<u64> g_stat_since{0};        // performance-counter time of the last report (0: none yet)
std::atomic<u32> g_stat_reporting{0};    // one thread reports at a time

// Bit 31 marks a used key: LS addresses have 18 bits, so a key is never 0.
u64 stat_key(i32 image, u32 ls) { return static_cast<u64>(static_cast<u32>(image)) << 32 | 0x80000000u | (ls & SPU_LS_MASK); }

void stat_count(stat_row* table, u64 key) {
  const u32 start = static_cast<u32>((key >> 32) * 0x9E3779B1u + (key & 0x3FFFF) * 0x85EBCA77u) % STAT_KEYS;
  for (u32 k = 0; k < STAT_KEYS; k++) {
    stat_row& r = table[(start + k) % STAT_KEYS];
    u64 seen = r.key.load(std::memory_order_relaxed);
    if (seen == 0 && r.key.compare_exchange_strong(seen, key, std::memory_order_relaxed)) seen = key;
    if (seen == key) {
      r.count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

// The entry of a driver call, counted under the resident code span that holds it.
void stat_entry(const spu_context* ctx, u32 pc) {
  for (const spu_code_span& s : ctx->spans)
    if (s.image_id != 0 && pc >= s.ls_base && pc - s.ls_base < s.size) return stat_count(g_entries, stat_key(s.image_id, pc - s.ls_base));
  stat_count(g_entries, stat_key(ctx->resv.image_id, pc));
}

void stat_top(const char* what, stat_row* table, u32 rows) {
  struct row { u64 key, count; };
  row copy[STAT_KEYS];
  u32 n = 0;
  for (u32 i = 0; i < STAT_KEYS; i++) {
    const u64 key = table[i].key.load(std::memory_order_relaxed);
    if (key != 0) copy[n++] = {key, table[i].count.load(std::memory_order_relaxed)};
  }
  std::sort(copy, copy + n, [](const row& a, const row& b) { return a.count > b.count; });
  std::fprintf(stderr, "  top %s:\n", what);
  for (u32 i = 0; i < n && i < rows; i++)
    std::fprintf(stderr, "    img=0x%08X ls=0x%05X  %lld\n", static_cast<u32>(copy[i].key >> 32),
                 static_cast<u32>(copy[i].key & SPU_LS_MASK), static_cast<long long>(copy[i].count));
  for (u32 i = 0; i < STAT_KEYS; i++) {
    table[i].key.store(0, std::memory_order_relaxed);
    table[i].count.store(0, std::memory_order_relaxed);
  }
}

// Every 65,536 steps: the report, once S seconds have passed since the last one. The
// first boundary starts the clock, and the step count with it, so the first rate is
// over the same stretch as its time.
void stat_maybe_report(u32 seconds) {
  constexpr u64 ns_per_s = 1000000000ull;
  const u64 now = spu_clock_ns();
  u64 since = g_stat_since.load(std::memory_order_relaxed);
  if (since == 0) {
    if (g_stat_since.compare_exchange_strong(since, now, std::memory_order_relaxed)) g_stat_steps.store(0, std::memory_order_relaxed);
    return;
  }
  if (now - since < static_cast<u64>(seconds) * ns_per_s || g_stat_reporting.exchange(1, std::memory_order_acquire) != 0) return;
  const double elapsed = static_cast<double>(now - since) / static_cast<double>(ns_per_s);
  const u64 steps = g_stat_steps.exchange(0, std::memory_order_relaxed);
  std::fprintf(stderr, "[spu-interp] %.1fM steps/s over %lds\n", static_cast<double>(steps) / elapsed / 1e6,
               static_cast<long>(elapsed));
  stat_top("pages (steps)", g_pages, 6);
  stat_top("entries (calls)", g_entries, 8);
  g_stat_since.store(now, std::memory_order_relaxed);
  g_stat_reporting.store(0, std::memory_order_release);
}

// ---- The gate trace (QOPH_CRI_GATE1TRACE) --------------------------------------------------
diag_budget g_gate1_lines;
bool in_gate1(u32 pc) { return pc >= GATE1_LO && pc <= GATE1_HI; }
void gate1_report(const spu_context* ctx, u32 from, u32 to) {
  const u32 at = ctx->gpr[3].w[0] & 0x3FFF0;
  std::fprintf(stderr,
               "[gate1] left 0x%05X for 0x%05X r3=%08X r4=%08X r5=%08X r6=%08X r0=%08X r1=%08X ls[r3]=%08X %08X %08X %08X "
               "%08X %08X\n",
               from, to, ctx->gpr[3].w[0], ctx->gpr[4].w[0], ctx->gpr[5].w[0], ctx->gpr[6].w[0], ctx->gpr[0].w[0],
               ctx->gpr[1].w[0], spu_ls_word(ctx, at), spu_ls_word(ctx, at + 4), spu_ls_word(ctx, at + 8),
               spu_ls_word(ctx, at + 12), spu_ls_word(ctx, (at + 16) & SPU_LS_MASK), spu_ls_word(ctx, (at + 20) & SPU_LS_MASK));
}

// The per-step diagnostics of the watch switches; `prev` is the PC of the step before.
void watch_step(const interp_switches& sw, const spu_context* ctx, u32 at, u32* prev) {
  if (sw.stats != 0) {
    stat_count(g_pages, stat_key(ctx->resv.image_id, at & ~0x3FFu));
    if (g_stat_steps.fetch_add(1, std::memory_order_relaxed) % STAT_REPORT_STEPS == STAT_REPORT_STEPS - 1)
      stat_maybe_report(sw.stats);
  }
  if (sw.gate1 != 0 && *prev != ~0u && in_gate1(*prev) && !in_gate1(at) && g_gate1_lines.take(sw.gate1))
    gate1_report(ctx, *prev, at);
  *prev = at;
}

struct call { std::atomic<u32> from{0}, to{0}; };
call g_calls[SPU_INTERP_CALL_RING];
std::atomic<u32> g_call_count{0};
std::atomic<u32> g_trace_pcs[TRACE_PCS];
std::atomic<u32> g_trace_next{0};
std::atomic<u32> g_trace_reports{0};
std::atomic<u32> g_last_pc{0};
std::atomic<u64> g_last_steps{0};

void print_last_pcs() {
  const u32 end = g_trace_next.load(std::memory_order_relaxed);
  const u32 n = end < TRACE_PCS ? end : TRACE_PCS;
  for (u32 i = end - n; i != end; i++) std::fprintf(stderr, " %05X", g_trace_pcs[i % TRACE_PCS].load(std::memory_order_relaxed));
  std::fputc('\n', stderr);
}

bool taskset_call_due(const spu_context* ctx) {
  return ctx->pc == LS_TASKSET_SYSCALL &&
         (ctx->resv.image_id == TASKSET_IMAGE || (ctx->pm_flag && spu_ls_word(ctx, LS_TASKSET_SYSCALL_WORD) == LS_TASKSET_SYSCALL));
}

// The step-cap report, with the first word of each of the taskset context's six 16-byte
// bitmaps at LS 0x2700 (running, ready, pending, enabled, signalled, waiting).
void stepcap_report(const spu_context* ctx, u64 steps) {
  std::fprintf(stderr, "[spu-trace] STEPCAP pc=0x%05X after %llu steps; last %d PCs:", ctx->pc & SPU_LS_MASK,
               static_cast<unsigned long long>(steps), static_cast<int>(TRACE_PCS));
  print_last_pcs();
  std::fprintf(stderr,
               "[spu-trace] LS ctx: RUN=%08X READY=%08X PEND=%08X ENA=%08X SIG=%08X WAIT=%08X | 2790=%08X 2794=%08X "
               "27D8=%08X 2FB0=%08X\n",
               spu_ls_word(ctx, 0x2700), spu_ls_word(ctx, 0x2710), spu_ls_word(ctx, 0x2720), spu_ls_word(ctx, 0x2730),
               spu_ls_word(ctx, 0x2740), spu_ls_word(ctx, 0x2750), spu_ls_word(ctx, 0x2790), spu_ls_word(ctx, 0x2794),
               spu_ls_word(ctx, 0x27D8), spu_ls_word(ctx, 0x2FB0));
}

}  // namespace

void spu_interp_call_ring_add(u32 from, u32 to) {
  const u32 i = g_call_count.fetch_add(1, std::memory_order_relaxed) % SPU_INTERP_CALL_RING;
  g_calls[i].from.store(from, std::memory_order_relaxed);
  g_calls[i].to.store(to, std::memory_order_relaxed);
}

void spu_interp_unimplemented(spu_context* ctx, const char* name, u32 word) {
  std::fprintf(stderr, "[spu_interp] unimplemented op '%s' (0x%08X) at LS 0x%05X\n", name, word, ctx->pc & SPU_LS_MASK);
  ctx->run_state = 4;
}

void spu_interp_halt_report(const spu_context* ctx) {
  if (!switches().calltrace) return;
  std::fprintf(stderr, "[SPU-TRACE] halt at LS 0x%05X; last %d calls (from->to):\n", ctx->pc & SPU_LS_MASK,
               static_cast<int>(SPU_INTERP_CALL_RING));
  const u32 end = g_call_count.load(std::memory_order_relaxed);
  const u32 n = end < SPU_INTERP_CALL_RING ? end : SPU_INTERP_CALL_RING;
  for (u32 i = end - n; i != end; i++) {
    const call& c = g_calls[i % SPU_INTERP_CALL_RING];
    std::fprintf(stderr, "   0x%05X -> 0x%05X\n", c.from.load(std::memory_order_relaxed), c.to.load(std::memory_order_relaxed));
  }
}

u32 spu_interp_run(spu_context* ctx, u32 pc, u32 stop_pc) {
  ctx->pc = pc & 0x3FFFC;
  ctx->run_state = 1;
  const interp_switches& sw = switches();
  u64 steps = 0;
  u32 prev = ~0u;  // the PC of the step before (the gate trace)
  if (VM_UNLIKELY(sw.stats != 0)) stat_entry(ctx, ctx->pc);
  for (;;) {
    while (taskset_call_due(ctx)) {
      const i32 image = ctx->resv.image_id;
      ctx->resv.image_id = TASKSET_IMAGE;
      if (g_spu_spurs_hooks.taskset_syscall) g_spu_spurs_hooks.taskset_syscall(ctx);
      ctx->resv.image_id = image;
      ctx->pc = ctx->gpr[0].w[0] & 0x3FFFC;
    }
    const u32 at = ctx->pc & 0x3FFFC;
    if (ctx->resv.image_id >= 0 && ((stop_pc != 0 && at == stop_pc) || spu_lookup_cached(ctx, at))) {
      g_last_steps.store(steps, std::memory_order_relaxed);
      return at;
    }
    g_last_pc.store(at, std::memory_order_relaxed);
    if (VM_UNLIKELY(sw.watch)) watch_step(sw, ctx, at, &prev);
    if (VM_UNLIKELY(sw.trace != 0))
      g_trace_pcs[g_trace_next.fetch_add(1, std::memory_order_relaxed) % TRACE_PCS].store(at, std::memory_order_relaxed);
    ++steps;
    if (VM_UNLIKELY(sw.trace != 0 && steps == sw.stepcap)) {
      if (g_trace_reports.fetch_add(1, std::memory_order_relaxed) < sw.trace) stepcap_report(ctx, steps);
      g_last_steps.store(steps, std::memory_order_relaxed);
      return SPU_INTERP_STEPCAP_STOP;
    }
    if (spu_interp(ctx) == 0) continue;
    // A program's receive-event stop takes the pending event and goes on.
    if (ctx->stop_code == STOP_RECEIVE_EVENT && ctx->run_state == 2 && spu_interp_take_pending_event(ctx)) {
      ctx->run_state = 1;
      continue;
    }
    if (VM_UNLIKELY(sw.trace != 0) && g_trace_reports.fetch_add(1, std::memory_order_relaxed) < sw.trace) {
      std::fprintf(stderr, "[spu-trace] halt stop=0x%X pc=0x%05X after %llu steps; last %d PCs:", ctx->stop_code,
                   ctx->pc & SPU_LS_MASK, static_cast<unsigned long long>(steps), static_cast<int>(TRACE_PCS));
      print_last_pcs();
    }
    g_last_steps.store(steps, std::memory_order_relaxed);
    return ctx->stop_code;
  }
}

u32 spu_interp_enter(spu_context* ctx, u32 pc) { return spu_interp_run(ctx, pc, 0); }

u32 spu_interp_last_pc() { return g_last_pc.load(std::memory_order_relaxed); }
u64 spu_interp_last_steps() { return g_last_steps.load(std::memory_order_relaxed); }

void spu_interp_reset_for_tests() {
  g_switches.reset();
  g_call_count.store(0);
  g_trace_next.store(0);
  g_trace_reports.store(0);
  g_last_pc.store(0);
  g_last_steps.store(0);
  for (stat_row* t : {g_pages, g_entries})
    for (u32 i = 0; i < STAT_KEYS; i++) {
      t[i].key.store(0);
      t[i].count.store(0);
    }
  g_stat_steps.store(0);
  g_stat_since.store(0);
  g_gate1_lines.seen.store(0);
}
