// The cellSync queue: a 32-byte big-endian object shared with SPU code. Control word A
// holds the pop flag (bits 31..24) and the next push position, word B the push flag and
// the number of entries. Both words change together under the lock-line lock, each
// change followed by the line notification when the queue's line is watched; entries
// are copied outside the lock unless a destination line is watched (vm_store_range).
#include <cstdio>

#include "host/host.h"
#include "spurs/cellSync.h"
#include "spurs/sync_common.h"

namespace {

constexpr u32 Q_A = 0x00, Q_B = 0x04, Q_SIZE = 0x08, Q_DEPTH = 0x0C, Q_BUFFER = 0x10, Q_ZERO = 0x18, Q_BYTES = 0x20;
constexpr u32 FLAG = 0xFF000000u, LOW = 0x00FFFFFFu;

struct queue_view {
  u32 size, depth, buffer;
};

// The object's entry geometry, checked: the entries and the caller's range of one
// entry must lie inside the guest space (sizes multiplied in 64 bits), depth not 0.
u32 view(u32 queue, u32 other, queue_view* v) {
  if (queue == 0 || !sync_range_ok(queue, Q_BYTES)) return SYNC_ERR_NULL;
  if (other == 0) return SYNC_ERR_NULL;
  if ((queue & 31) != 0) return SYNC_ERR_ALIGN;
  const u8* q = vm_base + queue;
  v->size = be_load32(q + Q_SIZE);
  v->depth = be_load32(q + Q_DEPTH);
  v->buffer = lo32(be_load64(q + Q_BUFFER));
  if (v->depth == 0 || !sync_range_ok(v->buffer, u64{v->size} * v->depth) || !sync_range_ok(other, v->size)) {
    return SYNC_ERR_INVAL;
  }
  return 0;
}

// Clears a flag byte of one control word under the lock.
void clear_flag(u32 queue, u32 word) {
  spu_lockline_lock();
  sync_be_store_locked(queue + word, sync_be_load(queue + word) & LOW);
  sync_notify_unlock(queue);
}

i32 try_push(u32 queue, u32 source) {
  queue_view v{};
  if (const u32 r = view(queue, source, &v)) return static_cast<i32>(r);
  spu_lockline_lock();
  const u32 b = sync_be_load(queue + Q_B), a = sync_be_load(queue + Q_A);
  const u32 count = b & LOW;
  if ((b & FLAG) != 0 || (a >> 24) + count >= v.depth) {
    spu_lockline_unlock();
    return static_cast<i32>(SYNC_ERR_BUSY);
  }
  const u32 pos = a & LOW;
  const u32 next = pos + 1 == v.depth ? 0 : pos + 1;
  sync_be_store_locked(queue + Q_A, (a & FLAG) | (next & LOW));
  sync_be_store_locked(queue + Q_B, 0x01000000u | ((count + 1) & LOW));
  sync_notify_unlock(queue);
  vm_store_range(v.buffer + pos * v.size, vm_base + source, v.size);
  clear_flag(queue, Q_B);
  if (sync_env().qtrace) std::fprintf(stderr, "[SYNCQ] push q=0x%08X pos=%u\n", queue, pos);
  return 0;
}

i32 try_pop(u32 queue, u32 destination, bool peek) {
  queue_view v{};
  if (const u32 r = view(queue, destination, &v)) return static_cast<i32>(r);
  spu_lockline_lock();
  const u32 a = sync_be_load(queue + Q_A), b = sync_be_load(queue + Q_B);
  const u32 count = b & LOW;
  if ((a & FLAG) != 0 || (b >> 24) >= count) {
    spu_lockline_unlock();
    return static_cast<i32>(SYNC_ERR_BUSY);
  }
  const u32 slot = (v.depth + (a & LOW) - count) % v.depth;
  sync_be_store_locked(queue + Q_A, a | 0x01000000u);
  if (!peek) sync_be_store_locked(queue + Q_B, (b & FLAG) | ((count - 1) & LOW));
  sync_notify_unlock(queue);
  vm_store_range(destination, vm_base + v.buffer + slot * v.size, v.size);
  clear_flag(queue, Q_A);
  if (sync_env().qtrace) std::fprintf(stderr, "[SYNCQ] %s q=0x%08X pos=%u\n", peek ? "peek" : "pop ", queue, slot);
  return 0;
}

// The blocking forms repeat the try form while it answers busy, yielding after every
// SYNC_QUEUE_BUSY_YIELDS busy answers.
template <typename Try>
i32 repeat(Try attempt) {
  u32 busy = 0;
  for (;;) {
    const i32 r = attempt();
    if (r != static_cast<i32>(SYNC_ERR_BUSY)) return r;
    if (++busy % SYNC_QUEUE_BUSY_YIELDS == 0) host_thread_yield();
    else cpu_pause();
  }
}

}  // namespace

i32 cellSyncQueueInitialize(u32 queue, u32 buffer, u32 size, u32 depth) {
  if (queue == 0 || !sync_range_ok(queue, Q_BYTES) || (size != 0 && buffer == 0)) {
    return static_cast<i32>(SYNC_ERR_NULL);
  }
  if (size % 16 != 0 || depth == 0) return static_cast<i32>(SYNC_ERR_INVAL);
  if (buffer % 16 != 0 || queue % 32 != 0) return static_cast<i32>(SYNC_ERR_ALIGN);
  if (!sync_range_ok(buffer, u64{size} * depth)) return static_cast<i32>(SYNC_ERR_INVAL);
  vm_store32_hle(queue + Q_SIZE, size);
  vm_store32_hle(queue + Q_DEPTH, depth);
  vm_store64_hle(queue + Q_BUFFER, buffer);
  vm_store64_hle(queue + Q_ZERO, 0);
  vm_store64_hle(queue + Q_A, 0);
  if (sync_env().qtrace) {
    std::fprintf(stderr, "[SYNCQ] init q=0x%08X buf=0x%08X size=%u depth=%u\n", queue, buffer, size, depth);
  }
  return 0;
}

i32 cellSyncQueueTryPush(u32 queue, u32 source) { return try_push(queue, source); }
i32 cellSyncQueuePush(u32 queue, u32 source) {
  return repeat([&] { return try_push(queue, source); });
}
i32 cellSyncQueueTryPop(u32 queue, u32 destination) { return try_pop(queue, destination, false); }
i32 cellSyncQueuePop(u32 queue, u32 destination) {
  return repeat([&] { return try_pop(queue, destination, false); });
}
i32 cellSyncQueuePeek(u32 queue, u32 destination) {
  return repeat([&] { return try_pop(queue, destination, true); });
}

i32 cellSyncQueueSize(u32 queue, u32 out) {
  if (queue == 0 || out == 0 || !sync_range_ok(queue, Q_BYTES) || !sync_range_ok(out, 4)) {
    return static_cast<i32>(SYNC_ERR_NULL);
  }
  if ((queue & 31) != 0) return static_cast<i32>(SYNC_ERR_ALIGN);
  be_store32(vm_base + out, sync_be_load(queue + Q_B) & LOW);
  return 0;
}

i32 cellSyncQueueClear(u32 queue) {
  if (queue == 0 || !sync_range_ok(queue, Q_BYTES)) return static_cast<i32>(SYNC_ERR_NULL);
  if ((queue & 31) != 0) return static_cast<i32>(SYNC_ERR_ALIGN);
  // Take the pop flag, then the push flag, each once its holder has let it go.
  for (const u32 word : {Q_A, Q_B}) {
    for (;;) {
      spu_lockline_lock();
      const u32 w = sync_be_load(queue + word);
      if ((w & FLAG) == 0) {
        sync_be_store_locked(queue + word, w | 0x01000000u);
        sync_notify_unlock(queue);
        break;
      }
      spu_lockline_unlock();
      host_thread_yield();
    }
  }
  spu_lockline_lock();
  std::atomic_ref<u64>(*reinterpret_cast<u64*>(vm_base + queue)).store(0, std::memory_order_release);
  sync_notify_unlock(queue);
  return 0;
}
