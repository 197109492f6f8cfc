// The MFC engine records: one per context, in a process-wide list (newest first) under
// one reader-writer lock; freeing one bumps the generation, which invalidates the
// per-thread caches of SPU_MFC_LOOKUP_CACHE.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "host/host_word_sync.h"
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

// The list's reader-writer lock. Every MFC command looks its engine up under the shared
// side, so a reader enters with one atomic add and leaves with one atomic subtract; the
// word lock and condition variable are used only while a writer (an engine created or
// freed) is in or waiting. (The platform's shared release wakes on every call under
// Wine, which cost each command more than its copy of a line.) A writer raises WRITER,
// after which arriving readers step back and wait, then waits for the readers inside.
constexpr u32 WRITER = 0x80000000u;
std::atomic<u32> g_lock_state{0};  // readers inside (or stepping back), plus WRITER
u64 g_writers = 0;                 // host_word_lock: one writer at a time
u64 g_gate = 0;                    // host_word_lock of the waits on g_changed
u64 g_changed = 0;                 // host_word_cond: a writer left, or the last reader did
constexpr i64 LOCK_WAIT_MS = 10;   // each wait re-tests; a missed wake costs at most this

void lock_waiters_wake() {
  host_word_lock(&g_gate);
  host_word_cond_broadcast(&g_changed);
  host_word_unlock(&g_gate);
}

void lock_shared_leave() {
  if (g_lock_state.fetch_sub(1, std::memory_order_release) == (WRITER | 1)) lock_waiters_wake();
}

void lock_shared_enter() {
  while (g_lock_state.fetch_add(1, std::memory_order_acquire) & WRITER) {
    lock_shared_leave();  // a writer is in or waiting: step back until it is done
    host_word_lock(&g_gate);
    while (g_lock_state.load(std::memory_order_acquire) & WRITER) host_word_cond_wait(&g_changed, &g_gate, LOCK_WAIT_MS);
    host_word_unlock(&g_gate);
  }
}

void lock_exclusive_enter() {
  host_word_lock(&g_writers);
  g_lock_state.fetch_or(WRITER, std::memory_order_acq_rel);
  host_word_lock(&g_gate);
  while ((g_lock_state.load(std::memory_order_acquire) & ~WRITER) != 0)
    host_word_cond_wait(&g_changed, &g_gate, LOCK_WAIT_MS);
  host_word_unlock(&g_gate);
}

void lock_exclusive_leave() {
  g_lock_state.fetch_and(~WRITER, std::memory_order_release);
  lock_waiters_wake();
  host_word_unlock(&g_writers);
}

struct shared_hold {
  shared_hold() { lock_shared_enter(); }
  ~shared_hold() { lock_shared_leave(); }
};
struct exclusive_hold {
  exclusive_hold() { lock_exclusive_enter(); }
  ~exclusive_hold() { lock_exclusive_leave(); }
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
  host_thread_state* t = spu_thread(ctx);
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
