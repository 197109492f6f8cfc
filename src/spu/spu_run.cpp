// The SPU run driver: the jump point that halts and restarts return to, the
// continuation trampoline, the call drain after every SPU call, and the recursion guard.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "guest_endian.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "spu/spu_diag.h"
#include "spu/spu_flow.h"
#include "spu/spu_hooks.h"
#include "spu/spu_interrupt.h"
#include "spu/spu_limits.h"
#include "spu/spu_lockstep.h"
#include "spu/spu_lookup.h"
#include "spu/spu_run_internal.h"
#include "spu/spu_run_reset.h"

namespace {

// Why a non-local exit jumped to the driver.
constexpr u32 DRIVER_HALT = 1;
constexpr u32 DRIVER_RESTART = 2;

struct run_switches {
  bool stop_halts;  // QOPH_STOP_HALT
  bool no_ls0_end;  // SPU_NO_LS0_END
  bool tailret;     // SPU_TAILRET begins with "1"
  bool argwatch;    // SPU_ARGWATCH
};
env_switch_table<run_switches> g_switches;

const run_switches& switches() {
  return g_switches.get([] {
    run_switches s{};
    s.stop_halts = env_present("QOPH_STOP_HALT");
    s.no_ls0_end = env_present("SPU_NO_LS0_END");
    const char* tr = env_text("SPU_TAILRET");
    // Only the first character counts, so "1" and "10" turn it on while "0" and "yes" leave it
    // off. The direct tail-call decision below is stricter: "yes" there still turns direct calls
    // off.
    s.tailret = tr && tr[0] == '1';
    s.argwatch = env_present("SPU_ARGWATCH");
    return s;
  });
}

// Direct tail calls: decided once per process, with the reason logged when off.
env_switch_table<bool> g_direct;

std::atomic<u32> g_depth_limit{0};  // 0 until read
std::mutex g_depth_mutex;
// Shared by all threads under g_depth_mutex. The count is not wrapped; the slot is the count
// modulo the ring size, so the newest PCs overwrite the oldest.
u32 g_depth_ring[SPU_DEPTH_RING];
u32 g_depth_ring_count = 0;
std::atomic<bool> g_depth_reported{false};

std::atomic<u64> g_runs{0};

diag_budget g_rwh_lines, g_argwatch_lines, g_job_ls0_lines, g_halt_lines, g_drain_resume_lines;

// Zero marks a limit that has not been read, so a configured 0 is replaced by the default before
// it is stored. Threads racing on the first call read the same setting and store the same value.
u32 depth_limit() {
  u32 limit = g_depth_limit.load(std::memory_order_acquire);
  if (VM_LIKELY(limit != 0)) return limit;
  limit = env_u32("SPU_HOST_DEPTH_MAX", SPU_HOST_DEPTH_DEFAULT, 0);
  if (limit == 0) limit = SPU_HOST_DEPTH_DEFAULT;
  g_depth_limit.store(limit, std::memory_order_release);
  return limit;
}

// Runs continuations until none is pending. A continuation that wants a successor leaves it in
// spu_pending and returns here, so a long chain of tail calls reuses this one host frame instead
// of nesting.
void trampoline(spu_context* ctx, host_thread_state* t) {
  const run_switches& sw = switches();
  while (spu_fn f = t->spu_pending) {
    // With SPU_TAILRET on and a lifted call still open, a PC equal to the link register (r0)
    // counts as a return. The exclusive-or under the mask compares only the LS address bits. The
    // continuation stays pending for the caller.
    if (VM_UNLIKELY(sw.tailret) && ctx->host_depth != 0 && ((ctx->pc ^ ctx->gpr[0].w[0]) & SPU_LS_MASK) == 0) return;
    // Cleared before the call because f may store its own successor; clearing it afterwards would
    // lose that one.
    t->spu_pending = nullptr;
    spu_lockstep_tick(ctx);
    spu_note_dispatch(ctx, t);
    if (ctx->irq_enabled) {
      if ((ctx->event_mask & std::atomic_ref<u32>(ctx->resv.event_status).load()) != 0)
        f = spu_interrupt_take(ctx, f);
      else
        spu_irqwait_diag(ctx);
    }
    spu_pc_histogram(ctx);
    t->spu_tramp_ring[t->spu_tramp_count++ % HOST_SPU_TRAMP_RING] = ctx->pc;
    f(ctx);
  }
}

// The jump point lives in this frame for the whole run; halts and restarts come back
// here without unwinding the translated frames in between (they own nothing).
VM_NOINLINE int drive(spu_fn entry, spu_context* ctx, host_thread_state* t) {
  t->spu_driver_reason = 0;
  // The first pass returns 0 and runs the entry; a later jump lands here with a non-zero value and
  // the reason in the thread block. The buffer stays usable for as long as this frame lives, so
  // one run can restart many times.
  if (VM_SETJMP(t->spu_driver_jump) == 0) {
    entry(ctx);
    if (switches().argwatch && g_argwatch_lines.take(8))
      std::fprintf(stderr, "[argwatch] after entry(): img=%d pc=0x%05X r2=0x%08X r3=0x%08X r4=0x%08X\n",
                   ctx->resv.image_id, ctx->pc & SPU_LS_MASK, ctx->gpr[2].w[0], ctx->gpr[3].w[0], ctx->gpr[4].w[0]);
    spu_depth_check(ctx);
  } else if (t->spu_driver_reason == DRIVER_RESTART) {
    // The abandoned translated frames never undo their own bookkeeping, so the depth, the pending
    // continuation and the drain address are cleared here. ctx->pc is kept, and spu_dispatch
    // resumes from it.
    ctx->host_depth = 0;
    t->spu_pending = nullptr;
    ctx->drain_return_pc = 0;
    spu_dispatch(ctx);
    spu_depth_check(ctx);
  } else {
    t->spu_pending = nullptr;
    return 1;
  }
  trampoline(ctx, t);
  return 0;
}

}  // namespace

void spu_direct_tailcalls_init() {
  g_direct.get([] {
    static const char* const k_off_switches[] = {"SPU_LOCKSTEP", "SPU_TAILRET",    "SPU_PCHIST",   "SPU_NO_LS0_END",
                                                 "SPU_EXITTRACE", "SPU_STEPTRACE", "SPU_JOBDRAIN", "SPURS_PM_FLOW"};
    if (env_equals("PS3_SPU_DIRECT", "0")) {
      std::fprintf(stderr, "[spu] direct tail calls off (%s)\n", "PS3_SPU_DIRECT=0");
      return false;
    }
    // Any value other than "0" counts: SPU_LOCKSTEP=1 disables direct calls and logs that name,
    // while SPU_LOCKSTEP=0 moves on to the next switch. Only the first match is logged.
    for (const char* name : k_off_switches) {
      const char* v = env_text(name);
      if (v && std::strcmp(v, "0") != 0) {
        std::fprintf(stderr, "[spu] direct tail calls off (%s)\n", name);
        return false;
      }
    }
    return true;
  });
}

bool spu_direct_tailcalls_on() {
  // The table's value is read directly on the next line, so the decision must have been made
  // first.
  spu_direct_tailcalls_init();
  return g_direct.value;
}

void spu_note_dispatch(spu_context* ctx, host_thread_state* t) {
  t->spu_pc_ring[t->spu_pc_count++ % HOST_SPU_PC_RING] = ctx->pc;
  spu_flow_note(ctx, ctx->pc);
  // A run may begin at LS 0: with the count at 0, that dispatch is only counted. A later dispatch
  // to LS 0 goes on to the job-end test, which halts a positive image whose pm_flag is 0.
  if (VM_LIKELY(ctx->dispatch_count == 0 || (ctx->pc & SPU_LS_MASK) != 0)) {
    ctx->dispatch_count++;
    return;
  }
  ctx->dispatch_count++;
  if (switches().no_ls0_end) return;
  if (ctx->resv.image_id > 0 && ctx->pm_flag == 0) {
    if (g_job_ls0_lines.take(8))
      std::fprintf(stderr, "[spurs-job] img=%d branched to LS 0 -- job complete\n", ctx->resv.image_id);
    spu_halt(ctx);
  }
}

// The cheap test made on hot paths; the guard takes the mutex only from half the limit upwards.
// With a limit of 1000, depths from 500 are recorded and 1000 halts the SPU.
void spu_depth_check(spu_context* ctx) {
  u32 limit = g_depth_limit.load(std::memory_order_relaxed);
  if (limit == 0 || ctx->host_depth >= limit / 2) spu_depth_guard(ctx);
}

void spu_depth_guard(spu_context* ctx) {
  u32 limit = depth_limit();
  if (ctx->host_depth < limit / 2) return;
  {
    // The lock's block must end before spu_halt: its long jump skips this frame's cleanup, and the
    // mutex would stay locked for every later caller.
    std::lock_guard<std::mutex> guard(g_depth_mutex);
    g_depth_ring[g_depth_ring_count++ % SPU_DEPTH_RING] = ctx->pc & SPU_LS_MASK;
    if (ctx->host_depth < limit) return;
    if (!g_depth_reported.exchange(true)) {
      std::fprintf(stderr,
                   "[spu-depth] img=%d pc=0x%05X lr=0x%05X host_depth=%u -- lifted call recursion, halting the SPU\n",
                   ctx->resv.image_id, ctx->pc & SPU_LS_MASK, ctx->gpr[0].w[0] & SPU_LS_MASK, ctx->host_depth);
      std::fprintf(stderr, "[spu-depth] recent drain sites (oldest first):");
      u32 n = g_depth_ring_count < SPU_DEPTH_RING ? g_depth_ring_count : SPU_DEPTH_RING;
      // Starts n records back from the newest. If the ring held 4 and 6 PCs had been recorded, n
      // is 4 and the slots read are 2, 3, 0, 1.
      for (u32 i = 0; i < n; ++i)
        std::fprintf(stderr, " %05X", g_depth_ring[(g_depth_ring_count - n + i) % SPU_DEPTH_RING]);
      std::fprintf(stderr, "\n");
    }
  }
  spu_halt(ctx);  // does not come back while a driver runs
}

u64 spu_run_count() { return g_runs.load(std::memory_order_relaxed); }

// Runs an entry to its end on the calling thread and returns 1 after a halt, 0 otherwise. Halts
// land inside drive, which then returns normally, so the restores after it run on both paths.
int spu_run(spu_fn entry, spu_context* ctx) {
  host_thread_state* t = host_thread();
  g_runs.fetch_add(1, std::memory_order_relaxed);
  u32 old_csr = cpu_mxcsr_get();
  u32 run_csr = old_csr | SPU_MXCSR_BITS;
  // The SPU floating-point bits are added to the host's control word only when missing, and the
  // old word is put back at the end so that the caller's arithmetic is unaffected.
  if (run_csr != old_csr) cpu_mxcsr_set(run_csr);
  if (ctx->resv.image_id == 1) {
    u32 n = g_rwh_lines.next();
    if (n < 12)
      std::fprintf(stderr, "[rwh] #%d img=1 ctx=%p r3=%08X r4=%08X entry=%p\n", static_cast<int>(n), static_cast<void*>(ctx),
                   ctx->gpr[3].w[0], ctx->gpr[4].w[0], reinterpret_cast<void*>(entry));
  }
  ctx->in_interrupt = 0;
  ctx->dispatch_count = 0;
  spu_direct_tailcalls_init();
  ctx->host_depth = 0;
  ctx->irq_frame = nullptr;
  ctx->drain_return_pc = 0;
  // A nested run on this thread keeps the outer driver's jump point and gives it back.
  u32 outer_active = t->spu_driver_active;
  vm_jump_buf outer_jump;
  if (outer_active) std::memcpy(&outer_jump, &t->spu_driver_jump, sizeof(vm_jump_buf));
  u32 outer_reason = t->spu_driver_reason;
  t->spu_driver_active = 1;
  t->spu_pending = nullptr;
  // The context carries this thread's block for the run: translated blocks and the
  // dispatcher then reach it without a thread_local access (a call under MinGW).
  host_thread_state* outer_thread = ctx->run_thread;
  ctx->run_thread = t;
  spu_lockstep_enter(ctx);
  int result = drive(entry, ctx, t);
  spu_lockstep_leave(ctx);
  ctx->run_thread = outer_thread;
  // A halt has already cleared the active flag, so it is restored from the saved copy; a nested
  // run would otherwise leave the outer driver unable to halt.
  t->spu_driver_active = outer_active;
  t->spu_driver_reason = outer_reason;
  if (outer_active) std::memcpy(&t->spu_driver_jump, &outer_jump, sizeof(vm_jump_buf));
  if (run_csr != old_csr) cpu_mxcsr_set(old_csr);
  return result;
}

// The drain's own interrupt frame leaves the context when the drain does.
static void pop_frame(spu_context* ctx, spu_irq_frame* frame) {
  // Does nothing when the frame was never installed, so each exit of the drain can call this
  // without checking.
  if (ctx->irq_frame == frame) ctx->irq_frame = frame->prev;
}

// Runs the interrupt handler g with the frame's jump point live: true when an
// interrupt return at a deeper host level jumped back to it, false when g returned.
VM_NOINLINE static bool run_under_frame(spu_context* ctx, spu_irq_frame* frame, spu_fn g) {
  if (VM_SETJMP(frame->jump) != 0) return true;
  if (spu_prof_on() && g_spu_spurs_hooks.prof_on_image_change) g_spu_spurs_hooks.prof_on_image_change(ctx);
  g(ctx);
  return false;
}

// Runs whatever the callee left pending until the PC reaches the return address, then lets the
// translated caller continue. If the PC ends elsewhere, it dispatches there when lifted code
// exists, and otherwise gives up this host stack through spu_nonlocal_return.
void spu_call_drain(spu_context* ctx, u32 return_ls) {
  host_thread_state* t = spu_thread(ctx);
  const u32 r = return_ls & SPU_LS_MASK;
  spu_direct_tailcalls_init();
  spu_depth_check(ctx);
  const u32 saved_drain = ctx->drain_return_pc;
  spu_irq_frame frame{};  // installed only while a handler this drain started runs
  for (;;) {
    spu_fn f = t->spu_pending;
    if (f) {
      // A pending dispatch to the return address is dropped, not run: the translated caller
      // continues at that point itself, and dispatching would execute the same code twice.
      if (f == spu_dispatch && (ctx->pc & SPU_LS_MASK) == r) {
        t->spu_pending = nullptr;
        break;
      }
      t->spu_pending = nullptr;
      ctx->drain_return_pc = r;
      spu_lockstep_tick(ctx);
      spu_note_dispatch(ctx, t);
      if (ctx->irq_enabled && (ctx->event_mask & std::atomic_ref<u32>(ctx->resv.event_status).load()) != 0) {
        spu_fn g = spu_interrupt_take(ctx, f);
        if (!ctx->irq_enabled) {  // taken: g runs the handler under this drain's frame
          // A second interrupt in the same drain finds the frame already linked. Linking it again
          // would make prev point to the frame itself.
          if (ctx->irq_frame != &frame) {
            frame.prev = static_cast<spu_irq_frame*>(ctx->irq_frame);
            frame.depth = ctx->host_depth;
            frame.image = ctx->resv.image_id;
            ctx->irq_frame = &frame;
          }
          if (run_under_frame(ctx, &frame, g)) {  // an interrupt return deeper in the host stack came back
            // The jump abandoned the deeper host frames, so the depth and image noted when the
            // frame was linked are put back. The pending dispatch then resumes at ctx->pc.
            ctx->host_depth = frame.depth;
            ctx->resv.image_id = frame.image;
            t->spu_pending = spu_dispatch;
            pop_frame(ctx, &frame);
            ctx->drain_return_pc = r;
          }
          continue;
        }
      }
      f(ctx);
      continue;
    }
    u32 pc = ctx->pc & SPU_LS_MASK;
    if (pc == r) break;
    if (spu_lookup_cached_on(t, ctx, pc)) {
      if (g_drain_resume_lines.take(8))
        std::fprintf(stderr, "[spu] drain-resume return_pc=0x%05X at lifted entry 0x%05X img=%d depth=%d ovl=%d\n", r, pc,
                     ctx->resv.image_id, static_cast<int>(ctx->host_depth), ctx->overlay_image);
      t->spu_pending = spu_dispatch;
      continue;
    }
    // Must come before spu_nonlocal_return, which jumps away while a driver runs: the context
    // would keep a pointer into this dead stack frame.
    pop_frame(ctx, &frame);
    ctx->drain_return_pc = saved_drain;
    spu_nonlocal_return(ctx);
    return;
  }
  if (spu_prof_on() && g_spu_spurs_hooks.prof_on_drain) g_spu_spurs_hooks.prof_on_drain(ctx, return_ls);
  pop_frame(ctx, &frame);
  ctx->drain_return_pc = saved_drain;
}

void spu_restore_image(spu_context* ctx, i32 image) { ctx->resv.image_id = image; }

void spu_halt(spu_context* ctx) {
  if (ctx->run_state == 4 && g_halt_lines.take(6)) {
    std::fprintf(stderr, "[spu-halt] img=%d pc=0x%05X regs:", ctx->resv.image_id, ctx->pc & SPU_LS_MASK);
    for (int r = 3; r <= 16; ++r) std::fprintf(stderr, " r%d=%08X", r, ctx->gpr[r].w[0]);
    std::fprintf(stderr, " r80=%08X r85=%08X\n", ctx->gpr[80].w[0], ctx->gpr[85].w[0]);
  }
  host_thread_state* t = host_thread();
  if (!t->spu_driver_active) return;
  // Cleared before the jump, so another halt before spu_run restores the flag returns to its
  // caller. spu_nonlocal_return leaves the flag set because its run continues and may still halt.
  t->spu_driver_active = 0;
  t->spu_driver_reason = DRIVER_HALT;
  VM_LONGJMP(t->spu_driver_jump);
}

void spu_stop(spu_context* ctx) {
  ctx->run_state = 2;
  if (switches().stop_halts) spu_halt(ctx);
}

void spu_nonlocal_return(spu_context* ctx) {
  host_thread_state* t = host_thread();
  t->spu_pending = nullptr;
  if (t->spu_driver_active) {
    t->spu_driver_reason = DRIVER_RESTART;
    VM_LONGJMP(t->spu_driver_jump);
  }
  std::fprintf(stderr, "[spu] non-local return outside execution driver at 0x%05X\n", ctx->pc & SPU_LS_MASK);
  ctx->run_state = 4;
}

u32 spu_pc_history_copy(u32* dest, u32 max) {
  host_thread_state* t = host_thread();
  u32 n = t->spu_pc_count < HOST_SPU_PC_RING ? t->spu_pc_count : HOST_SPU_PC_RING;
  if (max < n) n = max;
  // Copies the newest n PCs, oldest first. With 40 recorded, a ring of 32 and max 8, records 32 to
  // 39 are read from slots 0 to 7.
  for (u32 i = 0; i < n; ++i) dest[i] = t->spu_pc_ring[(t->spu_pc_count - n + i) % HOST_SPU_PC_RING];
  return n;
}

void spu_run_reset_for_tests() {
  g_switches.reset();
  spu_interrupt_reset_for_tests();
  spu_dispatch_reset_for_tests();
  g_direct.reset();
  g_depth_limit.store(0);
}
