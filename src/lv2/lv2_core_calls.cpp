// The small core overrides: TLS set-up as the crt asks for it, the stack-address test,
// and the guest bump allocator that GCM initialisation and the socket layers use.
#include "host/host.h"
#include "lv2/lv2_overrides.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "ppu/ppu_diag.h"
#include "ppu/vm.h"

namespace {

constexpr u64 k_space = 0x100000000ull;  // guest sizes never reach past the 4 GiB space
std::atomic<u32> g_tls_cursor{TLS_BASE};
std::atomic<u32> g_bump_cursor{GUEST_BUMP_BASE};
diag_budget g_bump_full_reports;

u64 round_up(u64 v, u64 a) { return (v + a - 1) / a * a; }

}  // namespace

void sys_initialize_tls(ppu_context* ctx) {
  const u32 seg = static_cast<u32>(ctx->gpr[4]);
  const u32 init_size = static_cast<u32>(ctx->gpr[5]);
  const u32 mem_size = static_cast<u32>(ctx->gpr[6]);
  const u32 step = static_cast<u32>(round_up(static_cast<u64>(mem_size) + TLS_EXTRA, 0x1000));
  const u32 block = g_tls_cursor.fetch_add(step);
  // The initialised part never passes the block (r5 above r6 copies r6 bytes).
  u64 copy = init_size < mem_size ? init_size : mem_size;
  u64 fill_end = static_cast<u64>(block) + mem_size;
  if (fill_end > k_space) fill_end = k_space;
  if (static_cast<u64>(block) + copy > fill_end) copy = fill_end - block;
  if (static_cast<u64>(seg) + copy > k_space) copy = k_space - seg;
  if (seg != 0 && init_size != 0 && copy != 0) std::memmove(vm_ptr(block), vm_ptr(seg), copy);
  const u64 zero_from = static_cast<u64>(block) + (seg != 0 && init_size != 0 ? copy : 0);
  if (zero_from < fill_end) std::memset(vm_ptr(static_cast<u32>(zero_from)), 0, fill_end - zero_from);
  ctx->gpr[13] = block + TLS_R13_OFFSET;
  ctx->gpr[3] = 0;
  std::fprintf(stderr, "[crt] sys_initialize_tls: block 0x%08X, r13=0x%08X (seg 0x%X+%u, mem %u)\n", block,
               block + TLS_R13_OFFSET, seg, init_size, mem_size);
}

void sys_process_is_stack(ppu_context* ctx) {
  const u32 ea = static_cast<u32>(ctx->gpr[3]);
  // The stack window of the main thread and the TLS blocks, and the created threads' stacks.
  const bool stack = (ea & 0xFE000000u) == 0x0E000000u || (ea >= PPU_STACK_REGION_BASE && ea < 0xE0000000u);
  ctx->gpr[3] = stack ? 1 : 0;
}

u32 guest_bump_alloc(u32 size, u32 alignment) {
  const u64 align = alignment < 17 ? 16 : alignment;
  u32 cursor = g_bump_cursor.load();
  for (;;) {
    const u64 result = round_up(cursor, align);
    const u64 next = result + round_up(size, 16);
    if (next > GUEST_BUMP_END) {
      if (g_bump_full_reports.take(1))
        std::fprintf(stderr,
                     "[lv2] guest_bump_alloc(size=0x%X, align=0x%X) would pass the main stack at 0x%08X -> 0\n", size,
                     alignment, GUEST_BUMP_END);
      return 0;
    }
    if (g_bump_cursor.compare_exchange_weak(cursor, static_cast<u32>(next))) return static_cast<u32>(result);
  }
}

void core_calls_start() {
  g_tls_cursor.store(TLS_BASE);
  g_bump_cursor.store(GUEST_BUMP_BASE);
  g_bump_full_reports.seen.store(0);
}
