// The firmware's interrupt-tag bookkeeping: tags and interrupt-thread records handed
// out by index. No interrupt is delivered through them (raw SPUs reach PPU threads
// through the SPU runtime's system calls). The records are not locked: the calls run
// on the calling guest thread, as the firmware's do.
#include <cstdio>

#include "lv2/ppu_thread.h"
#include "ppu/store_protocol.h"

namespace {

struct tag_record {
  u32 in_use;
  u32 klass;
};
struct interrupt_thread_record {
  u32 in_use;
  u32 tag;
  u64 thread;
  u64 argument;
};
tag_record g_tags[PPU_INTERRUPT_TAGS];
interrupt_thread_record g_threads[PPU_INTERRUPT_THREADS];

u64 code(u32 c) { return static_cast<u64>(lv2_code(c)); }

}  // namespace

u64 sys_interrupt_tag_create(u64 r3, u64, u64 r5, u64, u64, u64, u64, u64) {
  std::fprintf(stderr, "[sys_interrupt] tag_create(class=%u)\n", static_cast<u32>(r5));
  const u32 out = static_cast<u32>(r3);
  if (out == 0) return code(CELL_INTR_EFAULT);
  for (u32 i = 0; i < PPU_INTERRUPT_TAGS; i++) {
    if (g_tags[i].in_use) continue;
    g_tags[i] = {1, static_cast<u32>(r5)};
    vm_store32_hle(out, i);
    return 0;
  }
  return code(CELL_INTR_EAGAIN);
}

u64 sys_interrupt_tag_destroy(u64 r3, u64, u64, u64, u64, u64, u64, u64) {
  std::fprintf(stderr, "[sys_interrupt] tag_destroy(%u)\n", static_cast<u32>(r3));
  if (r3 >= PPU_INTERRUPT_TAGS || !g_tags[r3].in_use) return code(CELL_INTR_ESRCH);
  g_tags[r3] = {0, 0};
  return 0;
}

u64 sys_interrupt_thread_establish(u64 r3, u64 r4, u64 r5, u64 r6, u64, u64, u64, u64) {
  std::fprintf(stderr, "[sys_interrupt] thread_establish(tag=%u)\n", static_cast<u32>(r4));
  const u32 out = static_cast<u32>(r3);
  if (out == 0) return code(CELL_INTR_EFAULT);
  if (r4 >= PPU_INTERRUPT_TAGS || !g_tags[r4].in_use) return code(CELL_INTR_ESRCH);
  for (u32 i = 0; i < PPU_INTERRUPT_THREADS; i++) {
    if (g_threads[i].in_use) continue;
    g_threads[i] = {1, static_cast<u32>(r4), r5, r6};
    vm_store32_hle(out, i);
    return 0;
  }
  return code(CELL_INTR_EAGAIN);
}

u64 sys_interrupt_thread_disestablish(u64 r3, u64, u64, u64, u64, u64, u64, u64) {
  std::fprintf(stderr, "[sys_interrupt] thread_disestablish(%u)\n", static_cast<u32>(r3));
  if (r3 >= PPU_INTERRUPT_THREADS || !g_threads[r3].in_use) return code(CELL_INTR_ESRCH);
  g_threads[r3] = {0, 0, 0, 0};
  return 0;
}
