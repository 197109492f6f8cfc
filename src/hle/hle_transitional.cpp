// The transitional handler: rows whose firmware function belongs to a subsystem that is
// not built yet answer CELL_OK through it, and each such row's name is printed once,
// so the remaining work stays visible in the log.
#include <atomic>
#include <cstdio>

#include "hle/hle_internal.h"

namespace {
std::atomic<u8> g_transitional_seen[HLE_MAIN_ROWS + HLE_OVERRIDE_ROWS];
}

u64 hle_transitional(u64, u64, u64, u64, u64, u64, u64, u64) { return 0; }
void hle_transitional_ctx(ppu_context* ctx) { ctx->gpr[3] = 0; }

void hle_transitional_note(u32 row, const char* name) {
  if (row >= HLE_MAIN_ROWS + HLE_OVERRIDE_ROWS) return;
  if (g_transitional_seen[row].exchange(1, std::memory_order_relaxed) != 0) return;
  std::fprintf(stderr, "[hle] %s: not implemented yet (transitional handler) -> CELL_OK\n", name);
}

u32 ppu_hle_transitional_rows() {
  u32 n = 0;
  for (u32 i = 0; i < ppu_hle_main_count; i++) n += ppu_hle_main_registry[i].handler == hle_transitional;
  for (u32 i = 0; i < ppu_hle_override_count_; i++) n += ppu_hle_override_table[i].handler == hle_transitional_ctx;
  return n;
}

void hle_transitional_reset() {
  for (auto& f : g_transitional_seen) f.store(0, std::memory_order_relaxed);
}
