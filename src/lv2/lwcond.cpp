// Lightweight condition variables: the guest block names its lightweight mutex; the
// host record beside it keeps the waiters in arrival order. A signal marks a waiter
// and wakes its thread's event; a wait gives up the mutex at whatever depth it was
// held and takes it back at that depth.
#include "host/host.h"
#include "lv2/lv2_lightweight.h"
#include "lv2/lv2_overrides.h"

#include <cstdio>
#include <mutex>

#include "lv2/lv2_time.h"
#include "lv2/ppu_thread.h"
#include "ppu/store_protocol.h"

namespace {

lwcond_host g_records[LWCOND_HOST_RECORDS];
lw_spin g_claim_lock;
std::atomic<u32> g_next_id{LWCOND_FIRST_ID};

// Block addresses whose waits found no host record, each logged once.
std::mutex g_norecord_lock;
u32 g_norecord[LWCOND_NORECORD_ADDRS];
u32 g_norecord_count = 0;

VM_NOINLINE void no_record_wait(u32 block, u32 lwm) {
  bool report = false;
  {
    std::lock_guard<std::mutex> hold(g_norecord_lock);
    bool seen = false;
    for (u32 i = 0; i < g_norecord_count; i++) seen |= g_norecord[i] == block;
    if (!seen && g_norecord_count < LWCOND_NORECORD_ADDRS) {
      g_norecord[g_norecord_count++] = block;
      report = true;
    }
  }
  if (report)
    std::fprintf(stderr,
                 "[LWM] sys_lwcond_wait lwcond=0x%08X lwm=0x%08X: no host record -> slept 1 ms and answered 0 (a busy "
                 "poll if repeated)\n",
                 block, lwm);
}

void unlink(lwcond_host* c, lwcond_waiter* node) {
  lwcond_waiter* prev = nullptr;
  for (lwcond_waiter* w = c->head; w != nullptr; prev = w, w = w->next)
    if (w == node) {
      (prev != nullptr ? prev->next : c->head) = node->next;
      if (c->tail == node) c->tail = prev;
      return;
    }
}

// Marks the node and returns its event: the node may be gone once the mark is seen, so
// the event is read first and set by the caller after the queue lock is left.
host_event* mark(lwcond_waiter* w) {
  host_event* e = w->event;
  w->signalled.store(1, std::memory_order_release);
  return e;
}

}  // namespace

lwcond_host* lwcond_lookup(u32 address) {
  if (address == 0) return nullptr;
  for (u32 i = 0; i < LWCOND_HOST_RECORDS; i++) {
    lwcond_host* r = &g_records[(i - address * 1615u) % LWCOND_HOST_RECORDS];
    const u32 key = r->key.load(std::memory_order_acquire);
    if (key == address) return r;
    if (key != 0) continue;
    g_claim_lock.lock();
    const u32 again = r->key.load(std::memory_order_relaxed);
    if (again == 0) {
      r->head = r->tail = nullptr;
      r->key.store(address, std::memory_order_release);
    }
    g_claim_lock.unlock();
    if (again == 0 || again == address) return r;
  }
  return nullptr;
}

void sys_lwcond_create(ppu_context* ctx) {
  const u32 block = static_cast<u32>(ctx->gpr[3]);
  vm_store32_hle(block, static_cast<u32>(ctx->gpr[4]));
  vm_store32_hle(block + 4, g_next_id.fetch_add(1));
  lwcond_lookup(block);
  ctx->gpr[3] = 0;
}

void sys_lwcond_signal(ppu_context* ctx) {
  lwcond_host* c = lwcond_lookup(static_cast<u32>(ctx->gpr[3]));
  ctx->gpr[3] = 0;
  if (c == nullptr) return;
  c->queue_lock.lock();
  lwcond_waiter* w = c->head;
  host_event* e = nullptr;
  if (w != nullptr) {
    c->head = w->next;
    if (c->head == nullptr) c->tail = nullptr;
    e = mark(w);
  }
  c->queue_lock.unlock();
  if (e != nullptr) host_event_set(e);
}

void sys_lwcond_signal_all(ppu_context* ctx) {
  lwcond_host* c = lwcond_lookup(static_cast<u32>(ctx->gpr[3]));
  ctx->gpr[3] = 0;
  if (c == nullptr) return;
  // The events are gathered under the queue lock and set after it, oldest first; a
  // queue longer than the gathering room has its rest set under the lock.
  host_event* events[PPU_THREAD_SLOTS];
  u32 n = 0;
  c->queue_lock.lock();
  lwcond_waiter* w = c->head;
  c->head = c->tail = nullptr;
  while (w != nullptr) {
    lwcond_waiter* next = w->next;
    host_event* e = mark(w);
    if (n < PPU_THREAD_SLOTS)
      events[n++] = e;
    else
      host_event_set(e);
    w = next;
  }
  c->queue_lock.unlock();
  for (u32 i = 0; i < n; i++) host_event_set(events[i]);
}

void sys_lwcond_signal_to(ppu_context* ctx) {
  lwcond_host* c = lwcond_lookup(static_cast<u32>(ctx->gpr[3]));
  const u64 target = ctx->gpr[4];
  ctx->gpr[3] = static_cast<u64>(lv2_code(CELL_EINVAL));
  if (c == nullptr) return;
  host_event* e = nullptr;
  c->queue_lock.lock();
  for (lwcond_waiter* w = c->head; w != nullptr; w = w->next)
    if (w->thread_id == target) {
      unlink(c, w);
      e = mark(w);
      break;
    }
  c->queue_lock.unlock();
  if (e == nullptr) return;
  host_event_set(e);
  ctx->gpr[3] = 0;
}

void sys_lwcond_wait(ppu_context* ctx) {
  const u32 block = static_cast<u32>(ctx->gpr[3]);
  const u64 timeout = ctx->gpr[4];
  const u32 lwm = vm_read32(block);
  lwmutex_host* m = lwmutex_lookup(lwm);
  lwcond_host* c = lwcond_lookup(block);
  if (m == nullptr || c == nullptr) {
    // Kept as callers may rely on it, but logged: a game polling this way shows.
    no_record_wait(block, lwm);
    host_sleep_ms(1);
    ctx->gpr[3] = 0;
    return;
  }
  const u32 owner = vm_read32(lwm + LWM_OWNER);
  const u32 depth = vm_read32(lwm + LWM_RECURSION);
  lwcond_waiter node{nullptr, lwcond_thread_event(), ctx->thread_id, {0}};
  c->queue_lock.lock();
  host_event_reset(node.event);
  if (c->tail != nullptr)
    c->tail->next = &node;
  else
    c->head = &node;
  c->tail = &node;
  c->queue_lock.unlock();

  vm_store32_hle(lwm + LWM_RECURSION, 0);
  vm_store32_hle(lwm + LWM_OWNER, 0);
  ppu_thread_mark_blocked(ctx->thread_id);
  lwmutex_handoff(m);

  u32 result = CELL_OK;
  const u64 deadline = timeout != 0 ? time_now_us() + timeout : 0;
  while (node.signalled.load(std::memory_order_acquire) == 0) {
    if (deadline == 0) {
      host_event_wait(node.event, -1);
      continue;
    }
    const u64 now = time_now_us();
    if (now < deadline) {
      u64 ms = (deadline - now + 999) / 1000;
      if (ms > 0x7FFFFFFF) ms = 0x7FFFFFFF;
      host_event_wait(node.event, static_cast<int>(ms));
      continue;
    }
    c->queue_lock.lock();
    if (node.signalled.load(std::memory_order_acquire) == 0) {
      unlink(c, &node);
      result = CELL_ETIMEDOUT;
    }
    c->queue_lock.unlock();
    break;
  }

  lwmutex_wait(m, 0);
  vm_store32_hle(lwm + LWM_OWNER, owner);
  vm_store32_hle(lwm + LWM_RECURSION, depth != 0 ? depth : 1);
  ctx->gpr[3] = static_cast<u64>(lv2_code(result));
}

void lwcond_reset_for_tests() {
  g_next_id.store(LWCOND_FIRST_ID);
  std::lock_guard<std::mutex> hold(g_norecord_lock);
  g_norecord_count = 0;
}
