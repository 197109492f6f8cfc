// Hooks that the SPU runtime keeps and calls, filled by the subsystems that watch what
// SPUs do or serve them (SPURS, EDGE, GCM). The runtime never calls up into those
// subsystems directly: each entry it needs is a slot here, null until its subsystem
// stores a function in its own wiring. A null slot answers "no" or does nothing.
#pragma once
#include "guest_types.h"
#include "spu_context.h"

// After each DMA PUT from a local store into guest memory (done under the lock-line
// lock, with per-line notification), the SPU DMA engine calls this, when set, with the
// transfer's guest address and byte count. GCM initialisation stores its put watch
// here; nothing clears it.
extern void (*spu_dma_put_hook)(u32 ea, u32 size);

struct spu_spurs_hooks {
  // The SPURS kernel's answer to a policy module's poll at LS 0x9D0: the workload it
  // chose for this SPU, given the instance EA and the LS words at 0x1DC and 0x1C8.
  // Null: the poll answers the word at 0x1DC.
  u32 (*kernel_choice)(u32 spurs_ea, u32 ls_1dc, u32 ls_1c8);
  // Called after every SPU atomic put with the line's EA. Null: nothing.
  void (*line_written)(u32 line_ea);
  // The taskset system call a task reaches at LS 0xA70 (call number in r3 lane 0 & 0xF);
  // may halt the SPU. Null: the call is ignored and r3 is left as it is.
  void (*taskset_syscall)(spu_context* ctx);
  // The policy-module context of SPU index 0..5 in the caller's SPURS instance and
  // workload, or null. Null slot: none.
  spu_context* (*pm_context_find)(spu_context* caller, u32 spu_index);
  // Wakes host waiters of a taskset or event-flag object in the line. Null: nothing.
  void (*wake_taskset_waiters)(u32 line_ea);
  // The event queue attached to SPURS event port 1-63, 0 for none. Null: 0.
  u32 (*event_port_queue)(u32 port);
  // Posts to a SPURS pseudo SPU thread's signal register: 0 posted, -1 not such an id.
  // Null: -1.
  i32 (*post_snr)(u32 id, u32 reg, u32 value);
  // The LS copy kept after the last job of the job chain at guest address id, or null.
  const u8* (*job_ls_snapshot)(u32 id);
  // The EDGE profiler. prof_flag points at its enabled flag (null or zero: off, and
  // the dispatcher's test costs one load); while the flag is on, prof_active answers
  // whether it probes (null: yes). The other slots are called only while both say on.
  const u32* prof_flag;
  int (*prof_active)();
  void (*prof_init)();
  void (*prof_on_dispatch)(spu_context* ctx, u32 pc);         // every found target, before micro-stepping
  void (*prof_on_drain)(spu_context* ctx, u32 return_ls);     // a call drain finished
  void (*prof_on_image_change)(spu_context* ctx);             // before an interrupt handler from a drain
  void (*prof_on_atomic_cmd)(spu_context* ctx, u32 command);  // around GETLLAR and PUTLLC
  void (*prof_on_dma_cmd)(spu_context* ctx, u32 command, u32 eal, u32 size);
};
extern spu_spurs_hooks g_spu_spurs_hooks;

inline bool spu_prof_on() {
  const u32* flag = g_spu_spurs_hooks.prof_flag;
  if (VM_LIKELY(flag == nullptr || *flag == 0)) return false;
  return g_spu_spurs_hooks.prof_active == nullptr || g_spu_spurs_hooks.prof_active() != 0;
}
