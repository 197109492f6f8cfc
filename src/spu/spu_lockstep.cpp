// The lockstep scheduler's ring and token. All changes happen under one lock; waiters
// sleep on one condition variable that every hand-over wakes in full. A context gives
// the token up before it blocks (release) and takes it back after (acquire), so a
// blocked SPU never holds the ring up.
#include "spu/spu_lockstep.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "host/host.h"
#include "ppu/env_switch.h"

std::atomic<int> g_spu_lockstep_state{-1};

namespace {

struct ring_entry {
  spu_context* ctx;
  u32 active;
  u32 runnable;
};

std::mutex g_lock;
std::condition_variable g_cv;
ring_entry g_ring[SPU_LOCKSTEP_RING];
u32 g_used = 0;                    // entries ever taken (inactive ones are reused)
spu_context* g_holder = nullptr;
u64 g_handover_ns = 0;
u64 g_passes = 0;
u32 g_starve_reports = 0, g_full_reports = 0;
u64 g_quantum = SPU_LOCKSTEP_QUANTUM;

u64 now_ns() {
  static const u64 freq = host_perf_frequency();
  const u64 c = host_perf_counter();
  return c / freq * 1000000000ull + c % freq * 1000000000ull / freq;
}

u64& events_of(spu_context* ctx) { return ctx->lockstep[0]; }

ring_entry* entry_of(const spu_context* ctx) {
  for (u32 i = 0; i < g_used; i++)
    if (g_ring[i].active && g_ring[i].ctx == ctx) return &g_ring[i];
  return nullptr;
}

// Gives the token to the first active, runnable entry after `from` in ring order, or
// frees it. 1 when another context got it.
int hand_on(const ring_entry* from) {
  const u32 at = static_cast<u32>(from - g_ring);
  for (u32 k = 1; k < g_used; k++) {
    ring_entry& e = g_ring[(at + k) % g_used];
    if (e.active && e.runnable) {
      g_holder = e.ctx;
      g_handover_ns = now_ns();
      g_passes++;
      g_cv.notify_all();
      return 1;
    }
  }
  g_holder = nullptr;
  return 0;
}

// The pass of the scheduler (lock held): c's runnable flag becomes r; when c holds the
// token it goes on to the next runnable context, if any.
int pass(spu_context* c, u32 r) {
  ring_entry* e = entry_of(c);
  if (e != nullptr && g_holder == c && now_ns() - g_handover_ns > SPU_LOCKSTEP_STARVE_NS &&
      g_starve_reports < SPU_LOCKSTEP_STARVE_REPORTS) {
    bool others = false;
    for (u32 i = 0; i < g_used; i++) others |= g_ring[i].active && &g_ring[i] != e;
    if (others) {
      g_starve_reports++;
      std::fprintf(stderr, "[lockstep] STARVATION token held >5s by spu=%X pc=0x%05X (pass #%llu)\n", c->thread_id,
                   c->pc & SPU_LS_MASK, static_cast<unsigned long long>(g_passes));
    }
  }
  if (e == nullptr) {
    if (g_holder == c) g_holder = nullptr;
    return 0;
  }
  e->runnable = r;
  if (g_holder != c) return 0;
  return hand_on(e);
}

// Waits (lock held) until c holds the token; a free token is taken at once.
void wait_for_token(std::unique_lock<std::mutex>& hold, spu_context* c) {
  if (g_holder == nullptr) g_holder = c;
  g_cv.wait(hold, [c] { return g_holder == c || g_holder == nullptr; });
  if (g_holder == nullptr) g_holder = c;
  g_handover_ns = now_ns();
}

}  // namespace

int spu_lockstep_decide() {
  int expected = -1;
  if (g_spu_lockstep_state.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) {
    const bool armed = env_flag("SPU_LOCKSTEP", false);
    const u64 q = env_u64("SPU_LOCKSTEP_QUANTUM", SPU_LOCKSTEP_QUANTUM, 10);
    g_quantum = q == 0 ? 1 : q;
    if (armed)
      std::fprintf(stderr, "[lockstep] ARMED quantum=%llu (SPU_LOCKSTEP=1; unset to disable)\n",
                   static_cast<unsigned long long>(g_quantum));
    g_spu_lockstep_state.store(armed ? 1 : 0, std::memory_order_release);
    return armed ? 1 : 0;
  }
  int s;
  while ((s = g_spu_lockstep_state.load(std::memory_order_acquire)) == 2) host_thread_yield();
  return s;
}

void spu_lockstep_enter_armed(spu_context* ctx) {
  std::unique_lock<std::mutex> hold(g_lock);
  events_of(ctx) = 0;
  ring_entry* e = nullptr;
  for (u32 i = 0; i < g_used && e == nullptr; i++)
    if (!g_ring[i].active) e = &g_ring[i];
  if (e == nullptr && g_used < SPU_LOCKSTEP_RING) e = &g_ring[g_used++];
  if (e == nullptr) {
    if (g_full_reports < SPU_LOCKSTEP_FULL_REPORTS) {
      g_full_reports++;
      std::fprintf(stderr, "[lockstep] WARNING ring full -- spu=%X runs UNGATED\n", ctx->thread_id);
    }
    return;
  }
  *e = {ctx, 1, 1};
  if (g_holder == ctx) return;
  wait_for_token(hold, ctx);
}

void spu_lockstep_leave_armed(spu_context* ctx) {
  std::lock_guard<std::mutex> hold(g_lock);
  ring_entry* e = entry_of(ctx);
  if (e == nullptr) return;
  if (g_holder == ctx) hand_on(e);
  e->active = 0;
}

void spu_lockstep_tick_armed(spu_context* ctx) {
  if (++events_of(ctx) < g_quantum) return;
  events_of(ctx) = 0;
  std::unique_lock<std::mutex> hold(g_lock);
  if (entry_of(ctx) == nullptr) return;  // ungated (the ring was full)
  pass(ctx, 1);
  wait_for_token(hold, ctx);
}

void spu_lockstep_release_armed(spu_context* ctx) {
  std::lock_guard<std::mutex> hold(g_lock);
  pass(ctx, 0);
}

void spu_lockstep_acquire_armed(spu_context* ctx) {
  std::unique_lock<std::mutex> hold(g_lock);
  ring_entry* e = entry_of(ctx);
  if (e == nullptr) return;  // ungated
  e->runnable = 1;
  wait_for_token(hold, ctx);
}

const spu_context* spu_lockstep_holder() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_holder;
}

u64 spu_lockstep_passes() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_passes;
}

u32 spu_lockstep_active() {
  std::lock_guard<std::mutex> hold(g_lock);
  u32 n = 0;
  for (u32 i = 0; i < g_used; i++) n += g_ring[i].active;
  return n;
}

void spu_lockstep_reset_for_tests() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_spu_lockstep_state.store(-1);
  g_used = 0;
  g_holder = nullptr;
  g_passes = 0;
  g_starve_reports = g_full_reports = 0;
  g_quantum = SPU_LOCKSTEP_QUANTUM;
}
