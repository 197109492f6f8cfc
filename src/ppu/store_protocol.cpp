// The lock-line lock, the watched-line bitmap, the line notification, the SPU
// reservation holders with their live counts, the line watchers and the host stores.
#include "host/host.h"
#include "ppu/store_protocol.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "ppu/resv.h"
#include "ppu/vm.h"

namespace {

// ---- Switches -------------------------------------------------------------------------
struct coherence_switches {
  bool perf;          // PERF: lock statistics
  bool sleep;         // SPU_LOCKLINE_SLEEP: later yields sleep 1 ms
  bool live_holders;  // HALYARD_SPU_LIVE_HOLDERS exactly "1"
  bool putllc_why;    // SPU_PUTLLC_WHY
};
env_switch_table<coherence_switches> g_switches;

const coherence_switches& switches() {
  return g_switches.get([] {
    coherence_switches sw{};
    // atoi must not be given null, so an unset PERF is read as "0". Text that does not start with
    // a number also leaves the statistics off.
    sw.perf = std::atoi(env_text("PERF") ? env_text("PERF") : "0") != 0;
    sw.sleep = env_flag("SPU_LOCKLINE_SLEEP", true);
    sw.live_holders = env_equals("HALYARD_SPU_LIVE_HOLDERS", "1");
    sw.putllc_why = env_present("SPU_PUTLLC_WHY");
    if (sw.live_holders) std::fprintf(stderr, "[spu-coh] live reservation holder counts on\n");
    return sw;
  });
}

// ---- Lock -----------------------------------------------------------------------------
std::atomic<u32> g_lockline{0};
std::atomic<u64> g_stat_acquired{0}, g_stat_contended{0}, g_stat_sleeps{0}, g_stat_wait_ticks{0};

// ---- Bitmap, holders, watchers ------------------------------------------------------------
u8 g_bitmap[SPU_LINE_BITMAP_BYTES];
spu_resv_state** g_holders = nullptr;  // changed under the lock
u32 g_holder_count = 0;
u32 g_holder_capacity = 0;
std::atomic<i32> g_live_counts[SPU_LIVE_COUNTERS];
spu_line_watcher* g_watchers = nullptr;

std::atomic<u64> g_lost{0};
std::atomic<u32> g_skipped{0};
diag_every g_lost_lines;

// Lines whose numbers agree in the low bits share a counter. A count above zero may therefore
// belong to another line, while zero means that no recorded holder is on this one. The mask needs
// SPU_LIVE_COUNTERS to be a power of two.
u32 live_index(u32 ea) { return (ea >> 7) & (SPU_LIVE_COUNTERS - 1); }

// One byte covers eight 128-byte lines, or 1 KiB: address 0x1480 is bit 1 of byte 5. The first
// mark publishes the map after setting its bit, so a reader that finds the pointer also finds that
// bit.
void mark_line(u32 ea) {
  std::atomic_ref<u8>(g_bitmap[ea >> 10]).fetch_or(static_cast<u8>(1u << ((ea >> 7) & 7)), std::memory_order_relaxed);
  std::atomic_ref<u8*> pub(spu_line_bitmap);
  if (pub.load(std::memory_order_relaxed) == nullptr) pub.store(g_bitmap, std::memory_order_release);
}

u32 field_load(const u32& f) { return std::atomic_ref<u32>(const_cast<u32&>(f)).load(std::memory_order_acquire); }
void field_store(u32& f, u32 v) { std::atomic_ref<u32>(f).store(v, std::memory_order_release); }

// Each record contributes to one counter at most. A repeat on the same line returns early and is
// not counted twice; a move to another line takes the old count back before adding the new one.
void live_count_set(spu_resv_state* spu, u32 ea) {
  if (!switches().live_holders) return;
  u32 line = ea & ~0x7Fu;
  if (field_load(spu->live_flag) != 0) {
    if (field_load(spu->live_line) == line) return;
    g_live_counts[live_index(field_load(spu->live_line))].fetch_sub(1, std::memory_order_acq_rel);
  }
  g_live_counts[live_index(line)].fetch_add(1, std::memory_order_acq_rel);
  field_store(spu->live_line, line);
  field_store(spu->live_flag, 1);
}

void live_count_clear(spu_resv_state* spu) {
  // The flag makes a second clear do nothing, so a counter is not lowered twice for one
  // reservation.
  if (field_load(spu->live_flag) == 0) return;
  g_live_counts[live_index(field_load(spu->live_line))].fetch_sub(1, std::memory_order_acq_rel);
  field_store(spu->live_flag, 0);
}

// The last entry fills the gap, so the list keeps no order and a loop that removes must look at
// index i again.
void holder_remove_at(u32 i) {
  g_holders[i] = g_holders[g_holder_count - 1];
  --g_holder_count;
}

// The notification both store kinds share; `issuer` keeps its own reservation.
void notify_line(u32 ea, spu_resv_state* issuer, bool report_losses) {
  ppu_resv_line_kill(ea);
  // Pairs with the fence in spu_resv_register_getllar, which takes no lock. The data was stored
  // before this point and the holders are read after it, so either this scan sees a reservation
  // made at the same moment, or the reads its owner makes after its own fence see the new data.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  u32 line = ea & ~0x7Fu;
  for (spu_line_watcher* w = g_watchers; w != nullptr; w = w->next) {
    // Callbacks run with the lock held and must not take it again. The step to next follows the
    // call, so a callback must leave its own record linked.
    if (w->line == line) w->callback(w->object);
  }
  const coherence_switches& sw = switches();
  // PPU contexts and watchers have been served by now; a zero count only saves the scan of the SPU
  // holders.
  if (sw.live_holders && g_live_counts[live_index(ea)].load(std::memory_order_acquire) == 0) {
    g_skipped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  for (u32 i = 0; i < g_holder_count; ++i) {
    spu_resv_state* spu = g_holders[i];
    if (spu == issuer) continue;
    if (field_load(spu->resv_valid) == 0 || (field_load(spu->resv_addr) & ~0x7Fu) != line) continue;
    // The event bit is set before resv_valid falls, so an SPU that sees its reservation gone also
    // finds the event that tells why.
    std::atomic_ref<u32>(spu->event_status).fetch_or(SPU_EVENT_LOCKLINE_LOST, std::memory_order_acq_rel);
    field_store(spu->resv_valid, 0);
    g_lost.fetch_add(1, std::memory_order_relaxed);
    if (report_losses && VM_UNLIKELY(sw.putllc_why)) {
      if (u64 n = g_lost_lines.take(SPU_RESV_LOST_EVERY)) {
        std::fprintf(stderr, "[resv-lost] %llu: line 0x%08X taken from img=%d ctx=%p\n",
                     static_cast<unsigned long long>(n), line, spu->image_id, static_cast<void*>(spu));
      }
    }
    if (g_vm_side_hooks.spu_wake) g_vm_side_hooks.spu_wake(spu);
    // The loop reads the list's count and array afresh on every step.
  }
}

template <typename T>
void host_store(u32 ea, T value) {
  const ppu_diag_switches& d = ppu_diag();
  // The report comes before the store. The range is half open, so equal bounds watch nothing.
  if (VM_UNLIKELY(ea >= d.wwatch_lo && ea < d.wwatch_hi)) vm_write_watch_hle(ea, static_cast<u64>(value), sizeof(T));
  vm_store_guest_locked<T>(ea, value);
  // Reaches reservations on words in unwatched lines, for which the locked store sends no
  // notification.
  if (VM_UNLIKELY(ppu_resv_store_on())) ppu_resv_store_kill(ea);
}

}  // namespace

void spu_lockline_lock() {
  const coherence_switches& sw = switches();
  if (VM_UNLIKELY(sw.perf)) g_stat_acquired.fetch_add(1, std::memory_order_relaxed);
  // An uncontended take ends here after one exchange. The lock is not recursive, so callbacks and
  // hooks that run under it must not come back here.
  if (VM_LIKELY(g_lockline.exchange(1, std::memory_order_acquire) == 0)) return;
  u64 start = sw.perf ? host_perf_counter() : 0;
  if (sw.perf) g_stat_contended.fetch_add(1, std::memory_order_relaxed);
  u32 spins = 0;
  u32 yields = 0;
  for (;;) {
    while (g_lockline.load(std::memory_order_relaxed) != 0) {
      cpu_pause();
      if (++spins % LOCKLINE_SPINS_PER_YIELD == 0) {
        // A waiter first yields and, after LOCKLINE_SWITCH_YIELDS yields, sleeps 1 ms at a time
        // unless the switch is off. Both counts survive a lost exchange below, so a long waiter
        // does not fall back to the early stage.
        if (yields++ < LOCKLINE_SWITCH_YIELDS || !sw.sleep) {
          std::this_thread::yield();
        } else {
          if (sw.perf) g_stat_sleeps.fetch_add(1, std::memory_order_relaxed);
          host_sleep_ms(1);
        }
      }
    }
    if (g_lockline.exchange(1, std::memory_order_acquire) == 0) break;
  }
  if (sw.perf) g_stat_wait_ticks.fetch_add(host_perf_counter() - start, std::memory_order_relaxed);
}

void spu_lockline_unlock() { g_lockline.exchange(0, std::memory_order_release); }

double spu_lockline_perf_take(u64* acquisitions, u64* contended, u64* sleeps, double* wait_seconds) {
  static const double period = [] {
    u64 f = host_perf_frequency();
    // An unusable frequency gives a period of 0, so the wait time reads 0 and nothing is divided
    // by zero.
    return f < 1 ? 0.0 : 1.0 / static_cast<double>(f);
  }();
  // Each counter is read and zeroed in one step. A null pointer leaves its counter running for a
  // later call.
  if (acquisitions) *acquisitions = g_stat_acquired.exchange(0);
  if (contended) *contended = g_stat_contended.exchange(0);
  if (sleeps) *sleeps = g_stat_sleeps.exchange(0);
  if (wait_seconds) *wait_seconds = static_cast<double>(g_stat_wait_ticks.exchange(0)) * period;
  return period;
}

void spu_resv_store_notify(u32 ea) { notify_line(ea, nullptr, true); }

void spu_dma_put_notify(u32 ea, spu_resv_state* issuer) { notify_line(ea, issuer, false); }

void spu_resv_holder_add(spu_resv_state* spu, u32 ea) {
  // Marking comes before the null test, so a call without a record still makes stores to the line
  // take the locked path.
  mark_line(ea);
  if (spu == nullptr) return;
  live_count_set(spu, ea);
  bool listed = false;
  for (u32 i = 0; i < g_holder_count && !listed; ++i) listed = g_holders[i] == spu;
  if (!listed) {
    if (g_holder_count == g_holder_capacity) {
      u32 cap = g_holder_capacity == 0 ? SPU_HOLDERS_INITIAL : g_holder_capacity * 2;
      // The result is checked before g_holders is replaced. A holder that could not be listed
      // would miss every notification, so failure ends the process.
      void* grown = std::realloc(static_cast<void*>(g_holders), sizeof(spu_resv_state*) * cap);
      if (grown == nullptr) {
        std::fprintf(stderr, "[spu-coh] cannot register reservation holder %p\n", static_cast<void*>(spu));
        std::fflush(stderr);
        std::abort();
      }
      g_holders = static_cast<spu_resv_state**>(grown);
      g_holder_capacity = cap;
    }
    g_holders[g_holder_count++] = spu;
  }
  // Set once the record is in the list: from here on spu_resv_register_getllar may renew
  // reservations without the lock.
  field_store(spu->in_holder_list, 1);
}

bool spu_resv_register_getllar(spu_resv_state* spu, u32 ea) {
  // The lock-free path needs a record that notifications can already find and a line whose stores
  // already take the lock. On false nothing has been changed.
  if (spu == nullptr || field_load(spu->in_holder_list) == 0 || !spu_line_is_watched(ea)) return false;
  live_count_set(spu, ea);
  // resv_valid is down while the address changes, so that a scan does not take the new address for
  // a valid reservation before it is complete.
  field_store(spu->resv_valid, 0);
  field_store(spu->resv_addr, ea);
  field_store(spu->resv_valid, 1);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return true;
}

void spu_resv_holder_clear(spu_resv_state* spu) {
  // Only the live count goes. The record stays in the list, so its next reservation on a watched
  // line can still take the lock-free path.
  if (spu != nullptr) live_count_clear(spu);
}

void spu_resv_drop_ctx(spu_resv_state* spu) {
  if (spu == nullptr) return;
  // Holding the lock keeps a notification from being in the middle of its scan while the record
  // leaves the list.
  spu_lockline_lock();
  for (u32 i = 0; i < g_holder_count; ++i) {
    if (g_holders[i] == spu) {
      holder_remove_at(i);
      break;
    }
  }
  field_store(spu->in_holder_list, 0);
  live_count_clear(spu);
  spu_lockline_unlock();
}

void spu_resv_leak_check(const void* low, const void* high) {
  static diag_budget reports;
  auto lo = reinterpret_cast<std::uintptr_t>(low);
  auto hi = reinterpret_cast<std::uintptr_t>(high);
  spu_lockline_lock();
  for (u32 i = 0; i < g_holder_count;) {
    spu_resv_state* spu = g_holders[i];
    auto a = reinterpret_cast<std::uintptr_t>(spu);
    // Matches records whose own address lies in [low, high), so that no listed pointer into that
    // memory outlives it. The report budget limits the messages, not the removals.
    if (a >= lo && a < hi) {
      if (reports.take(SPU_LEAK_REPORTS)) {
        std::fprintf(stderr, "[spu-coh] leaked ctx %p (img=%d) dropped at thread exit\n", static_cast<void*>(spu),
                     spu->image_id);
      }
      field_store(spu->in_holder_list, 0);
      live_count_clear(spu);
      // i stays put because the last entry has just moved into this slot.
      holder_remove_at(i);
    } else {
      ++i;
    }
  }
  spu_lockline_unlock();
}

u32 spu_resv_holder_count() { return g_holder_count; }
i32 spu_line_live_count(u32 ea) { return g_live_counts[live_index(ea)].load(std::memory_order_acquire); }

void spu_line_watch_add(spu_line_watcher* record, u32 ea, void (*callback)(void*), void* object) {
  mark_line(ea);
  record->line = ea & ~0x7Fu;
  record->callback = callback;
  record->object = object;
  // The list links the caller's own record, which must stay alive and in place until
  // spu_line_watch_remove.
  record->next = g_watchers;
  g_watchers = record;
}

void spu_line_watch_remove(spu_line_watcher* record) {
  // Walking the links, not the records, lets the head be unlinked like any other entry. A record
  // that is not in the list only has its next cleared.
  for (spu_line_watcher** p = &g_watchers; *p != nullptr; p = &(*p)->next) {
    if (*p == record) {
      *p = record->next;
      break;
    }
  }
  record->next = nullptr;
}

u64 spu_resv_lost_count() { return g_lost.load(std::memory_order_relaxed); }
u32 spu_resv_skipped_scans() { return g_skipped.load(std::memory_order_relaxed); }

void vm_store8_hle(u32 ea, u8 value) { host_store<u8>(ea, value); }
void vm_store16_hle(u32 ea, u16 value) { host_store<u16>(ea, value); }
void vm_store32_hle(u32 ea, u32 value) { host_store<u32>(ea, value); }
void vm_store64_hle(u32 ea, u64 value) { host_store<u64>(ea, value); }

void vm_store_range(u32 ea, const void* src, u32 size) {
  if (size == 0) return;
  u8* dst = vm_base + ea;
  const u32 first = ea >> 7, last = static_cast<u32>((u64{ea} + size - 1) >> 7);
  bool watched = false;
  if (VM_UNLIKELY(std::atomic_ref<u8*>(spu_line_bitmap).load(std::memory_order_acquire) != nullptr)) {
    for (u32 line = first; line <= last && !watched; ++line) watched = spu_line_is_watched(line << 7);
  }
  if (VM_LIKELY(!watched)) {
    if (src != nullptr) std::memmove(dst, src, size);
    else std::memset(dst, 0, size);
    return;
  }
  // One hold covers the copy and all notifications, so another user of the lock sees the range
  // either untouched or written and announced.
  spu_lockline_lock();
  if (src != nullptr) std::memmove(dst, src, size);
  else std::memset(dst, 0, size);
  for (u32 line = first; line <= last; ++line) {
    if (spu_line_is_watched(line << 7)) spu_resv_store_notify(line << 7);
  }
  spu_lockline_unlock();
}

void spu_coherence_reset() {
  // The lock word directly: taking it through spu_lockline_lock would read the switches.
  while (g_lockline.exchange(1, std::memory_order_acquire) != 0) cpu_pause();
  // Unpublished before the bits are cleared, so spu_line_is_watched answers false from here on.
  // The holder array keeps its memory and capacity; only the count returns to zero.
  std::atomic_ref<u8*>(spu_line_bitmap).store(nullptr, std::memory_order_release);
  std::memset(g_bitmap, 0, sizeof g_bitmap);
  g_holder_count = 0;
  for (auto& c : g_live_counts) c.store(0, std::memory_order_relaxed);
  g_watchers = nullptr;
  g_lost.store(0);
  g_skipped.store(0);
  g_lost_lines.seen.store(0);
  g_lockline.store(0, std::memory_order_release);
  g_switches.reset();  // re-read by the next user of the protocol
}
