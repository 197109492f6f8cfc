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

namespace {

u32 word_at(u32 ea) { return be_load32(vm_ptr(ea)); }

}  // namespace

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

namespace {

// The greatest guest function of the generated table not above a guest address
// (a scan: dumps are rare). False when none lies at or below it.
bool guest_fn_below(u32 addr, u32* fn) {
  const ppu_guest_function_row* rows = ppu_guest_table();
  u64 n = ppu_guest_table_count();
  bool found = false;
  u32 best = 0;
  for (u64 i = 0; i < n; ++i) {
    u32 g = static_cast<u32>(rows[i].guest_addr);
    if (g <= addr && (!found || g > best)) {
      best = g;
      found = true;
    }
  }
  *fn = best;
  return found;
}

void print_guest_code(u32 w) {
  u32 fn = 0;
  if (guest_fn_below(w, &fn)) {
    std::fprintf(stderr, " func_%08X+0x%X", fn, w - fn);
  } else {
    std::fprintf(stderr, " 0x%08X", w);
  }
}

}  // namespace

void ppu_diag_reload() {
  g_ppu_write_watch_gate.store(1, std::memory_order_relaxed);
  g_ppu_diag.reset();
  ppu_diag();
}

u32 ppu_diag_guest_fn(const void* ra) { return ppu_guest_fn_of_host_ra(reinterpret_cast<std::uintptr_t>(ra)); }

void ppu_host_rva_line(const char* prefix, int max_frames) {
  void* frames[HOST_BACKTRACE_MAX];
  int n = host_backtrace(frames, max_frames < HOST_BACKTRACE_MAX ? max_frames : HOST_BACKTRACE_MAX, 1);
  std::uintptr_t base = host_module_base();
  std::fprintf(stderr, "%s", prefix);
  for (int i = 0; i < n; ++i) {
    std::fprintf(stderr, " %llX", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(frames[i]) - base));
  }
  std::fprintf(stderr, "\n");
}

void ppu_chain_dump(const char* tag) {
  void* frames[DIAG_CHAIN_FRAMES];
  int n = host_backtrace(frames, DIAG_CHAIN_FRAMES, 1);
  std::fprintf(stderr, "[CHAIN:%s]", tag ? tag : "?");
  for (int i = 0; i < n; ++i) {
    u32 guest = 0;
    u64 dist = 0;
    if (ppu_ftab_nearest(reinterpret_cast<std::uintptr_t>(frames[i]), &guest, &dist) && dist <= DIAG_CHAIN_REACH) {
      std::fprintf(stderr, " %08X", guest);
    }
  }
  std::fprintf(stderr, "\n");
}

void ppu_guest_stack_dump(const ppu_context* c, const char* tag) {
  if (c == nullptr || vm_base == nullptr) return;
  const char* t = tag ? tag : "?";
  const u64* r = c->gpr;
  std::fprintf(stderr,
               "[GSTACK:%s] sp=0x%08X cia=0x%08X lr=0x%08X r3=0x%08X r4=0x%08X r5=0x%08X r28=0x%08X r29=0x%08X "
               "r31=0x%08X r30=0x%08X r13=0x%08X tid=%u\n",
               t, lo32(r[1]), lo32(c->cia), lo32(c->lr), lo32(r[3]), lo32(r[4]), lo32(r[5]), lo32(r[28]),
               lo32(r[29]), lo32(r[31]), lo32(r[30]), lo32(r[13]), lo32(c->thread_id));
  for (int row = 0; row < 4; ++row) {
    std::fprintf(stderr, "      r%-2d:", row * 8);
    for (int i = 0; i < 8; ++i) std::fprintf(stderr, " %08X", lo32(r[row * 8 + i]));
    std::fprintf(stderr, "\n");
  }
  u32 sp = lo32(r[1]);
  std::fprintf(stderr, "      rawstk:");
  for (int i = 0; i < DIAG_STACK_WORDS; ++i) std::fprintf(stderr, " %08X", word_at(sp + 4u * static_cast<u32>(i)));
  std::fprintf(stderr, "\n");
  for (u32 obj : {0x40003450u, 0x40003E80u}) {
    u32 table = word_at(obj + 12);
    std::fprintf(stderr, "      ARG[0x%08X] vtbl=0x%08X -> method code=0x%08X toc=0x%08X (worker body?)\n", obj, table,
                 word_at(table), word_at(table + 4));
  }
  u32 top = ppu_code_top();
  std::fprintf(stderr, "[GSTACK:%s] chain:", t);
  u32 frame = sp;
  for (int i = 0; i < DIAG_BACKCHAIN_FRAMES; ++i) {
    u32 next = word_at(frame + 4);
    if (next <= frame) break;
    u32 lr = word_at(next + 20);
    if (lr > 0xFFFF && lr < top) print_guest_code(lr);
    frame = next;
  }
  std::fprintf(stderr, "\n[GSTACK:%s] sp=0x%08X:", t, sp);
  u32 prev = 0;
  for (int i = 0; i < DIAG_STACK_SCAN_WORDS; ++i) {
    u32 w = word_at(sp + 4u * static_cast<u32>(i));
    u32 fn = 0;
    if (w > 0xFFFF && w < top && w != prev && guest_fn_below(w, &fn) && w - fn >= 1 && w - fn <= 0x3FFF) {
      std::fprintf(stderr, " func_%08X+0x%X", fn, w - fn);
      prev = w;
    }
  }
  std::fprintf(stderr, "\n");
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
