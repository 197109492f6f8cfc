// The system-call table, its dispatcher and the LV2_ERRDBG log of failed calls.
#include <atomic>
#include <cstdio>
#include <mutex>

#include "lv2/lv2.h"
#include "ppu/env_switch.h"

lv2_syscall_fn lv2_syscall_table[LV2_SYSCALL_SLOTS];

i64 lv2_unimplemented(ppu_context*) { return 0; }

namespace {

struct lv2_errdbg_entry {
  u64 key;  // number << 32 | low 32 bits of the result
  u32 count;
};

// Written by any guest thread whose call fails, so guarded (the switch is off by
// default and the path is then never taken).
std::mutex g_errdbg_lock;
lv2_errdbg_entry g_errdbg_log[LV2_ERRDBG_KEYS];
u32 g_errdbg_count = 0;
struct errdbg_switches {
  bool on;  // LV2_ERRDBG
};
env_switch_table<errdbg_switches> g_errdbg_switches;

bool errdbg_on() {
  return g_errdbg_switches.get([] { return errdbg_switches{env_present("LV2_ERRDBG")}; }).on;
}

VM_NOINLINE void errdbg_note(u32 n, u32 r3, u32 r4, u32 r5, u32 result, u32 lr) {
  u64 key = (static_cast<u64>(n) << 32) | result;
  std::lock_guard<std::mutex> hold(g_errdbg_lock);
  for (u32 i = 0; i < g_errdbg_count; i++) {
    if (g_errdbg_log[i].key == key) {
      g_errdbg_log[i].count++;
      return;
    }
  }
  if (g_errdbg_count >= LV2_ERRDBG_KEYS) return;
  g_errdbg_log[g_errdbg_count++] = {key, 1};
  std::fprintf(stderr, "[lv2err] syscall %u(r3=0x%08X r4=0x%08X r5=0x%08X) -> 0x%08X lr=0x%08X%c", n, r3, r4, r5,
               result, lr, '\n');
}

}  // namespace

i32 lv2_syscall_dispatch(ppu_context* ctx) {
  u32 n = lo32(ctx->gpr[11]);
  if (n >= LV2_SYSCALL_SLOTS) return 0;
  lv2_syscall_fn h = lv2_syscall_table[n];
  if (h == nullptr || h == lv2_unimplemented) return 0;
  u32 r3 = lo32(ctx->gpr[3]), r4 = lo32(ctx->gpr[4]), r5 = lo32(ctx->gpr[5]);
  i64 r = h(ctx);
  ctx->gpr[3] = static_cast<u64>(r);
  if (VM_UNLIKELY(static_cast<u32>(r) != 0) && errdbg_on())
    errdbg_note(n, r3, r4, r5, static_cast<u32>(r), static_cast<u32>(ctx->lr));
  return 1;
}

void lv2_errdbg_reset() {
  std::lock_guard<std::mutex> hold(g_errdbg_lock);
  g_errdbg_count = 0;
  g_errdbg_switches.reset();
}
