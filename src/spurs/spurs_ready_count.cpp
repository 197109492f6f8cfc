// Ready counts, the workload flag and its receiver, and the wake-up call.
#include <cstdio>

#include "ppu/ppu_diag.h"
#include "spurs/cellSpurs.h"
#include "spurs/spurs_internal.h"

namespace {

// Changes a workload's ready count and the holder of the workload flag in guest memory, and wakes
// the instance's waiters. The ready-count calls and the wake-up go in through spurs_enter, which
// hands back the instance with its lock and the workload lock held, and leave through
// spurs_unlock_wake, which drops both. The flag receiver takes neither of these and changes its
// two fields under the lock-line lock alone.
diag_budget g_ready_store_reports;

// The ready-count exchange: with `compare`, only when the count equals *compare.
u32 exchange(u32 spurs, u32 wid, u32 old_out, const u32* compare, u32 swap) {
  if (spurs == 0 || old_out == 0) return SPURS_ERR_NULL;
  if (wid >= SPURS_WORKLOADS) return SPURS_ERR_INVAL;
  spurs_instance* in = nullptr;
  // A failed enter has already released its locks, so the error can go straight back; after a
  // success every path has to reach spurs_unlock_wake.
  if (const u32 r = spurs_enter(spurs, static_cast<i32>(wid), &in)) return r;
  spu_lockline_lock();
  u8* ready = spurs_ptr(spurs + SPURS_OFF_READY + wid);
  const u32 old = *ready;
  // The count is one byte, so a compare value above 255 never matches. On a mismatch the count
  // stays as it was, but the old value still goes to old_out, which is how the caller learns that
  // no swap took place.
  if (compare != nullptr && old != *compare) {
    spu_lockline_unlock();
  } else {
    *ready = static_cast<u8>(swap);
    g_spurs_slots[wid].last_ready = swap;
    spurs_line_notify_unlock(spurs);
  }
  vm_store32_hle(old_out, old);
  spurs_unlock_wake(in);
  return 0;
}

}  // namespace

i32 cellSpursReadyCountStore(u32 spurs, u32 wid, u32 value) {
  if (spurs == 0) return SPURS_ERR_NULL;
  if (wid >= SPURS_WORKLOADS) return SPURS_ERR_INVAL;
  spurs_instance* in = nullptr;
  if (const u32 r = spurs_enter(spurs, static_cast<i32>(wid), &in)) return r;
  g_spurs_slots[wid].last_ready = value;
  spurs_guest_store8(spurs + SPURS_OFF_READY + wid, static_cast<u8>(value));
  const u32 n = g_ready_store_reports.next();
  if (n < SPURS_READY_STORE_REPORTS) std::printf("[cellSpurs] ReadyCountStore(wid=%u, value=%u)\n", wid, value);
  else if (n == SPURS_READY_STORE_REPORTS) std::printf("[cellSpurs] ReadyCountStore further logs suppressed\n");
  spurs_unlock_wake(in);
  return 0;
}

i32 cellSpursReadyCountSwap(u32 spurs, u32 wid, u32 old_out, u32 swap) {
  return exchange(spurs, wid, old_out, nullptr, swap);
}

i32 cellSpursReadyCountCompareAndSwap(u32 spurs, u32 wid, u32 old_out, u32 compare, u32 swap) {
  return exchange(spurs, wid, old_out, &compare, swap);
}

i32 cellSpursWakeUp(u32 spurs) {
  if (spurs == 0) return SPURS_ERR_NULL;
  spurs_instance* in = nullptr;
  if (const u32 r = spurs_enter(spurs, SPURS_NO_WID, &in)) return r;
  // Cleared while the instance lock is held, so a waiter woken by the broadcast below sees the
  // cleared bytes.
  for (u8& idle : in->idle) idle = 0;
  spurs_unlock_wake(in);
  return 0;
}

i32 cellSpursGetWorkloadFlag(u32 spurs, u32 out) {
  if (spurs == 0 || out == 0) return SPURS_ERR_NULL;
  vm_store32_hle(out, spurs + SPURS_OFF_FLAG_BLOCK);
  return 0;
}

i32 _cellSpursWorkloadFlagReceiver(u32 spurs, u32 wid, u32 set) {
  // 1. Refusals, without a log line.
  if (spurs == 0) return SPURS_ERR_NULL;
  if ((spurs & 0x7F) != 0) return SPURS_ERR_ALIGN;
  const spurs_instance* in = spurs_find(spurs);
  // An address with no instance is not refused here: it gets the SPURS_WORKLOADS_GEN1 limit.
  const u32 wids = in != nullptr && in->spurs2.load() != 0 ? SPURS_WORKLOADS : SPURS_WORKLOADS_GEN1;
  if (wid >= wids) return SPURS_ERR_INVAL;
  if ((spurs_load32(spurs + SPURS_OFF_ENABLED) & spurs_enabled_bit(wid)) == 0) return SPURS_ERR_SRCH;
  // 2. Only the lock-line lock: the receiver and the flag word are what policy modules read.
  u32 result = 0;
  spu_lockline_lock();
  u8* receiver = spurs_ptr(spurs + SPURS_OFF_FLAG_RECEIVER);
  if (set != 0) {
    // A claim needs an empty receiver, so a second claim by the current holder is also answered
    // with SPURS_ERR_BUSY.
    if (*receiver == SPURS_NO_RECEIVER) {
      be_store32(spurs_ptr(spurs + SPURS_OFF_FLAG_WORD), SPURS_FLAG_CLEAR);
      *receiver = static_cast<u8>(wid);
    } else {
      result = SPURS_ERR_BUSY;
    }
  } else if (*receiver == wid) {
    be_store32(spurs_ptr(spurs + SPURS_OFF_FLAG_WORD), SPURS_FLAG_CLEAR);
    *receiver = SPURS_NO_RECEIVER;
  } else {
    result = SPURS_ERR_PERM;
  }
  spurs_line_notify_unlock(spurs);
  // 3.
  std::printf("[cellSpurs] WorkloadFlagReceiver(spurs=0x%08X wid=%u set=%u) -> 0x%08X\n", spurs, wid, set, result);
  return result;
}
