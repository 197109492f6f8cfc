// The MFC engine records: one per context, in a process-wide list (newest first) under
// one reader-writer lock (the host's: an SRW lock on Windows, where the C++ library's
// shared mutex costs several times as much per command); freeing one bumps the
// generation, which invalidates the per-thread caches of SPU_MFC_LOOKUP_CACHE.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "host/host.h"
#include "host_thread_state.h"
#include "ppu/env_switch.h"
#include "spu/spu_diag.h"
#include "spu/spu_mfc.h"

namespace {

struct engine_node {
  spu_context* ctx;
  spu_mfc_engine engine;
  engine_node* next;
};

engine_node* g_head = nullptr;

host_rwlock* list_lock() {
  static host_rwlock* const lock = [] {
    host_rwlock* l = host_rwlock_create();
    if (l == nullptr) {
      std::fprintf(stderr, "[SPU] cannot create the MFC engine list lock\n");
      std::fflush(stderr);
      std::abort();
    }
    return l;
  }();
  return lock;
}
struct shared_hold {
  shared_hold() { host_rwlock_lock_shared(list_lock()); }
  ~shared_hold() { host_rwlock_unlock_shared(list_lock()); }
};
struct exclusive_hold {
  exclusive_hold() { host_rwlock_lock_exclusive(list_lock()); }
  ~exclusive_hold() { host_rwlock_unlock_exclusive(list_lock()); }
};
std::atomic<u64> g_generation{1};

env_switch_table<bool> g_cache_switch;
bool cache_on() {
  return g_cache_switch.get([] { return env_equals("SPU_MFC_LOOKUP_CACHE", "1"); });
}

spu_mfc_engine* find(spu_context* ctx) {
  for (engine_node* n = g_head; n; n = n->next)
    if (n->ctx == ctx) return &n->engine;
  return nullptr;
}

spu_mfc_engine* get_listed(spu_context* ctx) {
  {
    shared_hold shared;
    if (spu_mfc_engine* e = find(ctx)) return e;
  }
  exclusive_hold exclusive;
  if (spu_mfc_engine* e = find(ctx)) return e;
  auto* n = new (std::nothrow) engine_node{ctx, {0, 0xFFFFFFFFu}, g_head};
  if (!n) {
    std::fprintf(stderr, "[SPU] cannot allocate private MFC engine for context %p\n", static_cast<void*>(ctx));
    std::fflush(stderr);
    std::abort();
  }
  g_head = n;
  return &n->engine;
}

// Unlinks and frees the nodes whose context satisfies pred; lock held exclusively.
template <typename P>
void release_where(P pred) {
  for (engine_node** link = &g_head; *link;) {
    engine_node* n = *link;
    if (!pred(n->ctx)) {
      link = &n->next;
      continue;
    }
    *link = n->next;
    delete n;
    g_generation.fetch_add(1, std::memory_order_release);
  }
}

}  // namespace

spu_mfc_engine* spu_mfc_engine_get(spu_context* ctx) {
  spu_pc_sampler_start_once();
  if (!cache_on()) return get_listed(ctx);
  host_thread_state* t = host_thread();
  u64 gen = g_generation.load(std::memory_order_acquire);
  if (t->spu_mfc_cache_ctx == ctx && t->spu_mfc_cache_gen == gen && t->spu_mfc_cache_engine) return t->spu_mfc_cache_engine;
  spu_mfc_engine* e = get_listed(ctx);
  t->spu_mfc_cache_ctx = ctx;
  t->spu_mfc_cache_engine = e;
  t->spu_mfc_cache_gen = gen;
  return e;
}

void spu_mfc_engine_release(spu_context* ctx) {
  exclusive_hold exclusive;
  release_where([ctx](spu_context* c) { return c == ctx; });
}

void spu_mfc_engine_release_range(const void* low, const void* high) {
  auto lo = reinterpret_cast<uintptr_t>(low), hi = reinterpret_cast<uintptr_t>(high);
  exclusive_hold exclusive;
  release_where([lo, hi](spu_context* c) {
    auto a = reinterpret_cast<uintptr_t>(c);
    return a >= lo && a < hi;
  });
}

void spu_mfc_engine_visit(void (*visit)(u32 slot, const spu_context* ctx)) {
  shared_hold shared;
  u32 slot = 0;
  for (engine_node* e = g_head; e; e = e->next) visit(slot++, e->ctx);
}

u32 spu_mfc_engine_count() {
  shared_hold shared;
  u32 n = 0;
  for (engine_node* e = g_head; e; e = e->next) ++n;
  return n;
}
