// Guest-state dumps and the read and write watches of the slow paths.
#include "host/host.h"
#include "ppu/ppu_diag.h"

#include <cstdio>
#include <cstring>

#include "guest_endian.h"
#include "ppu/env_switch.h"
#include "ppu/ftab.h"
#include "ppu/guest_tables.h"
#include "ppu/vm.h"

env_switch_table<ppu_diag_switches> g_ppu_diag;
std::atomic<u32> g_ppu_write_watch_gate{1};

ppu_diag_switches ppu_diag_read() {
  ppu_diag_switches sw{};
  if (const char* rw = env_text("PPU_RWATCH")) {
    const char* rest = nullptr;
    sw.rwatch_lo = static_cast<u32>(env_parse_u64(rw, 16, &rest));
    sw.rwatch_len = (rest && *rest == ',') ? static_cast<u32>(env_parse_u64(rest + 1, 0, nullptr)) : 16;
  }
  sw.force_read_on = env_present("PPU_FORCE_READ_ADDR") ? 1 : 0;
  sw.force_read_addr = static_cast<u32>(env_u64("PPU_FORCE_READ_ADDR", 0, 16));
  sw.force_read_val = static_cast<u32>(env_u64("PPU_FORCE_READ_VAL", 0, 16));
  u32 ww = static_cast<u32>(env_u64("PPU_WWATCH", 0, 16));
  if (ww != 0) {
    u32 len = env_u32("PPU_WWATCH_LEN", DIAG_WWATCH_MIN, 0);
    if (len < DIAG_WWATCH_MIN + 1) len = DIAG_WWATCH_MIN;
    sw.wwatch_lo = ww & ~0xFu;
    u64 hi = static_cast<u64>(sw.wwatch_lo) + len;
    sw.wwatch_hi = hi > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(hi);
  }
  sw.wwatch_max = env_u32("PPU_WWATCH_MAX", DIAG_WWATCH_CAP, 0);
  sw.write_watch_any = sw.wwatch_hi != 0 ? 1 : 0;
  g_ppu_write_watch_gate.store(sw.write_watch_any, std::memory_order_relaxed);
  return sw;
}

void ppu_diag_reload() {
  g_ppu_write_watch_gate.store(1, std::memory_order_relaxed);
  g_ppu_diag.reset();
  ppu_diag();
}

void vm_read_watch(u32 ea, u32 width, u32 value, const void* ra) {
  static std::atomic<unsigned long> count{0};
  const ppu_diag_switches& d = ppu_diag();
  if (d.rwatch_len == 0 || ea < d.rwatch_lo || static_cast<u64>(ea) >= static_cast<u64>(d.rwatch_lo) + d.rwatch_len) {
    return;
  }
  unsigned long n = count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n <= DIAG_RWATCH_HEAD || n % DIAG_RWATCH_EVERY == 0) {
    std::fprintf(stderr, "[rwatch] n=%lu read%d 0x%08X = 0x%X guest-fn=0x%08X\n", n, static_cast<int>(width), ea,
                 value, ppu_diag_guest_fn(ra));
    if (n == 1) ppu_guest_stack_dump(host_thread()->current_ctx, "rw");
  }
}

void vm_write_watch(u32 ea, u32 value, u32 width, const void* ra) {
  static diag_budget sync_lines;
  static std::atomic<long> ww_count{0};
  u32 atom = spu_atom_watch_ea;
  if (atom != 0 && ea >= atom + 64 && ea < atom + 192 && sync_lines.take(DIAG_SYNC_WRITE_LINES)) {
    std::fprintf(stderr, "[sync-write] +0x%02X <- 0x%X (w%d) guest-fn=0x%08X\n", ea - atom, value,
                 static_cast<int>(width), ppu_diag_guest_fn(ra));
  }
  const ppu_diag_switches& d = ppu_diag();
  if (d.wwatch_hi == 0 || ea < d.wwatch_lo || ea >= d.wwatch_hi) return;
  long n = ww_count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (d.wwatch_max == 0 || n <= static_cast<long>(d.wwatch_max)) {
    ppu_context* c = host_thread()->current_ctx;
    std::fprintf(stderr, "[ww] 0x%08X <- 0x%X (w%d) guest-fn=0x%08X lr=0x%08X tid=%u\n", ea, value,
                 static_cast<int>(width), ppu_diag_guest_fn(ra), c ? lo32(c->lr) : 0u, c ? lo32(c->thread_id) : 0u);
    if (n == 1) ppu_guest_stack_dump(c, "ww");
  } else if (n == static_cast<long>(d.wwatch_max) + 1) {
    std::fprintf(stderr,
                 "[ww] --- print cap %ld reached; further writes to this window are NOT shown (raise "
                 "PPU_WWATCH_MAX, 0 = unlimited) ---\n",
                 static_cast<long>(d.wwatch_max));
  }
}

void vm_write_watch_hle(u32 ea, u64 value, u32 width) {
  static diag_budget lines;
  if (lines.take(DIAG_WW_HLE_LINES)) {
    std::fprintf(stderr, "[ww-hle] 0x%08X <- 0x%llX (w%d) from an HLE (libs/)\n", ea,
                 static_cast<unsigned long long>(value), static_cast<int>(width));
  }
}
