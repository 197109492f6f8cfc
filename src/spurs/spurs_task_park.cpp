// The small host tables where tasks and event flags meet: the tasks that have parked in
// WAIT_SIGNAL (known) and those parked now with their wait objects, the event bits owed
// to wait objects, and the tasksets with a pending wake; and the wake of waiters after
// an SPU store to a taskset's line.
//
// PPU threads and task threads change the tables, so one small lock guards all four.
// The parked count and the listed tasksets are also read without it, so that the
// line-write hook costs a few loads when nothing waits.
#include <atomic>
#include <cstring>

#include "host/host_word_sync.h"
#include "spurs/spurs_internal.h"
#include "spurs/spurs_task.h"
#include "spurs/spurs_taskset.h"

namespace {

struct parked_entry {
  u64 key;  // (taskset << 32) | (task + 1); 0 = free
  u32 object;
};

struct owed_entry {
  u32 object;  // 0 = free
  u16 bits;
};

u64 g_known[SPURS_KNOWN_TASKS];
parked_entry g_parked[SPURS_PARKED_TASKS];
owed_entry g_owed[SPURS_OWED_OBJECTS];
u32 g_pending[SPURS_PENDING_WAKES];
std::atomic<u32> g_parked_count{0};
u64 g_lock = 0;

struct table_guard {
  table_guard() { host_word_lock(&g_lock); }
  ~table_guard() { host_word_unlock(&g_lock); }
  table_guard(const table_guard&) = delete;
  table_guard& operator=(const table_guard&) = delete;
};

u64 key_of(u32 taskset, u32 task) { return (static_cast<u64>(taskset) << 32) | (task + 1); }
u32 taskset_of(u64 key) { return static_cast<u32>(key >> 32); }
u32 task_of(u64 key) { return static_cast<u32>(key) - 1; }

bool signalled(u32 taskset, u32 task) {
  const u32 word = spurs_load32(taskset + TASKSET_SIGNALLED + 4 * ((task >> 5) & 3));
  return (word & (0x80000000u >> (task & 31))) != 0;
}

bool parked_now(u64 key) {
  for (const parked_entry& p : g_parked)
    if (p.key == key) return true;
  return false;
}

}  // namespace

void spurs_task_park(u32 taskset, u32 task, u32 object) {
  const u64 key = key_of(taskset, task);
  table_guard guard;
  bool known = false;
  for (u64 k : g_known) known = known || k == key;
  if (!known)
    for (u64& k : g_known)
      if (k == 0) {
        k = key;
        break;
      }
  for (parked_entry& p : g_parked)
    if (p.key == 0) {
      p = {key, object};
      g_parked_count.fetch_add(1, std::memory_order_acq_rel);
      return;
    }
}

void spurs_task_unpark(u32 taskset, u32 task) {
  const u64 key = key_of(taskset, task);
  table_guard guard;
  for (parked_entry& p : g_parked)
    if (p.key == key) {
      p = {0, 0};
      g_parked_count.fetch_sub(1, std::memory_order_acq_rel);
      return;
    }
}

void spurs_task_forget(u32 taskset, u32 task) {
  const u64 key = key_of(taskset, task);
  table_guard guard;
  for (u64& k : g_known)
    if (k == key) k = 0;
  for (parked_entry& p : g_parked)
    if (p.key == key) {
      p = {0, 0};
      g_parked_count.fetch_sub(1, std::memory_order_acq_rel);
    }
}

u32 spurs_taskset_wake_parked(u32 taskset, u32 object) {
  if (taskset == 0) return 0;
  u32 tasks[SPURS_PARKED_TASKS];
  u32 n = 0;
  {
    table_guard guard;
    for (const parked_entry& p : g_parked)
      if (p.key != 0 && taskset_of(p.key) == taskset && (object == 0 || p.object == 0 || p.object == object))
        tasks[n++] = task_of(p.key);
  }
  // Signalled outside the table lock: the signal takes the lock-line and task-wait locks.
  for (u32 i = 0; i < n; i++) spurs_task_signal(taskset, tasks[i]);
  return n;
}

u32 spurs_taskset_signalled_task(u32* taskset, u32* task) {
  table_guard guard;
  u32 busy = 0;
  for (u64 k : g_known) {
    if (k == 0) continue;
    if (parked_now(k) && !signalled(taskset_of(k), task_of(k))) continue;
    if (busy++ == 0) {
      if (taskset != nullptr) *taskset = taskset_of(k);
      if (task != nullptr) *task = task_of(k);
    }
  }
  return busy;
}

void spurs_owed_bits_add(u32 object, u16 bits) {
  if (object == 0) return;
  table_guard guard;
  owed_entry* free_one = nullptr;
  for (owed_entry& e : g_owed) {
    if (e.object == object) {
      e.bits = static_cast<u16>(e.bits | bits);
      return;
    }
    if (e.object == 0 && free_one == nullptr) free_one = &e;
  }
  if (free_one != nullptr) *free_one = {object, bits};
}

u16 spurs_owed_bits_take(u32 object) {
  if (object == 0) return 0;
  table_guard guard;
  for (owed_entry& e : g_owed)
    if (e.object == object) {
      const u16 bits = e.bits;
      e = {0, 0};
      return bits;
    }
  return 0;
}

void spurs_taskset_pending_wake_add(u32 taskset) {
  if (taskset == 0) return;
  table_guard guard;
  for (u32 t : g_pending)
    if (t == taskset) return;
  for (u32& t : g_pending)
    if (t == 0) {
      t = taskset;
      return;
    }
}

u32 spurs_taskset_pending_wake_take(u32 taskset) {
  if (taskset == 0) return 0;
  table_guard guard;
  for (u32& t : g_pending)
    if (t == taskset) {
      t = 0;
      return 1;
    }
  return 0;
}

u32 spurs_task_parked_count() { return g_parked_count.load(std::memory_order_acquire); }

void spurs_wake_taskset_waiters(u32 line) {
  // 1.
  if (spurs_taskset_listed(line)) spu_workload_start_task(line, -1);
  // 2.
  if (g_parked_count.load(std::memory_order_acquire) == 0) return;
  bool wake = false;
  {
    table_guard guard;
    for (const parked_entry& p : g_parked)
      wake = wake || (p.key != 0 && ((taskset_of(p.key) + TASKSET_SIGNALLED) & ~0x7Fu) == line);
  }
  if (wake) spurs_task_wait_wake_all();
}

void spurs_task_park_reset() {
  table_guard guard;
  std::memset(g_known, 0, sizeof g_known);
  std::memset(static_cast<void*>(g_parked), 0, sizeof g_parked);
  std::memset(static_cast<void*>(g_owed), 0, sizeof g_owed);
  std::memset(g_pending, 0, sizeof g_pending);
  g_parked_count = 0;
}
