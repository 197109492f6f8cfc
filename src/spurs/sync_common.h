// The common ground of the synchronisation libraries (cellSync, cellSync2, the SPURS
// queues, job queues, daisy pipes and sheap heaps): their result codes, the guest
// range check, the spin rule, host atomics on guest words, the locked big-endian
// word update with its line notification, and their switches.
#pragma once
#include <atomic>

#include "guest_endian.h"
#include "ppu/ppu_diag.h"
#include "ppu/ppu_limits.h"
#include "ppu/store_protocol.h"
#include "spurs/spurs_limits.h"

// ---- Results ----------------------------------------------------------------------------
// cellSync (mutex, barrier, rwm, queues).
inline constexpr u32 SYNC_ERR_INVAL = 0x80410102;   // size, depth or total out of range
inline constexpr u32 SYNC_ERR_BUSY = 0x8041010A;    // a try operation would block
inline constexpr u32 SYNC_ERR_ALIGN = 0x80410110;   // misaligned object or buffer
inline constexpr u32 SYNC_ERR_NULL = 0x80410111;    // null address, or no guest space
inline constexpr u32 SYNC_ERR_LF_FULL = 0x80410112;   // LF try-push on a full queue
inline constexpr u32 SYNC_ERR_LF_EMPTY = 0x80410113;  // LF try-pop on an empty queue
// cellSync2.
inline constexpr u32 SYNC2_ERR_INVAL = 0x80410142;     // queue entry size or depth 0
inline constexpr u32 SYNC2_ERR_BUSY = 0x8041014A;      // try form cannot proceed; mutex lock time-out
inline constexpr u32 SYNC2_ERR_FAIL = 0x8041014F;      // a host primitive refused or failed
inline constexpr u32 SYNC2_ERR_NULL = 0x80410151;      // null address, or no guest space
inline constexpr u32 SYNC2_ERR_TIMEDOUT = 0x80410152;  // a timed wait ran out
inline constexpr u32 SYNC2_ERR_NOT_INIT = 0x80410153;  // not an initialised object of that kind
inline constexpr u32 SYNC2_ERR_FULL = 0x80410154;      // try-push on a full queue
inline constexpr u32 SYNC2_ERR_EMPTY = 0x80410155;     // try-pop on an empty queue
// SPURS queues.
inline constexpr u32 SPURS_Q_ERR_INVAL = 0x80410902;
inline constexpr u32 SPURS_Q_ERR_BUSY = 0x8041090A;
inline constexpr u32 SPURS_Q_ERR_ALIGN = 0x80410910;
inline constexpr u32 SPURS_Q_ERR_NULL = 0x80410911;
// SPURS job queues.
inline constexpr u32 SPURS_JQ_ERR_NULL = 0x80410A03;     // address 0, bad index or record not in use
inline constexpr u32 SPURS_JQ_ERR_NO_RECORD = 0x80410A04;
inline constexpr u32 SPURS_JQ_ERR_TRY_WAIT = 0x80410A05;
inline constexpr u32 SPURS_JQ_ERR_WAIT = 0x80410A06;
inline constexpr u32 SPURS_JQ_ERR_FULL = 0x80410A07;
// Daisy pipes.
inline constexpr u32 DAISY_ERR_INVAL = 0x80410B03;
inline constexpr u32 DAISY_ERR_NO_RECORD = 0x80410B04;
inline constexpr u32 DAISY_ERR_FULL = 0x80410B05;
inline constexpr u32 DAISY_ERR_EMPTY = 0x80410B06;
// Sheap heaps.
inline constexpr u32 SHEAP_ERR_INVAL = 0x80410401;
inline constexpr u32 SHEAP_ERR_NO_HEAP = 0x80410402;
inline constexpr u32 SHEAP_ERR_ALIGN = 0x80410403;

// ---- Guest ranges -------------------------------------------------------------------------
// True when [ea, ea + size) lies inside the guest space: the end computed in 64 bits at
// or below 4 GiB and, with a non-zero vm_bound, at or below it. False without a space.
inline bool sync_range_ok(u32 ea, u64 size) {
  const u64 end = vm_bound != 0 ? u64{vm_bound} : VM_GUEST_SPACE;
  return vm_base != nullptr && size <= end && u64{ea} <= end - size;
}

// ---- Spinning -------------------------------------------------------------------------------
// The blocking cellSync calls re-read up to SYNC_SPIN_READS times, then yield the
// processor and count again: call pause() once per failed look.
struct sync_spin {
  u32 reads = 0;
  void pause();
};

// ---- Host atomics on guest words ----------------------------------------------------------------
// Private records (barrier, rwm, LF queue, attributes) keep host byte order inside the
// guest object; their words change only through these. The caller has checked that the
// word is 4-byte aligned and inside the guest space.
inline std::atomic_ref<u32> sync_word(u32 ea) { return std::atomic_ref<u32>(*reinterpret_cast<u32*>(vm_base + ea)); }

// A big-endian shared word, changed under the lock-line lock: compare-and-exchange of
// the guest word at ea from `expected` to `desired` (both host values). On success the
// line is notified when watched. The caller holds the lock-line lock.
bool sync_be_cas_locked(u32 ea, u32 expected, u32 desired);
// A big-endian load of a shared word (atomic, acquire).
inline u32 sync_be_load(u32 ea) {
  return bswap32(std::atomic_ref<u32>(*reinterpret_cast<u32*>(vm_base + ea)).load(std::memory_order_acquire));
}
// Stores a big-endian word under the held lock-line lock (atomic, release).
inline void sync_be_store_locked(u32 ea, u32 value) {
  std::atomic_ref<u32>(*reinterpret_cast<u32*>(vm_base + ea)).store(bswap32(value), std::memory_order_release);
}
// Notifies ea's line when watched, then releases the lock-line lock.
inline void sync_notify_unlock(u32 ea) {
  if (spu_line_is_watched(ea)) spu_resv_store_notify(ea);
  spu_lockline_unlock();
}

// ---- Capped reports ------------------------------------------------------------------------------
// Every capped line of the libraries, process-wide, in one record so tests restart them.
struct sync_reports {
  diag_budget watch[4];  // SYNC_WATCH per tag: INIT, LOCK, TRYLOCK, UNLOCK
  diag_budget queue_init, queue_push_call, queue_push, queue_pop, queue_size, queue_clear, queue_attach;
  diag_budget lf_init, lf_attach;
};
extern sync_reports g_sync_reports;

// ---- Switches -----------------------------------------------------------------------------------
struct sync_switches {
  u32 watch_ea;       // SYNC_WATCH: the watched mutex address, 0 off
  bool trace;         // SYNC_TRACE: mutex lock, try-lock and unlock lines
  bool qtrace;        // SYNC_QTRACE: cellSync queue lines
};
const sync_switches& sync_env();
// Re-reads the switches, restarts the report budgets and frees every host record of the
// libraries (job queues, pipes, heaps, cellSync2 objects). Tests only: nothing may be
// inside one of them.
void sync_reset_for_tests();
void spurs_job_queue_reset_for_tests();
void daisy_reset_for_tests();
void sheap_reset_for_tests();

