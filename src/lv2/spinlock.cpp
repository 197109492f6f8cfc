// Spinlocks: one big-endian guest word, 0 free and 1 held, changed only by atomic
// exchange on guest memory. The holder table remembers which host thread took which
// word, so that a lock spinning for long can say who holds it (itself, most often).
#include "host/host.h"
#include "lv2/lv2_overrides.h"

#include <atomic>
#include <cstdio>

#include "guest_endian.h"
#include "ppu/ppu_diag.h"
#include "ppu/vm.h"

namespace {

struct spinlock_holder {
  std::atomic<u32> address;  // 0: empty
  std::atomic<u32> host_tid;
};
spinlock_holder g_holders[SPINLOCK_HOLDERS];
diag_budget g_stuck_reports;

// The guest word as an atomic (guest words are 4-byte aligned).
std::atomic_ref<u32> word(u32 ea) { return std::atomic_ref<u32>(*reinterpret_cast<u32*>(vm_ptr(ea))); }
constexpr u32 k_held_be = 0x01000000;  // 1 in guest byte order on a little-endian host

// The host thread id, asked of the host once per thread (on Linux it is a system call).
u32 this_tid() {
  thread_local u32 tid = static_cast<u32>(host_thread_id());
  return tid;
}

void record_holder(u32 ea) {
  const u32 me = this_tid();
  for (spinlock_holder& h : g_holders) {
    u32 a = h.address.load(std::memory_order_acquire);
    if (a == 0 && h.address.compare_exchange_strong(a, ea)) a = ea;
    if (a == ea) {
      h.host_tid.store(me, std::memory_order_release);
      return;
    }
  }
}

u32 holder_of(u32 ea) {
  for (spinlock_holder& h : g_holders)
    if (h.address.load(std::memory_order_acquire) == ea) return h.host_tid.load(std::memory_order_acquire);
  return 0;
}

VM_NOINLINE void stuck_report(const ppu_context* ctx, u32 ea) {
  if (!g_stuck_reports.take(SPINLOCK_STUCK_REPORTS)) return;
  const u32 holder = holder_of(ea), me = this_tid();
  const char* note = holder == 0    ? "  (holder unknown -- released without us seeing it?)"
                     : holder == me ? "  <== SELF-DEADLOCK: this thread already holds it"
                                    : "";
  std::fprintf(stderr, "[spinlock] STUCK on 0x%08X after 200k spins: guest lr=0x%08X, held by tid %lu, this is tid %lu%s\n",
               ea, static_cast<u32>(ctx->lr), static_cast<unsigned long>(holder), static_cast<unsigned long>(me), note);
}

}  // namespace

void sys_spinlock_initialize(ppu_context* ctx) {
  const u32 ea = static_cast<u32>(ctx->gpr[3]);
  if (ea != 0) word(ea).exchange(0);
}

void sys_spinlock_lock(ppu_context* ctx) {
  const u32 ea = static_cast<u32>(ctx->gpr[3]);
  if (ea == 0) return;
  std::atomic_ref<u32> w = word(ea);
  for (u32 tries = 1; w.exchange(k_held_be, std::memory_order_acquire) != 0; tries++) {
    if (tries == SPINLOCK_STUCK_TRIES) stuck_report(ctx, ea);
    if (tries <= SPINLOCK_PAUSE_TRIES)
      cpu_pause();
    else
      host_thread_yield();
  }
  record_holder(ea);
}

void sys_spinlock_trylock(ppu_context* ctx) {
  const u32 ea = static_cast<u32>(ctx->gpr[3]);
  if (ea == 0 || word(ea).exchange(k_held_be, std::memory_order_acquire) != 0) {
    ctx->gpr[3] = static_cast<u64>(lv2_code(CELL_EBUSY));
    return;
  }
  record_holder(ea);
  ctx->gpr[3] = 0;
}

void sys_spinlock_unlock(ppu_context* ctx) {
  const u32 ea = static_cast<u32>(ctx->gpr[3]);
  if (ea == 0) return;
  for (spinlock_holder& h : g_holders) {
    u32 a = ea;
    if (h.address.compare_exchange_strong(a, 0)) break;
  }
  word(ea).exchange(0, std::memory_order_release);
}

u32 spinlock_stuck_reports() { return g_stuck_reports.seen.load(); }

void spinlock_reset_for_tests() {
  for (spinlock_holder& h : g_holders) h.address.store(0);
  g_stuck_reports.seen.store(0);
}
