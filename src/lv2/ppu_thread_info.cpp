// The PPU thread calls that read or change a slot's fields: yield, join state,
// priorities, stack information and names; the blocked marks, call sites, CPU time
// and host descriptions; and the module's start-up.
#include "host/host.h"
#include "lv2/ppu_thread.h"

#include <cstdarg>
#include <cstdio>

#include "guest_endian.h"
#include "lv2/ppu_thread_internal.h"
#include "lv2/ppu_yield_diag.h"
#include "ppu/env_switch.h"
#include "ppu/ftrace.h"
#include "ppu/ppu_run.h"
#include "ppu/call_hooks.h"
#include "ppu/vm.h"

namespace {

// Receives the call site of a context that ppu_thread_slot_of does not find in the table, so the
// store has a target even then.
std::atomic<u32> g_call_site_fallback{0};

struct info_switches {
  bool stackinfo_log;  // PPU_STACKINFO_LOG
};
env_switch_table<info_switches> g_switches;

// Ids count from 1: id 1 is slot 0. Id 0 has to be refused before any indexing, because id - 1
// would wrap to a huge index.
bool in_range(u64 id) { return id >= 1 && id <= PPU_THREAD_SLOTS; }

void guest_put32(u32 ea, u32 v) { be_store32(vm_ptr(ea), v); }

}  // namespace

// The diagnostics run first, on the caller's registers as they stood at the call; the host then
// gives up the processor.
i64 ppu_thread_yield(ppu_context* ctx) {
  ppu_yield_diagnostics(ctx);
  host_thread_yield();
  return 0;
}

// Asks about the calling thread itself; r3 is only the result address. A caller without a slot in
// use is reported as not joinable, and the call still returns 0.
i64 ppu_thread_get_join_state(ppu_context* ctx) {
  const u32 out = static_cast<u32>(ctx->gpr[3]);
  const u64 id = ctx->thread_id;
  host_mutex_lock(ppu_thread_lock());
  const u32 joinable = in_range(id) && g_ppu_threads[id - 1].state != PPU_THREAD_FREE && g_ppu_threads[id - 1].joinable;
  host_mutex_unlock(ppu_thread_lock());
  // Stored after the unlock, so a fault on the guest address cannot happen with the table locked.
  if (out != 0) guest_put32(out, joinable ? 1 : 0);
  return 0;
}

// Only the slot's field changes; the host thread is not told. Any state but free counts as live,
// so an exited thread still waiting for its join is accepted too.
i64 ppu_thread_set_priority(ppu_context* ctx) {
  const u64 id = static_cast<u32>(ctx->gpr[3]);
  host_mutex_lock(ppu_thread_lock());
  const bool live = in_range(id) && g_ppu_threads[id - 1].state != PPU_THREAD_FREE;
  if (live) g_ppu_threads[id - 1].priority = static_cast<i32>(ctx->gpr[4]);
  host_mutex_unlock(ppu_thread_lock());
  return live ? 0 : lv2_code(CELL_ESRCH);
}

// A free slot has two meanings, told apart by entry, which outlives the thread. Take id 5, slot 4:
// if it never held a created thread, entry is 0 and the caller gets PPU_UNKNOWN_PRIORITY with
// result 0; once its thread is gone, the result is CELL_ESRCH and the output word stays untouched.
// Ids outside the table also get the unknown priority.
i64 ppu_thread_get_priority(ppu_context* ctx) {
  const u64 id = static_cast<u32>(ctx->gpr[3]);
  const u32 out = static_cast<u32>(ctx->gpr[4]);
  host_mutex_lock(ppu_thread_lock());
  u32 prio = PPU_UNKNOWN_PRIORITY;
  bool gone = false;
  if (in_range(id)) {
    const ppu_thread_slot& sl = g_ppu_threads[id - 1];
    if (sl.state != PPU_THREAD_FREE) {
      prio = static_cast<u32>(sl.priority);
    } else {
      gone = sl.entry != 0;  // held a created thread once
    }
  }
  host_mutex_unlock(ppu_thread_lock());
  if (gone) return lv2_code(CELL_ESRCH);
  if (out != 0) guest_put32(out, prio);
  return 0;
}

i64 ppu_thread_get_stack_information(ppu_context* ctx) {
  const u32 out = static_cast<u32>(ctx->gpr[3]);
  const u64 id = ctx->thread_id;
  u32 base = 0, size = 0;
  host_mutex_lock(ppu_thread_lock());
  // A stack_size of 0 means no stack was recorded, which leads to the fallbacks below.
  if (in_range(id) && g_ppu_threads[id - 1].state != PPU_THREAD_FREE && g_ppu_threads[id - 1].stack_size != 0) {
    base = g_ppu_threads[id - 1].stack_addr;
    size = g_ppu_threads[id - 1].stack_size;
  }
  host_mutex_unlock(ppu_thread_lock());
  if (size == 0 && g_ppu_main_stack_fallback) g_ppu_main_stack_fallback(&base, &size);
  // Reached with 0 when no hook is installed or the hook had no size to give.
  if (size == 0) {
    base = PPU_MAIN_FALLBACK_BASE;
    size = PPU_MAIN_FALLBACK_SIZE;
  }
  if (g_switches.get([] { return info_switches{env_present("PPU_STACKINFO_LOG")}; }).stackinfo_log)
    std::fprintf(stderr, "[ppu_thread] get_stack_information tid=%llu -> 0x%08X+0x%X\n",
                 static_cast<unsigned long long>(id), base, size);
  if (out != 0) {
    guest_put32(out, base);
    guest_put32(out + 4, size);
  }
  return 0;
}

i64 ppu_thread_rename(ppu_context* ctx) {
  const u64 id = static_cast<u32>(ctx->gpr[3]);
  const u32 name = static_cast<u32>(ctx->gpr[4]);
  // Zero-filled and one byte longer than the copy limit, so a name cut at the limit still ends in
  // 0.
  char text[PPU_THREAD_NAME_MAX + 1] = {};
  // The guest string is read before the lock is taken. With a null address the old name stays, and
  // the call only tells whether the thread exists.
  if (name != 0) {
    for (u32 n = 0; n < PPU_THREAD_NAME_MAX; n++) {
      const u8 c = vm_read8(name + n);
      if (c == 0) break;
      text[n] = static_cast<char>(c);
    }
  }
  host_mutex_lock(ppu_thread_lock());
  const bool live = in_range(id) && g_ppu_threads[id - 1].state != PPU_THREAD_FREE;
  if (live && name != 0) std::snprintf(g_ppu_threads[id - 1].name, sizeof g_ppu_threads[id - 1].name, "%s", text);
  // Still under the lock, so two racing renames reach the table and the trace in the same order.
  if (live && name != 0) ps3_ftrace_thread_name(static_cast<u32>(id), text);
  host_mutex_unlock(ppu_thread_lock());
  return live ? 0 : lv2_code(CELL_ESRCH);
}

void ppu_thread_mark_blocked(u64 id) {
  if (!in_range(id)) return;
  std::atomic<u32>& mark = g_ppu_threads[id - 1].has_blocked;
  // The mark only goes from 0 to 1 here, so no lock is needed: racing callers store the same
  // value, and later waits just read it.
  if (mark.load(std::memory_order_relaxed) == 0) mark.store(1, std::memory_order_release);
}

void ppu_thread_note_call_site(ppu_context* ctx, u32 guest_fn) {
  const u32 slot = ppu_thread_slot_of(ctx);
  std::atomic<u32>& site = slot < PPU_THREAD_SLOTS ? g_ppu_threads[slot].last_call_site : g_call_site_fallback;
  site.store(guest_fn, std::memory_order_relaxed);
}

u32 ppu_thread_last_call_site(u64 id) {
  if (id < 2 || id > PPU_THREAD_SLOTS || ppu_thread_state(static_cast<u32>(id - 1)) == PPU_THREAD_FREE) return 0;
  return g_ppu_threads[id - 1].last_call_site.load(std::memory_order_relaxed);
}

u64 ppu_thread_cpu_time(u64 id) {
  if (id < 2 || id > PPU_THREAD_SLOTS) return 0;
  // Held across the host query, so the slot cannot be freed or refilled while its handle is in
  // use.
  host_mutex_lock(ppu_thread_lock());
  const ppu_thread_slot& sl = g_ppu_threads[id - 1];
  const u64 used = sl.state != PPU_THREAD_FREE ? host_thread_cpu_time_us(sl.host) : 0;
  host_mutex_unlock(ppu_thread_lock());
  return used;
}

// Names only the calling host thread; the slot's own name is unchanged. Longer text is cut to the
// buffer.
void ppu_thread_set_description(const char* format, ...) {
  char text[PPU_THREAD_NAME_MAX + 1];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  host_thread_set_name(text);
}

// Old state is cleared before the hooks are installed. The index is the system call number, so the
// table needs at least 57 entries.
void ppu_thread_module_init(lv2_syscall_fn* table) {
  ppu_thread_table_reset();
  g_switches.reset();
  ppu_yield_diag_reset();
  table[41] = ppu_thread_exit;
  table[43] = ppu_thread_yield;
  table[44] = ppu_thread_join;
  table[45] = ppu_thread_detach;
  table[46] = ppu_thread_get_join_state;
  table[47] = ppu_thread_set_priority;
  table[48] = ppu_thread_get_priority;
  table[49] = ppu_thread_get_stack_information;
  table[56] = ppu_thread_rename;
  g_ppu_run_hooks.set_main_priority = ppu_thread_set_main_priority;
  g_ppu_run_hooks.set_main_stack = ppu_thread_set_main_stack;
  g_ppu_call_hooks.note_call_site = ppu_thread_note_call_site;
  g_vm_side_hooks.stack_guard_fault = ppu_thread_stack_guard_fault;
}
