// Task signals and the wait for them. One condition variable serves every waiting task:
// a signal sets the bit under the lock-line lock and then wakes all waiters under the
// task-wait lock, and a waiter tests its bit under the task-wait lock before it sleeps,
// so a signal given between the test and the sleep is not lost. A waiter also watches
// its taskset's SIGNALLED line, so an SPU's atomic put of the bit wakes it too.
//
// Lock order: the lock-line lock, then the task-wait lock (the line watcher takes the
// task-wait lock while the store protocol holds the lock-line lock); a waiter releases
// the task-wait lock before it takes the lock-line lock.
#include <atomic>
#include <cstdio>

#include "host/host.h"
#include "host/host_word_sync.h"
#include "ppu/ppu_diag.h"
#include "spurs/spurs_internal.h"
#include "spurs/spurs_switch.h"
#include "spurs/spurs_task.h"

namespace {

constexpr u32 TASKSET_SIGNALLED = 0x40;
constexpr u32 SIGNAL_REPORTS = 24;
constexpr u32 WAIT_ENTER_REPORTS = 200;  // then every WAIT_ENTER_EVERY-th
constexpr u32 WAIT_ENTER_EVERY = 500;
constexpr u32 WAIT_TIMEOUT_REPORTS = 16;
constexpr u32 WAIT_SLICE_MS = 1000;

u64 g_wait_lock = 0;  // the task-wait lock
u64 g_wait_cv = 0;    // the task-wait condition
diag_budget g_signal_reports, g_timeout_reports;
std::atomic<u32> g_waits{0};

u32 signalled_ea(u32 taskset, u32 task) { return taskset + TASKSET_SIGNALLED + 4 * ((task >> 5) & 3); }
u32 signalled_bit(u32 task) { return 0x80000000u >> (task & 31); }

u64 now_ms() {
  const u64 c = host_perf_counter(), f = host_perf_frequency();  // split: c x 1000 could wrap
  return c / f * 1000 + c % f * 1000 / f;
}

// The line watcher of a waiting task (object unused).
void wait_wake(void*) { spurs_task_wait_wake_all(); }

}  // namespace

void spurs_task_wait_wake_all() {
  host_word_lock(&g_wait_lock);
  host_word_cond_broadcast(&g_wait_cv);
  host_word_unlock(&g_wait_lock);
}

void spurs_task_signal(u32 taskset, u32 task) {
  // 1.
  if (taskset == 0 || task > 127) return;
  // 2.
  const u32 ea = signalled_ea(taskset, task);
  spu_lockline_lock();
  u8* word = spurs_ptr(ea);
  be_store32(word, be_load32(word) | signalled_bit(task));
  spurs_line_notify_unlock(ea);
  // 3.
  spurs_task_wait_wake_all();
  // 4.
  if (g_signal_reports.take(SIGNAL_REPORTS)) std::fprintf(stderr, "[spu_workload] signal task %u (taskset 0x%08X)\n", task, taskset);
  std::fflush(stderr);
}

void spurs_task_wait_signal(u32 taskset, u32 task) {
  // 1.
  if (taskset == 0 || task > 127) return;
  // 2.
  const u32 n = g_waits.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n - 1 < WAIT_ENTER_REPORTS || n % WAIT_ENTER_EVERY == 0) {
    const u64 left = host_thread()->spurs_wait_left_ms;
    const u64 ran = left != 0 ? now_ms() - left : 0;
    std::fprintf(stderr, "[spu_workload] WAIT_SIGNAL#%u enter task=%u taskset=0x%08X ran=%llums\n", n, task, taskset,
                 static_cast<unsigned long long>(ran));
  }
  // 3 to 5.
  const spurs_task_switches& sw = spurs_task_sw();
  if (sw.sync_ack) spurs_task_sync_ack();
  if (sw.serial) spurs_task_serial_unlock();
  // 6. The watcher on the SIGNALLED line.
  const u32 ea = signalled_ea(taskset, task);
  spu_line_watcher watcher{};
  spu_lockline_lock();
  spu_line_watch_add(&watcher, ea, wait_wake, nullptr);
  spu_lockline_unlock();
  // 7.
  u32 seconds = 0;
  bool gave_up = false;
  host_word_lock(&g_wait_lock);
  for (;;) {
    const u32 bits = std::atomic_ref<u32>(*reinterpret_cast<u32*>(spurs_ptr(ea))).load(std::memory_order_acquire);
    if ((be_load32(reinterpret_cast<const u8*>(&bits)) & signalled_bit(task)) != 0) break;
    if (!host_word_cond_wait(&g_wait_cv, &g_wait_lock, WAIT_SLICE_MS)) {
      seconds++;
      if (g_timeout_reports.take(WAIT_TIMEOUT_REPORTS)) {
        std::fprintf(stderr, "[spu_workload] task %u (taskset 0x%08X) sleeping %us in WAIT_SIGNAL\n", task, taskset,
                     seconds);
        std::fflush(stderr);
      }
      if (sw.ws_drain_s >= 0 && seconds >= static_cast<u32>(sw.ws_drain_s)) {
        gave_up = true;
        break;
      }
    }
  }
  host_word_unlock(&g_wait_lock);
  spu_lockline_lock();
  spu_line_watch_remove(&watcher);
  if (gave_up) {
    spu_lockline_unlock();  // the bit is left as it is
    spurs_task_ws_gave_up(taskset, task, seconds);
  } else {
    u8* word = spurs_ptr(ea);
    be_store32(word, be_load32(word) & ~signalled_bit(task));
    spurs_line_notify_unlock(ea);
  }
  // 8.
  if (sw.serial) spurs_task_serial_lock();
  host_thread()->spurs_wait_left_ms = now_ms();
}
