// The seams where the host kernel and the policy-module contexts meet the instance
// handlers. The kernel and its workers are not built yet: an instance starts with no
// threads, no policy module ever runs, so no context exists. A signal posted to an SPU
// is therefore kept pending for the first context of that SPU (the newest value of
// each register wins), as the context code does when no context exists.
#include <atomic>
#include <cstring>

#include "host/host.h"
#include "spurs/spurs_internal.h"

namespace {

// One per instance that received a signal, found by the instance address.
struct pm_pending {
  u32 instance;  // 0: free
  u32 value[SPURS_MAX_SPUS][2];
  u8 pending[SPURS_MAX_SPUS][2];
};
pm_pending g_pending[SPURS_INSTANCES];
std::atomic_flag g_pending_lock = ATOMIC_FLAG_INIT;

struct pending_guard {
  pending_guard() {
    while (g_pending_lock.test_and_set(std::memory_order_acquire)) host_thread_yield();
  }
  ~pending_guard() { g_pending_lock.clear(std::memory_order_release); }
};

}  // namespace

u32 spurs_kernel_start(spurs_instance* in) {
  in->exiting = 0;
  in->wake = 0;
  in->rotate = in->ticks = 0;
  std::memset(in->active, 0, sizeof in->active);
  std::memset(in->idle, 0, sizeof in->idle);
  return 0;
}

i32 spurs_pm_post_signal(u32 instance, u32 spu, u32 reg, u32 value) {
  if (spu >= SPURS_MAX_SPUS || reg > 1) return -1;
  pending_guard guard;
  pm_pending* slot = nullptr;
  for (pm_pending& p : g_pending)
    if (p.instance == instance) slot = &p;
  for (pm_pending& p : g_pending)
    if (slot == nullptr && p.instance == 0) {
      slot = &p;
      std::memset(slot, 0, sizeof *slot);
      slot->instance = instance;
    }
  if (slot == nullptr) return -1;
  slot->value[spu][reg] = value;
  slot->pending[spu][reg] = 1;
  return 0;
}

i32 spurs_pm_release_wid(u32, u32 wid) { return wid < SPURS_WORKLOADS ? 0 : -1; }

void spurs_pm_slot_release(u32 instance) {
  pending_guard guard;
  for (pm_pending& p : g_pending)
    if (p.instance == instance) std::memset(&p, 0, sizeof p);
}

bool spurs_pm_pending_signal(u32 instance, u32 spu, u32 reg, u32* value) {
  if (spu >= SPURS_MAX_SPUS || reg > 1) return false;
  pending_guard guard;
  for (const pm_pending& p : g_pending)
    if (p.instance == instance && instance != 0 && p.pending[spu][reg]) {
      *value = p.value[spu][reg];
      return true;
    }
  return false;
}

void spurs_pm_seams_reset() {
  pending_guard guard;
  std::memset(g_pending, 0, sizeof g_pending);
}
