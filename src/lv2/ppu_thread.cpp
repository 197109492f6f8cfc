// The PPU thread table: creation, the host entry, exit, join and detach, and the
// main thread's slot.
//
// Exit rule: ppu_thread_exit leaves the guest by a long jump to the point saved in
// ppu_thread_host_entry, abandoning every translated and firmware frame in between
// without running anything in them. So no object with a destructor, and no held lock,
// may live in any frame between the host entry's jump point and an exit call: the
// system-call entry, the firmware dispatcher and every handler that can reach
// ppu_thread_exit take and release their locks around single steps, never across a
// call into guest code. The ThreadExit tests show a lock taken and released inside the
// guest frames stays usable after the jump.
#include "host/host.h"
#include "lv2/ppu_thread.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "guest_endian.h"
#include "lv2/ppu_thread_internal.h"
#include "ppu/env_switch.h"
#include "ppu/ftrace.h"
#include "ppu/loader.h"
#include "ppu/ppu_diag.h"
#include "ppu/ppu_run.h"
#include "ppu/resv.h"
#include "ppu/syscall.h"
#include "ppu/vm.h"

ppu_thread_slot g_ppu_threads[PPU_THREAD_SLOTS];
ppu_thread_spu_hooks g_ppu_thread_spu_hooks = {};
void (*g_ppu_main_stack_fallback)(u32* base, u32* size) = nullptr;

namespace {

host_once_flag g_lock_once;
host_mutex* g_lock = nullptr;

u32 g_slot_cursor = 0;
u32 g_stack_cursor = PPU_STACK_REGION_BASE;
u32 g_stack_end = PPU_STACK_REGION_END;
host_thread_handle* g_gate[PPU_GATE_MAX];
u32 g_gate_count = 0;

// Every guard page ever made (stack blocks are never given back, so neither are their
// guard pages), read by the fault handler without a lock.
constexpr u32 k_guard_records = (PPU_STACK_REGION_END - PPU_STACK_REGION_BASE) / (PPU_STACK_GUARD + PPU_STACK_MIN);
struct guard_record {
  std::atomic<u32> page;
  std::atomic<u32> thread_id;
};
guard_record g_guards[k_guard_records];
std::atomic<u32> g_guard_count{0};

diag_budget g_join_reports;
diag_budget g_join_late_reports;

struct thread_switches {
  bool gate;        // PPU_THREADGATE
  bool prio_start;  // PS3_PRIO_START
  bool no_unwind;   // PS3_NO_THREAD_EXIT_UNWIND
  bool no_hdlr;     // QOPH_NOHDLR
  bool threadarg;   // PPU_THREADARG
};
env_switch_table<thread_switches> g_switches;

const thread_switches& sw() {
  return g_switches.get([] {
    return thread_switches{env_present("PPU_THREADGATE"), env_present("PS3_PRIO_START"),
                           env_present("PS3_NO_THREAD_EXIT_UNWIND"), env_present("QOPH_NOHDLR"),
                           env_present("PPU_THREADARG")};
  });
}

void lock_create() { g_lock = host_mutex_create(); }

// Frees a slot under the table lock: its exit event, its host thread handle (joined
// when the thread has ended, else let go) and a new generation, so that a host entry
// still finishing on the old thread leaves the reused slot alone.
void slot_free(ppu_thread_slot& s, bool host_ended) {
  host_event_destroy(s.exit_event);
  if (host_ended) {
    host_thread_join(s.host);
  } else {
    host_thread_detach(s.host);
  }
  s.exit_event = nullptr;
  s.host = nullptr;
  s.state = PPU_THREAD_FREE;
  s.generation++;
}

void slot_clear(ppu_thread_slot& s) {
  const u32 generation = s.generation;
  s.state = PPU_THREAD_FREE;
  std::memset(&s.context, 0, sizeof s.context);
  std::memset(s.name, 0, sizeof s.name);
  s.priority = 0;
  s.exit_status = 0;
  s.joinable = 0;
  s.join_claimed = 0;
  s.stack_addr = 0;
  s.stack_size = 0;
  s.entry = 0;
  s.last_call_site.store(0, std::memory_order_relaxed);
  s.has_blocked.store(0, std::memory_order_relaxed);
  s.host = nullptr;
  s.host_tid = 0;
  s.exit_event = nullptr;
  s.generation = generation + 1;
}

void copy_guest_name(char* out, u32 ea) {
  u32 n = 0;
  for (; n < PPU_THREAD_NAME_MAX; n++) {
    const u8 c = vm_read8(ea + n);
    if (c == 0) break;
    out[n] = static_cast<char>(c);
  }
  out[n] = '\0';
}

void note_guard(u32 page, u32 id) {
  const u32 i = g_guard_count.load(std::memory_order_relaxed);
  if (i >= k_guard_records) return;
  g_guards[i].page.store(page, std::memory_order_relaxed);
  g_guards[i].thread_id.store(id, std::memory_order_relaxed);
  g_guard_count.store(i + 1, std::memory_order_release);
}

// Runs the guest entry with the exit jump armed. Kept out of line so that the saved
// point's frame outlives every guest frame (nothing here changes after the save).
VM_NOINLINE void run_guest_entry(ppu_context* ctx, host_thread_state* s, u64 id) {
  s->exit_jump_armed = 1;
  if (VM_SETJMP(s->exit_jump) == 0) {
    g_ppu_thread_entry_trampoline(ctx);
  } else {
    // Back from ppu_thread_exit: the abandoned frames' per-thread bookkeeping goes too.
    s->icall_depth = 0;
    s->pending_tail_call = nullptr;
    std::fprintf(stderr, "[THREAD %llu] unwound out of sys_ppu_thread_exit\n", static_cast<unsigned long long>(id));
  }
  s->exit_jump_armed = 0;
  s->current_ctx = nullptr;
}

void ppu_thread_host_entry(void* arg) {
  const u32 index = static_cast<u32>(reinterpret_cast<std::uintptr_t>(arg));
  ppu_thread_slot& sl = g_ppu_threads[index];
  const u64 id = index + 1;
  host_mutex_lock(ppu_thread_lock());
  const u32 generation = sl.generation;
  sl.host_tid = static_cast<u32>(host_thread_id());
  const u64 entry = sl.entry;
  host_mutex_unlock(ppu_thread_lock());

  host_thread_set_stack_guarantee(PPU_HOST_STACK_GUARANTEE);
  ppu_context* ctx = &sl.context;
  ppu_resv_register_ctx(ctx);
  std::fprintf(stderr, "[THREAD %llu] host thread started, entry=0x%08llX hosttid=%lu\n",
               static_cast<unsigned long long>(id), static_cast<unsigned long long>(entry),
               static_cast<unsigned long>(host_thread_id()));
  host_thread_state* s = host_thread();
  if (g_ppu_thread_entry_trampoline == nullptr) {
    std::fprintf(stderr, "[THREAD %llu] no thread entry installed -- the thread does nothing\n",
                 static_cast<unsigned long long>(id));
  } else {
    run_guest_entry(ctx, s, id);
    std::fprintf(stderr, "[THREAD %llu] entry RETURNED (r3=0x%llX) -- thread finished\n",
                 static_cast<unsigned long long>(id), static_cast<unsigned long long>(ctx->gpr[3]));
    if (g_ppu_thread_spu_hooks.is_interrupt_thread && g_ppu_thread_spu_hooks.is_interrupt_thread(id)) {
      std::fprintf(stderr, "[intr] thread %llu is an interrupt handler -- \n", static_cast<unsigned long long>(id));
      while (g_ppu_thread_spu_hooks.interrupt_wait && g_ppu_thread_spu_hooks.interrupt_wait(id))
        run_guest_entry(ctx, s, id);
    }
  }

  host_mutex_lock(ppu_thread_lock());
  if (sl.generation == generation) {  // else a join gave up waiting and the slot is another thread's
    sl.exit_status = ctx->gpr[3];
    if (sl.joinable && sl.state != PPU_THREAD_DETACHED) {
      sl.state = PPU_THREAD_EXITED;
      // Signalled under the lock: a joiner that stopped waiting for this host thread
      // frees the event only under the lock, so it cannot go while it is set.
      host_event_set(sl.exit_event);
    } else {
      slot_free(sl, false);
    }
  }
  host_mutex_unlock(ppu_thread_lock());
}

bool in_game_code(u64 entry) { return entry >= 0x10000 && entry < 0x10000000; }

// PS3_PRIO_START: the creator waits a little for a more urgent new thread to block.
void prio_start_wait(u32 index, i32 new_prio, u64 creator_id) {
  i32 creator_prio = static_cast<i32>(PPU_UNKNOWN_PRIORITY);
  host_mutex_lock(ppu_thread_lock());
  if (creator_id >= 1 && creator_id <= PPU_THREAD_SLOTS && g_ppu_threads[creator_id - 1].state != PPU_THREAD_FREE)
    creator_prio = g_ppu_threads[creator_id - 1].priority;
  host_mutex_unlock(ppu_thread_lock());
  if (new_prio >= creator_prio) return;
  ppu_thread_slot& sl = g_ppu_threads[index];
  const u64 start = host_perf_counter();
  const u64 f = host_perf_frequency();
  for (;;) {
    host_mutex_lock(ppu_thread_lock());
    const u32 state = sl.state;
    host_mutex_unlock(ppu_thread_lock());
    if (sl.has_blocked.load(std::memory_order_acquire) != 0 || state == PPU_THREAD_FREE ||
        state == PPU_THREAD_EXITED)
      return;
    const u64 ms = (host_perf_counter() - start) * 1000 / f;
    if (ms >= PPU_PRIO_START_WAIT_MS) {
      std::fprintf(stderr,
                   "[SYS] PS3_PRIO_START: tid=%llu \"%s\" (prio %d) did not block within %d ms; its creator goes on\n",
                   static_cast<unsigned long long>(index + 1), sl.name, new_prio,
                   static_cast<int>(PPU_PRIO_START_WAIT_MS));
      return;
    }
    if (ms < 2) {
      host_thread_yield();
    } else {
      host_sleep_ms(1);
    }
  }
}

}  // namespace

host_mutex* ppu_thread_lock() {
  host_once(&g_lock_once, lock_create);
  return g_lock;
}

u32 ppu_thread_slot_of(const ppu_context* ctx) {
  const auto p = reinterpret_cast<std::uintptr_t>(ctx);
  const auto first = reinterpret_cast<std::uintptr_t>(&g_ppu_threads[0].context);
  if (p < first) return PPU_THREAD_SLOTS;
  const std::uintptr_t offset = p - first;
  const std::uintptr_t index = offset / sizeof(ppu_thread_slot);
  if (index >= PPU_THREAD_SLOTS || offset % sizeof(ppu_thread_slot) != 0) return PPU_THREAD_SLOTS;
  return static_cast<u32>(index);
}

void ppu_thread_table_reset() {
  host_mutex_lock(ppu_thread_lock());
  // The region starts over, so its old guard pages become plain stack memory again.
  const u32 guards = g_guard_count.load(std::memory_order_relaxed);
  for (u32 i = 0; i < guards && vm_base != nullptr; i++)
    host_vm_protect(vm_ptr(g_guards[i].page.load(std::memory_order_relaxed)), PPU_STACK_GUARD, HOST_PROT_READWRITE);
  g_guard_count.store(0, std::memory_order_release);
  // Start-up runs before any guest thread; what an earlier start-up left (tests) goes.
  for (ppu_thread_slot& s : g_ppu_threads) {
    host_event_destroy(s.exit_event);
    host_thread_detach(s.host);
    slot_clear(s);
  }
  g_slot_cursor = 0;
  g_stack_cursor = PPU_STACK_REGION_BASE;
  g_stack_end = PPU_STACK_REGION_END;
  g_gate_count = 0;
  host_mutex_unlock(ppu_thread_lock());
  g_switches.reset();
}

i64 ppu_thread_create(ppu_context* ctx) {
  const u32 id_out = static_cast<u32>(ctx->gpr[3]);
  const u64 entry = static_cast<u32>(ctx->gpr[4]);
  const u64 arg = ctx->gpr[5];
  const i32 prio = static_cast<i32>(ctx->gpr[6]);
  const u64 asked = ctx->gpr[7];
  const u64 flags = ctx->gpr[8];
  const u32 name_ea = static_cast<u32>(ctx->gpr[9]);
  const thread_switches& w = sw();

  if (w.threadarg && arg > 0 && arg < 0x50000000) {
    const u32 a = static_cast<u32>(arg);
    std::fprintf(stderr, "[THREADARG] arg=0x%08X [+0]=0x%08X this[+8]=0x%08X vtbl[+C]=0x%08X\n", a, vm_read32(a),
                 vm_read32(a + 8), vm_read32(a + 12));
  }

  host_mutex_lock(ppu_thread_lock());
  u32 index = PPU_THREAD_SLOTS;
  for (u32 k = 0; k < PPU_THREAD_SLOTS; k++) {
    const u32 i = (g_slot_cursor + k) % PPU_THREAD_SLOTS;
    if (g_ppu_threads[i].state == PPU_THREAD_FREE) {
      index = i;
      break;
    }
  }
  if (index == PPU_THREAD_SLOTS) {
    host_mutex_unlock(ppu_thread_lock());
    return lv2_code(CELL_EAGAIN);
  }
  g_slot_cursor = (index + 1) % PPU_THREAD_SLOTS;
  ppu_thread_slot& sl = g_ppu_threads[index];
  slot_clear(sl);

  // The size is computed in 64 bits: a huge r7 must answer ENOMEM, not wrap around.
  const u64 size = asked == 0 ? PPU_STACK_DEFAULT : (asked <= PPU_STACK_MIN ? PPU_STACK_MIN : asked);
  const u64 rounded = (size + 0xFFF) & ~static_cast<u64>(0xFFF);
  const u32 d = g_stack_cursor;
  const u64 next = static_cast<u64>(d) + PPU_STACK_GUARD + rounded;
  if (size > PPU_STACK_REGION_END - PPU_STACK_REGION_BASE || next > g_stack_end) {
    host_mutex_unlock(ppu_thread_lock());
    return lv2_code(CELL_ENOMEM);
  }
  g_stack_cursor = static_cast<u32>(next);
  const u64 id = index + 1;
  // Committed before it is protected: a page committed later (by the fault handler)
  // would lose its protection.
  host_vm_commit(vm_ptr(d), PPU_STACK_GUARD);
  host_vm_protect(vm_ptr(d), PPU_STACK_GUARD, HOST_PROT_NONE);
  note_guard(d, static_cast<u32>(id));

  const u32 stack = d + PPU_STACK_GUARD;
  ppu_context& c = sl.context;
  c.cia = entry;
  c.gpr[3] = arg;
  c.gpr[1] = ((static_cast<u64>(stack) + size) & ~static_cast<u64>(15)) - 48;
  c.gpr[2] = ctx->gpr[2];
  c.thread_id = id;

  sl.state = PPU_THREAD_RUNNING;
  sl.priority = prio;
  sl.joinable = static_cast<u32>(flags & 1);
  sl.stack_addr = stack;
  sl.stack_size = static_cast<u32>(size);
  sl.entry = entry;
  if (name_ea != 0) copy_guest_name(sl.name, name_ea);
  ps3_ftrace_thread_name(static_cast<u32>(id), sl.name);
  sl.exit_event = host_event_create(true, false);
  if (id_out != 0) be_store64(vm_ptr(id_out), id);
  std::fprintf(stderr,
               "[SYS] sys_ppu_thread_create tid=%llu name=\"%s\" entry=0x%08llX arg=0x%llX stack=0x%X prio=%d "
               "flags=0x%llX\n",
               static_cast<unsigned long long>(id), sl.name, static_cast<unsigned long long>(entry),
               static_cast<unsigned long long>(arg), sl.stack_size, prio, static_cast<unsigned long long>(flags));

  if (w.no_hdlr && entry >= 0x30000000 && entry < 0x30040000) {
    std::fprintf(stderr, "[SYS]   (suppressed libsre handler thread entry=0x%08llX)\n",
                 static_cast<unsigned long long>(entry));
    host_mutex_unlock(ppu_thread_lock());
    return 0;
  }

  char host_name[PPU_THREAD_NAME_MAX + 8];
  std::snprintf(host_name, sizeof host_name, "ppu %s", sl.name);
  const bool gated = w.gate && in_game_code(entry);
  void* slot_arg = reinterpret_cast<void*>(static_cast<std::uintptr_t>(index));
  sl.host = gated ? host_thread_start_suspended(ppu_thread_host_entry, slot_arg, PPU_HOST_STACK, host_name)
                  : host_thread_start(ppu_thread_host_entry, slot_arg, PPU_HOST_STACK, host_name);
  if (sl.host == nullptr) {
    sl.state = PPU_THREAD_FREE;
    host_event_destroy(sl.exit_event);
    sl.exit_event = nullptr;
    host_mutex_unlock(ppu_thread_lock());
    return lv2_code(CELL_EAGAIN);
  }
  if (gated && g_gate_count < PPU_GATE_MAX) {
    g_gate[g_gate_count++] = sl.host;
  } else if (gated) {
    host_thread_resume(sl.host);  // the list is full: this one runs at once
  }
  if (prio <= 255) host_thread_raise_priority(sl.host);
  host_mutex_unlock(ppu_thread_lock());

  if (w.prio_start) prio_start_wait(index, prio, ctx->thread_id);
  return 0;
}

void ppu_thread_gate_release() {
  if (!sw().gate) return;
  host_mutex_lock(ppu_thread_lock());
  const u32 n = g_gate_count;
  for (u32 i = 0; i < n; i++) host_thread_resume(g_gate[i]);
  g_gate_count = 0;
  host_mutex_unlock(ppu_thread_lock());
  if (n > 0) std::fprintf(stderr, "[THREADGATE] released %d pending worker thread(s) on first block\n", static_cast<int>(n));
}

i64 ppu_thread_exit(ppu_context* ctx) {
  const u64 status = ctx->gpr[3];
  const u64 id = ctx->thread_id;
  std::fprintf(stderr, "[SYS] sys_ppu_thread_exit(tid=%llu status=%llu)\n", static_cast<unsigned long long>(id),
               static_cast<unsigned long long>(status));
  host_mutex_lock(ppu_thread_lock());
  if (id >= 1 && id <= PPU_THREAD_SLOTS && g_ppu_threads[id - 1].state != PPU_THREAD_FREE) {
    ppu_thread_slot& sl = g_ppu_threads[id - 1];
    sl.exit_status = status;
    if ((id == 1 || sl.joinable) && sl.state != PPU_THREAD_DETACHED) sl.state = PPU_THREAD_EXITED;
    host_event_set(sl.exit_event);
  }
  host_mutex_unlock(ppu_thread_lock());
  if (!sw().no_unwind) {
    host_thread_state* s = host_thread();
    if (s->exit_jump_armed) {
      s->exit_jump_armed = 0;
      VM_LONGJMP(s->exit_jump);
    }
  }
  return 0;
}

i64 ppu_thread_join(ppu_context* ctx) {
  const u64 id = static_cast<u32>(ctx->gpr[3]);
  const u32 out = static_cast<u32>(ctx->gpr[4]);
  if (g_join_reports.take(PPU_JOIN_REPORTS))
    std::fprintf(stderr, "[WAIT] ppu_thread_join(tid=%llu)\n", static_cast<unsigned long long>(id));
  ppu_thread_mark_blocked(ctx->thread_id);
  if (id == ctx->thread_id) return lv2_code(CELL_EDEADLK);
  host_mutex_lock(ppu_thread_lock());
  if (id < 1 || id > PPU_THREAD_SLOTS || g_ppu_threads[id - 1].state == PPU_THREAD_FREE) {
    host_mutex_unlock(ppu_thread_lock());
    return lv2_code(CELL_ESRCH);
  }
  ppu_thread_slot& sl = g_ppu_threads[id - 1];
  if (!sl.joinable || sl.join_claimed || sl.state == PPU_THREAD_DETACHED) {
    host_mutex_unlock(ppu_thread_lock());
    return lv2_code(CELL_EINVAL);
  }
  sl.join_claimed = 1;
  host_event* exit_event = sl.exit_event;
  host_thread_handle* host = sl.host;
  const u32 generation = sl.generation;
  host_mutex_unlock(ppu_thread_lock());

  // The claim keeps the event and the handle: only this joiner frees them now.
  host_event_wait(exit_event, -1);
  const bool ended = host_thread_wait(host, PPU_JOIN_HOST_WAIT_MS);
  if (!ended && g_join_late_reports.take(PPU_JOIN_LATE_REPORTS))
    std::fprintf(stderr,
                 "[SYS] ppu_thread_join(tid=%llu): host thread still running 5 s after exit -- freeing the slot "
                 "anyway\n",
                 static_cast<unsigned long long>(id));
  host_mutex_lock(ppu_thread_lock());
  const u64 status = sl.exit_status;
  if (sl.generation == generation) slot_free(sl, ended);
  host_mutex_unlock(ppu_thread_lock());
  if (out != 0) be_store64(vm_ptr(out), status);
  return 0;
}

i64 ppu_thread_detach(ppu_context* ctx) {
  const u64 id = static_cast<u32>(ctx->gpr[3]);
  host_mutex_lock(ppu_thread_lock());
  if (id < 1 || id > PPU_THREAD_SLOTS || g_ppu_threads[id - 1].state == PPU_THREAD_FREE) {
    host_mutex_unlock(ppu_thread_lock());
    return lv2_code(CELL_ESRCH);
  }
  ppu_thread_slot& sl = g_ppu_threads[id - 1];
  if (sl.join_claimed) {
    // A joiner (or another detach) owns the thread's end: letting the host entry free
    // the slot would take the exit event away from under it.
    host_mutex_unlock(ppu_thread_lock());
    return lv2_code(CELL_EINVAL);
  }
  if (sl.state == PPU_THREAD_EXITED) {
    sl.join_claimed = 1;
    host_thread_handle* host = sl.host;
    const u32 generation = sl.generation;
    host_mutex_unlock(ppu_thread_lock());
    const bool ended = host_thread_wait(host, PPU_JOIN_HOST_WAIT_MS);
    host_mutex_lock(ppu_thread_lock());
    if (sl.generation == generation && sl.state == PPU_THREAD_EXITED) slot_free(sl, ended);
    host_mutex_unlock(ppu_thread_lock());
    return 0;
  }
  sl.state = PPU_THREAD_DETACHED;
  sl.joinable = 0;
  host_mutex_unlock(ppu_thread_lock());
  return 0;
}

u32 ppu_thread_main_slot_init() {
  host_mutex_lock(ppu_thread_lock());
  ppu_thread_slot& sl = g_ppu_threads[0];
  if (sl.state == PPU_THREAD_FREE) {
    slot_clear(sl);
    sl.state = PPU_THREAD_RUNNING;
    sl.priority = static_cast<i32>(PPU_MAIN_PRIORITY);
    std::snprintf(sl.name, sizeof sl.name, "main");
    ps3_ftrace_thread_name(1, sl.name);
    sl.context.thread_id = 1;
    sl.entry = 0;
    sl.host_tid = static_cast<u32>(host_thread_id());
    sl.exit_event = host_event_create(true, false);
    host_thread_set_name("ppu main");
  }
  host_mutex_unlock(ppu_thread_lock());
  return 1;
}

u64 ppu_thread_set_main_priority(u32 prio) {
  ppu_thread_main_slot_init();
  host_mutex_lock(ppu_thread_lock());
  g_ppu_threads[0].priority = static_cast<i32>(prio < PPU_PRIORITY_LIMIT ? prio : PPU_MAIN_PRIORITY);
  host_mutex_unlock(ppu_thread_lock());
  return 1;
}

void ppu_thread_set_main_stack(u32 base, u32 size) {
  host_mutex_lock(ppu_thread_lock());
  if (g_ppu_threads[0].state != PPU_THREAD_FREE) {
    g_ppu_threads[0].stack_addr = base;
    g_ppu_threads[0].stack_size = size;
  }
  host_mutex_unlock(ppu_thread_lock());
}

bool ppu_thread_stack_guard_fault(u32 ea) {
  const u32 n = g_guard_count.load(std::memory_order_acquire);
  for (u32 i = 0; i < n; i++) {
    const u32 page = g_guards[i].page.load(std::memory_order_relaxed);
    if (ea - page < PPU_STACK_GUARD) {
      std::fprintf(stderr, "[ppu_thread] guest stack overflow: thread %u touched 0x%08X, the guard page below its stack\n",
                   g_guards[i].thread_id.load(std::memory_order_relaxed), ea);
      std::fflush(stderr);
      return true;
    }
  }
  return false;
}

u32 ppu_thread_state(u32 slot) {
  host_mutex_lock(ppu_thread_lock());
  const u32 state = slot < PPU_THREAD_SLOTS ? g_ppu_threads[slot].state : PPU_THREAD_FREE;
  host_mutex_unlock(ppu_thread_lock());
  return state;
}

void ppu_thread_stack(u32 slot, u32* base, u32* size) {
  host_mutex_lock(ppu_thread_lock());
  *base = slot < PPU_THREAD_SLOTS ? g_ppu_threads[slot].stack_addr : 0;
  *size = slot < PPU_THREAD_SLOTS ? g_ppu_threads[slot].stack_size : 0;
  host_mutex_unlock(ppu_thread_lock());
}
