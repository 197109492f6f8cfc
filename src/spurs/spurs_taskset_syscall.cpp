// The taskset system call a task reaches at LS 0xA70 (call number in r3 word 0 & 0xF,
// answered in r3 word 0): WAIT_SIGNAL (2) parks the task until its signal, exit (0)
// ends its run; every other number answers 0. And the entry of the taskset policy
// image, which this runtime does not carry.
#include <cstdio>

#include "ppu/ppu_diag.h"
#include "spu/spu_lockstep.h"
#include "spu_entry.h"
#include "spurs/spurs.h"
#include "spurs/spurs_event_flag.h"
#include "spurs/spurs_internal.h"
#include "spurs/spurs_switch.h"
#include "spurs/spurs_task.h"
#include "spurs/spurs_taskset.h"

namespace {

// Serves a task's system call from its SPU context: the number is decoded, optionally traced to
// stderr, and then the call waits, halts the SPU or simply returns. A wait works from three local
// store words, the taskset, the task and the wait object, so they must be in place before the
// call. r3 word 0 is both the input and the answer, and it is overwritten only once a wait has
// finished.
constexpr u32 CALL_EXIT = 0;
constexpr u32 CALL_WAIT_SIGNAL = 2;
constexpr u32 LS_TASKSET = 0x27BC;
constexpr u32 LS_TASK = 0x27D4;
constexpr u32 LS_WAIT_OBJECT = 0x2FDC;
constexpr i32 IMAGE_MIDDLEWARE = 22;

diag_budget g_call_reports, g_cri_exit_reports, g_arg_reports;

void wait_signal(spu_context* ctx) {
  const u8* ls = ctx->ls_ptr;
  const u32 taskset = be_load32(ls + LS_TASKSET);
  const u32 task = be_load32(ls + LS_TASK);
  // The low four bits are dropped: 0x30012345 becomes 0x30012340.
  const u32 object = be_load32(ls + LS_WAIT_OBJECT) & ~0xFu;
  spurs_task_spu_reply(object);
  if (taskset != 0) {
    // A nonzero take means a wake was already pending, so the task goes on without parking or
    // blocking.
    if (spurs_taskset_pending_wake_take(taskset) == 0) {
      // The lockstep is given up for the whole blocking stretch and taken back only after the
      // unpark, so a sleeping task does not hold it.
      spu_lockstep_release(ctx);
      spurs_task_park(taskset, task, object);
      spurs_task_wait_signal(taskset, task);
      spurs_task_unpark(taskset, task);
      spu_lockstep_acquire(ctx);
    }
    // Runs after a consumed pending wake as well as after a real wait; only a zero taskset skips
    // it.
    spurs_event_flag_deliver_owed(object);
  }
}

}  // namespace

void spurs_taskset_syscall(spu_context* ctx) {
  const u32 raw = ctx->gpr[3].w[0];
  // Only the low four bits select the call, so a raw value of 0x12 is also a wait; the reports
  // print both values.
  const u32 call = raw & 0xF;
  // 1.
  const spurs_task_switches& sw = spurs_task_sw();
  // The budget is drawn first, whatever the image. Once it is spent, only the image chosen by
  // syscall_img is still reported, and a negative syscall_img chooses none.
  if (g_call_reports.take(SPURS_SYSCALL_REPORTS) || (sw.syscall_img >= 0 && ctx->resv.image_id == sw.syscall_img)) {
    const u8* o = ctx->ls_ptr + LS_WAIT_OBJECT;
    std::fprintf(stderr,
                 "[spu] SPURS taskset syscall num=%u (raw=0x%X args=0x%08X) image=%d link/r0=0x%05X "
                 "wobj@2FDC=0x%02X%02X%02X%02X\n",
                 call, raw, ctx->gpr[4].w[0], ctx->resv.image_id, ctx->gpr[0].w[0] & 0x3FFFF, o[0], o[1], o[2], o[3]);
  }
  // The switch is tested first, so the budget stays untouched while it is off.
  if (sw.syscall_arg && g_arg_reports.take(SPURS_SYSCALL_ARG_REPORTS)) {
    const u8* a = ctx->ls_ptr + 0x2FD0;
    std::fprintf(stderr,
                 "[spu] syscall num=%u LS[0x2FD0]=%02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X "
                 "img=%d\n",
                 call, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15],
                 ctx->resv.image_id);
    std::fflush(stderr);
  }
  // 2.
  if (call == CALL_WAIT_SIGNAL) wait_signal(ctx);
  ctx->gpr[3].w[0] = 0;
  if (call != CALL_EXIT) return;
  // 3.
  if (ctx->resv.image_id == IMAGE_MIDDLEWARE) {
    host_thread_state* t = host_thread();
    // The count belongs to the host thread and is raised before the test: the first exit gives 1
    // and returns, the second gives 2 and halts.
    const u32 n = ++t->spurs_cri_exits;
    if (n == 1) return;  // its first exit goes on with the task
    if (g_cri_exit_reports.take(SPURS_CRI_EXIT_REPORTS))
      std::fprintf(stderr, "[spu] cri task EXIT #%d -- halting (was spinning)\n", static_cast<int>(n));
    spu_halt(ctx);
    return;
  }
  // Set before the halt; the middleware branch above halts without changing run_state.
  ctx->run_state = 2;
  spu_halt(ctx);
}

void spurs_taskset_policy_stub(spu_context*) {
  std::fprintf(stderr,
               "[spu] tsp_spu_func_00000A00 stub called -- this port was built without the qoph lifted taskset policy "
               "module\n");
}
