// cellSync2 for PPU threads: mutex, condition variable, counting semaphore and bounded
// queue, blocking in host primitives. Host records live in the tables of
// sync2_objects.cpp; the guest object names its record. Time-outs arrive in
// microseconds and apply in whole milliseconds (t / 1000).
#include <climits>
#include <cstring>

#include "spurs/cellSync.h"
#include "spurs/sync2_objects.h"

namespace {

constexpr u64 FOREVER = ~u64{0};

i32 code(u32 c) { return static_cast<i32>(c); }

bool object_ok(u32 object) { return object != 0 && sync_range_ok(object, SYNC2_GUEST_BYTES); }

// The common checks: a null or out-of-space object or second address, then the record.
template <typename T>
u32 enter(sync2_kind kind, u32 object, T** out, bool needs_second = false, u32 second = 1, u32 second_size = 4) {
  if (!object_ok(object)) return SYNC2_ERR_NULL;
  if (needs_second && (second == 0 || !sync_range_ok(second, second_size))) return SYNC2_ERR_NULL;
  *out = static_cast<T*>(sync2_find(kind, object));
  return *out == nullptr ? SYNC2_ERR_NOT_INIT : 0;
}

// t / 1000 milliseconds, at most what a host wait takes.
i64 whole_ms(u64 t) {
  const u64 ms = t / 1000;
  return ms > static_cast<u64>(INT_MAX) ? INT_MAX : static_cast<i64>(ms);
}

// The monotonic clock in microseconds: limits in whole milliseconds are checked at this
// resolution so that no wait ends before its time.
u64 now_us() {
  const u64 c = host_perf_counter(), f = host_perf_frequency();
  return c / f * 1000000 + c % f * 1000000 / f;
}

u32 host_word(u32 ea) {
  u32 v = 0;
  std::memcpy(&v, vm_base + ea, 4);
  return v;
}
void set_host_word(u32 ea, u32 v) { std::memcpy(vm_base + ea, &v, 4); }

i32 attribute(u32 attr, u32 bytes, u32 word0, const u32* word1) {
  if (attr == 0 || !sync_range_ok(attr, bytes)) return code(SYNC2_ERR_NULL);
  std::memset(vm_base + attr, 0, bytes);
  set_host_word(attr, word0);
  if (word1 != nullptr) set_host_word(attr + 4, *word1);
  return 0;
}

}  // namespace

// ---- Mutex -------------------------------------------------------------------------------------------

i32 cellSync2MutexAttributeInitialize(u32 attr) { return attribute(attr, 8, 32, nullptr); }

i32 cellSync2MutexInit(u32 mutex, u32 attr) {
  if (!object_ok(mutex)) return code(SYNC2_ERR_NULL);
  if (attr != 0 && !sync_range_ok(attr, 8)) return code(SYNC2_ERR_NULL);
  bool fresh = false;
  auto* m = static_cast<sync2_mutex*>(sync2_claim(sync2_kind::mutex, mutex, &fresh));
  if (m == nullptr) return code(SYNC2_ERR_FAIL);
  m->attribute = attr != 0 ? vm_base[attr + 4] : 0;
  return 0;
}

i32 cellSync2MutexLock(u32 mutex, u64 timeout_us) {
  sync2_mutex* m = nullptr;
  if (const u32 r = enter(sync2_kind::mutex, mutex, &m)) return code(r);
  if (timeout_us == FOREVER) {
    sync2_lock_enter(&m->lock);
    return 0;
  }
  const u64 start = now_us(), limit = timeout_us / 1000 * 1000;
  while (!sync2_lock_try_enter(&m->lock)) {
    if (timeout_us == 0 || now_us() - start >= limit) return code(SYNC2_ERR_BUSY);
    host_thread_yield();
  }
  return 0;
}

i32 cellSync2MutexTryLock(u32 mutex) {
  sync2_mutex* m = nullptr;
  if (const u32 r = enter(sync2_kind::mutex, mutex, &m)) return code(r);
  return sync2_lock_try_enter(&m->lock) ? 0 : code(SYNC2_ERR_BUSY);
}

i32 cellSync2MutexUnlock(u32 mutex) {
  sync2_mutex* m = nullptr;
  if (const u32 r = enter(sync2_kind::mutex, mutex, &m)) return code(r);
  // An unlock by a thread that does not hold the mutex changes nothing.
  sync2_lock_leave(&m->lock);
  return 0;
}

// ---- Condition variable ----------------------------------------------------------------------------

i32 cellSync2CondAttributeInitialize(u32 attr) { return attribute(attr, 4, 32, nullptr); }

i32 cellSync2CondInit(u32 cond, u32 mutex) {
  if (!object_ok(cond) || !object_ok(mutex)) return code(SYNC2_ERR_NULL);
  bool fresh = false;
  auto* c = static_cast<sync2_cond*>(sync2_claim(sync2_kind::cond, cond, &fresh));
  if (c == nullptr) return code(SYNC2_ERR_FAIL);
  c->mutex.store(mutex, std::memory_order_release);
  return 0;
}

i32 cellSync2CondWait(u32 cond, u64 timeout_us) {
  sync2_cond* c = nullptr;
  if (const u32 r = enter(sync2_kind::cond, cond, &c)) return code(r);
  auto* m = static_cast<sync2_mutex*>(sync2_find(sync2_kind::mutex, c->mutex.load(std::memory_order_acquire)));
  if (m == nullptr) return code(SYNC2_ERR_FAIL);
  switch (sync2_lock_wait(&m->lock, c->cv, timeout_us == 0 ? -1 : whole_ms(timeout_us))) {
    case sync2_wait_result::woken: return 0;
    case sync2_wait_result::timed_out: return code(SYNC2_ERR_TIMEDOUT);
    case sync2_wait_result::not_held: break;
  }
  return code(SYNC2_ERR_FAIL);
}

namespace {

// Wakes under the mutex's own host lock, so a waiter between releasing the mutex and
// sleeping cannot miss the signal.
i32 cond_wake(u32 cond, bool all) {
  sync2_cond* c = nullptr;
  if (const u32 r = enter(sync2_kind::cond, cond, &c)) return code(r);
  auto* m = static_cast<sync2_mutex*>(sync2_find(sync2_kind::mutex, c->mutex.load(std::memory_order_acquire)));
  if (m != nullptr) host_mutex_lock(m->lock.m);
  if (all) host_cond_broadcast(c->cv);
  else host_cond_signal(c->cv);
  if (m != nullptr) host_mutex_unlock(m->lock.m);
  return 0;
}

}  // namespace

i32 cellSync2CondSignal(u32 cond) { return cond_wake(cond, false); }
i32 cellSync2CondSignalAll(u32 cond) { return cond_wake(cond, true); }

// ---- Semaphore --------------------------------------------------------------------------------------

namespace {

// Takes a use of the semaphore's current box (null when it has none).
sync2_sema_box* box_take(sync2_sema* s) {
  host_mutex_lock(s->guard);
  sync2_sema_box* b = s->box;
  if (b != nullptr) b->users++;
  host_mutex_unlock(s->guard);
  return b;
}

// Ends a use; the last user of a retired box frees it.
void box_drop(sync2_sema* s, sync2_sema_box* b) {
  host_mutex_lock(s->guard);
  const bool last = --b->users == 0 && b->retired;
  host_mutex_unlock(s->guard);
  if (last) {
    host_sema_destroy(b->sema);
    delete b;
  }
}

// Adds up to n units, at most up to the maximum, and counts them.
void box_release(sync2_sema* s, sync2_sema_box* b, i64 n) {
  host_mutex_lock(s->guard);
  const i64 room = i64{b->maximum} - b->count;
  const i32 add = static_cast<i32>(n < room ? n : room);
  if (add > 0) {
    b->count += add;
    host_sema_release(b->sema, add);
  }
  host_mutex_unlock(s->guard);
}

i32 sema_acquire(u32 sema, u32 count, i64 unit_timeout_ms, u32 timeout_code) {
  sync2_sema* s = nullptr;
  if (const u32 r = enter(sync2_kind::sema, sema, &s)) return code(r);
  if (count == 0) return 0;
  sync2_sema_box* b = box_take(s);
  if (b == nullptr) return code(SYNC2_ERR_FAIL);
  u32 taken = 0;
  for (; taken < count; taken++) {
    if (!host_sema_wait(b->sema, static_cast<int>(unit_timeout_ms))) break;
    host_mutex_lock(s->guard);
    b->count--;
    host_mutex_unlock(s->guard);
  }
  // An acquisition that fails part-way gives back the units it took.
  if (taken != count && taken != 0) box_release(s, b, taken);
  box_drop(s, b);
  return taken == count ? 0 : code(timeout_code);
}

}  // namespace

i32 cellSync2SemaphoreAttributeInitialize(u32 attr) {
  const u32 maximum = 0x7FFFFFFF;
  return attribute(attr, 8, 32, &maximum);
}

i32 cellSync2SemaphoreInit(u32 sema, i32 initial, u32 attr) {
  if (!object_ok(sema)) return code(SYNC2_ERR_NULL);
  if (attr != 0 && !sync_range_ok(attr, 8)) return code(SYNC2_ERR_NULL);
  bool fresh = false;
  auto* s = static_cast<sync2_sema*>(sync2_claim(sync2_kind::sema, sema, &fresh));
  if (s == nullptr) return code(SYNC2_ERR_FAIL);
  const i32 maximum = static_cast<i32>(attr != 0 ? host_word(attr + 4) : 0x7FFFFFFFu);
  host_sema* made = host_sema_create(initial, maximum);
  sync2_sema_box* box = made != nullptr ? new sync2_sema_box{made, initial, maximum, 0, false} : nullptr;
  // The old box goes now when nobody waits in it, else when its last waiter leaves.
  host_mutex_lock(s->guard);
  sync2_sema_box* old = s->box;
  s->box = box;
  const bool free_old = old != nullptr && old->users == 0;
  if (old != nullptr) old->retired = true;
  host_mutex_unlock(s->guard);
  if (free_old) {
    host_sema_destroy(old->sema);
    delete old;
  }
  return box != nullptr ? 0 : code(SYNC2_ERR_FAIL);
}

i32 cellSync2SemaphoreAcquire(u32 sema, u32 count, u64 timeout_us) {
  return sema_acquire(sema, count, timeout_us == 0 ? -1 : whole_ms(timeout_us), SYNC2_ERR_TIMEDOUT);
}

i32 cellSync2SemaphoreTryAcquire(u32 sema, u32 count) { return sema_acquire(sema, count, 0, SYNC2_ERR_BUSY); }

i32 cellSync2SemaphoreRelease(u32 sema, u32 count) {
  sync2_sema* s = nullptr;
  if (const u32 r = enter(sync2_kind::sema, sema, &s)) return code(r);
  sync2_sema_box* b = box_take(s);
  if (b == nullptr) return 0;
  box_release(s, b, count);
  box_drop(s, b);
  return 0;
}

i32 cellSync2SemaphoreGetValue(u32 sema, u32 out) {
  sync2_sema* s = nullptr;
  if (const u32 r = enter(sync2_kind::sema, sema, &s, true, out)) return code(r);
  host_mutex_lock(s->guard);
  const i32 value = s->box != nullptr ? s->box->count : 0;
  host_mutex_unlock(s->guard);
  vm_store32_hle(out, static_cast<u32>(value));
  return 0;
}

// ---- Queue -------------------------------------------------------------------------------------------

i32 cellSync2QueueAttributeInitialize(u32 attr) {
  if (attr == 0 || !sync_range_ok(attr, 128)) return code(SYNC2_ERR_NULL);
  std::memset(vm_base + attr, 0, 128);
  set_host_word(attr + 16, 0x00200020);
  return 0;
}

i32 cellSync2QueueInit(u32 queue, u32 buffer, u32 size, u32 depth) {
  if (!object_ok(queue) || buffer == 0) return code(SYNC2_ERR_NULL);
  // Entry size x depth in 64 bits: the entries must lie inside the guest space.
  if (size == 0 || depth == 0 || !sync_range_ok(buffer, u64{size} * depth)) return code(SYNC2_ERR_INVAL);
  bool fresh = false;
  auto* q = static_cast<sync2_queue*>(sync2_claim(sync2_kind::queue, queue, &fresh));
  if (q == nullptr) return code(SYNC2_ERR_FAIL);
  // A live queue is reset inside its own lock; its waiters look again.
  sync2_lock_enter(&q->lock);
  q->read = q->write = 0;
  q->depth = depth;
  q->size = size;
  q->buffer = buffer;
  q->count.store(0, std::memory_order_release);
  std::memset(vm_base + buffer, 0, u64{size} * depth);
  host_mutex_lock(q->lock.m);
  host_cond_broadcast(q->not_full);
  host_cond_broadcast(q->not_empty);
  host_mutex_unlock(q->lock.m);
  sync2_lock_leave(&q->lock);
  return 0;
}

namespace {

enum class q_op { push, pop };

// Push or pop; timeout_ms < 0 waits without limit; `try_form` neither waits for the lock
// nor for room or an entry.
i32 queue_op(u32 queue, u32 other, q_op op, bool try_form, i64 timeout_ms) {
  sync2_queue* q = nullptr;
  if (const u32 r = enter(sync2_kind::queue, queue, &q, true, other, 1)) return code(r);
  if (try_form) {
    if (!sync2_lock_try_enter(&q->lock)) return code(SYNC2_ERR_BUSY);
  } else {
    sync2_lock_enter(&q->lock);
  }
  host_cond* wait_on = op == q_op::push ? q->not_full : q->not_empty;
  auto blocked = [&] { return op == q_op::push ? q->count.load() >= q->depth : q->count.load() == 0; };
  const u64 deadline = timeout_ms < 0 ? 0 : now_us() + static_cast<u64>(timeout_ms) * 1000;
  while (blocked()) {
    if (try_form) {
      sync2_lock_leave(&q->lock);
      return code(op == q_op::push ? SYNC2_ERR_FULL : SYNC2_ERR_EMPTY);
    }
    i64 left = -1;
    if (timeout_ms >= 0) {
      const u64 now = now_us();
      left = now >= deadline ? 0 : static_cast<i64>((deadline - now + 999) / 1000);
    }
    if (sync2_lock_wait(&q->lock, wait_on, left) == sync2_wait_result::timed_out && blocked()) {
      sync2_lock_leave(&q->lock);
      return code(SYNC2_ERR_TIMEDOUT);
    }
  }
  if (!sync_range_ok(other, q->size)) {
    sync2_lock_leave(&q->lock);
    return code(SYNC2_ERR_NULL);
  }
  if (op == q_op::push) {
    std::memcpy(vm_base + q->buffer + q->write * q->size, vm_base + other, q->size);
    q->write = (q->write + 1) % q->depth;
    q->count.fetch_add(1);
  } else {
    std::memcpy(vm_base + other, vm_base + q->buffer + q->read * q->size, q->size);
    q->read = (q->read + 1) % q->depth;
    q->count.fetch_sub(1);
  }
  host_mutex_lock(q->lock.m);
  host_cond_signal(op == q_op::push ? q->not_empty : q->not_full);
  host_mutex_unlock(q->lock.m);
  sync2_lock_leave(&q->lock);
  return 0;
}

}  // namespace

i32 cellSync2QueuePush(u32 queue, u32 source, u64 timeout_us) {
  return queue_op(queue, source, q_op::push, false, timeout_us == 0 ? -1 : whole_ms(timeout_us));
}
i32 cellSync2QueueTryPush(u32 queue, u32 source) { return queue_op(queue, source, q_op::push, true, 0); }
i32 cellSync2QueuePop(u32 queue, u32 destination, u64 timeout_us) {
  return queue_op(queue, destination, q_op::pop, false, timeout_us == 0 ? -1 : whole_ms(timeout_us));
}
i32 cellSync2QueueTryPop(u32 queue, u32 destination) { return queue_op(queue, destination, q_op::pop, true, 0); }

i32 cellSync2QueueSize(u32 queue, u32 out) {
  sync2_queue* q = nullptr;
  if (const u32 r = enter(sync2_kind::queue, queue, &q, true, out)) return code(r);
  vm_store32_hle(out, q->count.load(std::memory_order_acquire));
  return 0;
}
