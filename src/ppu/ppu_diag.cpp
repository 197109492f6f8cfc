// The switches of the memory slow paths and their read and write watches.
#include "host/host.h"
#include "ppu/ppu_diag.h"

#include <cstdio>
#include <cstring>

#include "guest_endian.h"
#include "ppu/env_switch.h"
#include "ppu/ftab.h"
#include "ppu/ppu_diag_line.h"
#include "ppu/vm.h"

// Turns environment variables into one set of switches and runs the watches that slow memory reads
// and writes pass through. The first ppu_diag() call resolves the switches through ppu_diag_read,
// which also settles the write gate. Each watch then tests an access against the switches and
// reports matches to standard error, limited by the budgets and counters in g_rep. ppu_diag_reload
// clears that state and reads the environment again.
env_switch_table<ppu_diag_switches> g_ppu_diag;
// Starting at 1 sends the first slow store into vm_write_watch, whose ppu_diag() call resolves the
// switches and closes the gate when nothing is watched. Starting at 0 would leave the write
// watches dead until some other path resolved the switches.
std::atomic<u32> g_ppu_write_watch_gate{1};

namespace {

// Report budgets and counters of the watches; ppu_diag_reload restarts them.
struct watch_reports {
  std::atomic<unsigned long> rwatch{0};
  std::atomic<long> wwatch{0};
  diag_budget sync_lines, qrwatch, rval, rval64, wval, ww_hle;
  std::atomic<u32> ww_guard_done{0};
};
watch_reports g_rep;

void reset_reports() {
  g_rep.rwatch.store(0);
  g_rep.wwatch.store(0);
  for (diag_budget* b : {&g_rep.sync_lines, &g_rep.qrwatch, &g_rep.rval, &g_rep.rval64, &g_rep.wval, &g_rep.ww_hle}) {
    b->seen.store(0);
  }
  g_rep.ww_guard_done.store(0);
}

// Appends " func_%08X+0x%llX" for the caller's host frames (of `capture`) that lie
// within `reach` bytes of a translated function, at most `max_named`; the count named.
template <u32 Cap>
int append_guest_frames(diag_line<Cap>& line, int capture, int max_named, u64 reach) {
  void* frames[DIAG_VALUE_FRAMES_CAPTURE];
  int n = host_backtrace(frames, capture < DIAG_VALUE_FRAMES_CAPTURE ? capture : DIAG_VALUE_FRAMES_CAPTURE, 0);
  int named = 0;
  for (int i = 0; i < n && named < max_named; ++i) {
    u32 guest = 0;
    u64 dist = 0;
    if (ppu_ftab_nearest(reinterpret_cast<std::uintptr_t>(frames[i]), &guest, &dist) && dist <= reach) {
      line.add(" func_%08X+0x%llX", guest, static_cast<unsigned long long>(dist));
      ++named;
    }
  }
  return named;
}

// An empty path leaves the gate open. Otherwise the path is looked up at each call, so creating
// the file while the program runs starts the reports.
bool wval_gate_open(const ppu_diag_switches& d) { return d.wval_gate[0] == '\0' || host_path_exists(d.wval_gate); }

}  // namespace

ppu_diag_switches ppu_diag_read() {
  ppu_diag_switches sw{};
  if (const char* rw = env_text("PPU_RWATCH")) {
    const char* rest = nullptr;
    sw.rwatch_lo = static_cast<u32>(env_parse_u64(rw, 16, &rest));
    // The length follows a comma and takes its base from its prefix: "10000,0x20" watches
    // [0x10000, 0x10020). Without a comma the window is 16 bytes.
    sw.rwatch_len = (rest && *rest == ',') ? static_cast<u32>(env_parse_u64(rest + 1, 0, nullptr)) : 16;
  }
  // A separate on flag is needed because 0 is a valid address, and an unset variable reads as 0
  // too.
  sw.force_read_on = env_present("PPU_FORCE_READ_ADDR") ? 1 : 0;
  sw.force_read_addr = static_cast<u32>(env_u64("PPU_FORCE_READ_ADDR", 0, 16));
  sw.force_read_val = static_cast<u32>(env_u64("PPU_FORCE_READ_VAL", 0, 16));
  sw.hotmap = env_present("PPU_HOTMAP") ? 1 : 0;
  sw.qrwatch_on = env_present("QOPH_RWATCH") ? 1 : 0;
  sw.qrwatch_lo = static_cast<u32>(env_u64("QOPH_RWATCH", 0, 0));
  sw.rval_on = env_present("PPU_RVAL") ? 1 : 0;
  sw.rval = static_cast<u32>(env_u64("PPU_RVAL", 0, 16));
  sw.rval64_on = env_present("PPU_RVAL64") ? 1 : 0;
  sw.rval64 = static_cast<u32>(env_u64("PPU_RVAL64", 0, 16));
  sw.pt_on = env_present("PT") ? 1 : 0;
  sw.pt_value = static_cast<u32>(env_u64("PT", 0, 16));
  sw.wval = static_cast<u32>(env_u64("PPU_WVAL", 0, 0));
  sw.wval_lo = static_cast<u32>(env_u64("PPU_WVAL_LO", 0, 0));
  sw.wval_hi = static_cast<u32>(env_u64("PPU_WVAL_HI", 0xFFFFFFFFull, 0));
  if (const char* gate = env_text("PPU_WVAL_GATE")) std::snprintf(sw.wval_gate, sizeof sw.wval_gate, "%s", gate);
  u32 ww = static_cast<u32>(env_u64("PPU_WWATCH", 0, 16));
  if (ww != 0) {
    u32 len = env_u32("PPU_WWATCH_LEN", DIAG_WWATCH_MIN, 0);
    if (len < DIAG_WWATCH_MIN + 1) len = DIAG_WWATCH_MIN;
    sw.wwatch_ea = ww;
    // The window starts at the 16-byte boundary at or below the address, and its length counts
    // from there: 0x10000017 gives a start of 0x10000010.
    sw.wwatch_lo = ww & ~0xFu;
    u64 hi = static_cast<u64>(sw.wwatch_lo) + len;
    // Summed in 64 bits and capped, because hi 0 means off: a start of 0xFFFFFFF0 plus 0x10 would
    // wrap to 0 and switch the watch off.
    sw.wwatch_hi = hi > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(hi);
    sw.ww_guard = env_present("PPU_WW_GUARD") ? 1 : 0;
  }
  sw.wwatch_max = env_u32("PPU_WWATCH_MAX", DIAG_WWATCH_CAP, 0);
  // A new write-side switch must join this test; otherwise the gate closes when it is the only one
  // set, and slow stores skip its watch.
  sw.write_watch_any = (sw.wwatch_hi != 0 || sw.wval != 0 || sw.pt_on != 0) ? 1 : 0;
  g_ppu_write_watch_gate.store(sw.write_watch_any, std::memory_order_relaxed);
  return sw;
}

void ppu_diag_reload() {
  // Opened before the table is reset so that stores keep reaching the hook meanwhile; the closing
  // ppu_diag() call sets the gate from the fresh environment.
  g_ppu_write_watch_gate.store(1, std::memory_order_relaxed);
  g_ppu_diag.reset();
  reset_reports();
  vm_hotmap_reset();
  vm_trunc_reset();
  ppu_diag();
}

void vm_read_watch(u32 ea, u32 width, u32 value, const void* ra) {
  const ppu_diag_switches& d = ppu_diag();
  if (d.hotmap) vm_hotmap_sample(ea, width);
  if (width == 4) {
    if (d.pt_on) vm_trunc_track_read(ea, value);
    // Unsigned subtraction checks both ends in one compare: with lo 0x1000, address 0x0FFF wraps
    // to 0xFFFFFFFF and fails. The budget is only looked at here and taken once a frame is named,
    // so reads with no translated caller use none of it.
    if (d.qrwatch_on && ea - d.qrwatch_lo < DIAG_QRWATCH_SPAN &&
        g_rep.qrwatch.seen.load(std::memory_order_relaxed) < DIAG_QRWATCH_LINES) {
      diag_line<DIAG_HOSTBT_LINE> line;
      line.add("[RWATCH] read32 0x%08X = 0x%08X guest:", ea, value);
      if (append_guest_frames(line, DIAG_QRWATCH_FRAMES, DIAG_QRWATCH_FRAMES, DIAG_QRWATCH_REACH) > 0 &&
          g_rep.qrwatch.take(DIAG_QRWATCH_LINES)) {
        line.emit();
      }
    }
    if (d.rval_on && value == d.rval && g_rep.rval.take(DIAG_RVAL_LINES)) {
      diag_line<DIAG_HOSTBT_LINE> line;
      line.add("[RVAL] read 0x%08X = 0x%08X guest:", ea, value);
      append_guest_frames(line, DIAG_VALUE_FRAMES_CAPTURE, DIAG_VALUE_FRAMES, DIAG_HOSTBT_REACH);
      line.emit();
    }
  }
  if (d.rwatch_len == 0 || ea < d.rwatch_lo || static_cast<u64>(ea) >= static_cast<u64>(d.rwatch_lo) + d.rwatch_len) {
    return;
  }
  unsigned long n = g_rep.rwatch.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n <= DIAG_RWATCH_HEAD || n % DIAG_RWATCH_EVERY == 0) {
    std::fprintf(stderr, "[rwatch] n=%lu read%d 0x%08X = 0x%X guest-fn=0x%08X\n", n, static_cast<int>(width), ea,
                 value, ppu_diag_guest_fn(ra));
    if (n == 1) ppu_guest_stack_dump(host_thread()->current_ctx, "rw");
  }
}

void vm_read_watch64(u32 ea, u64 value, const void*) {
  const ppu_diag_switches& d = ppu_diag();
  if (d.hotmap) vm_hotmap_sample(ea, 8);
  if (d.rval64_on && (static_cast<u32>(value >> 32) == d.rval64 || static_cast<u32>(value) == d.rval64) &&
      g_rep.rval64.take(DIAG_RVAL64_LINES)) {
    diag_line<DIAG_HOSTBT_LINE> line;
    line.add("[RVAL64] read64 0x%08X = 0x%016llX guest:", ea, static_cast<unsigned long long>(value));
    append_guest_frames(line, DIAG_VALUE_FRAMES_CAPTURE, DIAG_VALUE_FRAMES, DIAG_HOSTBT_REACH);
    line.emit();
  }
}

void vm_write_watch(u32 ea, u32 value, u32 width, const void* ra) {
  u32 atom = spu_atom_watch_ea;
  if (atom != 0 && ea >= atom + 64 && ea < atom + 192 && g_rep.sync_lines.take(DIAG_SYNC_WRITE_LINES)) {
    std::fprintf(stderr, "[sync-write] +0x%02X <- 0x%X (w%d) guest-fn=0x%08X\n", ea - atom, value,
                 static_cast<int>(width), ppu_diag_guest_fn(ra));
  }
  const ppu_diag_switches& d = ppu_diag();
  // The gate's file lookup comes last, and next() counts only after it passes, so matches seen
  // before the gate opens cost no budget. The number from next() also picks the first reports,
  // which get a stack dump.
  if (d.wval != 0 && value == d.wval && ea >= d.wval_lo && ea < d.wval_hi &&
      g_rep.wval.seen.load(std::memory_order_relaxed) < DIAG_WVAL_LINES && wval_gate_open(d)) {
    u32 n = g_rep.wval.next();
    if (n < DIAG_WVAL_LINES) {
      std::fprintf(stderr, "[wv] 0x%08X <- 0x%X (w%d) guest-fn=0x%08X\n", ea, value, static_cast<int>(width),
                   ppu_diag_guest_fn(ra));
      if (n < DIAG_WVAL_DUMPS) ppu_guest_stack_dump(host_thread()->current_ctx, "wv");
    }
  }
  if (d.wwatch_hi == 0 || ea < d.wwatch_lo || ea >= d.wwatch_hi) return;
  // The exchange runs only when the other tests hold, so a store of 0 or to a neighbouring address
  // does not use up the single arming. The guard reports a clearing only if the word was nonzero
  // before.
  if (d.ww_guard && ea == d.wwatch_ea && value != 0 && g_rep.ww_guard_done.exchange(1) == 0) {
    std::fprintf(stderr, "[GUARD] arming after first set of 0x%08X = 0x%X\n", ea, value);
    ppu_guard_arm(ea);
  }
  long n = g_rep.wwatch.fetch_add(1, std::memory_order_relaxed) + 1;
  // With a cap of 3, hits 1 to 3 print, hit 4 prints the notice and later ones are silent; a cap
  // of 0 always takes this branch.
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
  if (g_rep.ww_hle.take(DIAG_WW_HLE_LINES)) {
    std::fprintf(stderr, "[ww-hle] 0x%08X <- 0x%llX (w%d) from an HLE (libs/)\n", ea,
                 static_cast<unsigned long long>(value), static_cast<int>(width));
  }
}
