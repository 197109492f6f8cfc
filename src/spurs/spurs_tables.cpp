// The SPURS host tables, their locks, the instance lookup, the common checks of the
// handlers and the guest-write helpers every SPURS file uses.
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "host/host_word_sync.h"
#include "ppu/env_switch.h"
#include "ppu/vm.h"
#include "spurs/spurs_event_flag.h"
#include "spurs/spurs_internal.h"
#include "spurs/spurs_taskset.h"

// Holds the host-side SPURS state and the rules for reaching it. A handler finds its instance by
// guest address, then takes the instance lock and after it the global workload lock;
// spurs_unlock_wake undoes both in reverse order. Guest lines are changed under the separate
// lock-line lock, with a notification to the line's watchers before it is released. The reset at
// the end stops the threads first and clears the tables afterwards.
spurs_instance g_spurs_instances[SPURS_INSTANCES];
spurs_workload_slot g_spurs_slots[SPURS_WORKLOADS];
spurs_pm_cache_entry g_spurs_pm_cache[SPURS_WORKLOADS];
u32 g_spurs_event_ports[SPURS_EVENT_PORTS];
spurs_jobchain_queue g_spurs_jobchain_queues[SPURS_JOBCHAIN_QUEUES];
i32 g_spurs_jobchain_count = 0;

namespace {

host_once_flag g_locks_once;
host_rwlock* g_instance_table_lock = nullptr;
host_rwlock* g_workload_lock = nullptr;
host_rwlock* g_event_port_lock = nullptr;

void create_locks() {
  g_instance_table_lock = host_rwlock_create();
  g_workload_lock = host_rwlock_create();
  g_event_port_lock = host_rwlock_create();
}

// Takes the address of the pointer because its value is null until the first call has created all
// three locks; it is read only after host_once returns.
host_rwlock* locks_ready(host_rwlock** which) {
  host_once(&g_locks_once, create_locks);
  return *which;
}

struct spurs_switches {
  u32 shutdown_ms;
};
env_switch_table<spurs_switches> g_switches;

spurs_switches read_switches() {
  spurs_switches s{};
  const char* text = env_text("SPURS_SHUTDOWN_MS");
  const long ms = text ? std::atol(text) : 0;
  // An unset variable, text without digits, 0 and negative numbers all select the default.
  s.shutdown_ms = ms < 1 ? SPURS_SHUTDOWN_MS_DEFAULT : static_cast<u32>(ms);
  return s;
}

}  // namespace

host_rwlock* spurs_instance_table_lock() { return locks_ready(&g_instance_table_lock); }
host_rwlock* spurs_workload_lock() { return locks_ready(&g_workload_lock); }
host_rwlock* spurs_event_port_lock() { return locks_ready(&g_event_port_lock); }

u32 spurs_shutdown_ms() { return g_switches.get(read_switches).shutdown_ms; }

spurs_instance* spurs_find(u32 addr) {
  if (addr == 0) return nullptr;  // a free record carries 0: it is no instance
  for (spurs_instance& in : g_spurs_instances)
    if (in.addr.load(std::memory_order_acquire) == addr) return &in;
  return nullptr;
}

void spurs_lock(spurs_instance* in) { host_word_lock(&in->lock); }
void spurs_unlock(spurs_instance* in) { host_word_unlock(&in->lock); }
void spurs_wake_all(spurs_instance* in) { host_word_cond_broadcast(&in->cond); }

// On success the caller owns the instance lock and the workload lock and must give both back with
// spurs_unlock_wake. On an error neither is held and `out` is left untouched.
u32 spurs_enter(u32 addr, i32 wid, spurs_instance** out) {
  spurs_instance* in = spurs_find(addr);
  if (in == nullptr) return SPURS_ERR_NO_INSTANCE;
  spurs_lock(in);
  // The lookup ran without the lock, so the record may have been freed or taken for another
  // address since; the address is therefore compared again.
  if (in->addr.load() != addr || in->in_use.load() == 0 || in->exiting.load() != 0 || in->initialising.load() != 0) {
    spurs_unlock(in);
    return SPURS_ERR_BUSY;
  }
  host_rwlock_lock_exclusive(spurs_workload_lock());
  // The workload number indexes the slots with no range check, so callers must have checked it.
  // SPURS_NO_WID skips the slot test.
  if (wid != SPURS_NO_WID) {
    const spurs_workload_slot& s = g_spurs_slots[wid];
    if (s.in_use == 0 || s.owner != addr) {
      spurs_unlock_wake(in);
      return SPURS_ERR_SRCH;
    }
  }
  *out = in;
  return 0;
}

void spurs_unlock_wake(spurs_instance* in) {
  host_rwlock_unlock_exclusive(spurs_workload_lock());
  spurs_wake_all(in);
  spurs_unlock(in);
}

void spurs_guest_store8(u32 ea, u8 value) { vm_store8_hle(ea, value); }

// The caller must hold the lock-line lock. The notification names the start of the 128-byte line,
// so 0x10085 is reported as 0x10080.
void spurs_line_notify_unlock(u32 ea) {
  if (spu_line_is_watched(ea)) spu_resv_store_notify(ea & ~0x7Fu);
  spu_lockline_unlock();
}

std::string spurs_log_text(u32 ea) {
  if (ea == 0) return "-";
  char buf[SPURS_LOG_NAME_MAX + 1];
  vm_read_cstring(ea, buf, sizeof buf);
  return buf;
}

bool spurs_guest_range_ok(u32 ea, u32 size) {
  // Added in 64 bits so that a range past the top cannot wrap: 0xFFFFFF00 plus 0x200 gives
  // 0x100000100 and is refused, while a range ending exactly at 4 GB passes this test.
  const u64 end = static_cast<u64>(ea) + size;
  if (end > 0x100000000ull) return false;
  return vm_bound == 0 || end <= vm_bound;
}

void spurs_reset_for_tests() {
  // Task threads end first (they may still signal the instance), then the kernels; the
  // watchers leave the line list.
  spurs_taskset_reset_for_tests();
  spurs_event_flag_reset_for_tests();
  for (spurs_instance& in : g_spurs_instances) {
    spurs_lock(&in);
    // Set before the join, so spurs_enter turns new calls away with SPURS_ERR_BUSY.
    in.exiting = 1;
    spurs_kernel_join(&in);
    spurs_unlock(&in);
    spu_lockline_lock();
    if (in.watch_installed != 0) spu_line_watch_remove(&in.watcher);
    in.watch_installed = 0;
    spu_lockline_unlock();
  }
  spurs_pm_slots_reset();
  // A second pass, so no record is cleared until the kernels of all instances have been joined and
  // their watchers removed.
  for (spurs_instance& in : g_spurs_instances) {
    in.addr = 0;
    in.nspus = 0;
    in.name[0] = '\0';
    in.in_use = in.exiting = in.initialising = in.wake = 0;
    in.lock = in.cond = 0;
    in.kernel = nullptr;
    std::memset(in.active, 0, sizeof in.active);
    std::memset(in.idle, 0, sizeof in.idle);
    in.spurs2 = 0;
    in.rotate = in.ticks = 0;
    in.watcher = {};
    in.watch_installed = 0;
    for (spurs_worker& w : in.workers) {
      w.run = 0;
      w.cond = 0;
      w.thread = nullptr;
    }
  }
  std::memset(g_spurs_slots, 0, sizeof g_spurs_slots);
  std::memset(g_spurs_pm_cache, 0, sizeof g_spurs_pm_cache);
  std::memset(g_spurs_event_ports, 0, sizeof g_spurs_event_ports);
  std::memset(g_spurs_jobchain_queues, 0, sizeof g_spurs_jobchain_queues);
  g_spurs_jobchain_count = 0;
  g_switches.reset();
  spurs_kernel_reset();
}
