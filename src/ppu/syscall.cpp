// lv2_syscall: the entry of every guest system call. A few numbers are answered here
// (memory queries, GPIO, the console write); the rest go to the kernel's table through
// the dispatcher hook, and a number without a handler answers 0 with a capped report.
#include "host/host.h"
#include "ppu/syscall.h"
#include "ppu/call_hooks.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ppu/env_switch.h"
#include "ppu/ftab.h"
#include "ppu/ftrace.h"
#include "ppu/milestone.h"
#include "ppu/ppu_diag.h"
#include "ppu/store_protocol.h"

// Serves guest system calls: lv2_syscall takes the number from r11, runs the hooks that come
// before a call and passes it to sc_serve. That tries the numbers answered here first, then the
// installed dispatcher, which is wrapped by sc_dispatch_traced when a table diagnostic is on;
// results travel back in r3. Console text is read into one shared buffer under g_tty_lock,
// compared with the last short line and then printed. The hooks must be in place before guest code
// runs, and the reset at the end needs a moment with no call in progress.
ppu_entry_hooks g_ppu_entry_hooks;

namespace {


// ---- Switches, read once (re-read by lv2_syscall_entry_reset) ---------------------------
struct sc_switches {
  int trace;             // PS3_SCTRACE: 0 off, 1 every call, 2 failed calls only ("fail")
  bool trace_tid;        // PS3_SCTRACE_TID
  bool enter;            // PS3_SCENTER
  bool block_prof;       // PS3_SCBLOCK_PROF
  bool table_diag;       // one of the four above
  bool no_dedupe;        // TTY_NO_DEDUPE
  bool pssg_trace;       // FLOW_PSSGTRACE
  const char* tty_bt;    // TTY_BT text, null when unset
  u32 guard_ea;          // PPU_GUARD_EA
};
env_switch_table<sc_switches> g_switches;

sc_switches read_switches() {
  sc_switches sw{};
  const char* trace = env_text("PS3_SCTRACE");
  // Any text other than "fail" selects mode 1, so a value of "0" traces every call too.
  sw.trace = trace == nullptr ? 0 : (std::strcmp(trace, "fail") == 0 ? 2 : 1);
  sw.trace_tid = env_present("PS3_SCTRACE_TID");
  sw.enter = env_present("PS3_SCENTER");
  sw.block_prof = env_present("PS3_SCBLOCK_PROF");
  // sc_serve tests only this flag before it chooses the traced path. A new switch served by
  // sc_dispatch_traced must be added here, or it does nothing on its own.
  sw.table_diag = sw.trace || sw.trace_tid || sw.enter || sw.block_prof;
  sw.no_dedupe = env_present("TTY_NO_DEDUPE");
  sw.pssg_trace = env_present("FLOW_PSSGTRACE");
  sw.tty_bt = env_text("TTY_BT");
  sw.guard_ea = env_u32("PPU_GUARD_EA", 0, 16);
  return sw;
}

const sc_switches& sc_sw() { return g_switches.get(read_switches); }

// ---- State ------------------------------------------------------------------------
std::atomic<u64> lv2_gpio[SC_GPIO_DEVICES];
std::atomic<u32> g_first_call_done{0};
// Each kind of report has its own budget, so a flood of one kind cannot use up the reports of
// another.
diag_budget g_stub_budget;
diag_budget g_clamp_budget;
diag_budget g_pool_budget;
diag_budget g_tty_bt_budget;
diag_budget g_sleep_caller_budget;
diag_budget g_port_caller_budget;

// The last short console line and its repeat count. Console writes come from every
// guest thread: the lock keeps the comparison, the update and the line's output whole.
struct tty_line {
  // tty_dedupe copies no NUL into this, so only the first len bytes mean anything and comparisons
  // must go by len.
  char text[SC_TTY_DEDUPE_MAX + 1];
  u32 len;
  u64 count;  // 0 before the first line
};
std::mutex g_tty_lock;
tty_line tty_last_line;
char g_tty_text[SC_TTY_MAX_LEN + 1];  // the line being written (under g_tty_lock)

// The translated function whose host code holds a host return address.
void caller_of(const void* ra, u32* fn, unsigned long long* offset) {
  u32 guest = 0;
  u64 distance = 0;
  // A failed lookup gives offset 0. No distance limit is applied, unlike in sc_trace_callers, so a
  // very large offset hints that the address is not really inside the named function.
  if (!ppu_ftab_nearest(reinterpret_cast<u64>(ra), &guest, &distance)) distance = 0;
  *fn = guest;
  *offset = static_cast<unsigned long long>(distance);
}

bool contains(const char* text, const char* what) { return std::strstr(text, what) != nullptr; }

// The console line diagnostics: TTY_BT, the pool-error watch and FLOW_PSSGTRACE.
void tty_diagnostics(const char* text, u32 len, const sc_switches& sw) {
  if (sw.tty_bt != nullptr && len < 4096) {
    char head[512];
    // Leaves room for the NUL: a line of 600 bytes is searched for the TTY_BT text in its first
    // 511 bytes only.
    u32 n = len < 511 ? len : 511;
    std::memcpy(head, text, n);
    head[n] = '\0';
    // The budget is asked last, so lines without the text do not spend it.
    if (contains(head, sw.tty_bt) && g_tty_bt_budget.take(3)) {
      std::fprintf(stderr, "%c[TTY_BT] \"%.90s\"%c", '\n', text, '\n');
      ppu_chain_dump("tty-bt");
    }
  }
  if (len < SC_POOLTRACE_MAX_LEN) {
    static const char* const k_pool_words[] = {"belong to pool", "Bad signature", "sentinel", "double-deallocate",
                                               "out of memory on request"};
    for (const char* w : k_pool_words) {
      if (!contains(text, w)) continue;
      if (g_pool_budget.take(SC_POOLTRACE_REPORTS)) {
        std::fprintf(stderr, "\n[POOLTRACE] \"%.90s\"\n", text);
        ppu_chain_dump("pool-corrupt");
      }
      // Stops at the first word found, even with the budget used up, so a line holding two of the
      // words costs one report and one dump.
      break;
    }
    if (sw.pssg_trace) {
      // The fragments "rror" and "ail" match with either case of the first letter, as in "Error"
      // and "error". No budget applies here: a matching line is reported each time it gets this
      // far.
      static const char* const k_pssg_words[] = {"PSSG", "Init", "App", "rror", "ail"};
      for (const char* w : k_pssg_words) {
        if (!contains(text, w)) continue;
        char prefix[64];
        std::snprintf(prefix, sizeof prefix, "[pssg-bt] \"%.30s\" rva:", text);
        ppu_host_rva_line(prefix, 20);
        break;
      }
    }
  }
}

// Repeat suppression of one short line (lock held). False when the line is dropped.
bool tty_dedupe(const char* text, u32 len) {
  tty_line& last = tty_last_line;
  // A count of 0 marks an empty record, so the first line after start or reset is not taken for a
  // repeat.
  if (last.count != 0 && last.len == len && std::memcmp(last.text, text, len) == 0) {
    u64 count = ++last.count;
    // The second copy of a line makes count 2 and is printed behind "(x2)" if 2 is below
    // SC_TTY_SHOW_REPEATS. From that limit on, only multiples of SC_TTY_SHOW_EVERY get through.
    // The prefix goes to stderr here; the caller writes the line itself to stdout.
    if (count < SC_TTY_SHOW_REPEATS || count % SC_TTY_SHOW_EVERY == 0) {
      std::fprintf(stderr, "[tty] (x%llu) ", static_cast<unsigned long long>(count));
      return true;
    }
    return false;
  }
  // A different line ends the run. The total, which includes the first copy, is told only if the
  // run reached the limit from which copies can be dropped.
  if (last.count >= SC_TTY_SHOW_REPEATS)
    std::fprintf(stderr, "[tty] previous line repeated %llu times%c", static_cast<unsigned long long>(last.count),
                 '\n');
  // Relies on the caller's check that len is at most SC_TTY_DEDUPE_MAX; a longer line would
  // overrun the record.
  std::memcpy(last.text, text, len);
  last.len = len;
  last.count = 1;
  return true;
}

void gpio_set(u64 device, u64 mask, u64 value) {
  if (device >= SC_GPIO_DEVICES) return;
  std::atomic<u64>& w = lv2_gpio[device];
  u64 old = w.load(std::memory_order_relaxed);
  // Only the bits in mask change: old 1100, mask 0110 and value 0010 (binary) give 1010. When
  // another thread changed the word first, the failed exchange reloads old and the new word is
  // computed again, so neither update is lost.
  while (!w.compare_exchange_weak(old, (value & mask) | (old & ~mask), std::memory_order_relaxed)) {
  }
}

// Default-on reports of two calls whose callers are worth knowing.
void caller_reports(u64 n, const ppu_context* ctx, const void* ra) {
  const u64* g = ctx->gpr;
  // The budget test stands last, so only calls with the watched argument count against it.
  if (n == 141 && g[3] == 100 && g_sleep_caller_budget.take(SC_SLEEP_CALLER_REPORTS)) {
    u32 fn;
    unsigned long long off;
    caller_of(ra, &fn, &off);
    std::fprintf(stderr, "[sc-caller] flag=100 syscall from func_%08X+0x%llX (r5/mode=0x%08X r7/timeout=0x%08X lr=0x%08X)\n",
                 fn, off, lo32(g[5]), lo32(g[7]), lo32(ctx->lr));
  } else if (n == 138 && g[3] == 1 && g_port_caller_budget.take(SC_PORT_CALLER_REPORTS)) {
    u32 fn;
    unsigned long long off;
    caller_of(ra, &fn, &off);
    std::fprintf(stderr, "[sc-caller] port_send(port=1) from func_%08X+0x%llX data=0x%08X/0x%08X/0x%08X\n", fn, off,
                 lo32(g[4]), lo32(g[5]), lo32(g[6]));
  }
}

void stub_report(u64 n) {
  // One budget covers all numbers together, so a guest that repeats one unserved call can use up
  // the reports for the others.
  if (g_stub_budget.take(SC_STUB_REPORTS))
    std::fprintf(stderr, "[ppu] lv2_syscall %llu (stub)\n", static_cast<unsigned long long>(n));
}

// Numbers answered here; false for the others.
bool inline_call(u64 n, ppu_context* ctx) {
  u64* g = ctx->gpr;
  switch (n) {
    case 330:
      // False is not an error: sc_serve then offers the number to the table.
      if (g_ppu_entry_hooks.mmapper_allocate_address == nullptr) return false;
      g[3] = static_cast<u64>(g_ppu_entry_hooks.mmapper_allocate_address(ctx));
      return true;
    case 337: {
      if (g_ppu_entry_hooks.memory_find_region == nullptr) return false;
      u64 size = g_ppu_entry_hooks.mmapper_memory_size ? g_ppu_entry_hooks.mmapper_memory_size(g[4]) : 0;
      // A missing size hook and an id with no recorded size both end here, and the search goes on
      // with the default size.
      if (size == 0) size = SC_MMAPPER_DEFAULT_SIZE;
      u32 address = 0;
      i64 r = g_ppu_entry_hooks.memory_find_region(g[3], size, &address);
      // The address is stored only on success and only through a non-zero pointer. After a failure
      // the guest's word keeps its old value and r3 carries the error.
      if (r == 0 && lo32(g[6]) != 0) vm_store32_hle(lo32(g[6]), address);
      g[3] = static_cast<u64>(r);
      return true;
    }
    case 352:
      if (g_ppu_entry_hooks.user_memory_size != nullptr) {
        g[3] = static_cast<u64>(g_ppu_entry_hooks.user_memory_size(ctx));
        return true;
      }
      // Total goes to the first word and available to the next, 4 bytes on. Both stores must come
      // before r3 is cleared, since r3 is the pointer; a zero pointer skips them and the call
      // still answers 0.
      if (lo32(g[3]) != 0) {
        vm_store32_hle(lo32(g[3]), SC_USER_MEMORY_TOTAL);
        vm_store32_hle(lo32(g[3]) + 4, SC_USER_MEMORY_AVAIL);
      }
      g[3] = 0;
      return true;
    case 403:
    case 988:
      sc_console_write(ctx);
      return true;
    case 630:
      gpio_set(g[3], g[4], g[5]);
      g[3] = 0;
      return true;
    case 631: {
      // A device number out of range reads as 0, and the call still succeeds, just as 630 ignores
      // a write to such a device.
      u64 value = g[3] < SC_GPIO_DEVICES ? lv2_gpio[g[3]].load(std::memory_order_relaxed) : 0;
      if (lo32(g[4]) != 0) vm_store64_hle(lo32(g[4]), value);
      g[3] = 0;
      return true;
    }
    default:
      return false;
  }
}


// ---- Diagnostics of table calls (all off by default) -----------------------------------
std::atomic<u32> g_trace_tid_count{0};
std::atomic<unsigned long> g_enter_count{0};
diag_budget g_block_budget;

// The PS3_SCBLOCK_PROF totals, shared by every guest thread (guarded; the switch is off
// by default and the path is then never taken).
struct sc_block_row {
  // Both fields count from the last summary, which clears them.
  u64 total_ms;
  u32 calls;
};
std::mutex g_block_lock;
sc_block_row g_block_rows[SC_BLOCK_NUMBERS];
u64 g_block_last_summary_ms = 0;

u64 now_ms() {
  static const u64 freq = host_perf_frequency();
  u64 t = host_perf_counter();
  // Whole seconds and the remainder are scaled apart, so the counter itself is not multiplied by
  // 1000 and cannot overflow that way. With freq 10,000,000 and t 25,000,000 this gives 2 * 1000 +
  // 500 = 2500.
  return (t / freq) * 1000 + (t % freq) * 1000 / freq;
}

// "func_%08X+0x%X" of up to three translated functions among the caller's host frames,
// joined by "<-"; "?" when none.
void sc_trace_callers(char (&text)[160]) {
  void* frames[SC_TRACE_FRAMES];
  int n = host_backtrace(frames, SC_TRACE_FRAMES, 1);
  size_t used = 0;
  int named = 0;
  text[0] = '\0';
  for (int i = 0; i < n && named < 3; i++) {
    u32 guest = 0;
    u64 distance = 0;
    // Frames with no translated function near enough are host code; they are skipped and do not
    // count towards the three names.
    if (!ppu_ftab_nearest(reinterpret_cast<u64>(frames[i]), &guest, &distance) || distance > PPU_HOST_BT_REACH)
      continue;
    int w = std::snprintf(text + used, sizeof text - used, "%sfunc_%08X+0x%X", named ? "<-" : "", guest,
                          static_cast<unsigned>(distance));
    // Stops before used can pass the end of the buffer. An entry takes at most 26 characters with
    // its arrow, so three need 78 of the 160.
    if (w < 0 || used + static_cast<size_t>(w) >= sizeof text) break;
    used += static_cast<size_t>(w);
    named++;
  }
  if (named == 0) std::snprintf(text, sizeof text, "?");
}

void sc_block_note(u64 n, const ppu_context* ctx, u32 r3, u32 r4, u32 r5, u64 ms, const void* ra) {
  std::lock_guard<std::mutex> hold(g_block_lock);
  // Larger numbers have no row and are missing from the summary, but a long wait in one can still
  // be reported below.
  if (n < SC_BLOCK_NUMBERS) {
    g_block_rows[n].total_ms += ms;
    g_block_rows[n].calls++;
  }
  // Number 130 has a threshold of its own beside the general one. The registers printed are the
  // values at entry, except ret, which is r3 after the call.
  if ((ms > SC_BLOCK_REPORT_MS || (n == 130 && ms >= SC_BLOCK_QUEUE_MS)) && g_block_budget.take(SC_BLOCK_REPORTS)) {
    u32 fn;
    unsigned long long off;
    caller_of(ra, &fn, &off);
    std::fprintf(stderr,
                 "[BLOCK] syscall %llu blocked %llums  caller=func_%08X+0x%llX  queue=%08X evbuf=%08X timeout=%08X -> "
                 "ret=%08X tid=%u\n",
                 static_cast<unsigned long long>(n), static_cast<unsigned long long>(ms), fn, off, r3, r4, r5,
                 lo32(ctx->gpr[3]), static_cast<unsigned>(ctx->thread_id));
  }
  u64 now = now_ms();
  // The first call noted starts the interval, as 0 means that none has begun.
  if (g_block_last_summary_ms == 0) g_block_last_summary_ms = now;
  // There is no timer: the summary is printed by the first call that finishes after the interval
  // is over, so it may cover a longer time.
  if (now - g_block_last_summary_ms >= SC_BLOCK_SUMMARY_MS) {
    g_block_last_summary_ms = now;
    for (u32 i = 0; i < SC_BLOCK_NUMBERS; i++) {
      if (g_block_rows[i].total_ms >= SC_BLOCK_SUMMARY_MIN_MS)
        std::fprintf(stderr, "[BLOCKSUM] syscall %d: %llums total over %u calls (last 2s)\n", static_cast<int>(i),
                     static_cast<unsigned long long>(g_block_rows[i].total_ms), g_block_rows[i].calls);
      // Rows too small to print are cleared as well, so each summary starts from nothing.
      g_block_rows[i] = {0, 0};
    }
  }
}

// A table call with the diagnostic switches on: the reports before, the call, the
// timing and the trace after. Returns what the dispatcher returned.
VM_NOINLINE i32 sc_dispatch_traced(u64 n, ppu_context* ctx, i32 (*dispatch)(ppu_context*), const sc_switches& sw,
                                   const void* ra) {
  // Copied before the call because the handler puts its result in r3; the reports afterwards need
  // the original arguments.
  const u64 r3 = ctx->gpr[3], r4 = ctx->gpr[4], r5 = ctx->gpr[5], r6 = ctx->gpr[6];
  if (sw.trace_tid && ctx->thread_id == 1) {
    u32 k = g_trace_tid_count.fetch_add(1, std::memory_order_relaxed);
    if (k < SC_TRACE_TID_REPORTS)
      std::fprintf(stderr, "[WORKERSC tid1 #%d] syscall %llu r3=%08X r4=%08X r5=%08X r6=%08X\n", static_cast<int>(k),
                   static_cast<unsigned long long>(n), lo32(r3), lo32(r4), lo32(r5), lo32(r6));
  }
  if (sw.enter) {
    unsigned long k = g_enter_count.fetch_add(1, std::memory_order_relaxed) + 1;
    std::fprintf(stderr, "[sc-enter] #%lu num=%llu tid=%u a3=0x%llX a4=0x%llX lr=0x%08X\n", k,
                 static_cast<unsigned long long>(n), static_cast<unsigned>(ctx->thread_id),
                 static_cast<unsigned long long>(r3), static_cast<unsigned long long>(r4), lo32(ctx->lr));
    // Flushed before the dispatcher runs, so a call that never returns still leaves its entry line
    // behind.
    std::fflush(stderr);
  }
  u64 start = sw.block_prof ? now_ms() : 0;
  i32 served = dispatch ? dispatch(ctx) : 0;
  if (sw.block_prof) sc_block_note(n, ctx, lo32(r3), lo32(r4), lo32(r5), now_ms() - start, ra);
  if (sw.trace) {
    // An unserved call is shown as 0, the value sc_serve puts in r3 once this function has
    // returned 0.
    u64 result = served ? ctx->gpr[3] : 0;
    // In "fail" mode a result counts as failed from 0x80000000 up. An error code such as
    // 0x80010002 passes the test both as a plain 32-bit value and sign-extended to 64 bits.
    if (sw.trace == 1 || result >= 0x80000000ull) {
      char callers[160];
      sc_trace_callers(callers);
      std::fprintf(stderr, "[sc] %llu(0x%llX, 0x%llX, 0x%llX, 0x%llX) -> 0x%llX tid=%u glr=0x%08X from %s\n",
                   static_cast<unsigned long long>(n), static_cast<unsigned long long>(r3),
                   static_cast<unsigned long long>(r4), static_cast<unsigned long long>(r5),
                   static_cast<unsigned long long>(r6), static_cast<unsigned long long>(result),
                   static_cast<unsigned>(ctx->thread_id), lo32(ctx->lr), callers);
      std::fflush(stderr);
    }
  }
  return served;
}

}  // namespace

void sc_console_write(ppu_context* ctx) {
  const sc_switches& sw = sc_sw();
  const u32 buf = lo32(ctx->gpr[4]);
  const u64 asked = ctx->gpr[5];
  // The comparison uses all 64 bits before narrowing: a length of 0x100000005 is clamped to the
  // maximum, where a plain cast would have made it 5.
  u32 len = asked > SC_TTY_MAX_LEN ? SC_TTY_MAX_LEN : static_cast<u32>(asked);
  if (asked > SC_TTY_MAX_LEN && g_clamp_budget.take(SC_TTY_CLAMP_REPORTS))
    std::fprintf(stderr, "[tty] suspicious len=%u (buf=0x%08X) clamped\n", lo32(asked), buf);
  {
    std::lock_guard<std::mutex> hold(g_tty_lock);
    // Reading through vm_read8 applies the slow-path checks to each byte; with a bound set, a byte
    // beyond it arrives as 0.
    for (u32 i = 0; i < len; i++) g_tty_text[i] = static_cast<char>(vm_read8(buf + i));
    g_tty_text[len] = '\0';
    bool shown = true;
    // Empty and long lines bypass the record and leave it unchanged, so two equal short lines with
    // a long one between them still count as repeats.
    if (!sw.no_dedupe && len >= 1 && len <= SC_TTY_DEDUPE_MAX) shown = tty_dedupe(g_tty_text, len);
    if (shown) {
      tty_diagnostics(g_tty_text, len, sw);
      // Written by length, so NUL bytes inside the text reach the output; the diagnostics above
      // see the text only up to its first NUL.
      if (len > 0) std::fwrite(g_tty_text, 1, len, stdout);
      std::fflush(stdout);
    }
  }
  // The guest is told the length it asked for, even when the text was clamped or dropped as a
  // repeat, so suppression does not look like a short write.
  if (lo32(ctx->gpr[6]) != 0) vm_store32_hle(lo32(ctx->gpr[6]), lo32(asked));
  ctx->gpr[3] = 0;
}

namespace {

// Steps 4 to 6: the inline numbers, or the table with its diagnostics.
VM_FORCEINLINE void sc_serve(u64 n, ppu_context* ctx, const void* ra) {
  // Decided once here for the inline numbers and the table alike, which would see only
  // the low word: a number of 2^32 or more is unserved.
  if (VM_UNLIKELY(n > 0xFFFFFFFFull)) {
    stub_report(n);
    ctx->gpr[3] = 0;
    return;
  }

  if (inline_call(n, ctx)) return;

  // Must run before the dispatcher, while the registers still hold the arguments.
  if (VM_UNLIKELY(n == 141 || n == 138)) caller_reports(n, ctx, ra);
  auto dispatch = g_ppu_entry_hooks.syscall_dispatch;
  const sc_switches& sw = sc_sw();
  i32 served = VM_UNLIKELY(sw.table_diag) ? sc_dispatch_traced(n, ctx, dispatch, sw, ra) : (dispatch ? dispatch(ctx) : 0);
  if (served == 0) {
    stub_report(n);
    ctx->gpr[3] = 0;
  }
}

// Step 7: a kind-1 span, or a sleep merged per thread and call site.
VM_NOINLINE void sc_record_span(u64 n, u32 tid, u32 lr, u64 start) {
  // The end time is taken first, so the cost of recording is not counted in the span.
  const u64 end = ps3_ftrace_now();
  if (n == 141)
    ps3_ftrace_sleep(tid, lr, start, end);
  else
    ps3_ftrace_span_slot(FTRACE_SYSCALL, lo32(n), lr, tid, start, end);
}

}  // namespace

void lv2_syscall(ppu_context* ctx) {
  // Taken in the entry itself and handed down: inside a helper the return address would name this
  // file's code, not the translated caller.
  const void* ra = VM_RETURN_ADDRESS();
  // The plain load keeps later calls cheap; the exchange then picks a single thread to arm the
  // guard if several make their first call at once.
  if (VM_UNLIKELY(g_first_call_done.load(std::memory_order_relaxed) == 0) &&
      g_first_call_done.exchange(1) == 0) {
    u32 guard = sc_sw().guard_ea;
    if (guard != 0 && g_ppu_entry_hooks.guard_arm) g_ppu_entry_hooks.guard_arm(guard);
  }
  const u64 n = ctx->gpr[11];
  if ((n == 141 || n == 142) && g_ppu_call_hooks.pump_handlers) g_ppu_call_hooks.pump_handlers();
  if (VM_UNLIKELY(milestone_on())) milestone_hit("sys:%llu", static_cast<unsigned long long>(n));
  // Decided once per call. If recording starts while the call runs, no span is written, because
  // start and lr were not taken.
  const bool tracing = ps3_ftrace_recording();
  u64 start = 0;
  u32 lr = 0;
  if (VM_UNLIKELY(tracing)) {
    start = ps3_ftrace_now();
    lr = lo32(ctx->lr);
  }
  if (auto note = g_ppu_call_hooks.note_call_site) note(ctx, ppu_guest_fn_of_host_ra(reinterpret_cast<u64>(ra)));
  sc_serve(n, ctx, ra);
  if (VM_UNLIKELY(tracing)) sc_record_span(n, static_cast<u32>(ctx->thread_id), lr, start);
}

u64 lv2_gpio_value(u32 i) { return i < SC_GPIO_DEVICES ? lv2_gpio[i].load(std::memory_order_relaxed) : 0; }

void lv2_syscall_entry_reset() {
  std::lock_guard<std::mutex> hold(g_tty_lock);
  // A count of 0 is enough to forget the line; its old text is not looked at again.
  tty_last_line.count = 0;
  tty_last_line.len = 0;
  for (auto& w : lv2_gpio) w.store(0, std::memory_order_relaxed);
  g_trace_tid_count.store(0);
  g_enter_count.store(0);
  for (diag_budget* b : {&g_block_budget, &g_stub_budget, &g_clamp_budget, &g_pool_budget, &g_tty_bt_budget, &g_sleep_caller_budget,
                         &g_port_caller_budget})
    b->seen.store(0);
  // The next sc_sw() reads the environment again. The first-call flag is left set, so a guard
  // address changed in between is not armed.
  g_switches.reset();
}
