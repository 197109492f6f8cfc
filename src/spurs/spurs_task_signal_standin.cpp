// Stand-in for the taskset runtime's task signal, which replaces this file: no task
// thread exists yet, so there is nobody to wake; the signal is recorded in the guest
// taskset as the runtime records it (the task's SIGNALLED bit in the big-endian word at
// taskset + 0x40 + 4 x ((task >> 5) & 3), set under the lock-line lock and notified).
#include "spurs/sync_common.h"

void spurs_task_signal(u32 taskset, u32 task) {
  if (taskset == 0 || task > 127 || !sync_range_ok(taskset, 0x50)) return;
  const u32 ea = taskset + 0x40 + 4 * ((task >> 5) & 3);
  spu_lockline_lock();
  u8* p = vm_base + ea;
  be_store32(p, be_load32(p) | (0x80000000u >> (task & 31)));
  spu_resv_store_notify(ea);
  spu_lockline_unlock();
}
