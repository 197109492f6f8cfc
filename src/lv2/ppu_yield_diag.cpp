// Yield diagnostics. A game that polls through yield shows here where it spins. The
// R3000 reports look at an interpreter loop whose guest code lies in
// [PS1_LOOP_LO, PS1_LOOP_HI]: the interpreted program counter is taken to be the
// caller's r31 and its opcode the guest word there.
#include "lv2/ppu_yield_diag.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "ppu/env_switch.h"
#include "ppu/vm.h"

namespace {

constexpr u32 PS1_LOOP_LO = 0x001066A8;
constexpr u32 PS1_LOOP_HI = 0x00108347;
constexpr u64 SPINWAIT_FIRST = 6;         // yields reported at first
constexpr u64 SPINWAIT_EVERY = 500000;    // and then every this-many-th
constexpr u64 R3000_EVERY = 100000;       // interpreter yields between two reports
constexpr u32 CENSUS_BUCKETS = 16;        // program-counter buckets of 64 KiB of interpreted space

struct yield_switches {
  bool spinwait, r3000_pc, loopwatch, census;
  bool any() const { return spinwait || r3000_pc || loopwatch || census; }
};
env_switch_table<yield_switches> g_switches;
std::atomic<u64> g_yields{0};
std::atomic<u64> g_loop_yields{0};
std::mutex g_census_lock;
u64 g_census[CENSUS_BUCKETS];

u32 lo(u64 v) { return static_cast<u32>(v); }

VM_NOINLINE void report(const ppu_context* c, const yield_switches& sw) {
  const u64 n = g_yields.fetch_add(1, std::memory_order_relaxed) + 1;
  const u32 lr = lo(c->lr);
  if (sw.spinwait && (n <= SPINWAIT_FIRST || n % SPINWAIT_EVERY == 0))
    std::fprintf(stderr, "[spinwait] yield #%llu tid=%llu lr=0x%08X ctr=0x%08X r3=0x%08X r4=0x%08X r31=0x%08X\n",
                 static_cast<unsigned long long>(n), static_cast<unsigned long long>(c->thread_id), lr, lo(c->ctr),
                 lo(c->gpr[3]), lo(c->gpr[4]), lo(c->gpr[31]));
  if (lr < PS1_LOOP_LO || lr > PS1_LOOP_HI) return;
  const u64 k = g_loop_yields.fetch_add(1, std::memory_order_relaxed) + 1;
  const u32 pc = lo(c->gpr[31]);
  if (sw.census) {
    std::lock_guard<std::mutex> hold(g_census_lock);
    g_census[(pc >> 16) % CENSUS_BUCKETS]++;
  }
  if (k % R3000_EVERY != 1) return;
  if (sw.r3000_pc) {
    const u32 op = vm_base != nullptr && pc >= 0x10000 ? vm_read32(pc) : 0;
    std::fprintf(stderr, "[yieldop] #%llu lr=0x%08X op=0x%08X\n", static_cast<unsigned long long>(k), lr, op);
    std::fprintf(stderr, "[r3000pc] pc=0x%08X\n", pc);
    std::fprintf(stderr, "[r3000mem] [r30]=0x%08X\n",
                 vm_base != nullptr && lo(c->gpr[30]) >= 0x10000 ? vm_read32(lo(c->gpr[30])) : 0u);
    std::fprintf(stderr, "[r3000reg] r28=0x%08X r29=0x%08X r30=0x%08X r31=0x%08X\n", lo(c->gpr[28]), lo(c->gpr[29]),
                 lo(c->gpr[30]), pc);
  }
  if (sw.loopwatch)
    std::fprintf(stderr, "[loopwatch] #%llu lr=0x%08X r3=0x%08X r4=0x%08X r5=0x%08X r31=0x%08X\n",
                 static_cast<unsigned long long>(k), lr, lo(c->gpr[3]), lo(c->gpr[4]), lo(c->gpr[5]), pc);
  if (sw.census) {
    std::lock_guard<std::mutex> hold(g_census_lock);
    std::fprintf(stderr, "[census] %llu yields:", static_cast<unsigned long long>(k));
    for (u32 b = 0; b < CENSUS_BUCKETS; b++)
      if (g_census[b] != 0) std::fprintf(stderr, " %X0000=%llu", b, static_cast<unsigned long long>(g_census[b]));
    std::fprintf(stderr, "\n");
  }
}

}  // namespace

void ppu_yield_diagnostics(const ppu_context* ctx) {
  const yield_switches& sw = g_switches.get([] {
    return yield_switches{env_present("PS1_SPINWAIT"), env_present("PS1_R3000_PC"), env_present("PS1_LOOPWATCH"),
                          env_present("PS1_PC_CENSUS")};
  });
  if (VM_UNLIKELY(sw.any())) report(ctx, sw);
}

void ppu_yield_diag_reset() {
  g_switches.reset();
  g_yields.store(0);
  g_loop_yields.store(0);
  std::lock_guard<std::mutex> hold(g_census_lock);
  for (u64& b : g_census) b = 0;
}
