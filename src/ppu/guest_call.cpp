// guest_call: a guest function run from host code on a fresh context and on the
// calling host thread's callback stack, with the slot claimed on first use and given
// back when the thread ends.
#include "host/host.h"
#include "ppu/guest_call.h"

#include <cstdio>

#include "guest_endian.h"
#include "ppu/ftab.h"
#include "ppu/ppu_diag.h"
#include "ppu/ppu_run.h"
#include "ppu/vm.h"

std::atomic<u64> guest_call_stack_slots{0};
guest_caller_fn g_guest_caller = nullptr;

namespace {

diag_budget g_unregistered_reports;
diag_budget g_no_slot_reports;
diag_budget g_no_room_reports;

// Clears slot bit k (compare-and-swap, as every change of the slot word).
void slot_free(int k) {
  u64 v = guest_call_stack_slots.load(std::memory_order_relaxed);
  while (!guest_call_stack_slots.compare_exchange_weak(v, v & ~(1ull << k), std::memory_order_release)) {
  }
}

// Gives the slot back when its host thread ends. It keeps its own copy of the slot
// index: the thread's other thread-local storage may already be gone by then.
struct slot_exit_guard {
  int slot = -1;
  ~slot_exit_guard() {
    if (slot >= 0) slot_free(slot);
  }
};
thread_local slot_exit_guard t_slot_guard;

// The innermost guest_call running on this thread (null when none): a nested call
// goes below its stack pointer even when the current context lies elsewhere.
thread_local ppu_context* t_innermost = nullptr;

bool slot_claim(host_thread_state* s) {
  u64 v = guest_call_stack_slots.load(std::memory_order_relaxed);
  for (;;) {
    if (v == ~0ull) return false;
    int k = 0;
    while ((v >> k) & 1) ++k;
    if (guest_call_stack_slots.compare_exchange_weak(v, v | (1ull << k), std::memory_order_acquire)) {
      s->cb_slot = k;
      s->cb_base = GUEST_CALL_STACK_BASE + static_cast<u32>(k) * GUEST_CALL_STACK_SIZE;
      s->cb_top = s->cb_base + GUEST_CALL_STACK_SIZE;
      t_slot_guard.slot = k;
      return true;
    }
  }
}

// The thread id of a callback made on a thread with no context: 0x7FFF0000 | the host
// thread id's low 16 bits, asked of the host once per thread (it is a system call).
thread_local u32 t_callback_tid = 0;
u32 host_callback_tid() {
  if (VM_UNLIKELY(t_callback_tid == 0)) {
    t_callback_tid = GUEST_CALL_TID_HOST | static_cast<u32>(host_thread_id() & 0xFFFF);
  }
  return t_callback_tid;
}

// A big-endian word of an OPD (any u32 address lies inside the reserved block).
u32 opd_word(u32 ea) { return vm_base != nullptr ? be_load32(vm_ptr(ea)) : 0; }

bool on_stack(const host_thread_state* s, const ppu_context* c) {
  const u32 r1 = lo32(c->gpr[1]);
  return r1 >= s->cb_base && r1 <= s->cb_top;
}

}  // namespace

u32 guest_call_stack_alloc(ppu_context* current) {
  host_thread_state* s = host_thread();
  if (s->cb_top == 0 && !slot_claim(s)) {
    if (g_no_slot_reports.take(GUEST_CALL_REPORTS)) {
      std::fprintf(stderr, "[ppu] guest_call: all %d callback stacks are owned by live threads, call refused\n",
                   GUEST_CALL_STACK_SLOTS);
    }
    return 0;
  }
  const ppu_context* ref = nullptr;
  if (current != nullptr && on_stack(s, current)) {
    ref = current;
  } else if (t_innermost != nullptr) {
    ref = t_innermost;
  }
  if (ref == nullptr) return (s->cb_top & ~15u) - GUEST_CALL_TOP_GAP;
  // Nested inside a callback of this thread: continue below the caller's frames, and
  // never restart at the top, which would overwrite them.
  const u32 r1 = static_cast<u32>(ref->gpr[1]);
  if (on_stack(s, ref) && r1 > s->cb_base + GUEST_CALL_MIN_ROOM) return (r1 & ~15u) - GUEST_CALL_NEST_GAP;
  if (g_no_room_reports.take(GUEST_CALL_REPORTS)) {
    std::fprintf(stderr, "[ppu] guest_call: callback stack %d has no room below sp 0x%08X, nested call refused\n",
                 s->cb_slot, r1);
  }
  return 0;
}

void guest_call_stack_release() {
  host_thread_state* s = host_thread();
  if (s->cb_slot >= 0) slot_free(s->cb_slot);
  s->cb_slot = -1;
  s->cb_base = 0;
  s->cb_top = 0;
  t_slot_guard.slot = -1;
}

u64 guest_call(u32 opd, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7, u64 a8) {
  if (opd == 0) return 0;
  // Plain loads, not the read slow path: a handler called every frame would otherwise
  // feed the slow path's spin detector with the same address forever.
  const u32 code = opd_word(opd);
  const u32 toc = opd_word(opd + 4);
  const ppu_host_fn fn = ppu_ftab_lookup(code);
  if (VM_UNLIKELY(fn == nullptr)) {
    if (g_unregistered_reports.take(GUEST_CALL_REPORTS)) {
      std::fprintf(stderr,
                   "[ppu] guest_call: OPD 0x%08X -> code 0x%08X not registered (opd: %08X %08X %08X %08X)\n", opd,
                   code, code, toc, opd_word(opd + 8), opd_word(opd + 12));
    }
    return 0;
  }
  host_thread_state* s = host_thread();
  ppu_context* saved = s->current_ctx;
  const u32 sp = guest_call_stack_alloc(saved);
  if (sp == 0) return 0;
  ppu_context ctx = {};
  ctx.gpr[1] = sp;
  ctx.gpr[2] = toc;
  ctx.gpr[3] = a1;
  ctx.gpr[4] = a2;
  ctx.gpr[5] = a3;
  ctx.gpr[6] = a4;
  ctx.gpr[7] = a5;
  ctx.gpr[8] = a6;
  ctx.gpr[9] = a7;
  ctx.gpr[10] = a8;
  ctx.gpr[13] = PPU_TLS_MAIN_TP;
  ctx.cia = code;
  ctx.thread_id = saved != nullptr ? saved->thread_id : host_callback_tid();
  ppu_context* outer = t_innermost;
  t_innermost = &ctx;
  s->current_ctx = &ctx;
  fn(&ctx);
  ppu_drain_tail_calls(&ctx, s);
  s->current_ctx = saved;
  t_innermost = outer;
  return ctx.gpr[3];
}

u64 guest_call_thunk(u32 opd, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7, u64 a8) {
  return guest_call(opd, a1, a2, a3, a4, a5, a6, a7, a8);
}
