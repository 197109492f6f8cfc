// The cellSync LF queue: a private record in host byte order inside the guest object
// (read index, write index, count, depth, entry size, buffer, direction, spin lock),
// changed with host atomics and never through the store protocol; the entry copy is
// made while the record's spin lock is held.
#include <cstdio>
#include <cstring>

#include "spurs/cellSync.h"
#include "spurs/sync_common.h"

namespace {

constexpr u32 LF_READ = 0x00, LF_WRITE = 0x04, LF_COUNT = 0x08, LF_DEPTH = 0x0C, LF_SIZE = 0x10, LF_BUFFER = 0x18,
              LF_DIRECTION = 0x20, LF_LOCK = 0x24, LF_BYTES = 0x28;

u32 check_object(u32 queue) {
  if (queue == 0 || !sync_range_ok(queue, LF_BYTES)) return SYNC_ERR_NULL;
  if ((queue & 3) != 0) return SYNC_ERR_ALIGN;
  return 0;
}

u32 word(u32 queue, u32 offset) { return sync_word(queue + offset).load(std::memory_order_acquire); }
u32 buffer_of(u32 queue) {
  u64 v = 0;
  std::memcpy(&v, vm_base + queue + LF_BUFFER, 8);
  return lo32(v);
}

bool take_lock(u32 queue) {
  u32 free = 0;
  return sync_word(queue + LF_LOCK).compare_exchange_strong(free, 1, std::memory_order_acquire);
}
void release_lock(u32 queue) { sync_word(queue + LF_LOCK).store(0, std::memory_order_release); }

// The entries and the caller's entry lie inside the guest space (a record the game
// rewrote since initialisation is refused rather than copied through).
bool ranges_ok(u32 queue, u32 other) {
  const u32 size = word(queue, LF_SIZE), depth = word(queue, LF_DEPTH);
  return depth != 0 && sync_range_ok(buffer_of(queue), u64{size} * depth) && sync_range_ok(other, size);
}

enum class lf_op { push, pop };

// One locked transfer: the entry copy and the index and count updates. False when the
// queue is full (push) or empty (pop) once the lock is held; the lock is released.
bool transfer_locked(u32 queue, u32 other, lf_op op) {
  const u32 size = word(queue, LF_SIZE), depth = word(queue, LF_DEPTH);
  const u32 count = word(queue, LF_COUNT);
  if (op == lf_op::push ? count >= depth : count == 0) {
    release_lock(queue);
    return false;
  }
  const u32 index_offset = op == lf_op::push ? LF_WRITE : LF_READ;
  const u32 index = word(queue, index_offset) % depth;
  u8* entry = vm_base + buffer_of(queue) + index * size;
  if (op == lf_op::push) std::memmove(entry, vm_base + other, size);
  else std::memmove(vm_base + other, entry, size);
  sync_word(queue + index_offset).store((index + 1) % depth, std::memory_order_release);
  if (op == lf_op::push) sync_word(queue + LF_COUNT).fetch_add(1);
  else sync_word(queue + LF_COUNT).fetch_sub(1);
  release_lock(queue);
  return true;
}

i32 lf_blocking(u32 queue, u32 other, lf_op op) {
  if (const u32 r = check_object(queue)) return static_cast<i32>(r);
  if (other == 0) return static_cast<i32>(SYNC_ERR_NULL);
  if (!ranges_ok(queue, other)) return static_cast<i32>(SYNC_ERR_INVAL);
  sync_spin spin;
  for (;;) {
    const u32 count = word(queue, LF_COUNT);
    if (op == lf_op::push ? count >= word(queue, LF_DEPTH) : count == 0) {
      spin.pause();
      continue;
    }
    while (!take_lock(queue)) spin.pause();
    if (transfer_locked(queue, other, op)) return 0;
  }
}

i32 lf_try(u32 queue, u32 other, lf_op op) {
  if (const u32 r = check_object(queue)) return static_cast<i32>(r);
  if (other == 0) return static_cast<i32>(SYNC_ERR_NULL);
  if (!ranges_ok(queue, other)) return static_cast<i32>(SYNC_ERR_INVAL);
  const u32 refused = op == lf_op::push ? SYNC_ERR_LF_FULL : SYNC_ERR_LF_EMPTY;
  const u32 count = word(queue, LF_COUNT);
  if (op == lf_op::push ? count >= word(queue, LF_DEPTH) : count == 0) return static_cast<i32>(refused);
  if (!take_lock(queue)) return static_cast<i32>(SYNC_ERR_BUSY);
  return transfer_locked(queue, other, op) ? 0 : static_cast<i32>(refused);
}

i32 getter(u32 queue, u32 out, u32 offset) {
  if (const u32 r = check_object(queue)) return static_cast<i32>(r);
  if (out == 0 || !sync_range_ok(out, 4)) return static_cast<i32>(SYNC_ERR_NULL);
  be_store32(vm_base + out, word(queue, offset));
  return 0;
}

}  // namespace

i32 cellSyncLFQueueInitialize(u32 queue, u32 buffer, u32 size, u32 depth, u32 direction) {
  if (const u32 r = check_object(queue)) return static_cast<i32>(r);
  if (buffer == 0) return static_cast<i32>(SYNC_ERR_NULL);
  if (size == 0 || depth == 0 || !sync_range_ok(buffer, u64{size} * depth)) return static_cast<i32>(SYNC_ERR_INVAL);
  for (const u32 offset : {LF_READ, LF_WRITE, LF_COUNT, LF_LOCK}) sync_word(queue + offset).exchange(0);
  sync_word(queue + LF_DEPTH).store(depth);
  sync_word(queue + LF_SIZE).store(size);
  const u64 buffer64 = buffer;
  std::memcpy(vm_base + queue + LF_BUFFER, &buffer64, 8);
  sync_word(queue + LF_DIRECTION).store(direction, std::memory_order_release);
  std::memset(vm_base + buffer, 0, u64{size} * depth);
  std::printf("[cellSync] LFQueueInitialize(size=%u, depth=%u, dir=%u)\n", size, depth, direction);
  return 0;
}

i32 cellSyncLFQueuePush(u32 queue, u32 source) { return lf_blocking(queue, source, lf_op::push); }
i32 cellSyncLFQueueTryPush(u32 queue, u32 source) { return lf_try(queue, source, lf_op::push); }
i32 cellSyncLFQueuePop(u32 queue, u32 destination) { return lf_blocking(queue, destination, lf_op::pop); }
i32 cellSyncLFQueueTryPop(u32 queue, u32 destination) { return lf_try(queue, destination, lf_op::pop); }
i32 cellSyncLFQueueGetDirection(u32 queue, u32 out) { return getter(queue, out, LF_DIRECTION); }
i32 cellSyncLFQueueDepth(u32 queue, u32 out) { return getter(queue, out, LF_DEPTH); }
i32 cellSyncLFQueueSize(u32 queue, u32 out) { return getter(queue, out, LF_COUNT); }

i32 cellSyncLFQueueClear(u32 queue) {
  if (const u32 r = check_object(queue)) return static_cast<i32>(r);
  sync_spin spin;
  while (!take_lock(queue)) spin.pause();
  for (const u32 offset : {LF_READ, LF_WRITE, LF_COUNT}) sync_word(queue + offset).store(0);
  release_lock(queue);
  return 0;
}
