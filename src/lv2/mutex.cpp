// Kernel mutexes (system calls 100-104): a recursive host lock per record, with the
// owner's thread id and depth beside it. Lock, trylock and unlock find their record
// without the table lock; each pins the record while it works so that a concurrent
// destroy answers EBUSY instead of deleting the host lock under it.
#include "host/host.h"
#include "lv2/lv2_locks.h"
#include "lv2/lv2_mutex_internal.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "guest_endian.h"
#include "lv2/lv2_time.h"
#include "ppu/ppu_diag.h"
#include "ppu/vm.h"

mutex_record g_mutexes[LV2_MUTEXES];

namespace {

std::mutex g_table_lock;  // create and destroy
diag_budget g_destroy_reports;
// Host locks still held when the table is cleared again (tests start over with threads
// that never unlocked): kept, since a held lock may not be deleted.
std::vector<host_rlock*>& g_abandoned_locks = *new std::vector<host_rlock*>;

u32 mutex_id_arg(const ppu_context* ctx) { return static_cast<u32>(ctx->gpr[3]); }

// The caller holds the host lock one level deeper: owner and depth follow.
void grant(mutex_record* m, u64 me) {
  m->owner.store(me, std::memory_order_relaxed);
  m->count.store(m->count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace

mutex_record* mutex_pin(u32 id) {
  if (id < 1 || id > LV2_MUTEXES) return nullptr;
  mutex_record* m = &g_mutexes[id - 1];
  for (;;) {
    m->in_flight.fetch_add(1, std::memory_order_seq_cst);
    const i32 use = m->in_use.load(std::memory_order_seq_cst);
    if (use == MUTEX_LIVE) return m;
    mutex_unpin(m);
    if (use != MUTEX_CLOSING) return nullptr;
    host_thread_yield();  // a destroy is deciding; it sees our pin or we see its answer
  }
}

i64 mutex_create(ppu_context* ctx) {
  const u32 id_out = static_cast<u32>(ctx->gpr[3]);
  const u32 attr = static_cast<u32>(ctx->gpr[4]);
  std::lock_guard<std::mutex> hold(g_table_lock);
  u32 slot = 0;
  while (slot < LV2_MUTEXES && g_mutexes[slot].in_use.load(std::memory_order_relaxed) != MUTEX_FREE) slot++;
  if (slot == LV2_MUTEXES) return lv2_code(CELL_EAGAIN);
  host_rlock* lock = host_rlock_create();
  if (lock == nullptr) return lv2_code(CELL_EAGAIN);
  mutex_record& m = g_mutexes[slot];
  std::memset(m.name, 0, sizeof m.name);
  m.protocol = 0;
  m.recursive = 0;
  if (attr != 0) {
    m.protocol = be_load32(vm_ptr(attr));
    m.recursive = be_load32(vm_ptr(attr + 4)) == 0x10 ? 1 : 0;
    std::memcpy(m.name, vm_ptr(attr + 32), sizeof m.name);
  }
  m.owner.store(0, std::memory_order_relaxed);
  m.count.store(0, std::memory_order_relaxed);
  m.waiters.store(0, std::memory_order_relaxed);
  m.lock = lock;
  m.in_use.store(MUTEX_LIVE, std::memory_order_seq_cst);
  if (id_out != 0) be_store32(vm_ptr(id_out), slot + 1);
  return lv2_code(CELL_OK);
}

i64 mutex_destroy(ppu_context* ctx) {
  const u32 id = mutex_id_arg(ctx);
  if (id < 1 || id > LV2_MUTEXES) return lv2_code(CELL_ESRCH);
  std::lock_guard<std::mutex> hold(g_table_lock);
  mutex_record& m = g_mutexes[id - 1];
  if (m.in_use.load(std::memory_order_relaxed) != MUTEX_LIVE) return lv2_code(CELL_ESRCH);
  m.in_use.store(MUTEX_CLOSING, std::memory_order_seq_cst);
  const i32 count = m.count.load(std::memory_order_seq_cst);
  const i32 waiters = m.waiters.load(std::memory_order_seq_cst);
  if (count > 0 || waiters > 0 || m.in_flight.load(std::memory_order_seq_cst) > 0) {
    m.in_use.store(MUTEX_LIVE, std::memory_order_seq_cst);
    if (g_destroy_reports.take(LV2_MUTEX_DESTROY_REPORTS))
      std::fprintf(stderr, "[mutex] destroy of mutex %u '%.8s' refused: owner tid=%llu count=%d waiters=%d (EBUSY)\n", id,
                   m.name, static_cast<unsigned long long>(m.owner.load()), count, waiters);
    return lv2_code(CELL_EBUSY);
  }
  host_rlock_destroy(m.lock);
  m.lock = nullptr;
  m.in_use.store(MUTEX_FREE, std::memory_order_seq_cst);
  return lv2_code(CELL_OK);
}

i64 mutex_lock(ppu_context* ctx) {
  const u64 me = ctx->thread_id;
  u64 timeout = ctx->gpr[4];
  if (timeout > LV2_TIMEOUT_MAX_US) timeout = 0;  // longer than 2^40 us means none
  mutex_record* m = mutex_pin(mutex_id_arg(ctx));
  if (m == nullptr) return lv2_code(CELL_ESRCH);
  const bool owns = m->owner.load(std::memory_order_relaxed) == me && m->count.load(std::memory_order_relaxed) > 0;
  if (owns && !m->recursive) {
    mutex_unpin(m);
    return lv2_code(CELL_EDEADLK);
  }
  // A free lock is taken at once; only a caller that has to wait counts as a waiter.
  if (host_rlock_try_enter(m->lock)) {
    grant(m, me);
    mutex_unpin(m);
    return lv2_code(CELL_OK);
  }
  m->waiters.fetch_add(1);
  if (timeout == 0) {
    host_rlock_enter(m->lock);
  } else {
    const i64 deadline = time_deadline_us(timeout);
    while (!host_rlock_try_enter(m->lock)) {
      if (time_deadline_reached(deadline)) {
        m->waiters.fetch_sub(1);
        mutex_unpin(m);
        return lv2_code(CELL_ETIMEDOUT);
      }
      if (timeout >= 1000)
        host_sleep_ms(1);
      else
        host_thread_yield();
    }
  }
  m->waiters.fetch_sub(1);
  grant(m, me);
  mutex_unpin(m);
  return lv2_code(CELL_OK);
}

i64 mutex_trylock(ppu_context* ctx) {
  const u64 me = ctx->thread_id;
  mutex_record* m = mutex_pin(mutex_id_arg(ctx));
  if (m == nullptr) return lv2_code(CELL_ESRCH);
  i64 r = lv2_code(CELL_OK);
  const bool owns = m->owner.load(std::memory_order_relaxed) == me && m->count.load(std::memory_order_relaxed) > 0;
  if (owns && !m->recursive) {
    r = lv2_code(CELL_EDEADLK);
  } else if (owns || host_rlock_try_enter(m->lock)) {
    if (owns) host_rlock_enter(m->lock);  // re-entered: the holder's own lock
    grant(m, me);
  } else {
    r = lv2_code(CELL_EBUSY);
  }
  mutex_unpin(m);
  return r;
}

i64 mutex_unlock(ppu_context* ctx) {
  const u64 me = ctx->thread_id;
  mutex_record* m = mutex_pin(mutex_id_arg(ctx));
  if (m == nullptr) return lv2_code(CELL_ESRCH);
  if (m->owner.load(std::memory_order_relaxed) != me || m->count.load(std::memory_order_relaxed) < 1) {
    mutex_unpin(m);
    return lv2_code(CELL_EPERM);
  }
  // Only the holder writes owner and count, so plain stores do.
  const i32 depth = m->count.load(std::memory_order_relaxed) - 1;
  m->count.store(depth, std::memory_order_relaxed);
  if (depth == 0) m->owner.store(0, std::memory_order_relaxed);
  host_rlock_leave(m->lock);
  mutex_unpin(m);
  return lv2_code(CELL_OK);
}

void mutex_module_init(lv2_syscall_fn* table) {
  {
    std::lock_guard<std::mutex> hold(g_table_lock);
    for (mutex_record& m : g_mutexes) {
      if (m.lock != nullptr) {
        if (m.count.load() > 0 || m.waiters.load() > 0)
          g_abandoned_locks.push_back(m.lock);
        else
          host_rlock_destroy(m.lock);
      }
      m.lock = nullptr;
      m.in_use.store(MUTEX_FREE);
      m.owner.store(0);
      m.count.store(0);
      m.waiters.store(0);
      m.in_flight.store(0);
    }
    g_destroy_reports.seen.store(0);
  }
  table[100] = mutex_create;
  table[101] = mutex_destroy;
  table[102] = mutex_lock;
  table[103] = mutex_trylock;
  table[104] = mutex_unlock;
}
