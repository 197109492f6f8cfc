// SPURS instances: the three Initialize forms, Finalize, the SPU count, and the
// per-workload maximum contention and priorities.
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "lv2/event.h"
#include "spurs/cellSpurs.h"
#include "spurs/spurs_attribute.h"
#include "spurs/spurs_internal.h"

namespace {

// Takes a record for the address: its own, else the first free one.
u32 claim_record(u32 spurs, spurs_instance** out) {
  // Held over both the search and the claim; otherwise two Initialize calls could pick the same
  // free record.
  host_rwlock* table = spurs_instance_table_lock();
  host_rwlock_lock_exclusive(table);
  // The address's own record is looked up first, so a second Initialize of a live instance meets
  // SPURS_ERR_BUSY below instead of getting a second record.
  spurs_instance* in = spurs_find(spurs);
  for (spurs_instance& r : g_spurs_instances)
    if (in == nullptr && r.addr.load() == 0) in = &r;
  if (in == nullptr) {
    host_rwlock_unlock_exclusive(table);
    return SPURS_ERR_NO_RESOURCE;
  }
  spurs_lock(in);
  // Finalize clears in_use well before it is done but keeps exiting set to its last step, so all
  // three flags are needed to refuse a record that is still being torn down.
  if (in->in_use.load() != 0 || in->exiting.load() != 0 || in->initialising.load() != 0) {
    spurs_unlock(in);
    host_rwlock_unlock_exclusive(table);
    return SPURS_ERR_BUSY;
  }
  in->in_use = 1;
  in->initialising = 1;
  // Stored after the flags, so from the moment a lookup can find the record, spurs_enter sees it
  // initialising and answers SPURS_ERR_BUSY.
  in->addr.store(spurs, std::memory_order_release);
  spurs_unlock(in);
  host_rwlock_unlock_exclusive(table);
  *out = in;
  return 0;
}

}  // namespace

u32 spurs_instance_initialize(u32 spurs, u32 nspus, const char* name, u32 size) {
  // The callers cast a signed count, so -1 arrives as 0xFFFFFFFF and fails the upper bound.
  if (nspus < 1 || nspus > SPURS_MAX_SPUS) return SPURS_ERR_INVAL;
  spurs_instance* in = nullptr;
  if (const u32 r = claim_record(spurs, &in)) return r;
  const bool spurs2 = size == SPURS_SIZE2;
  in->nspus = nspus;
  // The array has SPURS_NAME_MAX + 1 bytes; clearing it first leaves a terminator even when
  // strncpy fills all SPURS_NAME_MAX characters.
  std::memset(in->name, 0, sizeof in->name);
  if (name != nullptr) std::strncpy(in->name, name, SPURS_NAME_MAX);
  in->spurs2 = spurs2 ? 1 : 0;

  // The guest object is cleared and filled before the kernel starts, so its threads never see
  // leftover memory.
  std::memset(spurs_ptr(spurs), 0, size);
  spurs_ptr(spurs)[SPURS_OFF_NSPUS] = static_cast<u8>(nspus);
  vm_store64_hle(spurs + SPURS_OFF_FLAG_BLOCK, ~0ull);
  vm_store32_hle(spurs + SPURS_OFF_FLAG_WORD, SPURS_FLAG_CLEAR);
  spurs_ptr(spurs)[SPURS_OFF_FLAG_RECEIVER] = SPURS_NO_RECEIVER;
  if (spurs2) spurs_ptr(spurs)[SPURS_OFF_FLAGS] |= SPURS_FLAG_SPURS2;

  // Runs without the instance lock; the initialising flag keeps other calls out meanwhile.
  const u32 started = spurs_kernel_start(in);
  spurs_lock(in);
  in->initialising = 0;
  // A failed start hands the record back, so the same address can be initialised again.
  if (started != 0) {
    in->in_use = 0;
    in->addr = 0;
  }
  spurs_unlock(in);
  if (started != 0) return started;
  std::printf("[cellSpurs] Initialize%s \"%s\" ea=0x%08X nSpus=%u (real BE instance + kernel poll)\n",
              spurs2 ? "2" : "", in->name, spurs, nspus);
  return 0;
}

i32 cellSpursInitialize(u32 spurs, i32 nspus, i32, i32, u32) {
  if (spurs == 0) return SPURS_ERR_NULL;
  return spurs_instance_initialize(spurs, static_cast<u32>(nspus), nullptr, SPURS_SIZE);
}

i32 cellSpursInitializeWithAttribute(u32 spurs, u32 attr) {
  if (spurs == 0 || attr == 0) return SPURS_ERR_NULL;
  const spurs_attribute a = spurs_attribute_read(attr);
  return spurs_instance_initialize(spurs, static_cast<u32>(a.nspus), a.name, SPURS_SIZE);
}

i32 cellSpursInitializeWithAttribute2(u32 spurs, u32 attr) {
  if (spurs == 0 || attr == 0) return SPURS_ERR_NULL;
  // The object must start on a 128-byte line: 0x80 passes, 0x40 does not.
  if ((spurs & 0x7F) != 0) return SPURS_ERR_ALIGN;
  // Checked before the common body clears SPURS_SIZE2 bytes at this address.
  if (!spurs_guest_range_ok(spurs, SPURS_SIZE2)) return SPURS_ERR_INVAL;
  const spurs_attribute a = spurs_attribute_read(attr);
  return spurs_instance_initialize(spurs, static_cast<u32>(a.nspus), a.name, SPURS_SIZE2);
}

i32 cellSpursFinalize(u32 spurs) {
  if (spurs == 0) return SPURS_ERR_NULL;
  spurs_instance* in = spurs_find(spurs);
  if (in == nullptr) return SPURS_ERR_NO_INSTANCE;
  // 1. The record must still be this instance, in use, idle and running no policy module.
  spurs_lock(in);
  // The lookup above held no lock, so the record may have been freed or reused since and is
  // checked again.
  if (in->addr.load() != spurs || in->in_use.load() == 0) {
    spurs_unlock(in);
    return SPURS_ERR_NO_INSTANCE;
  }
  bool busy = in->exiting.load() != 0 || in->initialising.load() != 0;
  // One running policy module on any wid is enough to refuse, so workloads have to be shut down
  // and waited for first.
  for (u8 a : in->active) busy |= a != 0;
  if (busy) {
    spurs_unlock(in);
    return SPURS_ERR_BUSY;
  }
  // 2-3. Tell the threads to end and join them without holding a lock.
  in->exiting = 1;
  // Releases the instance lock while it joins, because the ending threads need it, and returns
  // with it held again.
  spurs_kernel_join(in);
  spurs_unlock(in);
  // 4. The line watcher goes.
  spu_lockline_lock();
  // The watcher is part of the record, so it has to leave the watch list before the record can be
  // claimed again.
  if (in->watch_installed != 0) {
    spu_line_watch_remove(&in->watcher);
    in->watch_installed = 0;
  }
  spu_lockline_unlock();
  // 5-6.
  spurs_lock(in);
  // The address and exiting stay set during the cleanup below, so claim_record can neither reuse
  // this record nor give the address another one.
  in->in_use = 0;
  spurs_unlock(in);
  spurs_pm_slot_release(spurs);
  // 7. Only this instance's workloads are freed.
  host_rwlock_lock_exclusive(spurs_workload_lock());
  for (u32 wid = 0; wid < SPURS_WORKLOADS; wid++) {
    if (g_spurs_slots[wid].owner != spurs) continue;
    g_spurs_slots[wid] = {};
    g_spurs_pm_cache[wid] = {};
  }
  host_rwlock_unlock_exclusive(spurs_workload_lock());
  // 8. Its completion queues (and those of no instance) are dropped, their ports cleared
  // and their waiters released.
  host_rwlock_lock_exclusive(spurs_event_port_lock());
  // Compacts the list in place. With queues of instances A, B, A and B finalised, both A entries
  // move to positions 0 and 1, and position 2 is cleared afterwards. kept never passes i, so no
  // unread entry is overwritten.
  i32 kept = 0;
  for (i32 i = 0; i < g_spurs_jobchain_count; i++) {
    const spurs_jobchain_queue e = g_spurs_jobchain_queues[i];
    if (e.instance != spurs && e.instance != 0) {
      g_spurs_jobchain_queues[kept++] = e;
      continue;
    }
    // One queue can be attached to several ports, so the search does not stop at the first match.
    for (u32& port : g_spurs_event_ports)
      if (port == e.queue) port = 0;
    // Attaching the queue again undoes this through event_queue_uncancel.
    event_queue_cancel(e.queue);
  }
  for (i32 i = kept; i < g_spurs_jobchain_count; i++) g_spurs_jobchain_queues[i] = {};
  g_spurs_jobchain_count = kept;
  host_rwlock_unlock_exclusive(spurs_event_port_lock());
  // 9. The record is free again; the guest instance is left as it is.
  spurs_lock(in);
  // Only now can another address claim the record.
  in->addr = 0;
  in->exiting = 0;
  spurs_unlock(in);
  return 0;
}

i32 cellSpursGetNumSpuThread(u32 spurs, u32 out) {
  if (spurs == 0 || out == 0) return SPURS_ERR_NULL;
  spurs_instance* in = spurs_find(spurs);
  if (in == nullptr) return SPURS_ERR_NO_INSTANCE;
  vm_store32_hle(out, in->nspus.load());
  return 0;
}

i32 cellSpursSetMaxContention(u32 spurs, u32 wid, u32 maximum) {
  if (spurs == 0) return SPURS_ERR_NULL;
  if (wid >= SPURS_WORKLOADS) return SPURS_ERR_INVAL;
  spurs_instance* in = nullptr;
  if (const u32 r = spurs_enter(spurs, static_cast<i32>(wid), &in)) return r;
  // Larger values are clamped, not refused, and the slot and the guest byte both get the clamped
  // value.
  const u32 kept = maximum < SPURS_MAX_CONTENTION ? maximum : SPURS_MAX_CONTENTION;
  g_spurs_slots[wid].max_contention = kept;
  // The byte is shared with the wid 16 away, so the new value is merged into the old byte.
  u8* byte = spurs_ptr(spurs + SPURS_OFF_MAX_CONT + (wid & 15));
  *byte = spurs_nibble_put(*byte, wid, in->spurs2.load() != 0, static_cast<u8>(kept));
  spurs_unlock_wake(in);
  return 0;
}

i32 cellSpursSetPriorities(u32 spurs, u32 wid, u32 priorities) {
  if (spurs == 0 || priorities == 0) return SPURS_ERR_NULL;
  if (wid >= SPURS_WORKLOADS) return SPURS_ERR_INVAL;
  spurs_instance* in = nullptr;
  if (const u32 r = spurs_enter(spurs, static_cast<i32>(wid), &in)) return r;
  std::memcpy(g_spurs_slots[wid].priority, spurs_ptr(priorities), 8);
  const u32 at = spurs + spurs_info_off(wid) + SPURS_INFO_PRIORITY;
  // Written from the slot's copy, so host and guest agree even if the caller's array changes
  // meanwhile, and through the store protocol, so SPU reservations on the line notice.
  for (u32 k = 0; k < 8; k++) spurs_guest_store8(at + k, g_spurs_slots[wid].priority[k]);
  spurs_unlock_wake(in);
  return 0;
}
