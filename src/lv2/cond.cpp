// Kernel condition variables (system calls 105-110): a first-in-first-out list of
// waiter nodes per record, each on its waiter's stack; a signal marks the oldest node
// not yet signalled and wakes the sleepers, which look at their own flags. A waiter
// gives up its mutex at whatever depth it held it and takes it back at that depth,
// after leaving the record's lock, so nobody waits for a mutex inside a record's lock.
#include "host/host.h"
#include "lv2/lv2_locks.h"
#include "lv2/lv2_mutex_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "guest_endian.h"
#include "lv2/lv2_time.h"
#include "lv2/ppu_thread.h"
#include "ppu/env_switch.h"
#include "ppu/vm.h"

namespace {

struct cond_waiter {
  cond_waiter* next;
  i32 signalled;
};

struct cond_record {
  i32 in_use;
  u32 mutex;
  char name[8];
  i32 host_ready;  // lock and wake are made on the slot's first use and kept
  cond_waiter* waiters;
  host_cond* wake;
  host_mutex* lock;  // guards the list and the sleep
};

cond_record g_conds[LV2_CONDS];
std::mutex g_table_lock;  // finds a record; never held while waiting

// The live record of id with its lock entered, or null (table lock released either way).
cond_record* enter_record(u32 id) {
  if (id < 1 || id > LV2_CONDS) return nullptr;
  std::lock_guard<std::mutex> hold(g_table_lock);
  cond_record* c = &g_conds[id - 1];
  if (c->in_use == 0) return nullptr;
  host_mutex_lock(c->lock);
  return c;
}

}  // namespace

u32 cond_waiter_count(u32 id) {
  cond_record* c = enter_record(id);
  if (c == nullptr) return 0;
  u32 n = 0;
  for (const cond_waiter* w = c->waiters; w != nullptr; w = w->next) n++;
  host_mutex_unlock(c->lock);
  return n;
}

namespace {

// Marks the oldest unsignalled node (every one with all), waking the sleepers when
// one was marked.
i64 signal(ppu_context* ctx, bool all) {
  cond_record* c = enter_record(static_cast<u32>(ctx->gpr[3]));
  if (c == nullptr) return lv2_code(CELL_ESRCH);
  bool marked = false;
  for (cond_waiter* w = c->waiters; w != nullptr; w = w->next) {
    if (w->signalled != 0) continue;
    w->signalled = 1;
    marked = true;
    if (!all) break;
  }
  if (marked) host_cond_broadcast(c->wake);
  host_mutex_unlock(c->lock);
  return lv2_code(CELL_OK);
}

void unlink(cond_record* c, cond_waiter* node) {
  for (cond_waiter** p = &c->waiters; *p != nullptr; p = &(*p)->next)
    if (*p == node) {
      *p = node->next;
      return;
    }
}

// Sleeps until the node is signalled or the deadline (0: none) passes; the result.
u32 sleep_until_signalled(cond_record* c, cond_waiter* node, u64 timeout) {
  if (timeout == 0) {
    while (node->signalled == 0) host_cond_wait(c->wake, c->lock, -1);
    return CELL_OK;
  }
  const i64 deadline = time_deadline_us(timeout);
  const u64 freq = host_perf_frequency();
  while (node->signalled == 0) {
    const i64 left = deadline - static_cast<i64>(host_perf_counter());
    if (left <= 0) return CELL_ETIMEDOUT;
    const u64 l = static_cast<u64>(left);
    u64 ms = (l / freq) * 1000 + ((l % freq) * 1000 + freq - 1) / freq;
    if (ms > 0xFFFFFFFEull) ms = 0xFFFFFFFEull;
    if (ms == 0) return CELL_ETIMEDOUT;
    host_cond_wait(c->wake, c->lock, static_cast<std::int64_t>(ms));
  }
  return CELL_OK;
}

bool sync_log() { return ENV_ONCE(env_present("PS3_SYNCLOG") || env_present("QOPH_SYNCLOG")); }

}  // namespace

i64 cond_create(ppu_context* ctx) {
  const u32 id_out = static_cast<u32>(ctx->gpr[3]);
  const u32 mutex_id = static_cast<u32>(ctx->gpr[4]);
  const u32 attr = static_cast<u32>(ctx->gpr[5]);
  if (mutex_id < 1 || mutex_id > LV2_MUTEXES || g_mutexes[mutex_id - 1].in_use.load() != MUTEX_LIVE)
    return lv2_code(CELL_ESRCH);
  u32 id = 0;
  char name[9] = {};
  {
    std::lock_guard<std::mutex> hold(g_table_lock);
    u32 slot = 0;
    while (slot < LV2_CONDS && g_conds[slot].in_use != 0) slot++;
    if (slot == LV2_CONDS) return lv2_code(CELL_EAGAIN);
    cond_record& c = g_conds[slot];
    if (c.host_ready == 0) {
      c.lock = host_mutex_create();
      c.wake = host_cond_create();
      if (c.lock == nullptr || c.wake == nullptr) {
        host_mutex_destroy(c.lock);
        host_cond_destroy(c.wake);
        c.lock = nullptr;
        c.wake = nullptr;
        return lv2_code(CELL_EAGAIN);
      }
      c.host_ready = 1;
    }
    c.mutex = mutex_id;
    c.waiters = nullptr;
    std::memset(c.name, 0, sizeof c.name);
    if (attr != 0) std::memcpy(c.name, vm_ptr(attr + 16), sizeof c.name);
    std::memcpy(name, c.name, sizeof c.name);
    c.in_use = 1;
    id = slot + 1;
  }
  if (id_out != 0) be_store32(vm_ptr(id_out), id);
  if (sync_log())
    std::fprintf(stderr, "[SYNC] cond_create id=%u name='%s' mutex=%u id_at=0x%08X lr=0x%08X\n", id, name, mutex_id,
                 id_out, static_cast<u32>(ctx->lr));
  return lv2_code(CELL_OK);
}

i64 cond_destroy(ppu_context* ctx) {
  const u32 id = static_cast<u32>(ctx->gpr[3]);
  if (id < 1 || id > LV2_CONDS) return lv2_code(CELL_ESRCH);
  std::lock_guard<std::mutex> hold(g_table_lock);
  cond_record& c = g_conds[id - 1];
  if (c.in_use == 0) return lv2_code(CELL_ESRCH);
  host_mutex_lock(c.lock);
  const bool busy = c.waiters != nullptr;
  if (!busy) c.in_use = 0;
  host_mutex_unlock(c.lock);
  return lv2_code(busy ? CELL_EBUSY : CELL_OK);
}

i64 cond_wait(ppu_context* ctx) {
  const u32 id = static_cast<u32>(ctx->gpr[3]);
  const u64 me = ctx->thread_id;
  ppu_thread_mark_blocked(me);
  if (const char* peek = env_text("PS3_COND_PEEK")) {
    const u32 ea = static_cast<u32>(std::strtoul(peek, nullptr, 16));
    if (ea != 0) {
      const u32 v = be_load32(vm_ptr(ea));
      std::fprintf(stderr, "[PEEK] [0x%08X]=%u (0x%08X) at cond_wait(cond=%u)\n", ea, v, v, id);
    }
  }
  u64 timeout = ctx->gpr[4];
  if (timeout == 0)
    if (const char* spurious = env_text("PS3_COND_SPURIOUS_MS")) {
      const long ms = std::atol(spurious);
      if (ms >= 1) timeout = static_cast<u64>(ms) * 1000;
    }
  if (timeout > LV2_TIMEOUT_MAX_US) timeout = 0;

  cond_record* c = enter_record(id);
  if (c == nullptr) return lv2_code(CELL_ESRCH);
  // The mutex stays pinned from here to the re-take, so that it cannot be destroyed
  // while this thread does not hold it.
  mutex_record* m = mutex_pin(c->mutex);
  if (m == nullptr) {
    host_mutex_unlock(c->lock);
    return lv2_code(CELL_ESRCH);
  }
  if (m->owner.load(std::memory_order_relaxed) != me || m->count.load(std::memory_order_relaxed) < 1) {
    mutex_unpin(m);
    host_mutex_unlock(c->lock);
    return lv2_code(CELL_EPERM);
  }
  cond_waiter node{nullptr, 0};
  cond_waiter** tail = &c->waiters;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = &node;

  const i32 depth = m->count.load(std::memory_order_relaxed);
  m->owner.store(0, std::memory_order_relaxed);
  m->count.store(0, std::memory_order_relaxed);
  for (i32 i = 0; i < depth; i++) host_rlock_leave(m->lock);

  const u32 result = sleep_until_signalled(c, &node, timeout);
  unlink(c, &node);
  host_mutex_unlock(c->lock);

  m->waiters.fetch_add(1);
  for (i32 i = 0; i < depth; i++) host_rlock_enter(m->lock);
  m->waiters.fetch_sub(1);
  m->owner.store(me, std::memory_order_relaxed);
  m->count.store(depth, std::memory_order_relaxed);
  mutex_unpin(m);
  return lv2_code(result);
}

i64 cond_signal(ppu_context* ctx) { return signal(ctx, false); }
i64 cond_signal_all(ppu_context* ctx) { return signal(ctx, true); }

void cond_module_init(lv2_syscall_fn* table) {
  {
    // Clears the records (tests start over); the host objects of a slot stay made.
    std::lock_guard<std::mutex> hold(g_table_lock);
    for (cond_record& c : g_conds) {
      c.in_use = 0;
      c.waiters = nullptr;
    }
  }
  table[105] = cond_create;
  table[106] = cond_destroy;
  table[107] = cond_wait;
  table[108] = cond_signal;
  table[109] = cond_signal_all;
  table[110] = cond_signal_all;
}
