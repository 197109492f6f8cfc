// The cellSync barrier and rwm: private records in host byte order inside the guest
// object, changed with host atomics; only these handlers read them. Their words are
// 4-byte aligned so that the atomics are whole (a misaligned object answers the
// alignment code). Blocking calls spin and yield; nothing sleeps.
#include <cstring>

#include "spurs/cellSync.h"
#include "spurs/sync_common.h"

namespace {

// Barrier words.
constexpr u32 BAR_ARRIVED = 0, BAR_TOTAL = 4, BAR_GENERATION = 8, BAR_SIZE = 12;
// Rwm words.
constexpr u32 RWM_READERS = 0, RWM_WRITER = 4, RWM_BYTES = 8, RWM_BUFFER = 0x10, RWM_SIZE = 0x18;

u32 check_object(u32 ea, u32 size) {
  if (ea == 0 || !sync_range_ok(ea, size)) return SYNC_ERR_NULL;
  if ((ea & 3) != 0) return SYNC_ERR_ALIGN;
  return 0;
}

u32 rwm_bytes(u32 rwm) { return sync_word(rwm + RWM_BYTES).load(std::memory_order_acquire); }
u32 rwm_buffer(u32 rwm) {
  u64 v = 0;
  std::memcpy(&v, vm_base + rwm + RWM_BUFFER, 8);
  return lo32(v);
}

// The range check of one copy between the protected buffer and the caller's side:
// both ranges of the record's size inside the guest space (the size is the guest's, so
// buffer + size is computed in 64 bits; an object rewritten by the game is refused).
bool rwm_ranges_ok(u32 rwm, u32 other) {
  const u32 size = rwm_bytes(rwm);
  return sync_range_ok(rwm_buffer(rwm), size) && sync_range_ok(other, size);
}

}  // namespace

// ---- Barrier ---------------------------------------------------------------------------------------

i32 cellSyncBarrierInitialize(u32 barrier, u32 total) {
  if (const u32 r = check_object(barrier, BAR_SIZE)) return static_cast<i32>(r);
  if ((total & 0xFFFF) == 0) return static_cast<i32>(SYNC_ERR_INVAL);
  sync_word(barrier + BAR_ARRIVED).exchange(0);
  sync_word(barrier + BAR_TOTAL).store(total & 0xFFFF);
  sync_word(barrier + BAR_GENERATION).exchange(0);
  return 0;
}

i32 cellSyncBarrierNotify(u32 barrier) {
  if (const u32 r = check_object(barrier, BAR_SIZE)) return static_cast<i32>(r);
  const u32 arrived = sync_word(barrier + BAR_ARRIVED).fetch_add(1) + 1;
  if (arrived >= sync_word(barrier + BAR_TOTAL).load()) {
    sync_word(barrier + BAR_ARRIVED).store(0);
    sync_word(barrier + BAR_GENERATION).fetch_add(1);
  }
  return 0;
}

i32 cellSyncBarrierWait(u32 barrier) {
  if (const u32 r = check_object(barrier, BAR_SIZE)) return static_cast<i32>(r);
  const u32 generation = sync_word(barrier + BAR_GENERATION).load();
  if (sync_word(barrier + BAR_ARRIVED).load() == 0) return 0;
  sync_spin spin;
  while (sync_word(barrier + BAR_GENERATION).load() == generation) spin.pause();
  return 0;
}

i32 cellSyncBarrierTryWait(u32 barrier) {
  if (const u32 r = check_object(barrier, BAR_SIZE)) return static_cast<i32>(r);
  return sync_word(barrier + BAR_ARRIVED).load() != 0 ? static_cast<i32>(SYNC_ERR_BUSY) : 0;
}

// ---- Rwm ------------------------------------------------------------------------------------------

i32 cellSyncRwmInitialize(u32 rwm, u32 buffer, u32 size) {
  if (const u32 r = check_object(rwm, RWM_SIZE)) return static_cast<i32>(r);
  if (buffer == 0) return static_cast<i32>(SYNC_ERR_NULL);
  if (size == 0 || !sync_range_ok(buffer, size)) return static_cast<i32>(SYNC_ERR_INVAL);
  sync_word(rwm + RWM_READERS).exchange(0);
  sync_word(rwm + RWM_WRITER).exchange(0);
  sync_word(rwm + RWM_BYTES).store(size, std::memory_order_release);
  const u64 buffer64 = buffer;
  std::memcpy(vm_base + rwm + RWM_BUFFER, &buffer64, 8);
  return 0;
}

namespace {

// The read of both forms; `try_only` answers busy instead of waiting for a writer.
i32 rwm_read(u32 rwm, u32 destination, bool try_only) {
  if (const u32 r = check_object(rwm, RWM_SIZE)) return static_cast<i32>(r);
  if (destination == 0) return static_cast<i32>(SYNC_ERR_NULL);
  if (!rwm_ranges_ok(rwm, destination)) return static_cast<i32>(SYNC_ERR_INVAL);
  std::atomic_ref<u32> writer = sync_word(rwm + RWM_WRITER);
  std::atomic_ref<u32> readers = sync_word(rwm + RWM_READERS);
  sync_spin spin;
  if (try_only) {
    if (writer.load() != 0) return static_cast<i32>(SYNC_ERR_BUSY);
    readers.fetch_add(1);
    if (writer.load() != 0) {
      readers.fetch_sub(1);
      return static_cast<i32>(SYNC_ERR_BUSY);
    }
  } else {
    while (writer.load() != 0) spin.pause();
    readers.fetch_add(1);
    while (writer.load() != 0) {
      readers.fetch_sub(1);
      while (writer.load() != 0) spin.pause();
      readers.fetch_add(1);
    }
  }
  std::memmove(vm_base + destination, vm_base + rwm_buffer(rwm), rwm_bytes(rwm));
  readers.fetch_sub(1);
  return 0;
}

i32 rwm_write(u32 rwm, u32 source, bool try_only) {
  if (const u32 r = check_object(rwm, RWM_SIZE)) return static_cast<i32>(r);
  if (source == 0) return static_cast<i32>(SYNC_ERR_NULL);
  if (!rwm_ranges_ok(rwm, source)) return static_cast<i32>(SYNC_ERR_INVAL);
  std::atomic_ref<u32> writer = sync_word(rwm + RWM_WRITER);
  std::atomic_ref<u32> readers = sync_word(rwm + RWM_READERS);
  sync_spin spin;
  for (;;) {
    u32 free = 0;
    if (writer.compare_exchange_strong(free, 1)) break;
    if (try_only) return static_cast<i32>(SYNC_ERR_BUSY);
    spin.pause();
  }
  if (try_only && static_cast<i32>(readers.load()) > 0) {
    writer.store(0);
    return static_cast<i32>(SYNC_ERR_BUSY);
  }
  while (static_cast<i32>(readers.load()) > 0) spin.pause();
  std::memmove(vm_base + rwm_buffer(rwm), vm_base + source, rwm_bytes(rwm));
  writer.store(0);
  return 0;
}

}  // namespace

i32 cellSyncRwmRead(u32 rwm, u32 destination) { return rwm_read(rwm, destination, false); }
i32 cellSyncRwmTryRead(u32 rwm, u32 destination) { return rwm_read(rwm, destination, true); }
i32 cellSyncRwmWrite(u32 rwm, u32 source) { return rwm_write(rwm, source, false); }
i32 cellSyncRwmTryWrite(u32 rwm, u32 source) { return rwm_write(rwm, source, true); }
