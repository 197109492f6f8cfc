// Kernel reader-writer locks (system calls 120-125, 127, 148): a host reader-writer
// lock with the count of read holds and the writer's thread id beside it. Read holds
// belong to nobody: any thread may release one. Every lock and unlock call holds its
// slot's in-flight count while it works, so a destroy never frees a record under it.
#include "host/host.h"
#include "lv2/lv2_locks.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "guest_endian.h"
#include "lv2/lv2_time.h"
#include "ppu/vm.h"

namespace {

struct rwlock_record {
  i32 in_use;
  u32 protocol;  // kept, not used
  char name[8];
  host_rwlock* lock;
  std::atomic<i32> readers;      // read holds granted
  std::atomic<i32> writer_held;  // 1 while a writer holds it
  std::atomic<u64> writer;       // the writer's thread id, 0 when none
};

rwlock_record g_rwlocks[LV2_RWLOCKS];
i32 g_in_flight[LV2_RWLOCKS];  // under the table lock
std::mutex g_table_lock;
std::vector<host_rwlock*>& g_abandoned_locks = *new std::vector<host_rwlock*>;  // held when the table was cleared again (tests)

rwlock_record* pin(u32 id) {
  if (id < 1 || id > LV2_RWLOCKS) return nullptr;
  std::lock_guard<std::mutex> hold(g_table_lock);
  if (g_rwlocks[id - 1].in_use == 0) return nullptr;
  g_in_flight[id - 1]++;
  return &g_rwlocks[id - 1];
}

void unpin(rwlock_record* r) {
  std::lock_guard<std::mutex> hold(g_table_lock);
  g_in_flight[r - g_rwlocks]--;
}

// Acquires shared or exclusive: without limit for a timeout of 0 or above 2^40 us,
// else by tries until the deadline, sleeping 1 ms between them for timeouts of 1 ms
// or more and yielding for shorter ones. False when the deadline passed.
bool lock_common(host_rwlock* l, bool exclusive, u64 timeout) {
  if (timeout == 0 || timeout > LV2_TIMEOUT_MAX_US) {
    if (exclusive)
      host_rwlock_lock_exclusive(l);
    else
      host_rwlock_lock_shared(l);
    return true;
  }
  const i64 deadline = time_deadline_us(timeout);
  while (!(exclusive ? host_rwlock_try_exclusive(l) : host_rwlock_try_shared(l))) {
    if (time_deadline_reached(deadline)) return false;
    if (timeout >= 1000)
      host_sleep_ms(1);
    else
      host_thread_yield();
  }
  return true;
}

i64 read_lock(ppu_context* ctx, bool once) {
  rwlock_record* r = pin(static_cast<u32>(ctx->gpr[3]));
  if (r == nullptr) return lv2_code(CELL_ESRCH);
  const bool ok = once ? host_rwlock_try_shared(r->lock) : lock_common(r->lock, false, ctx->gpr[4]);
  if (ok) r->readers.fetch_add(1);
  unpin(r);
  return lv2_code(ok ? CELL_OK : (once ? CELL_EBUSY : CELL_ETIMEDOUT));
}

i64 write_lock(ppu_context* ctx, bool once) {
  const u64 me = ctx->thread_id;
  rwlock_record* r = pin(static_cast<u32>(ctx->gpr[3]));
  if (r == nullptr) return lv2_code(CELL_ESRCH);
  if (r->writer_held.load() != 0 && r->writer.load() == me) {
    unpin(r);
    return lv2_code(CELL_EDEADLK);
  }
  const bool ok = once ? host_rwlock_try_exclusive(r->lock) : lock_common(r->lock, true, ctx->gpr[4]);
  if (ok) {
    r->writer_held.exchange(1);
    r->writer.store(me);
  }
  unpin(r);
  return lv2_code(ok ? CELL_OK : (once ? CELL_EBUSY : CELL_ETIMEDOUT));
}

}  // namespace

i64 rwlock_create(ppu_context* ctx) {
  const u32 id_out = static_cast<u32>(ctx->gpr[3]);
  const u32 attr = static_cast<u32>(ctx->gpr[4]);
  u32 id = 0;
  {
    std::lock_guard<std::mutex> hold(g_table_lock);
    u32 slot = 0;
    while (slot < LV2_RWLOCKS && g_rwlocks[slot].in_use != 0) slot++;
    if (slot == LV2_RWLOCKS) return lv2_code(CELL_EAGAIN);
    rwlock_record& r = g_rwlocks[slot];
    host_rwlock* lock = host_rwlock_create();
    if (lock == nullptr) return lv2_code(CELL_EAGAIN);
    r.protocol = 0;
    std::memset(r.name, 0, sizeof r.name);
    if (attr != 0) {
      r.protocol = be_load32(vm_ptr(attr));
      std::memcpy(r.name, vm_ptr(attr + 24), sizeof r.name);
    }
    r.lock = lock;
    r.readers.store(0);
    r.writer_held.store(0);
    r.writer.store(0);
    r.in_use = 1;
    id = slot + 1;
  }
  if (id_out != 0) be_store32(vm_ptr(id_out), id);
  return lv2_code(CELL_OK);
}

i64 rwlock_destroy(ppu_context* ctx) {
  const u32 id = static_cast<u32>(ctx->gpr[3]);
  if (id < 1 || id > LV2_RWLOCKS) return lv2_code(CELL_ESRCH);
  std::lock_guard<std::mutex> hold(g_table_lock);
  rwlock_record& r = g_rwlocks[id - 1];
  if (r.in_use == 0) return lv2_code(CELL_ESRCH);
  if (g_in_flight[id - 1] != 0 || !host_rwlock_try_exclusive(r.lock)) return lv2_code(CELL_EBUSY);
  host_rwlock_unlock_exclusive(r.lock);
  host_rwlock_destroy(r.lock);
  r.lock = nullptr;
  r.in_use = 0;
  return lv2_code(CELL_OK);
}

i64 rwlock_rlock(ppu_context* ctx) { return read_lock(ctx, false); }
i64 rwlock_tryrlock(ppu_context* ctx) { return read_lock(ctx, true); }
i64 rwlock_wlock(ppu_context* ctx) { return write_lock(ctx, false); }
i64 rwlock_trywlock(ppu_context* ctx) { return write_lock(ctx, true); }

i64 rwlock_runlock(ppu_context* ctx) {
  rwlock_record* r = pin(static_cast<u32>(ctx->gpr[3]));
  if (r == nullptr) return lv2_code(CELL_ESRCH);
  for (;;) {
    i32 n = r->readers.load();
    if (n < 1) {
      unpin(r);
      return lv2_code(CELL_EPERM);
    }
    if (r->readers.compare_exchange_weak(n, n - 1)) break;
  }
  host_rwlock_unlock_shared(r->lock);
  unpin(r);
  return lv2_code(CELL_OK);
}

i64 rwlock_wunlock(ppu_context* ctx) {
  rwlock_record* r = pin(static_cast<u32>(ctx->gpr[3]));
  if (r == nullptr) return lv2_code(CELL_ESRCH);
  if (r->writer_held.load() == 0 || r->writer.load() != ctx->thread_id) {
    unpin(r);
    return lv2_code(CELL_EPERM);
  }
  r->writer.store(0);
  r->writer_held.store(0);
  host_rwlock_unlock_exclusive(r->lock);
  unpin(r);
  return lv2_code(CELL_OK);
}

void rwlock_module_init(lv2_syscall_fn* table) {
  {
    std::lock_guard<std::mutex> hold(g_table_lock);
    for (u32 i = 0; i < LV2_RWLOCKS; i++) {
      rwlock_record& r = g_rwlocks[i];
      // A lock of an earlier start (tests) is released only when nobody holds it.
      if (r.in_use != 0) {
        if (g_in_flight[i] == 0 && host_rwlock_try_exclusive(r.lock)) {
          host_rwlock_unlock_exclusive(r.lock);
          host_rwlock_destroy(r.lock);
        } else {
          g_abandoned_locks.push_back(r.lock);
        }
      }
      r.in_use = 0;
      r.lock = nullptr;
      r.readers.store(0);
      r.writer_held.store(0);
      r.writer.store(0);
      g_in_flight[i] = 0;
    }
  }
  table[120] = rwlock_create;
  table[121] = rwlock_destroy;
  table[122] = rwlock_rlock;
  table[123] = rwlock_tryrlock;
  table[124] = rwlock_runlock;
  table[125] = rwlock_wlock;
  table[127] = rwlock_wunlock;
  table[148] = rwlock_trywlock;
}
