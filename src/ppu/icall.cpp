// The computed-call gate: per-thread cache, function-table probe, the null, OPD-swap,
// garbage, unresolved and stuck policies, the depth cap and the tail-call drain. The
// switch-driven recorders and traces live in icall_diag.cpp.
#include "host/host.h"
#include "ppu/icall.h"
#include "ppu/icall_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest_endian.h"
#include "ppu/console.h"
#include "ppu/env_switch.h"
#include "ppu/ftab.h"
#include "ppu/ppu_diag.h"
#include "ppu/vm.h"

// Turns a guest address, taken from ctr or handed over by ppu_icall_target, into a host function
// and runs it. The gate chooses a plain or a diagnostic dispatch from g_mode, which is worked out
// from the environment on first use. Dispatch settles the target, probes the thread's cache, falls
// back to the function table and the bad-target policies, then runs the function and its tail
// calls one level deeper. Cache, depth, override and pending tail call belong to the host thread;
// switches and report counters are shared by all threads.
icall_hooks g_icall_hooks = {};

namespace {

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
  // Switches that carry a value have a separate _on flag where 0 is a value one may want to match,
  // because an absent variable is read as 0 too.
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
    // A value of the form 0x1A2B also supplies a fallback word, parsed from the third character on
    // as hexadecimal; a bare 0x or other text only turns the switch on.
    if (rt[0] == '0' && (rt[1] == 'x' || rt[1] == 'X') && rt[2] != '\0') {
      sw.rtcfg_supplied_on = true;
      sw.rtcfg_supplied = static_cast<u32>(env_parse_u64(rt + 2, 16, nullptr));
    }
  }
  // Set for switches that need a hook on each call. null_call, opd_recover, noop_bad_vcall and
  // vcall_bt are left out because they act on the null and unresolved paths, which the plain
  // dispatch reaches too. The trace filters only narrow other switches. A new per-call switch must
  // be added here, or the gate takes the plain path past it.
  sw.diag = sw.gate_on || sw.rtcfg_on || sw.tocfix || sw.bctrl_ring || sw.breadcrumb || sw.tocwatch_on || sw.calltrace != 0 ||
              sw.spurs_trace || sw.prx_calltrace || sw.retwatch_on || sw.cscheck;
  return sw;
}

// The table is filled before the mode is published with release, so a thread that loads a resolved
// mode with acquire may read g_sw.value directly.
VM_NOINLINE void resolve_switches() {
  const icall_switches& sw = g_sw.get(read_switches);
  g_mode.store(sw.diag ? ICALL_DIAG : ICALL_PLAIN, std::memory_order_release);
}

}  // namespace

const icall_switches& icall_switches_get() {
  if (VM_UNLIKELY(g_mode.load(std::memory_order_acquire) == ICALL_UNRESOLVED)) resolve_switches();
  return g_sw.value;
}

namespace {
const icall_switches& switches() { return icall_switches_get(); }

// ---- Process-wide state (racy by design; atomics keep the sanitizers useful) -----------
struct icall_reports {
  diag_budget bctr_null, opd_recover, opd_swap, garbage, garbage_bt, dumps, recursion;
  diag_budget scan_once, hint_once;
  // Indexed by guest thread id; ids of PPU_NULL_CALL_THREADS and above share counter 0.
  std::atomic<u32> null_calls[PPU_NULL_CALL_THREADS];
  std::atomic<u32> last_unresolved{0};
  // Calls to last_unresolved after the one that was reported; a different unresolved target sets
  // it back to 0.
  std::atomic<u32> repeat{0};
  std::atomic<u32> stuck_limit{0};
};
icall_reports g_rep;

u32 word_at(u32 ea) { return vm_base ? be_load32(vm_ptr(ea)) : 0; }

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
    // n is the number of earlier null calls on this counter: 0 adds a stack dump, values up to
    // PPU_NULL_CALL_LINES print the registers, the next one prints the closing notice, and later
    // calls are silent here.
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
  // r12 is taken as the OPD's address and its first word as the code address, which must be
  // non-zero and a multiple of 4. The word is not looked up here: dispatch carries on with it as
  // with any target, so it can still end up unresolved.
  if (sw.opd_recover && r12 != 0 && opd0 != 0 && (opd0 & 3) == 0) {
    if (g_rep.opd_recover.take(PPU_OPD_RECOVER_LINES)) {
      std::fprintf(stderr, "[ppu] OPD-RECOVER: ctr=0 -> dispatching opd[0]=0x%08X\n", opd0);
    }
    return opd0;
  }
  if (g_rep.bctr_null.take(PPU_BCTR_NULL_LINES)) {
    char from[64];
    icall_host_name(from, sizeof from, ra);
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
        // Adding a whole granule before masking guarantees progress from a boundary too: with a
        // granule of 0x10000, both 0x10000 and 0x12340 move on to 0x20000.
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
  // Looks for the place the target was loaded from, in a window of -64 to +508 bytes around each
  // register in the pointer range. The first hit per register prints 24 words from 48 bytes before
  // it: with r9 = 0x20000 and the target at 0x20010, the offset is +16 and the words run from
  // 0x1FFE0 to 0x2003C.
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

// Garbage targets set r3 to 0 and leave the repeat count alone, so they never lead to stuck_exit.
// Other unresolved targets leave r3 as it was.
void on_unresolved(ppu_context* ctx, u32 u, const void* ra) {
  const icall_switches& sw = switches();
  bool garbage = (u >= 0x10000000 && u < 0x30000000);
  // Widens garbage to addresses below 0x10000, at or above 0x40000000, or not a multiple of 4. The
  // mask covers the last two: 0x40012340 is caught by bit 30 and 0x00012342 by bit 1.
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
  // The first call to a target is reported and sets repeat to 0, so with a limit of 3 the run
  // stops on the fourth: n is 1, 2, then 3. Two bad targets called in turn reset the count each
  // time, while resolved calls in between do not.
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
  // The generation is read before the lookup. If the table changes in between, the entry carries
  // the old number and the next call misses; read afterwards, it could mark a stale function as
  // current.
  u32 gen = g_ppu_ftab_generation.load(std::memory_order_acquire);
  if (ppu_host_fn fn = ppu_ftab_lookup(t)) {
    // The low two bits of an aligned address carry nothing and are dropped. Addresses 4 *
    // HOST_ICALL_CACHE_ENTRIES bytes apart share an entry, which is why the full address is
    // stored. The mask needs a power of two.
    host_icall_cache_entry& e = s->icall_cache[(t >> 2) & (HOST_ICALL_CACHE_ENTRIES - 1)];
    e.guest_addr = t;
    e.generation = gen;
    e.fn = fn;
    return fn;
  }
  u32 r2 = lo32(ctx->gpr[2]);
  // Covers a call whose OPD words arrived swapped, and puts both registers right before the callee
  // uses its TOC. With ctr = 0x00580000 and r2 = 0x00012340, the function at 0x00012340 runs with
  // r2 = 0x00580000. The result is not cached, since it depends on r2 as well as on the target.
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

// ---- The dispatch --------------------------------------------------------------------------
template <bool Diag>
VM_FORCEINLINE void dispatch(ppu_context* ctx, const void* ra) {
  host_thread_state* s = host_thread();
  // Host code entered under this call finds its caller through current_ctx; guest_call takes the
  // stack pointer and thread id from there.
  s->current_ctx = ctx;
  u32 t;
  // The override serves one call. It is disarmed before anything runs, or a computed call made by
  // the callee would go to this target again.
  if (VM_UNLIKELY(s->icall_target_override.armed != 0)) {
    t = s->icall_target_override.target;
    s->icall_target_override.armed = 0;
  } else {
    t = static_cast<u32>(ctx->ctr);
  }
  // Runs ahead of the null check, so the recorders and the call trace also see a target of 0,
  // while the library trace sees the one recovered from the OPD.
  if constexpr (Diag) icall_diag_before(ctx, t, ra);
  if (VM_UNLIKELY(t == 0)) {
    t = on_null_target(ctx, ra);
    if (t == 0) return;
  }
  if constexpr (Diag) icall_diag_library(ctx, t);
  const host_icall_cache_entry& e = s->icall_cache[(t >> 2) & (HOST_ICALL_CACHE_ENTRIES - 1)];
  ppu_host_fn fn = e.fn;
  // The generation test lets a table change void the entries of every thread without another
  // thread having to touch them.
  if (VM_UNLIKELY(fn == nullptr || e.guest_addr != t ||
                  e.generation != g_ppu_ftab_generation.load(std::memory_order_relaxed))) {
    fn = on_cache_miss(ctx, s, t, ra);
    if (fn == nullptr) return;
  }
  i32 depth = s->icall_depth;
  // Nested computed calls use up host stack, so runaway guest recursion is cut here, with the
  // registers left as they are. Drained tail calls run in a loop at the same depth.
  if (VM_UNLIKELY(depth >= PPU_ICALL_DEPTH_CAP)) {
    on_depth_cap(t, depth);
    return;
  }
  s->icall_depth = depth + 1;
  if constexpr (Diag) {
    icall_diag_run(ctx, s, fn, t);
  } else {
    fn(ctx);
    ppu_drain_tail_calls(ctx, s);
  }
  s->icall_depth -= 1;
}

// The diagnostic dispatch, out of line so that the plain path's frame stays small.
VM_NOINLINE void dispatch_diag(ppu_context* ctx, const void* ra) { dispatch<true>(ctx, ra); }

VM_NOINLINE void gate_with_stats(ppu_context* ctx, const void* ra) {
  host_thread_state* s = host_thread();
  // Taken before the dispatch, which disarms the override and lets the callee overwrite ctr. A
  // call recovered or swapped on the way is still counted under this raw target.
  u32 t = s->icall_target_override.armed ? s->icall_target_override.target : lo32(ctx->ctr);
  bool counting = icall_gate_poll();
  dispatch_diag(ctx, ra);
  if (counting) icall_gate_count(ctx, t);
}

}  // namespace

void icall_host_name(char* out, std::size_t size, const void* ra) {
  u32 guest = 0;
  u64 dist = 0;
  // The reverse map gives the nearest guest function and the distance from it, so an address reads
  // like func_00012340+0x1C.
  if (ppu_ftab_nearest(reinterpret_cast<std::uintptr_t>(ra), &guest, &dist)) {
    std::snprintf(out, size, "func_%08X+0x%llX", guest, static_cast<unsigned long long>(dist));
  } else {
    std::snprintf(out, size, "?");
  }
}

VM_NOINLINE void ppu_icall_gate(ppu_context* ctx) {
  const void* ra = VM_RETURN_ADDRESS();
  // Relaxed is enough for the plain path, which reads switches only through icall_switches_get and
  // its own acquire. The other modes load again with acquire before g_sw.value is read.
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
    dispatch_diag(ctx, ra);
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
  // switches() comes first because it resolves the mode, so the load after it does not see
  // ICALL_UNRESOLVED. This entry neither polls the gate file nor counts the call.
  if (switches().tocfix || g_mode.load(std::memory_order_acquire) == ICALL_DIAG) {
    dispatch_diag(ctx, ra);
  } else {
    dispatch<false>(ctx, ra);
  }
}

void ppu_icall_reset() {
  g_mode.store(ICALL_UNRESOLVED, std::memory_order_release);
  g_sw.reset();
  diag_budget* budgets[] = {&g_rep.bctr_null, &g_rep.opd_recover, &g_rep.opd_swap,  &g_rep.garbage, &g_rep.garbage_bt,
                            &g_rep.dumps,     &g_rep.recursion,   &g_rep.scan_once, &g_rep.hint_once};
  for (diag_budget* b : budgets) b->seen.store(0);
  for (auto& c : g_rep.null_calls) c.store(0);
  g_rep.last_unresolved.store(0);
  g_rep.repeat.store(0);
  g_rep.stuck_limit.store(0);
  icall_diag_reset();
  // Only the calling thread's depth, tail call and override are cleared; its call cache stays, as
  // entries are checked against the table's generation.
  host_thread_state* s = host_thread();
  s->icall_depth = 0;
  s->pending_tail_call = nullptr;
  s->icall_target_override = {};
}
