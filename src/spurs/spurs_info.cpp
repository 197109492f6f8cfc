// Instance and workload information, idle-SPU requests, workload shutdown and the
// signal post to the instance's pseudo SPU threads.
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "host/host_word_sync.h"
#include "ppu/ppu_diag.h"
#include "spurs/cellSpurs.h"
#include "spurs/spurs_internal.h"

namespace {

diag_budget g_idle_reports, g_info_reports, g_handler_reports, g_wkl_info_reports, g_shutdown_reports,
    g_wait_reports;

// The information records.
inline constexpr u32 INFO_NSPUS = 0x00;
inline constexpr u32 INFO_ZERO_END = 0x48;  // +0x04..+0x47 are zero but for:
inline constexpr u32 INFO_GROUP = 0x24;
inline constexpr u32 INFO_THREADS = 0x28;   // u32 per SPU, at most 8
inline constexpr u32 INFO_THREADS_MAX = 8;
inline constexpr u32 WINFO_WORDS = 12;      // 48 bytes
inline constexpr u32 WINFO_DATA = 0x00, WINFO_PRIORITY = 0x08, WINFO_PM = 0x10, WINFO_PM_SIZE = 0x14;
inline constexpr u32 WINFO_CONTENTION = 0x20, WINFO_MIN = 0x21, WINFO_MAX = 0x22, WINFO_READY = 0x23;
inline constexpr u32 WINFO_IDLE_REQ = 0x24, WINFO_SIGNAL = 0x25;

// Packs the instance index into bits 4 to 7 and k into the low four bits, so SPU 3 of instance 2
// gets SPURS_PSEUDO_ID | 0x23. cellSpurs_post_snr takes the id apart with the same shifts, so the
// two must change together.
u32 pseudo_id(u32 index, u32 k) { return SPURS_PSEUDO_ID | (index << 4) | k; }

}  // namespace

i32 cellSpursRequestIdleSpu(u32 spurs, u32 wid, u32 count) {
  if (spurs == 0) return SPURS_ERR_NULL;
  // Only first-generation wids have a request byte, also on a SPURS2 instance.
  if (wid >= SPURS_WORKLOADS_GEN1) return SPURS_ERR_INVAL;
  spurs_instance* in = nullptr;
  if (const u32 r = spurs_enter(spurs, static_cast<i32>(wid), &in)) return r;
  // The byte keeps only the low 8 bits of the count: 256 is stored as 0.
  spurs_guest_store8(spurs + SPURS_OFF_IDLE_REQ + wid, static_cast<u8>(count));
  if (g_idle_reports.take(SPURS_CALL_REPORTS))
    std::printf("[cellSpurs] RequestIdleSpu(spurs=0x%08X wid=%u count=%u)\n", spurs, wid, count);
  // Also wakes the kernel, which waits on the instance condition, so the request is seen without
  // waiting for a timeout.
  spurs_unlock_wake(in);
  return 0;
}

i32 cellSpursGetInfo(u32 spurs, u32 info) {
  if (g_info_reports.take(SPURS_INFO_REPORTS))
    std::printf("[cellSpurs] GetInfo(spurs=0x%08X info=0x%08X)\n", spurs, info);
  // A null record address is a success that writes nothing.
  if (info == 0) return 0;
  // No lock: a record read as it stands. An address that is no instance (0 among them:
  // a free record matches nothing) reports one SPU and nothing else.
  const spurs_instance* in = spurs_find(spurs);
  // Loaded once, so the reported count and the number of thread ids written below agree.
  const u32 nspus = in != nullptr ? in->nspus.load() : 1;
  vm_store32_hle(info + INFO_NSPUS, nspus);
  // The zeroing comes before the group and thread ids, which lie inside the cleared range and
  // would otherwise be wiped.
  for (u32 off = 4; off < INFO_ZERO_END; off += 4) vm_store32_hle(info + off, 0);
  if (in == nullptr) return 0;
  const u32 n = spurs_index(in);
  vm_store32_hle(info + INFO_GROUP, pseudo_id(n, SPURS_PSEUDO_GROUP));
  // With the cap of 8 the last id goes to 0x28 + 4 * 7 = 0x44, the last word cleared above.
  for (u32 k = 0; k < nspus && k < INFO_THREADS_MAX; k++) vm_store32_hle(info + INFO_THREADS + 4 * k, pseudo_id(n, k));
  return 0;
}

i32 cellSpursSetExceptionEventHandler(u32 spurs, u32 handler) {
  if (g_handler_reports.take(SPURS_INFO_REPORTS))
    std::printf("[cellSpurs] SetExceptionEventHandler(spurs=0x%08X handler=0x%08X)\n", spurs, handler);
  return 0;
}

i32 cellSpursGetWorkloadInfo(u32 spurs, u32 wid, u32 info) {
  // 1.
  if (g_wkl_info_reports.take(SPURS_CALL_REPORTS))
    std::printf("[cellSpurs] GetWorkloadInfo(wid=%u info=0x%08X)\n", wid, info);
  if (spurs == 0 || info == 0) return SPURS_ERR_NULL;
  if (wid >= SPURS_WORKLOADS) return SPURS_ERR_INVAL;
  const spurs_workload_slot s = g_spurs_slots[wid];  // no lock, as the game's own query reads it
  if (s.in_use == 0) return SPURS_ERR_INVAL;
  // 2.
  for (u32 i = 0; i < WINFO_WORDS; i++) vm_store32_hle(info + 4 * i, 0);
  vm_store64_hle(info + WINFO_DATA, s.data);
  // Priorities are single bytes, so they are copied as they are, with no byte swap.
  std::memcpy(spurs_ptr(info + WINFO_PRIORITY), s.priority, 8);
  vm_store32_hle(info + WINFO_PM, s.pm);
  vm_store32_hle(info + WINFO_PM_SIZE, s.pm_size);
  // 3.
  const spurs_instance* in = spurs_find(spurs);
  const bool spurs2 = in != nullptr && in->spurs2.load() != 0;
  u8* out = spurs_ptr(info);
  // Wids 16 apart share one contention byte, so the helper needs the full wid and the SPURS2 flag
  // to pick the value out of it.
  out[WINFO_CONTENTION] = spurs_nibble_get(spurs_load8(spurs + SPURS_OFF_CONTENTION + (wid & 15)), wid, spurs2);
  out[WINFO_MIN] = static_cast<u8>(s.min_contention);
  out[WINFO_MAX] = static_cast<u8>(s.max_contention);
  out[WINFO_READY] = spurs_load8(spurs + SPURS_OFF_READY + wid);
  // A SPURS2 instance reports 0 here without reading the guest byte.
  out[WINFO_IDLE_REQ] = spurs2 ? 0 : spurs_load8(spurs + SPURS_OFF_IDLE_REQ + wid);
  // The signal halfword holds one bit per wid; the record gets this wid's bit as 0 or 1.
  out[WINFO_SIGNAL] = (spurs_load16(spurs + spurs_signal_off(wid)) & spurs_signal_bit(wid)) != 0 ? 1 : 0;
  return 0;
}

// Stops a workload from being offered to the SPUs but does not wait for runs in progress;
// cellSpursWaitForWorkloadShutdown does that.
i32 cellSpursShutdownWorkload(u32 spurs, u32 wid) {
  // 1.
  if (g_shutdown_reports.take(SPURS_CALL_REPORTS)) std::printf("[cellSpurs] ShutdownWorkload(wid=%u)\n", wid);
  if (wid >= SPURS_WORKLOADS) return SPURS_ERR_INVAL;
  spurs_instance* in = nullptr;
  // Address 0 needs no check of its own: spurs_enter finds no instance there and returns
  // SPURS_ERR_NO_INSTANCE.
  if (const u32 r = spurs_enter(spurs, static_cast<i32>(wid), &in)) return r;
  // 2.
  spu_lockline_lock();
  // The ready count and the signal bit are cleared under one hold of the lock-line lock, which
  // comes last in the lock order, after the two locks spurs_enter took.
  spurs_ptr(spurs)[SPURS_OFF_READY + wid] = 0;
  u8* signal = spurs_ptr(spurs + spurs_signal_off(wid));
  // Other wids have their bits in the same halfword, so only this wid's bit may change.
  be_store16(signal, static_cast<u16>(be_load16(signal) & ~spurs_signal_bit(wid)));
  spurs_line_notify_unlock(spurs);
  // 3. The slot stays in use, so its wid is not reused before RemoveWorkload.
  in->idle[wid] = 0;
  spurs_guest_store8(spurs + spurs_state_off(wid), SPURS_STATE_REMOVED);
  vm_store32_hle(spurs + SPURS_OFF_ENABLED, spurs_load32(spurs + SPURS_OFF_ENABLED) & ~spurs_enabled_bit(wid));
  // 4.
  spurs_unlock_wake(in);
  return 0;
}

// Waits until no worker runs the wid's policy module, or fails with SPURS_ERR_PM_RUNNING after
// spurs_shutdown_ms. spurs_enter leaves two locks held; the workload-table lock is dropped before
// the wait, because the wait gives up only the instance lock and calls for other workloads would
// stall behind the table lock.
i32 cellSpursWaitForWorkloadShutdown(u32 spurs, u32 wid) {
  // 1.
  if (g_wait_reports.take(SPURS_CALL_REPORTS)) std::printf("[cellSpurs] WaitForWorkloadShutdown(wid=%u)\n", wid);
  if (wid >= SPURS_WORKLOADS) return SPURS_ERR_INVAL;
  spurs_instance* in = nullptr;
  if (const u32 r = spurs_enter(spurs, static_cast<i32>(wid), &in)) return r;
  // 2. The workers signal the instance condition after every run.
  host_rwlock_unlock_exclusive(spurs_workload_lock());
  const u64 freq = host_perf_frequency();
  const u64 start = host_perf_counter();
  const u64 limit_ms = spurs_shutdown_ms();
  // The condition is shared by the whole instance, so a wake may concern another wid and the count
  // is tested again each time.
  while (in->active[wid] != 0) {
    // Time is measured from the start of the call, so repeated wakes do not extend the limit: with
    // a limit of 1000 ms, a wake after 400 ms waits at most 600 ms more.
    const u64 elapsed_ms = (host_perf_counter() - start) * 1000 / (freq != 0 ? freq : 1);
    if (elapsed_ms >= limit_ms) {
      // Plain spurs_unlock, since the workload-table lock is already released and
      // spurs_unlock_wake would release it a second time.
      spurs_unlock(in);
      return SPURS_ERR_PM_RUNNING;
    }
    host_word_cond_wait(&in->cond, &in->lock, static_cast<i64>(limit_ms - elapsed_ms));
  }
  spurs_unlock(in);
  return 0;
}

u32 cellSpurs_post_snr(u32 id, u32 reg, u32 value) {
  // The reverse of pseudo_id: low byte 0x23 means instance 2, SPU 3. The bits above are not
  // checked here.
  const u32 index = (id >> 4) & 0xF, spu = id & 0xF;
  if (index >= SPURS_INSTANCES) return 0xFFFFFFFF;
  const spurs_instance& in = g_spurs_instances[index];
  // Pairs with the release store in claim_record. Address 0 marks a free record, which takes no
  // signal.
  const u32 addr = in.addr.load(std::memory_order_acquire);
  if (addr == 0 || spu >= in.nspus.load()) return 0xFFFFFFFF;
  // The -1 for a bad register or a full queue becomes 0xFFFFFFFF, the same result as the checks
  // above give.
  return static_cast<u32>(spurs_pm_post_signal(addr, spu, reg, value));
}

// The eight-argument form uses the low 32 bits of the first three. The result is zero-extended, so
// a failure reads 0x00000000FFFFFFFF and not a 64-bit -1.
u64 cellSpurs_post_snr_row(u64 id, u64 reg, u64 value, u64, u64, u64, u64, u64) {
  return cellSpurs_post_snr(static_cast<u32>(id), static_cast<u32>(reg), static_cast<u32>(value));
}
