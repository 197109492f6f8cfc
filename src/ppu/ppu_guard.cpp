// The guard page: every host write into the page of one guest address is reported
// with the writing translated function, single-stepped so that it lands, and the page
// is protected again. Both callbacks run inside the fault (on Linux, a signal
// handler): everything they look up is built when the guard is armed.
#include "host/host.h"

#include <atomic>
#include <cstdio>

#include "guest_endian.h"
#include "ppu/ftab.h"
#include "ppu/ppu_diag.h"
#include "ppu/ppu_diag_line.h"
#include "ppu/vm.h"

namespace {

std::atomic<u32> g_armed{0};
std::atomic<u32> g_guard_ea{0};
diag_budget g_live_lines;
diag_budget g_cleared_lines;
// The guarded word as this thread saw it before its write.
thread_local u32 t_before = 0;

u32 guarded_word() { return be_load32(vm_ptr(g_guard_ea.load(std::memory_order_relaxed))); }

void live_context_line(const ppu_context* c, bool with_lr) {
  u32 r3 = 0, r4 = 0, r5 = 0, r6 = 0, r30 = 0, r31 = 0, lr = 0;
  if (c != nullptr) {
    r3 = lo32(c->gpr[3]);
    r4 = lo32(c->gpr[4]);
    r5 = lo32(c->gpr[5]);
    r6 = lo32(c->gpr[6]);
    r30 = lo32(c->gpr[30]);
    r31 = lo32(c->gpr[31]);
    lr = lo32(c->lr);
  }
  diag_line<160> line;
  line.add("[GUARD]   live ctx r3=0x%08X r4=0x%08X r5=0x%08X r6=0x%08X r30=0x%08X r31=0x%08X", r3, r4, r5, r6, r30,
           r31);
  if (with_lr) line.add(" lr=0x%08X", lr);
  line.emit();
}

void gpr_lines(const ppu_context* c) {
  for (int row = 0; row < 4; ++row) {
    diag_line<96> line;
    line.add("[GUARD]   r%-2d:", row * 8);
    for (int i = 0; i < 8; ++i) line.add(" %08X", c ? lo32(c->gpr[row * 8 + i]) : 0u);
    line.emit();
  }
}

}  // namespace

bool ppu_guard_fault_handler(void* data_addr, void* insn_addr) {
  host_thread_state* s = host_thread();
  if (s->guard_busy != 0) return false;
  s->guard_busy = 1;
  u32 g = g_guard_ea.load(std::memory_order_relaxed);
  auto guest = static_cast<u32>(static_cast<u8*>(data_addr) - vm_base);
  auto insn = reinterpret_cast<std::uintptr_t>(insn_addr);
  std::fprintf(stderr, "[GUARD] WRITE guest=0x%08X from RIP rva=0x%llX guest-fn=0x%08X%s\n", guest,
               static_cast<unsigned long long>(insn - host_module_base()), ppu_guest_fn_of_host_ra(insn),
               guest == g ? "  <<< watched addr!" : "");
  if ((guest ^ g) < DIAG_GUARD_NEAR) {
    u32 n = g_live_lines.next();
    if (n < DIAG_GUARD_LIVE_LINES) {
      live_context_line(s->current_ctx, true);
      if (n == 0) {
        gpr_lines(s->current_ctx);
        ppu_guest_callstack_dump("guard-clear");
      }
    }
  }
  std::fflush(stderr);
  t_before = guarded_word();
  s->guard_busy = 0;
  return true;
}

void ppu_guard_step_handler() {
  u32 g = g_guard_ea.load(std::memory_order_relaxed);
  if (t_before != 0 && guarded_word() == 0 && g_cleared_lines.take(DIAG_GUARD_CLEARED_LINES)) {
    std::fprintf(stderr, "[GUARD] CLEARED 0x%08X: 0x%08X -> 0\n", g, t_before);
    live_context_line(host_thread()->current_ctx, false);
    ppu_guest_callstack_dump("guard-zeroed");
    std::fflush(stderr);
  }
  t_before = 0;
}

void ppu_guard_arm(u32 ea) {
  if (vm_base == nullptr) return;
  if (g_armed.exchange(1) != 0) return;
  g_guard_ea.store(ea, std::memory_order_relaxed);
  u8* host = vm_ptr(ea);
  auto page = reinterpret_cast<u8*>(reinterpret_cast<std::uintptr_t>(host) & ~(HOST_TRAP_PAGE - 1));
  auto granule = reinterpret_cast<u8*>(reinterpret_cast<std::uintptr_t>(host) & ~(HOST_GRANULE - 1));
  host_vm_commit(granule, HOST_GRANULE);
  // Everything the callbacks look up is made ready here, outside any fault: the
  // unwinder (its first use may load a library), the module extent, the reverse map
  // of the function table, this thread's block.
  void* frames[4];
  host_backtrace(frames, 4, 0);
  host_module_base();
  ppu_ftab_nearest(0, nullptr, nullptr);
  host_thread();
  if (!host_write_trap_arm(page, ppu_guard_fault_handler, ppu_guard_step_handler)) {
    std::fprintf(stderr, "[GUARD] cannot protect the host page of guest 0x%08X: no guard\n", ea);
    return;
  }
  std::fprintf(stderr, "[GUARD] armed on guest 0x%08X (host page %p)\n", ea, static_cast<void*>(page));
  std::fflush(stderr);
}

void ppu_guard_forget() {
  host_write_trap_disarm();
  g_armed.store(0);
  g_live_lines.seen.store(0);
  g_cleared_lines.seen.store(0);
}
