// The indirect-branch dispatcher: the SPURS entry points it serves itself, the lookup,
// and the policy for a PC without a translation.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "guest_endian.h"
#include "guest_program.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "spu/spu_diag.h"
#include "spu/spu_hooks.h"
#include "spu/spu_interp.h"
#include "spu/spu_limits.h"
#include "spu/spu_lookup.h"
#include "spu/spu_microstep.h"
#include "spu/spu_registry.h"
#include "spu/spu_run_internal.h"

namespace {

// LS addresses of the SPURS kernel interface.
constexpr u32 LS_TASKSET_SYSCALL = 0xA70;
constexpr u32 LS_TASKSET_SYSCALL_WORD = 0x27C4;
constexpr u32 LS_PM_POLL = 0x9D0;
constexpr u32 LS_PM_EXIT = 0x9C0;
constexpr u32 LS_SPURS_EA = 0x1C4;
constexpr u32 LS_POLL_W = 0x1DC;
constexpr u32 LS_POLL_X = 0x1C8;
constexpr u32 LS_SPURS_COPY = 0x100;
constexpr u32 LS_JOB_BASE = 0x4000;
constexpr u32 LS_JOB_ENTRY_WORD = 0x4010;
constexpr u32 LS_JOB_LIMIT = 0x3E000;
constexpr u32 LS_JOB_MANAGER = 0x3FF00;

struct dispatch_switches {
  bool pm_trace;          // SPURS_PM_TRACE
  bool interp_unlifted;   // SPU_INTERP_UNLIFTED
  bool poll_trace;        // SPU_POLLTRACE
};
env_switch_table<dispatch_switches> g_switches;
const dispatch_switches& switches() {
  return g_switches.get([] {
    return dispatch_switches{env_present("SPURS_PM_TRACE"), env_present("SPU_INTERP_UNLIFTED"),
                             env_present("SPU_POLLTRACE")};
  });
}

diag_budget g_poll_lines, g_wws_lines, g_jm_lines, g_stop_lines, g_interp_lines, g_ls0_lines;
diag_every g_exit_count;
std::atomic<u64> g_indirect_branches{0};
constexpr u64 POLLTRACE_EVERY = 2000000;

void poll_trace(u32 pc) {
  u64 n = g_indirect_branches.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n % POLLTRACE_EVERY == 0)
    std::fprintf(stderr, "[ibranch] %llu indirect branches; current target=0x%05X run=%llu\n",
                 static_cast<unsigned long long>(n), pc, static_cast<unsigned long long>(spu_run_count()));
}
diag_budget g_unresolved_lines[64];

std::mutex g_unlifted_mutex;
u32 g_unlifted_pcs[SPU_UNLIFTED_REPORTS];
u32 g_unlifted_count = 0;

bool unlifted_first_report(u32 pc) {
  std::lock_guard<std::mutex> guard(g_unlifted_mutex);
  for (u32 i = 0; i < g_unlifted_count; ++i)
    if (g_unlifted_pcs[i] == pc) return false;
  if (g_unlifted_count >= SPU_UNLIFTED_REPORTS) return false;
  g_unlifted_pcs[g_unlifted_count++] = pc;
  return true;
}

void ls_words_line(const spu_context* ctx, u32 at) {
  std::fprintf(stderr, "      LS[0x%05X]:", at);
  for (u32 i = 0; i < 8 && at + 4 * i + 4 <= SPU_LS_SIZE; ++i) {
    const u8* p = ctx->ls_ptr + at + 4 * i;
    std::fprintf(stderr, " %02X%02X%02X%02X", p[0], p[1], p[2], p[3]);
  }
  std::fprintf(stderr, "\n");
}

void unlifted_report(spu_context* ctx, u32 pc) {
  u32 lr = ctx->gpr[0].w[0] & SPU_LS_MASK;
  std::fprintf(stderr, "[spu] img=%d branched into unlifted LS 0x%05X (lr=0x%05X) -- ending the job\n",
               ctx->resv.image_id, pc, lr);
  std::fprintf(stderr, "      last dispatched PCs (oldest first):");
  u32 pcs[HOST_SPU_PC_RING];
  u32 n = spu_pc_history_copy(pcs, HOST_SPU_PC_RING);
  for (u32 i = 0; i < n; ++i) std::fprintf(stderr, " 0x%05X", pcs[i] & SPU_LS_MASK);
  std::fprintf(stderr, "\n");
  ls_words_line(ctx, pc & 0x3FFFC);
  ls_words_line(ctx, lr & 0x3FFFC);
}

void unresolved(spu_context* ctx, u32 pc) {
  i32 image = ctx->resv.image_id;
  u32 slot = image >= 0 && image < 64 ? static_cast<u32>(image) : 0;
  if (g_unresolved_lines[slot].take(12))
    std::fprintf(stderr, "[SPU] BRANCH-TO-0 unresolved pc=0x%05X image=%d lr=0x%05X\n", pc, image,
                 ctx->gpr[0].w[0] & SPU_LS_MASK);
  spu_miss_dump(ctx, pc);
  ctx->run_state = 4;
}

void set_r3(spu_context* ctx, u32 v) { ctx->gpr[3] = {{v, 0, 0, 0}}; }

// Policy-module poll at LS 0x9D0: the kernel's choice in r3, the SPURS instance's
// first line copied to LS 0x100, and back to the caller.
void pm_poll(spu_context* ctx, host_thread_state* t) {
  u32 polls = ++t->spu_pm_polls;
  u32 s = spu_ls_word(ctx, LS_SPURS_EA);
  u32 w = spu_ls_word(ctx, LS_POLL_W);
  u32 x = spu_ls_word(ctx, LS_POLL_X);
  u32 (*choice)(u32, u32, u32) = g_spu_spurs_hooks.kernel_choice;
  set_r3(ctx, choice && s != 0 ? choice(s, w, x) : w);
  if (s != 0 && vm_base) std::memcpy(ctx->ls_ptr + LS_SPURS_COPY, vm_base + s, 128);
  ctx->pc = ctx->gpr[0].w[0] & SPU_LS_MASK;
  if (switches().pm_trace && (polls < 5 || polls % 4096 == 0) && g_poll_lines.take(64))
    std::fprintf(stderr, "[spurs-pm] poll #%u (r3=0x%08X) -> continue\n", polls, ctx->gpr[3].w[0]);
}

void pm_exit(spu_context* ctx, host_thread_state* t) {
  t->spu_pm_exited = 1;
  if (switches().pm_trace) {
    u64 n = g_exit_count.seen.fetch_add(1, std::memory_order_relaxed);
    if (n < 65 || n % 4096 == 0)
      std::fprintf(stderr, "[spurs-pm] exit-to-kernel#%lu (r3=0x%08X polls=%u)\n", static_cast<unsigned long>(n),
                   ctx->gpr[3].w[0], t->spu_pm_polls);
  }
  ctx->run_state = 2;
  spu_halt(ctx);
}

// Step 8: no translation at pc.
void dispatch_miss(spu_context* ctx, host_thread_state* t, u32 pc) {
  u32 word = spu_ls_word(ctx, pc);
  if (pc <= 0x3FFFC && (word >> 21) == 0) {  // a stop instruction
    ctx->stop_code = word & 0x3FFF;
    if (g_stop_lines.take(8))
      std::fprintf(stderr, "[spu] img=%d exit: synthesised stop 0x%04X at LS 0x%05X\n", ctx->resv.image_id,
                   ctx->stop_code, pc);
    spu_halt(ctx);
    return;
  }
  if (!ctx->pm_flag && pc >= SPU_UNLIFTED_LS_BASE) {
    if (unlifted_first_report(pc)) unlifted_report(ctx, pc);
    if (switches().interp_unlifted && word != 0) {
      if (g_interp_lines.take(8))
        std::fprintf(stderr, "[spu] img=%d interpreting unlifted LS 0x%05X (runtime-loaded code)\n",
                     ctx->resv.image_id, pc);
      spu_interp_enter(ctx, pc);
      // Translated code reached: it is dispatched next; a stop or a step cap ends the run.
      if (ctx->run_state == 1 && ctx->resv.image_id >= 0 && spu_lookup_full(ctx, ctx->pc & SPU_LS_MASK)) {
        t->spu_pending = spu_dispatch;
        return;
      }
    }
    spu_halt(ctx);
    return;
  }
  if (!ctx->pm_flag && pc == 0 && ctx->resv.image_id > 0) {
    if (g_ls0_lines.take(8))
      std::fprintf(stderr, "[spurs-job] img=%d returned to the job manager (branch to LS 0) -- job complete\n",
                   ctx->resv.image_id);
    spu_exit_trace_report(ctx);
    spu_halt(ctx);
    return;
  }
  if (spu_prof_on() && g_spu_spurs_hooks.prof_on_dispatch) g_spu_spurs_hooks.prof_on_dispatch(ctx, pc);
  if (!spu_microstep(ctx, t)) unresolved(ctx, ctx->pc & SPU_LS_MASK);
}

// Steps 6 to 8, after the lookup: the job manager's address, a found target, a miss.
VM_NOINLINE void dispatch_after_lookup(spu_context* ctx, host_thread_state* t, u32 pc, spu_fn f) {
  if (!ctx->pm_flag && pc == LS_JOB_MANAGER) {
    if (g_jm_lines.take(4)) std::fprintf(stderr, "[spurs-job] img=%d returned to the job manager \n", ctx->resv.image_id);
    spu_halt(ctx);
    return;
  }
  if (f != nullptr) {
    if (spu_prof_on() && g_spu_spurs_hooks.prof_on_dispatch) g_spu_spurs_hooks.prof_on_dispatch(ctx, pc);
    return f(ctx);
  }
  dispatch_miss(ctx, t, pc);
}

// Steps 2 to 4: the SPURS entry points, served here instead of by a lookup, and the
// job entry of the policy module; then the lookup and the rest.
VM_NOINLINE void dispatch_spurs(spu_context* ctx, host_thread_state* t, u32 pc) {
  i32 image = ctx->resv.image_id;
  if (switches().poll_trace) poll_trace(pc);
  if (pc == LS_TASKSET_SYSCALL && spu_ls_word(ctx, LS_TASKSET_SYSCALL_WORD) == LS_TASKSET_SYSCALL &&
      (ctx->pm_flag || (!spu_lookup_cache(pc, image) && (ctx->overlay_image == 0 || !spu_lookup_cache(pc, ctx->overlay_image))))) {
    if (g_spu_spurs_hooks.taskset_syscall) g_spu_spurs_hooks.taskset_syscall(ctx);
    ctx->pc = ctx->gpr[0].w[0] & SPU_LS_MASK;
    return;
  }
  if (ctx->pm_flag) {
    if (pc == LS_PM_POLL) return pm_poll(ctx, t);
    if (pc == LS_PM_EXIT) return pm_exit(ctx, t);
    if (image == 1 && pc >= LS_JOB_BASE && pc < LS_JOB_LIMIT && spu_signatures_present() &&
        pc == spu_ls_word(ctx, LS_JOB_ENTRY_WORD) + LS_JOB_BASE) {
      i32 ovl = spurs_overlay_signature_find(ctx->ls_ptr + LS_JOB_BASE);
      if (ovl != ctx->overlay_image) {
        ctx->overlay_image = ovl;
        ctx->overlay_gen++;
        if (ovl != 0 && g_wws_lines.take(32))
          std::fprintf(stderr, "[spu-ovl] WWS fixed job entry at LS 0x%05X -> overlay image %d\n", pc, ovl);
      }
    }
  }
  dispatch_after_lookup(ctx, t, pc, spu_lookup_cached_on(t, ctx, pc));
}

}  // namespace

// The common case (a lifted target of a plain context, profiler off) is the lookup
// and a tail call; every rarer case leaves for a helper of its own.
void spu_dispatch(spu_context* ctx) {
  host_thread_state* t = spu_thread(ctx);  // one load: no thread_local access
  u32 pc = ctx->pc &= SPU_LS_MASK;
  // Step 1: a return from interrupt applies only while the in-interrupt flag is set.
  if (VM_UNLIKELY(ctx->in_interrupt != 0)) {
    spu_interrupt_return(ctx);  // may jump to the drain that took the interrupt
    pc = ctx->pc &= SPU_LS_MASK;
  }
  if (VM_UNLIKELY(pc == LS_TASKSET_SYSCALL || ctx->pm_flag != 0 || switches().poll_trace))
    return dispatch_spurs(ctx, t, pc);
  spu_fn f = spu_lookup_cached_on(t, ctx, pc);
  if (VM_UNLIKELY(f == nullptr || pc == LS_JOB_MANAGER || spu_prof_on())) return dispatch_after_lookup(ctx, t, pc, f);
  return f(ctx);
}


void spu_dispatch_reset_for_tests() {
  g_switches.reset();
  g_indirect_branches.store(0);
}
