// The computed-call gate: per-thread cache, function-table probe, the null, OPD-swap,
// garbage, unresolved and stuck policies, the depth cap and the tail-call drain.
#include "host/host.h"
#include "ppu/icall.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <vector>

#include "guest_endian.h"
#include "ppu/console.h"
#include "ppu/env_switch.h"
#include "ppu/ftab.h"
#include "ppu/ppu_diag.h"
#include "ppu/vm.h"

icall_hooks g_icall_hooks = {};

namespace {

// ---- Switches ---------------------------------------------------------------------
struct icall_switches {
  bool null_call;       // PS3_NULL_CALL (default on)
  bool opd_recover;     // PPU_OPD_RECOVER
  bool noop_bad_vcall;  // PPU_NOOP_BAD_VCALL
  bool vcall_bt;        // PPU_VCALL_BT
  bool tocfix;          // PPU_TOCFIX
  bool bctrl_ring;      // BCTRL_RING
  bool breadcrumb;      // PS3_BREADCRUMB
  bool tocwatch_on;     // PPU_TOCWATCH
  u32 tocwatch;
  u32 calltrace;        // PS3_CALLTRACE count (0: off)
  bool trace_to_on, trace_from_on, trace_r5_on, trace_lr_on;
  u32 trace_to, trace_from, trace_lr;
  u64 trace_r5;
  bool spurs_trace;     // SPURS_TRACE
  bool prx_calltrace;   // PS3_PRX_CALLTRACE
  bool retwatch_on;     // PPU_RETWATCH
  u32 retwatch;
  bool cscheck;         // PPU_CSCHECK
  bool gate_on;         // PS3_ICALL_GATE
  char gate_file[260];  // its control file
  bool ict_on;          // PS3_ICALL_TRACE
  u64 ict_tid;
  bool rtcfg_on;        // FLOW_FORCE_RTCFG
  bool rtcfg_supplied_on;
  u32 rtcfg_supplied;   // its "0x..." value
  bool diag;            // any switch that needs the diagnostic dispatch
};

// The gate's one test: 0 unresolved, 1 no diagnostic on the call path, 2 some.
enum : u32 { ICALL_UNRESOLVED = 0, ICALL_PLAIN = 1, ICALL_DIAG = 2 };
// g_mode is derived from the table once it is resolved, so that the gate's plain
// path costs one load.
std::atomic<u32> g_mode{ICALL_UNRESOLVED};
env_switch_table<icall_switches> g_sw;

u32 hex_env(const char* name) { return static_cast<u32>(env_u64(name, 0, 16)); }

icall_switches read_switches() {
  icall_switches sw{};
  sw.null_call = env_flag("PS3_NULL_CALL", true);
  sw.opd_recover = env_present("PPU_OPD_RECOVER");
  sw.noop_bad_vcall = env_present("PPU_NOOP_BAD_VCALL");
  sw.vcall_bt = env_present("PPU_VCALL_BT");
  sw.tocfix = env_present("PPU_TOCFIX");
  sw.bctrl_ring = env_present("BCTRL_RING");
  sw.breadcrumb = env_present("PS3_BREADCRUMB");
  sw.tocwatch_on = env_present("PPU_TOCWATCH");
  sw.tocwatch = hex_env("PPU_TOCWATCH");
  sw.calltrace = env_u32("PS3_CALLTRACE", 0, 10);
  sw.trace_to_on = env_present("PS3_CALLTRACE_TO");
  sw.trace_to = hex_env("PS3_CALLTRACE_TO");
  sw.trace_from_on = env_present("PS3_CALLTRACE_FROM");
  sw.trace_from = hex_env("PS3_CALLTRACE_FROM");
  sw.trace_r5_on = env_present("PS3_CALLTRACE_R5");
  sw.trace_r5 = env_u64("PS3_CALLTRACE_R5", 0, 0);
  sw.trace_lr_on = env_present("PS3_CALLTRACE_LR");
  sw.trace_lr = hex_env("PS3_CALLTRACE_LR");
  sw.spurs_trace = env_present("SPURS_TRACE");
  sw.prx_calltrace = env_present("PS3_PRX_CALLTRACE");
  sw.retwatch_on = env_present("PPU_RETWATCH");
  sw.retwatch = hex_env("PPU_RETWATCH");
  sw.cscheck = env_present("PPU_CSCHECK");
  if (const char* gate = env_text("PS3_ICALL_GATE")) {
    if (std::strlen(gate) < sizeof sw.gate_file) {
      sw.gate_on = true;
      std::snprintf(sw.gate_file, sizeof sw.gate_file, "%s", gate);
    } else {
      // A path cut to the buffer would poll another file.
      std::fprintf(stderr, "[icall] PS3_ICALL_GATE path is longer than %zu characters, ignored: %s\n",
                   sizeof sw.gate_file - 1, gate);
    }
  }
  sw.ict_on = env_present("PS3_ICALL_TRACE");
  sw.ict_tid = env_u64("PS3_ICALL_TRACE", 0, 10);
  if (const char* rt = env_text("FLOW_FORCE_RTCFG")) {
    sw.rtcfg_on = true;
    if (rt[0] == '0' && (rt[1] == 'x' || rt[1] == 'X') && rt[2] != '\0') {
      sw.rtcfg_supplied_on = true;
      sw.rtcfg_supplied = static_cast<u32>(env_parse_u64(rt + 2, 16, nullptr));
    }
  }
  sw.diag = sw.gate_on || sw.rtcfg_on || sw.tocfix || sw.bctrl_ring || sw.breadcrumb || sw.tocwatch_on || sw.calltrace != 0 ||
              sw.spurs_trace || sw.prx_calltrace || sw.retwatch_on || sw.cscheck;
  return sw;
}

VM_NOINLINE void resolve_switches() {
  const icall_switches& sw = g_sw.get(read_switches);
  g_mode.store(sw.diag ? ICALL_DIAG : ICALL_PLAIN, std::memory_order_release);
}

const icall_switches& switches() {
  if (VM_UNLIKELY(g_mode.load(std::memory_order_acquire) == ICALL_UNRESOLVED)) resolve_switches();
  return g_sw.value;
}

// ---- Process-wide state (racy by design; atomics keep the sanitizers useful) -----------
struct icall_reports {
  diag_budget bctr_null, opd_recover, opd_swap, garbage, garbage_bt, dumps, recursion, retwatch, tocwatch;
  diag_budget scan_once, hint_once, cscheck;
  std::atomic<u32> null_calls[PPU_NULL_CALL_THREADS];
  std::atomic<u32> last_unresolved{0};
  std::atomic<u32> repeat{0};
  std::atomic<u32> stuck_limit{0};
  std::atomic<u32> calltrace_left{0};
  std::atomic<int> calltrace_armed{0};
};
icall_reports g_rep;

// Recorders of BCTRL_RING and PS3_BREADCRUMB.
struct bctrl_ring {
  std::atomic<u32> count;
  std::atomic<u32> targets[PPU_BCTRL_RING_SIZE];
};
bctrl_ring g_rings[PPU_BCTRL_RINGS];
struct breadcrumb {
  std::atomic<u32> target;
  std::atomic<u32> count;
};
breadcrumb g_crumbs[PPU_BREADCRUMB_SLOTS];

u32 word_at(u32 ea) { return vm_base ? be_load32(vm_ptr(ea)) : 0; }

// "func_%08X+0x%llX" for a host address (or "?" when it lies below every function).
void host_name(char* out, std::size_t size, const void* ra) {
  u32 guest = 0;
  u64 dist = 0;
  if (ppu_ftab_nearest(reinterpret_cast<std::uintptr_t>(ra), &guest, &dist)) {
    std::snprintf(out, size, "func_%08X+0x%llX", guest, static_cast<unsigned long long>(dist));
  } else {
    std::snprintf(out, size, "?");
  }
}

u32 stuck_limit() {
  u32 v = g_rep.stuck_limit.load(std::memory_order_relaxed);
  if (v == 0) {
    // 0 stands for "not read yet": a configured 0 is read again each time and never stops.
    v = env_u32("PPU_STUCKMAX", PPU_STUCK_DEFAULT, 0);
    g_rep.stuck_limit.store(v, std::memory_order_relaxed);
  }
  return v;
}

// ---- Null target -----------------------------------------------------------------------
// Returns the target to continue with, or 0 when the call is skipped.
VM_NOINLINE u32 on_null_target(ppu_context* ctx, const void* ra) {
  const icall_switches& sw = switches();
  if (sw.null_call) {
    u64 tid = ctx->thread_id;
    std::atomic<u32>& counter = g_rep.null_calls[tid < PPU_NULL_CALL_THREADS ? tid : 0];
    u32 n = counter.fetch_add(1, std::memory_order_relaxed);
    if (n <= PPU_NULL_CALL_LINES) {
      std::fprintf(stderr,
                   "[null-call] guest called a NULL function pointer (near lr=0x%08X, tid=%u) r3=%08X r9=%08X "
                   "r10=%08X r11=%08X r12=%08X\n",
                   lo32(ctx->lr), lo32(ctx->thread_id), lo32(ctx->gpr[3]), lo32(ctx->gpr[9]), lo32(ctx->gpr[10]),
                   lo32(ctx->gpr[11]), lo32(ctx->gpr[12]));
      if (n == 0) ppu_guest_stack_dump(ctx, "nc");
    } else if (n == PPU_NULL_CALL_LINES + 1) {
      std::fprintf(stderr, "[null-call] tid=%u: further null calls not shown\n", lo32(ctx->thread_id));
    }
    if (n <= PPU_NULL_CALL_LINES + 1) std::fflush(stderr);
  }
  u32 r12 = lo32(ctx->gpr[12]);
  u32 opd0 = r12 != 0 ? word_at(r12) : 0;
  if (sw.opd_recover && r12 != 0 && opd0 != 0 && (opd0 & 3) == 0) {
    if (g_rep.opd_recover.take(PPU_OPD_RECOVER_LINES)) {
      std::fprintf(stderr, "[ppu] OPD-RECOVER: ctr=0 -> dispatching opd[0]=0x%08X\n", opd0);
    }
    return opd0;
  }
  if (g_rep.bctr_null.take(PPU_BCTR_NULL_LINES)) {
    char from[64];
    host_name(from, sizeof from, ra);
    std::fprintf(stderr,
                 "[ppu] bctr to NULL from %s r12(opd)=0x%08X opd[0]=0x%08X (r3=0x%08X r4=0x%08X tid=%llu) -- "
                 "returning with r3 untouched\n",
                 from, r12, opd0, lo32(ctx->gpr[3]), lo32(ctx->gpr[4]),
                 static_cast<unsigned long long>(ctx->thread_id));
  }
  return 0;
}

// ---- Unresolved targets ----------------------------------------------------------------
void print_words(const char* label, u32 ea, int n) {
  std::fprintf(stderr, "[ppu]   %s 0x%08X:", label, ea);
  for (int i = 0; i < n; ++i) std::fprintf(stderr, " %08X", word_at(ea + 4u * static_cast<u32>(i)));
  std::fprintf(stderr, "\n");
}

bool is_code_word(u32 w) { return w > 0xFFFF && w < ppu_code_top(); }

// Places in the guest ranges that hold the target, scanning committed memory only:
// on Windows a plain scan would commit every granule it touches.
void scan_for_target(u32 target) {
  struct range {
    u32 lo, hi;
  };
  static constexpr range ranges[] = {
      {0x10000, 0x0FF00000}, {0x30000000, 0x30200000}, {0x40000000, 0x40400000}, {0x0F800000, 0x10000000}};
  u32 hits = 0;
  std::fprintf(stderr, "[ppu]   places holding 0x%08X:", target);
  for (const range& r : ranges) {
    u32 ea = r.lo;
    while (ea < r.hi && hits < PPU_DUMP_SCAN_HITS) {
      std::size_t run = host_vm_committed_run(vm_ptr(ea), r.hi - ea);
      if (run == 0) {
        ea = (ea + static_cast<u32>(HOST_GRANULE)) & ~static_cast<u32>(HOST_GRANULE - 1);
        continue;
      }
      u32 end = ea + static_cast<u32>(run);
      for (u32 a = (ea + 3) & ~3u; a + 4 <= end && hits < PPU_DUMP_SCAN_HITS; a += 4) {
        if (be_load32(vm_ptr(a)) == target) {
          std::fprintf(stderr, " 0x%08X", a);
          ++hits;
        }
      }
      ea = end;
    }
  }
  std::fprintf(stderr, "%s\n", hits == 0 ? " none" : "");
}

void unresolved_dump(ppu_context* ctx, u32 target, const void* ra) {
  std::fprintf(stderr, "[ppu]   host ra=0x%llX", static_cast<unsigned long long>(
                                                    reinterpret_cast<std::uintptr_t>(ra) - host_module_base()));
  ppu_host_rva_line(" host bt rva:", 16);
  ppu_chain_dump("unresolved");
  std::fprintf(stderr, "[ppu]   cia=0x%08X lr=0x%08X r2=0x%08X r3=0x%08X r11=0x%08X r12=0x%08X\n", lo32(ctx->cia),
               lo32(ctx->lr), lo32(ctx->gpr[2]), lo32(ctx->gpr[3]), lo32(ctx->gpr[11]), lo32(ctx->gpr[12]));
  for (int row = 0; row < 4; ++row) {
    std::fprintf(stderr, "[ppu]   r%-2d:", row * 8);
    for (int i = 0; i < 8; ++i) std::fprintf(stderr, " %08X", lo32(ctx->gpr[row * 8 + i]));
    std::fprintf(stderr, "\n");
  }
  u32 obj = lo32(ctx->gpr[3]);
  u32 table = word_at(obj);
  u32 slot = word_at(table);
  std::fprintf(stderr, "[ppu]   object chain r3=0x%08X -> 0x%08X -> 0x%08X -> opd 0x%08X\n", obj, table, slot,
               word_at(slot));
  print_words("object", obj, 8);
  print_words("table", table, 8);
  print_words("game word", 0x542E60, 1);
  print_words("game word", 0x587AC8, 1);
  print_words("game words", 0x587A00, 1);
  print_words("game words", 0x587AC0, 2);
  u32 sp = lo32(ctx->gpr[1]);
  print_words("stack", sp, 16);
  std::fprintf(stderr, "[ppu]   stack code words:");
  for (int i = 0; i < DIAG_STACK_SCAN_WORDS; ++i) {
    u32 w = word_at(sp + 4u * static_cast<u32>(i));
    if (is_code_word(w)) std::fprintf(stderr, " +0x%X=0x%08X", 4 * i, w);
  }
  std::fprintf(stderr, "\n");
  for (int r = 0; r < 32; ++r) {
    u32 v = lo32(ctx->gpr[r]);
    if (v < 0x8000 || v >= 0x10000000) continue;
    for (int off = -64; off <= 508; off += 4) {
      u32 a = v + static_cast<u32>(off);
      if (word_at(a) != target) continue;
      std::fprintf(stderr, "[ppu]   r%d=0x%08X holds the target at %+d:", r, v, off);
      for (int i = 0; i < 24; ++i) std::fprintf(stderr, " %08X", word_at(a - 48 + 4u * static_cast<u32>(i)));
      std::fprintf(stderr, "\n");
      break;
    }
  }
  if (g_rep.scan_once.take(1)) scan_for_target(target);
}

VM_NOINLINE void stuck_exit(ppu_context* ctx, u32 target, u32 limit) {
  std::fprintf(stderr, "[ppu] FATAL: stuck calling 0x%08X (%u times) -- aborting run\n", target, limit);
  for (int r = 9; r <= 12; ++r) {
    u32 v = lo32(ctx->gpr[r]);
    if (v == 0) continue;
    std::fprintf(stderr, "[ppu]   r%d=0x%08X -> %08X %08X %08X %08X\n", r, v, word_at(v), word_at(v + 4),
                 word_at(v + 8), word_at(v + 12));
  }
  std::fprintf(stderr, "[ppu]   [target]=0x%08X -> %08X %08X %08X %08X\n", target, word_at(target),
               word_at(target + 4), word_at(target + 8), word_at(target + 12));
  std::fprintf(stderr, "[ppu]   tid=%llu lr=0x%08X r2=0x%08X r3=0x%08X r31=0x%08X\n",
               static_cast<unsigned long long>(ctx->thread_id), lo32(ctx->lr), lo32(ctx->gpr[2]),
               lo32(ctx->gpr[3]), lo32(ctx->gpr[31]));
  ppu_chain_dump("stuck-caller");
  ppu_guest_stack_dump(ctx, "stuck-caller");
  stdio_exit_process(3);
}

void on_unresolved(ppu_context* ctx, u32 u, const void* ra) {
  const icall_switches& sw = switches();
  bool garbage = (u >= 0x10000000 && u < 0x30000000);
  if (sw.noop_bad_vcall) garbage = garbage || u < 0x10000 || (u & 0xC0000003) != 0;
  if (garbage) {
    if (g_rep.garbage.take(PPU_GARBAGE_LINES)) {
      std::fprintf(stderr, "[ppu] garbage vcall -> 0x%08X this=0x%08X (uninit/stale object) -- no-op, r3=0\n", u,
                   lo32(ctx->gpr[3]));
      if (sw.vcall_bt && g_rep.garbage_bt.take(PPU_GARBAGE_TRACES)) {
        char prefix[96];
        std::snprintf(prefix, sizeof prefix, "      GVBT this=0x%08X r2=0x%08X lr=0x%08X rva:", lo32(ctx->gpr[3]),
                      lo32(ctx->gpr[2]), lo32(ctx->lr));
        ppu_host_rva_line(prefix, 32);
      }
    }
    ctx->gpr[3] = 0;
    return;
  }
  if (g_rep.last_unresolved.load(std::memory_order_relaxed) != u) {
    g_rep.last_unresolved.store(u, std::memory_order_relaxed);
    g_rep.repeat.store(0, std::memory_order_relaxed);
    std::fprintf(stderr, "[ppu] unresolved indirect call -> 0x%08X (tid=%llu lr=0x%08X)\n", u,
                 static_cast<unsigned long long>(ctx->thread_id), lo32(ctx->lr));
    if (g_rep.hint_once.take(1)) {
      u32 rows = g_icall_hooks.hle_main_registry_rows ? g_icall_hooks.hle_main_registry_rows() : 0;
      if (rows == 0) {
        std::fprintf(stderr,
                     "[ppu]   hint: the firmware registry is empty, so the target is most likely a firmware\n"
                     "[ppu]   import whose stub was never bound.\n");
      } else if (lo32(ctx->ctr) == 0x39800000) {
        std::fprintf(stderr,
                     "[ppu]   hint: ctr holds the instruction li r12,0: the call went through a firmware\n"
                     "[ppu]   import trampoline that was translated literally.\n");
      }
    }
    if (g_rep.dumps.take(PPU_UNRESOLVED_DUMPS)) unresolved_dump(ctx, u, ra);
    return;
  }
  u32 n = g_rep.repeat.fetch_add(1, std::memory_order_relaxed) + 1;
  u32 limit = stuck_limit();
  // A configured limit of 0 never stops the run.
  if (limit != 0 && n >= limit) stuck_exit(ctx, u, limit);
}

// Resolves a target that missed the cache: the table (cached on a hit), then the
// OPD-swap fix-up, then the unresolved policies. Null when the call is skipped. The
// call's target stays t in every later message, also after the fix-up.
VM_NOINLINE ppu_host_fn on_cache_miss(ppu_context* ctx, host_thread_state* s, u32 t, const void* ra) {
  u32 gen = g_ppu_ftab_generation.load(std::memory_order_acquire);
  if (ppu_host_fn fn = ppu_ftab_lookup(t)) {
    host_icall_cache_entry& e = s->icall_cache[(t >> 2) & (HOST_ICALL_CACHE_ENTRIES - 1)];
    e.guest_addr = t;
    e.generation = gen;
    e.fn = fn;
    return fn;
  }
  u32 r2 = lo32(ctx->gpr[2]);
  if (ppu_host_fn fn = ppu_ftab_lookup(r2)) {
    if (g_rep.opd_swap.take(PPU_OPD_SWAP_LINES)) {
      std::fprintf(stderr, "[ppu] OPD-swap fixup: ctr=0x%08X not a func, using r2=0x%08X\n", t, r2);
    }
    ctx->gpr[2] = t;
    ctx->ctr = r2;
    return fn;
  }
  on_unresolved(ctx, t, ra);
  return nullptr;
}

VM_NOINLINE void on_depth_cap(u32 t, i32 depth) {
  if (g_rep.recursion.take(PPU_RECURSION_LINES)) {
    std::fprintf(stderr, "[ppu] recursion cap @0x%08X depth=%d -- skipping\n", t, depth);
  }
}

// ---- Diagnostics of the call path --------------------------------------------------------
void record_call(ppu_context* ctx, u32 t) {
  const icall_switches& sw = switches();
  if (sw.bctrl_ring) {
    bctrl_ring& r = g_rings[ctx->thread_id & (PPU_BCTRL_RINGS - 1)];
    u32 n = r.count.fetch_add(1, std::memory_order_relaxed);
    r.targets[n % PPU_BCTRL_RING_SIZE].store(t, std::memory_order_relaxed);
  }
  if (sw.breadcrumb) {
    breadcrumb& b = g_crumbs[ctx->thread_id & (PPU_BREADCRUMB_SLOTS - 1)];
    b.target.store(t, std::memory_order_relaxed);
    b.count.fetch_add(1, std::memory_order_relaxed);
  }
  if (sw.tocwatch_on && lo32(ctx->gpr[2]) == sw.tocwatch && g_rep.tocwatch.take(4)) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "[TOCWATCH] r2=0x%08X ctr=0x%08X bt:", sw.tocwatch, lo32(ctx->ctr));
    ppu_host_rva_line(prefix, 16);
  }
}

// The call-trace filters (each applies only when set).
bool trace_filters_pass(const icall_switches& sw, ppu_context* ctx, u32 t, const char* from) {
  bool pass = (!sw.trace_to_on || t == sw.trace_to) && (!sw.trace_r5_on || ctx->gpr[5] == sw.trace_r5) &&
              (!sw.trace_lr_on || lo32(ctx->lr) == sw.trace_lr);
  if (pass && sw.trace_from_on) {
    char want[16];
    std::snprintf(want, sizeof want, "func_%08X", sw.trace_from);
    pass = std::strncmp(from, want, std::strlen(want)) == 0;
  }
  return pass;
}

// FLOW_FORCE_RTCFG: supplies the configuration word that a call to 0x000DBD84 with
// r4 = 0 should have been given, read from the object in r29.
void force_rtcfg(const icall_switches& sw, ppu_context* ctx) {
  u32 obj = lo32(ctx->gpr[29]);
  u32 cfg = obj != 0 ? word_at(obj + 0x18F4) : 0;
  std::fprintf(stderr, "[FLOW-RTCFG] obj=0x%08X read cfg=0x%08X\n", obj, cfg);
  std::fprintf(stderr, "[FLOW-RTCFG] obj+0x18E0..0x1900:");
  for (u32 i = 0; i < 8; ++i) std::fprintf(stderr, " %08X", obj != 0 ? word_at(obj + 0x18E0 + 4 * i) : 0u);
  std::fprintf(stderr, "\n");
  if (cfg == 0 && sw.rtcfg_supplied_on) {
    std::fprintf(stderr, "[FLOW-RTCFG] field was 0; using supplied 0x%08X\n", sw.rtcfg_supplied);
    cfg = sw.rtcfg_supplied;
  }
  std::fprintf(stderr, "[FLOW-RTCFG] supplying config 0x%08X (from 0x%08X+0x18F4)\n", cfg, obj);
  ctx->gpr[4] = cfg;
}

void trace_call(ppu_context* ctx, u32 t, const void* ra) {
  const icall_switches& sw = switches();
  bool rtcfg = sw.rtcfg_on && t == 0x000DBD84 && ctx->gpr[4] == 0;
  if (sw.calltrace == 0 && !rtcfg) return;
  char from[64];
  host_name(from, sizeof from, ra);
  bool pass = trace_filters_pass(sw, ctx, t, from);
  if (sw.calltrace != 0 && pass) {
    int expected = 0;
    if (g_rep.calltrace_armed.compare_exchange_strong(expected, 1)) g_rep.calltrace_left.store(sw.calltrace);
    u32 left = g_rep.calltrace_left.load(std::memory_order_relaxed);
    while (left != 0 && !g_rep.calltrace_left.compare_exchange_weak(left, left - 1)) {
    }
    if (left != 0) {
      std::fprintf(stderr, "[CALL] -> 0x%08X r3=0x%08X r4=0x%08X r5=%lld lr=0x%08X from=%s tid=%llu\n", t,
                   lo32(ctx->gpr[3]), lo32(ctx->gpr[4]), static_cast<long long>(ctx->gpr[5]), lo32(ctx->lr), from,
                   static_cast<unsigned long long>(ctx->thread_id));
      std::fprintf(stderr, "[CALL]    r28=0x%08X r29=0x%08X r30=0x%08X r31=0x%08X\n", lo32(ctx->gpr[28]),
                   lo32(ctx->gpr[29]), lo32(ctx->gpr[30]), lo32(ctx->gpr[31]));
    }
  }
  if (rtcfg && pass) force_rtcfg(sw, ctx);
}

void trace_library(ppu_context* ctx, u32 t) {
  const icall_switches& sw = switches();
  if (sw.spurs_trace && t >= 0x30031200 && t <= 0x300318FF) {
    std::fprintf(stderr, "[SPURSTRACE] call libsre 0x%08X  r3=0x%08X r4=0x%08X r5=0x%08X\n", t, lo32(ctx->gpr[3]),
                 lo32(ctx->gpr[4]), lo32(ctx->gpr[5]));
  }
  if (sw.prx_calltrace && t >= 0x30000000 && t < 0x3001D718) {
    static std::mutex seen_mutex;
    static u32 seen[PPU_PRX_TRACE_TARGETS];
    static int seen_count = 0;
    std::lock_guard<std::mutex> lock(seen_mutex);
    for (int i = 0; i < seen_count; ++i) {
      if (seen[i] == t) return;
    }
    if (seen_count >= PPU_PRX_TRACE_TARGETS) return;
    seen[seen_count++] = t;
    const char* tag = t == 0x30014DC4 ? " <CreateTaskset>" : t == 0x30012520 ? " <CreateTask>" : "";
    std::fprintf(stderr, "[LIBTRACE] #%d libsre 0x%08X r3=0x%08X r4=0x%08X r5=0x%08X%s\n", seen_count, t,
                 lo32(ctx->gpr[3]), lo32(ctx->gpr[4]), lo32(ctx->gpr[5]), tag);
  }
}

// Names the call's target, not the guest function the reverse map finds for the host
// function: several guest addresses may share one host function.
void check_return(ppu_context* ctx, u32 t) {
  const icall_switches& sw = switches();
  if (sw.retwatch_on && lo32(ctx->gpr[3]) == sw.retwatch && g_rep.retwatch.take(PPU_RETWATCH_LINES)) {
    std::fprintf(stderr, "[RETWATCH] vcall -> func_%08X returned r3=0x%08X\n", t, sw.retwatch);
    ppu_chain_dump("retwatch");
  }
}

// ---- The dispatch --------------------------------------------------------------------------
template <bool Diag>
VM_FORCEINLINE void dispatch(ppu_context* ctx, const void* ra) {
  host_thread_state* s = host_thread();
  s->current_ctx = ctx;
  u32 t;
  if (VM_UNLIKELY(s->icall_target_override.armed != 0)) {
    t = s->icall_target_override.target;
    s->icall_target_override.armed = 0;
  } else {
    t = static_cast<u32>(ctx->ctr);
  }
  if constexpr (Diag) {
    record_call(ctx, t);
    trace_call(ctx, t, ra);
  }
  if (VM_UNLIKELY(t == 0)) {
    t = on_null_target(ctx, ra);
    if (t == 0) return;
  }
  if constexpr (Diag) trace_library(ctx, t);
  const host_icall_cache_entry& e = s->icall_cache[(t >> 2) & (HOST_ICALL_CACHE_ENTRIES - 1)];
  ppu_host_fn fn = e.fn;
  if (VM_UNLIKELY(fn == nullptr || e.guest_addr != t ||
                  e.generation != g_ppu_ftab_generation.load(std::memory_order_relaxed))) {
    fn = on_cache_miss(ctx, s, t, ra);
    if (fn == nullptr) return;
  }
  i32 depth = s->icall_depth;
  if (VM_UNLIKELY(depth >= PPU_ICALL_DEPTH_CAP)) {
    on_depth_cap(t, depth);
    return;
  }
  s->icall_depth = depth + 1;
  if constexpr (Diag) {
    const icall_switches& sw = switches();
    const u32 toc = lo32(ctx->gpr[2]);  // PPU_TOCFIX remembers the TOC's 32 bits
    u64 saved[19] = {};
    if (sw.cscheck) {
      saved[0] = ctx->gpr[1];
      for (int r = 14; r < 32; ++r) saved[r - 13] = ctx->gpr[r];
    }
    fn(ctx);
    while (ppu_host_fn next = s->pending_tail_call) {
      s->pending_tail_call = nullptr;
      if (sw.tocfix) ctx->gpr[2] = toc;  // the remembered value, not the callee's high bits
      next(ctx);
    }
    if (sw.cscheck) {
      static std::mutex m;
      static u32 reported[PPU_CSCHECK_TARGETS];
      static u32 count = 0;
      bool changed = saved[0] != ctx->gpr[1];
      for (int r = 14; r < 32; ++r) changed = changed || saved[r - 13] != ctx->gpr[r];
      if (changed) {
        std::lock_guard<std::mutex> lock(m);
        bool seen = false;
        for (u32 i = 0; i < count; ++i) seen = seen || reported[i] == t;
        if (!seen && count < PPU_CSCHECK_TARGETS) {
          reported[count++] = t;
          std::fprintf(stderr, "[cscheck] target 0x%08X changed:", t);
          if (saved[0] != ctx->gpr[1]) std::fprintf(stderr, " r1 %08X->%08X", lo32(saved[0]), lo32(ctx->gpr[1]));
          for (int r = 14; r < 32; ++r) {
            if (saved[r - 13] != ctx->gpr[r]) {
              std::fprintf(stderr, " r%d %08X->%08X", r, lo32(saved[r - 13]), lo32(ctx->gpr[r]));
            }
          }
          std::fprintf(stderr, "\n");
        }
      }
    }
    check_return(ctx, t);
  } else {
    fn(ctx);
    ppu_drain_tail_calls(ctx, s);
  }
  s->icall_depth -= 1;
}

// ---- PS3_ICALL_GATE statistics ------------------------------------------------------------

struct gate_entry {
  u32 target;
  u32 tid;
  u32 calls;
  u32 ret0;
};
struct gate_stats {
  std::mutex lock;
  gate_entry table[PPU_GATE_SLOTS];
  u64 next_poll = 0;
  bool counting = false;
};
gate_stats g_gate;

void gate_print_and_clear() {
  std::vector<gate_entry> used;
  for (const gate_entry& e : g_gate.table) {
    if (e.calls != 0) used.push_back(e);
  }
  std::sort(used.begin(), used.end(), [](const gate_entry& a, const gate_entry& b) { return a.calls > b.calls; });
  for (std::size_t i = 0; i < used.size() && i < PPU_GATE_PRINTED; ++i) {
    std::fprintf(stderr, "[icall] tid=%u target=0x%08X calls=%u ret0=%u\n", used[i].tid, used[i].target,
                 used[i].calls, used[i].ret0);
  }
  std::memset(g_gate.table, 0, sizeof g_gate.table);
}

void gate_with_stats(ppu_context* ctx, const void* ra) {
  const icall_switches& sw = switches();
  host_thread_state* s = host_thread();
  u32 t = s->icall_target_override.armed ? s->icall_target_override.target : lo32(ctx->ctr);
  bool counting;
  {
    std::lock_guard<std::mutex> lock(g_gate.lock);
    u64 now = host_perf_counter();
    if (now >= g_gate.next_poll) {
      g_gate.next_poll = now + static_cast<u64>(PPU_GATE_POLL_S * static_cast<double>(host_perf_frequency()));
      bool exists = host_path_exists(sw.gate_file);
      if (g_gate.counting && !exists) gate_print_and_clear();
      g_gate.counting = exists;
    }
    counting = g_gate.counting;
  }
  dispatch<true>(ctx, ra);
  if (!counting) return;
  u32 tid = lo32(ctx->thread_id);
  u32 r3 = lo32(ctx->gpr[3]);
  if (sw.ict_on && ctx->thread_id == sw.ict_tid) std::fprintf(stderr, "[ict] %08X %u\n", t, r3);
  std::lock_guard<std::mutex> lock(g_gate.lock);
  u32 slot = (tid + t * 2481u) & (PPU_GATE_SLOTS - 1);
  for (u32 probe = 0; probe < PPU_GATE_SLOTS; ++probe, slot = (slot + 1) & (PPU_GATE_SLOTS - 1)) {
    gate_entry& e = g_gate.table[slot];
    if (e.calls == 0) {
      e.target = t;
      e.tid = tid;
    } else if (e.target != t || e.tid != tid) {
      continue;
    }
    e.calls += 1;
    if (r3 == 0) e.ret0 += 1;
    break;
  }
}

}  // namespace

VM_NOINLINE void ppu_icall_gate(ppu_context* ctx) {
  const void* ra = VM_RETURN_ADDRESS();
  u32 mode = g_mode.load(std::memory_order_relaxed);
  if (VM_LIKELY(mode == ICALL_PLAIN)) {
    dispatch<false>(ctx, ra);
    return;
  }
  if (mode == ICALL_UNRESOLVED) resolve_switches();
  if (g_mode.load(std::memory_order_acquire) == ICALL_PLAIN) {
    dispatch<false>(ctx, ra);
  } else if (g_sw.value.gate_on) {
    gate_with_stats(ctx, ra);
  } else {
    dispatch<true>(ctx, ra);
  }
}

VM_NOINLINE void ppu_icall_target(ppu_context* ctx, u32 target) {
  host_thread_state* s = host_thread();
  s->icall_target_override.target = target;
  s->icall_target_override.armed = 1;
  ppu_icall_gate(ctx);
}

void ppu_icall_dispatch(ppu_context* ctx) {
  const void* ra = VM_RETURN_ADDRESS();
  if (switches().tocfix || g_mode.load(std::memory_order_acquire) == ICALL_DIAG) {
    dispatch<true>(ctx, ra);
  } else {
    dispatch<false>(ctx, ra);
  }
}

void ppu_bctrl_ring_dump(u64 thread_id, const char* tag) {
  bctrl_ring& r = g_rings[thread_id & (PPU_BCTRL_RINGS - 1)];
  u32 count = r.count.load(std::memory_order_relaxed);
  if (count == 0) return;
  static std::FILE* file = [] {
    const char* name = env_text("BCTRL_RING");
    return (name != nullptr && std::strlen(name) >= 2) ? std::fopen(name, "a") : nullptr;
  }();
  std::FILE* out = file ? file : stderr;
  u32 n = count < static_cast<u32>(PPU_BCTRL_RING_SIZE) ? count : PPU_BCTRL_RING_SIZE;
  std::fprintf(out, "[BCTRL:%s] tid=%u last %u indirect targets:", tag ? tag : "?", lo32(thread_id), n);
  for (u32 i = count - n; i < count; ++i) std::fprintf(out, " %08X", r.targets[i % PPU_BCTRL_RING_SIZE].load());
  std::fprintf(out, "\n");
  std::fflush(out);
}

void ppu_breadcrumb_dump(const char* tag) {
  std::fprintf(stderr, "[BC:%s]:", tag ? tag : "?");
  for (int i = 0; i < PPU_BREADCRUMB_SLOTS; ++i) {
    u32 c = g_crumbs[i].count.load(std::memory_order_relaxed);
    if (c != 0) std::fprintf(stderr, " t%d=%08X(%u)", i, g_crumbs[i].target.load(std::memory_order_relaxed), c);
  }
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
}

void ppu_icall_reset() {
  g_mode.store(ICALL_UNRESOLVED, std::memory_order_release);
  g_sw.reset();
  diag_budget* budgets[] = {&g_rep.bctr_null, &g_rep.opd_recover, &g_rep.opd_swap, &g_rep.garbage,
                            &g_rep.garbage_bt, &g_rep.dumps,      &g_rep.recursion, &g_rep.retwatch,
                            &g_rep.tocwatch,  &g_rep.scan_once,  &g_rep.hint_once, &g_rep.cscheck};
  for (diag_budget* b : budgets) b->seen.store(0);
  for (auto& c : g_rep.null_calls) c.store(0);
  g_rep.last_unresolved.store(0);
  g_rep.repeat.store(0);
  g_rep.stuck_limit.store(0);
  g_rep.calltrace_armed.store(0);
  {
    std::lock_guard<std::mutex> lock(g_gate.lock);
    std::memset(g_gate.table, 0, sizeof g_gate.table);
    g_gate.next_poll = 0;
    g_gate.counting = false;
  }
  host_thread_state* s = host_thread();
  s->icall_depth = 0;
  s->pending_tail_call = nullptr;
  s->icall_target_override = {};
}
