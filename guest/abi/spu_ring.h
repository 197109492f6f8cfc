// Push and pop of the SPU mailbox, signal and interrupt-mailbox rings. Both run under
// the ring's spin lock, since the PPU side and the SPU side use a ring from different
// threads. Popping an empty ring returns the last value again (the hardware channel
// keeps its last word); a push into a full ring is dropped.
#pragma once
#include <atomic>

#include "spu_context.h"

inline void spu_ring_lock(spu_ring* r) {
  std::atomic_ref<u32> lock(r->lock);
  while (lock.exchange(1, std::memory_order_acquire) != 0) cpu_pause();
}
inline void spu_ring_unlock(spu_ring* r) { std::atomic_ref<u32>(r->lock).store(0, std::memory_order_release); }

// False when the ring was full and the value dropped.
inline bool spu_ring_push(spu_ring* r, u32 value) {
  spu_ring_lock(r);
  bool kept = r->count < SPU_RING_SLOTS;
  if (kept) {
    r->slots[(r->head + r->count) % SPU_RING_SLOTS] = value;
    r->front = r->slots[r->head];
    r->count++;
  }
  spu_ring_unlock(r);
  return kept;
}

inline u32 spu_ring_pop(spu_ring* r) {
  spu_ring_lock(r);
  u32 value = r->front;
  if (r->count > 0) {
    r->head = (r->head + 1) % SPU_RING_SLOTS;
    if (r->count != 1) r->front = r->slots[r->head];
    r->count--;
  }
  spu_ring_unlock(r);
  return value;
}
