// The cellSync mutex: one big-endian ticket word shared with SPU code. Bits 31..16 are
// the ticket now served, bits 15..0 the next ticket to hand out. Every change is a
// compare-and-exchange under the lock-line lock, followed by the line notification
// when the word's line is watched, so SPU reservations on the line are lost.
#include <cstdio>

#include "host/host.h"
#include "spurs/cellSync.h"
#include "spurs/sync_common.h"

namespace {

enum watch_tag { WATCH_INIT, WATCH_LOCK, WATCH_TRYLOCK, WATCH_UNLOCK };
constexpr const char* k_watch_tags[] = {"INIT", "LOCK", "TRYLOCK", "UNLOCK"};

unsigned long tid() { return static_cast<unsigned long>(host_thread_id()); }

// The common checks of the four calls, then the SYNC_WATCH line for a watched address.
u32 enter(u32 mutex, watch_tag tag) {
  if (mutex == 0 || !sync_range_ok(mutex, 4)) return SYNC_ERR_NULL;
  if ((mutex & 3) != 0) return SYNC_ERR_ALIGN;
  const sync_switches& env = sync_env();
  if (env.watch_ea != 0 && env.watch_ea == mutex && g_sync_reports.watch[tag].take(SYNC_WATCH_REPORTS)) {
    std::fprintf(stderr, "[SYNCW] %s ea=0x%08X word=%08X tid=%lu\n", k_watch_tags[tag], mutex, sync_be_load(mutex),
                 tid());
  }
  return 0;
}

// One locked compare-and-exchange of the word (notified on success).
bool locked_cas(u32 mutex, u32 expected, u32 desired) {
  spu_lockline_lock();
  const bool ok = sync_be_cas_locked(mutex, expected, desired);
  spu_lockline_unlock();
  return ok;
}

constexpr u32 next_ticket(u32 w) { return (w & 0xFFFF0000u) | ((w + 1) & 0xFFFFu); }

}  // namespace

i32 cellSyncMutexInitialize(u32 mutex) {
  if (const u32 r = enter(mutex, WATCH_INIT)) return static_cast<i32>(r);
  spu_lockline_lock();
  std::atomic_ref<u32>(*reinterpret_cast<u32*>(vm_base + mutex)).exchange(0, std::memory_order_acq_rel);
  sync_notify_unlock(mutex);
  return 0;
}

i32 cellSyncMutexLock(u32 mutex) {
  if (const u32 r = enter(mutex, WATCH_LOCK)) return static_cast<i32>(r);
  u32 w = 0;
  do {
    w = sync_be_load(mutex);
  } while (!locked_cas(mutex, w, next_ticket(w)));
  const u32 ticket = w & 0xFFFF;
  sync_spin spin;
  while ((sync_be_load(mutex) >> 16) != ticket) spin.pause();
  if (sync_env().trace) std::fprintf(stderr, "[SYNC] LOCK    ea=0x%08X tid=%lu ticket=%u\n", mutex, tid(), ticket);
  return 0;
}

i32 cellSyncMutexTryLock(u32 mutex) {
  if (const u32 r = enter(mutex, WATCH_TRYLOCK)) return static_cast<i32>(r);
  const u32 w = sync_be_load(mutex);
  if ((w >> 16) != (w & 0xFFFF)) return static_cast<i32>(SYNC_ERR_BUSY);
  if (!locked_cas(mutex, w, next_ticket(w))) return static_cast<i32>(SYNC_ERR_BUSY);
  if (sync_env().trace) std::fprintf(stderr, "[SYNC] TRYLOCK ea=0x%08X tid=%lu OK\n", mutex, tid());
  return 0;
}

i32 cellSyncMutexUnlock(u32 mutex) {
  if (const u32 r = enter(mutex, WATCH_UNLOCK)) return static_cast<i32>(r);
  if (sync_env().trace) std::fprintf(stderr, "[SYNC] UNLOCK  ea=0x%08X tid=%lu\n", mutex, tid());
  u32 w = 0;
  do {
    w = sync_be_load(mutex);
  } while (!locked_cas(mutex, w, w + 0x10000u));
  return 0;
}
