// The guest store protocol: the watched-line bitmap, the global lock-line lock, the
// line notification (PPU reservations, line watchers, SPU reservation holders) and the
// single-value host stores that follow it.
#pragma once
#include <atomic>

#include "guest_endian.h"
#include "guest_program.h"
#include "spu_context.h"
#include "ppu/ppu_limits.h"
#include "ppu/vm.h"

// spu_resv_state, the reservation record of an SPU context, is part of the SPU context
// contract (spu_context.h); the protocol reads and writes it through a pointer.

// ---- Lock ---------------------------------------------------------------------------
void spu_lockline_lock();
void spu_lockline_unlock();
// Reads and resets the statistics kept with PERF on; returns the tick period in seconds.
double spu_lockline_perf_take(u64* acquisitions, u64* contended, u64* sleeps, double* wait_seconds);

// ---- Bitmap -------------------------------------------------------------------------
// The bit of ea's 128-byte line; false while the bitmap is unpublished. No lock.
inline bool spu_line_is_watched(u32 ea) {
  u8* map = std::atomic_ref<u8*>(spu_line_bitmap).load(std::memory_order_acquire);
  if (VM_LIKELY(map == nullptr)) return false;
  u8 byte = std::atomic_ref<u8>(map[ea >> 10]).load(std::memory_order_relaxed);
  return (byte >> ((ea >> 7) & 7)) & 1;
}

// ---- Store side (lock held) -----------------------------------------------------------
void spu_resv_store_notify(u32 ea);
void spu_dma_put_notify(u32 ea, spu_resv_state* issuer);

// ---- SPU side -----------------------------------------------------------------------
void spu_resv_holder_add(spu_resv_state* spu, u32 ea);        // lock held
bool spu_resv_register_getllar(spu_resv_state* spu, u32 ea);  // no lock
void spu_resv_holder_clear(spu_resv_state* spu);              // lock held
void spu_resv_drop_ctx(spu_resv_state* spu);                  // takes the lock
void spu_resv_leak_check(const void* low, const void* high);  // takes the lock
// Holders in the list (lock held or racy read for tests).
u32 spu_resv_holder_count();
// The live count of ea's line (HALYARD_SPU_LIVE_HOLDERS=1).
i32 spu_line_live_count(u32 ea);

// ---- Watchers (lock held) -------------------------------------------------------------
struct spu_line_watcher {
  u32 line;                    // watched line (address & ~0x7F)
  void (*callback)(void* object);  // called under the lock after each notification of the line
  void* object;
  spu_line_watcher* next;
};
void spu_line_watch_add(spu_line_watcher* record, u32 ea, void (*callback)(void*), void* object);
void spu_line_watch_remove(spu_line_watcher* record);

// ---- Counters -----------------------------------------------------------------------
u64 spu_resv_lost_count();      // reservations taken away from SPUs
u32 spu_resv_skipped_scans();   // notifications that skipped the holder scan

// ---- Host stores -----------------------------------------------------------------------
// One big-endian store through the store protocol, for firmware handlers and other
// host code: write-watch report, locked store and notification on a watched line,
// PPU_RESV_STORE kill.
void vm_store8_hle(u32 ea, u8 value);
void vm_store16_hle(u32 ea, u16 value);
void vm_store32_hle(u32 ea, u32 value);
void vm_store64_hle(u32 ea, u64 value);

template <typename T>
inline void vm_store_protocol(u32 ea, T value) {
  if constexpr (sizeof(T) == 1) vm_store8_hle(ea, static_cast<u8>(value));
  else if constexpr (sizeof(T) == 2) vm_store16_hle(ea, static_cast<u16>(value));
  else if constexpr (sizeof(T) == 4) vm_store32_hle(ea, static_cast<u32>(value));
  else vm_store64_hle(ea, static_cast<u64>(value));
}

// The range form for bulk writes into guest buffers (decoded samples, zero fills):
// moves `size` bytes from `src` to ea (they may overlap), or zeroes them when `src` is null. When any
// 128-byte line of the range is watched, the whole range is written under the
// lock-line lock and every watched line of it is notified; otherwise it is a plain
// copy. The caller has checked that [ea, ea + size) lies inside the guest space.
void vm_store_range(u32 ea, const void* src, u32 size);

// The big-endian store of a slow path under the protocol's lock rule (no watch, no
// kill): locked and notified on a watched line, plain otherwise.
template <typename T>
inline void vm_store_guest_locked(u32 ea, T value) {
  u8* p = vm_base + ea;
  if (VM_UNLIKELY(spu_line_is_watched(ea))) {
    spu_lockline_lock();
    if constexpr (sizeof(T) == 1) be_store8(p, value);
    else if constexpr (sizeof(T) == 2) be_store16(p, value);
    else if constexpr (sizeof(T) == 4) be_store32(p, value);
    else be_store64(p, value);
    spu_resv_store_notify(ea);
    spu_lockline_unlock();
    return;
  }
  if constexpr (sizeof(T) == 1) be_store8(p, value);
  else if constexpr (sizeof(T) == 2) be_store16(p, value);
  else if constexpr (sizeof(T) == 4) be_store32(p, value);
  else be_store64(p, value);
}

// Resets the bitmap's published pointer and bits, the holder list, the watchers and
// the counters, and re-reads the switches. For tests only (nothing may be running).
void spu_coherence_reset();
