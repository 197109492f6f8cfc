// The SPU interpreter's driver loop, its process-wide diagnostic records (the call ring,
// the last PCs, the step count) and its switches. The records are shared by every SPU
// thread that interprets: indices are bounded and counters atomic, so concurrent
// threads can at worst garble a diagnostic line, never write outside a record.
#include <atomic>
#include <cstdio>

#include "guest_endian.h"
#include "ppu/env_switch.h"
#include "spu/spu_hooks.h"
#include "spu/spu_interp.h"
#include "spu/spu_lookup.h"
#include "spu/spu_run_internal.h"

namespace {

constexpr u32 LS_TASKSET_SYSCALL = 0xA70;       // the SPURS taskset call's entry
constexpr u32 LS_TASKSET_SYSCALL_WORD = 0x27C4;  // holds 0xA70 in a policy module's LS
constexpr i32 TASKSET_IMAGE = 22;
constexpr u32 TRACE_PCS = 64;                    // PCs QOPH_SPU_TRACE keeps

struct interp_switches {
  u64 stepcap;     // SPU_STEPCAP (0: none)
  u32 trace;       // QOPH_SPU_TRACE: step caps and stops that print the last PCs
  bool calltrace;  // SPU_CALLTRACE
};
env_switch_table<interp_switches> g_switches;
const interp_switches& switches() {
  return g_switches.get([] {
    return interp_switches{env_u64("SPU_STEPCAP", 0, 0), env_u32("QOPH_SPU_TRACE", 0, 0), env_present("SPU_CALLTRACE")};
  });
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
    if (VM_UNLIKELY(sw.trace != 0))
      g_trace_pcs[g_trace_next.fetch_add(1, std::memory_order_relaxed) % TRACE_PCS].store(at, std::memory_order_relaxed);
    ++steps;
    if (VM_UNLIKELY(sw.trace != 0 && steps == sw.stepcap)) {
      if (g_trace_reports.fetch_add(1, std::memory_order_relaxed) < sw.trace) stepcap_report(ctx, steps);
      g_last_steps.store(steps, std::memory_order_relaxed);
      return SPU_INTERP_STEPCAP_STOP;
    }
    if (spu_interp(ctx) == 0) continue;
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
}
