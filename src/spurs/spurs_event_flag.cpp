// SPURS event flags: the 64 host sync slots, the set-and-wake rule that completes the
// waits SPU tasks registered in a flag's wait slots and signals those tasks, the PPU
// waits (2 ms polls besides the wakes), and the owed bits a task collects when it comes
// back from WAIT_SIGNAL.
//
// Calls on one flag serialise on its slot lock; every change of events, pend and the
// received words is also made under the lock-line lock and notified when the line is
// watched, so SPU reservations on the flag's line are lost. Tasks are signalled after the
// lock-line lock is released while the slot lock is held.
//
// A slot, once taken by a flag, stays with it: initialising the flag again resets the
// guest object and wakes the slot's waiters, so a PPU thread waiting on it re-checks
// instead of sleeping on a deleted lock.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "gcm/rsx_state.h"
#include "host/host.h"
#include "host/host_word_sync.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "spu/spu_hooks.h"
#include "spurs/spurs_event_flag.h"
#include "spurs/spurs_internal.h"
#include "spurs/spurs_kernel.h"
#include "spurs/spurs_switch.h"
#include "spurs/spurs_task.h"
#include "spurs/spurs_taskset.h"

namespace {

constexpr u32 SET_REPORTS = 40, SET_REPORT_EVERY = 1000;
constexpr u32 BLOCKED_EVERY = 500, BLOCKED_REPORTS = 24;
constexpr u32 WAKE_REPORTS = 40, DELIVER_REPORTS = 8, FORCE_REPORTS = 24, WAKE_PARKED_REPORTS = 12;
constexpr u32 MODE_AND = 1;

struct ef_slot {
  std::atomic<u32> flag;    // guest address
  std::atomic<u32> in_use;
  host_rlock* lock;         // made with the slot, never destroyed
  host_cond* cond;
};

ef_slot g_slots[SPURS_EF_SLOTS];
u64 g_table_lock = 0;
std::atomic<u32> g_waiters{0};
std::atomic<u32> g_sets{0};
diag_budget g_blocked_reports, g_wake_reports, g_deliver_reports, g_force_reports, g_wake_parked_reports;

struct ef_switches {
  bool verbose;      // PS3_VERBOSE: the per-slot line of a set
  bool obj_deliver;  // SPURS_EF_OBJ_DELIVER
  bool force;        // SPURS_EF_FORCE
  bool stats;        // SPURS_EF_STATS
  bool wake_parked;  // SPURS_EF_WAKE_PARKED
};
env_switch_table<ef_switches> g_switches;
const ef_switches& switches() {
  return g_switches.get([] {
    const char* v = env_text("PS3_VERBOSE");
    const bool verbose = v != nullptr ? (v[0] != '\0' && v[0] != '0') : !host_stderr_is_terminal();
    return ef_switches{verbose, env_present("SPURS_EF_OBJ_DELIVER"), env_present("SPURS_EF_FORCE"),
                       env_present("SPURS_EF_STATS"), env_present("SPURS_EF_WAKE_PARKED")};
  });
}

u16 load16(u32 ea) { return spurs_load16(ea); }
void store16(u32 ea, u16 v) { be_store16(spurs_ptr(ea), v); }

// The events word read while other threads may store it.
u16 events_now(u32 flag) {
  const u16 raw = std::atomic_ref<u16>(*reinterpret_cast<u16*>(spurs_ptr(flag + EF_EVENTS))).load(std::memory_order_acquire);
  return be_load16(reinterpret_cast<const u8*>(&raw));
}

// Ends a locked change of the flag's line.
void notify_unlock(u32 flag) {
  if (spu_line_is_watched(flag)) spu_resv_store_notify(flag);
  spu_lockline_unlock();
}

// SPURS_EF_WAKE_PARKED: a set that completed no wait slot wakes the taskset's tasks
// parked on the flag's object, else any parked task, else leaves a pending wake.
void wake_parked(u32 flag, u32 taskset) {
  u32 n = spurs_taskset_wake_parked(taskset, flag - 128);
  if (n == 0) n = spurs_taskset_wake_parked(taskset, 0);
  if (n == 0) {
    spurs_taskset_pending_wake_add(taskset);
    return;
  }
  if (g_wake_parked_reports.take(WAKE_PARKED_REPORTS))
    std::fprintf(stderr, "[cellSpurs] EventFlagSet 0x%08X woke %d parked task(s) on taskset 0x%08X (no wait slot)\n", flag,
                 static_cast<int>(n), taskset);
}

ef_slot* find_slot(u32 flag) {
  for (ef_slot& s : g_slots)
    if (s.in_use.load(std::memory_order_acquire) != 0 && s.flag.load(std::memory_order_relaxed) == flag) return &s;
  return nullptr;
}

// Takes the lowest free slot for the flag (or the one it got meanwhile); null when none is free.
ef_slot* allocate_slot(u32 flag) {
  host_word_lock(&g_table_lock);
  ef_slot* slot = find_slot(flag);
  for (u32 i = 0; slot == nullptr && i < SPURS_EF_SLOTS; i++) {
    ef_slot& s = g_slots[i];
    if (s.in_use.load(std::memory_order_relaxed) != 0) continue;
    if (s.lock == nullptr) s.lock = host_rlock_create();
    if (s.cond == nullptr) s.cond = host_cond_create();
    if (s.lock == nullptr || s.cond == nullptr) break;
    g_spu_spurs_hooks.line_written = spurs_line_written;
    g_rsx_hooks.release_line_wake = spurs_kernel_wake;
    s.flag.store(flag, std::memory_order_relaxed);
    s.in_use.store(1, std::memory_order_release);
    slot = &s;
  }
  host_word_unlock(&g_table_lock);
  return slot;
}

// Algorithm 1: the flag's slot, allocated with its report when it has none.
ef_slot* slot_of(u32 flag) {
  if (ef_slot* s = find_slot(flag)) return s;
  ef_slot* s = allocate_slot(flag);
  if (s != nullptr)
    std::fprintf(stderr, "[cellSpurs] event flag 0x%08X used before Initialize -- sync slot auto-allocated\n", flag);
  return s;
}

void wake_slot(ef_slot* s) { host_cond_broadcast(s->cond); }

bool satisfied(u16 events, u16 pattern, u32 mode) {
  return mode == MODE_AND ? (events & pattern) == pattern : (events & pattern) != 0;
}

// Clears what a completed PPU wait takes from events (clear mode 0).
void take_bits(u32 flag, u16 pattern, u16 seen, u32 mode) {
  spu_lockline_lock();
  const u16 e = load16(flag + EF_EVENTS);
  const u16 take = mode == MODE_AND ? pattern : static_cast<u16>(seen & pattern);
  store16(flag + EF_EVENTS, static_cast<u16>(e & ~take));
  notify_unlock(flag);
}

i32 initialise(u32 taskset, u32 flag, u32 clear_mode, u32 direction) {
  // 1.
  if (flag == 0) return static_cast<i32>(SPURS_TASK_ERR_NULL);
  if ((flag & 0x7F) != 0) return static_cast<i32>(SPURS_TASK_ERR_ALIGN);
  // 3.
  for (u32 off = 0; off < EF_SIZE; off += 8) vm_store64_hle(flag + off, 0);
  vm_store8_hle(flag + EF_DIRECTION, static_cast<u8>(direction));
  vm_store8_hle(flag + EF_CLEAR_MODE, static_cast<u8>(clear_mode));
  vm_store8_hle(flag + EF_BYTE_0D, 0);
  vm_store64_hle(flag + EF_TASKSET, taskset);
  // 2 and 4. A slot the flag holds already is kept, and its waiters re-check.
  ef_slot* s = find_slot(flag);
  if (s != nullptr) {
    host_rlock_enter(s->lock);
    wake_slot(s);
    host_rlock_leave(s->lock);
  } else if (allocate_slot(flag) == nullptr) {
    std::printf("[cellSpurs] EventFlagInitialize: no free sync slots!\n");
    return static_cast<i32>(SPURS_TASK_ERR_NO_ID);
  }
  // 5.
  std::printf("[cellSpurs] EventFlagInitialize(clearMode=%u, direction=%u) flagEA=0x%08X taskset=0x%08X\n", clear_mode,
              direction, flag, taskset);
  return 0;
}

}  // namespace

// ---- The set-and-wake rule ----------------------------------------------------------------

void spurs_event_flag_set_wake(u32 flag, u16 bits) {
  // 4.
  spu_lockline_lock();
  u16 now = static_cast<u16>(load16(flag + EF_EVENTS) | bits);
  u16 delivered = 0, woken = 0;
  // 5.
  const u16 used = load16(flag + EF_USED), mode = load16(flag + EF_MODE);
  u16 pend = load16(flag + EF_PEND);
  for (u32 j = 0; j < 16; j++) {
    const u16 b = static_cast<u16>(0x8000u >> j);
    if ((used & b) == 0 || (pend & b) != 0) continue;
    const u16 w = load16(flag + EF_WAIT_MASKS + 2 * j);
    const u16 g = static_cast<u16>(w & now);
    if ((w & ~g) != 0 && ((mode & b) != 0 || g == 0)) continue;
    store16(flag + EF_RECEIVED + 2 * j, g);
    delivered = static_cast<u16>(delivered | g);
    woken = static_cast<u16>(woken | b);
  }
  // 6.
  if (woken != 0) {
    pend = static_cast<u16>(pend | woken);
    store16(flag + EF_PEND, pend);
    if (spurs_load8(flag + EF_CLEAR_MODE) == 0) now = static_cast<u16>(now & ~delivered);
  }
  // 7.
  store16(flag + EF_EVENTS, now);
  notify_unlock(flag);
  // 8.
  const ef_switches& sw = switches();
  const u32 taskset = static_cast<u32>(spurs_load64(flag + EF_TASKSET));
  for (u32 j = 0; j < 16; j++) {
    if ((woken & (0x8000u >> j)) == 0) continue;
    const u32 task = spurs_load8(flag + EF_TASK_IDS + j);
    if (sw.verbose)
      std::fprintf(stderr, "[cellSpurs] EventFlagSet 0x%08X satisfies SPU task slot %d (taskset=0x%08X task=%u)\n", flag,
                   static_cast<int>(j), taskset, task);
    spurs_task_signal(taskset, task);
  }
  // 9.
  if (flag > 128) {
    const u32 object = flag - 128;
    if (sw.obj_deliver) {
      vm_store16_hle(object, bits);
      for (u32 k = 0; k < 16; k++) vm_store16_hle(object + 0x30 + 2 * k, bits);
    }
    spurs_owed_bits_add(object, bits);
  }
  // 10.
  if (woken == 0 && sw.wake_parked && spurs_load8(flag + EF_DIRECTION) == 2) wake_parked(flag, taskset);
}

void spurs_event_flag_slot(u32 flag, u16 bits) {
  ef_slot* s = slot_of(flag);
  if (s == nullptr) return;
  host_rlock_enter(s->lock);
  spurs_event_flag_set_wake(flag, bits);
  wake_slot(s);
  host_rlock_leave(s->lock);
}

void spurs_event_flag_deliver_owed(u32 object) {
  if (!switches().obj_deliver || object == 0 || vm_base == nullptr) return;
  const u16 bits = spurs_owed_bits_take(object);
  if (bits == 0) return;
  // SPU code shares these words: through the store protocol, so reservations on the
  // line are lost and the SPU sees the change.
  vm_store16_hle(object, bits);
  for (u32 k = 0; k < 16; k++) vm_store16_hle(object + 0x30 + 2 * k, bits);
  if (g_deliver_reports.take(DELIVER_REPORTS))
    std::fprintf(stderr, "[spu] delivered owed bits=0x%04X to object 0x%08X \n", bits, object);
}

void spurs_event_flag_line_written(u32 line) {
  if (g_waiters.load(std::memory_order_acquire) == 0) return;
  for (ef_slot& s : g_slots)
    if (s.in_use.load(std::memory_order_acquire) != 0 && (s.flag.load(std::memory_order_relaxed) & ~0x7Fu) == line)
      wake_slot(&s);
}

u32 spurs_ef_waiter_count() { return g_waiters.load(std::memory_order_acquire); }

u32 spurs_ef_slots_in_use() {
  u32 n = 0;
  for (const ef_slot& s : g_slots) n += s.in_use.load(std::memory_order_acquire) != 0;
  return n;
}

bool spurs_ef_has_slot(u32 flag) { return find_slot(flag) != nullptr; }

void spurs_event_flag_reset_for_tests() {
  host_word_lock(&g_table_lock);
  for (ef_slot& s : g_slots) {
    s.in_use.store(0);
    s.flag.store(0);
  }
  host_word_unlock(&g_table_lock);
  g_switches.reset();
  spurs_ef_stats_reset_for_tests();
}

// ---- Handlers ----------------------------------------------------------------------------------

i32 cellSpursEventFlagInitialize(u32 taskset, u32 flag, u32 clear_mode, u32 direction) {
  return initialise(taskset, flag, clear_mode, direction);
}

i32 _cellSpursEventFlagInitialize(u32, u32 taskset, u32 flag, u32 clear_mode, u32 direction) {
  std::printf("[cellSpurs] _EventFlagInitialize(clearMode=%u, dir=%u)\n", clear_mode, direction);
  if (flag == 0) return static_cast<i32>(SPURS_TASK_ERR_NULL);
  return initialise(taskset, flag, clear_mode, direction);
}

i32 cellSpursEventFlagSet(u32 flag, u32 bits) {
  // 1.
  if (flag == 0) return static_cast<i32>(SPURS_TASK_ERR_NULL);
  ef_slot* s = slot_of(flag);
  if (s == nullptr) return static_cast<i32>(SPURS_TASK_ERR_STAT);
  // 2.
  const u32 n = g_sets.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n <= SET_REPORTS || n % SET_REPORT_EVERY == 0)
    std::fprintf(stderr, "[cellSpurs] EventFlagSet#%u flagEA=0x%08X bits=0x%04X events=0x%04X used=0x%04X pend=0x%04X mode=0x%04X\n",
                 n, flag, bits & 0xFFFF, load16(flag + EF_EVENTS), load16(flag + EF_USED), load16(flag + EF_PEND),
                 load16(flag + EF_MODE));
  // 3 and 11.
  host_rlock_enter(s->lock);
  spurs_event_flag_set_wake(flag, static_cast<u16>(bits));
  wake_slot(s);
  host_rlock_leave(s->lock);
  return 0;
}

i32 cellSpursEventFlagWait(u32 flag, u32 pattern, u32 mode) {
  // 1.
  if (flag == 0 || pattern == 0) return static_cast<i32>(SPURS_TASK_ERR_NULL);
  ef_slot* s = slot_of(flag);
  if (s == nullptr) return static_cast<i32>(SPURS_TASK_ERR_STAT);
  // 2.
  const u16 p = load16(pattern);
  host_rlock_enter(s->lock);
  g_waiters.fetch_add(1, std::memory_order_acq_rel);
  const ef_switches& sw = switches();
  const u64 start = sw.stats ? host_perf_counter() : 0;
  // 3.
  u32 timeouts = 0;
  u16 e;
  for (;;) {
    e = events_now(flag);
    if (satisfied(e, p, mode)) break;
    if (host_cond_wait_rlock(s->cond, s->lock, SPURS_EF_POLL_MS)) continue;
    timeouts++;
    if (timeouts % BLOCKED_EVERY == 0 && g_blocked_reports.take(BLOCKED_REPORTS)) {
      std::fprintf(stderr,
                   "[cellSpurs] EventFlagWait BLOCKED tid=%lu %us on pattern 0x%04X (mode=%s, bits=0x%04X) flagEA=0x%08X "
                   "-- waiting for an SPU workload to cellSpursEventFlagSet it\n",
                   static_cast<unsigned long>(host_thread_id()), timeouts / BLOCKED_EVERY, p, mode == MODE_AND ? "AND" : "OR",
                   e, flag);
      std::fflush(stderr);
    }
    if (timeouts >= SPURS_EF_FORCE_POLLS && sw.force) {
      if (g_force_reports.take(FORCE_REPORTS))
        std::fprintf(stderr, "[cellSpurs] EventFlagWait: SPURS_EF_FORCE -- faking pattern 0x%04X (NOT real; A/B only)\n", p);
      vm_store16_hle(flag + EF_EVENTS, static_cast<u16>(e | p));
    }
  }
  // 4.
  g_waiters.fetch_sub(1, std::memory_order_acq_rel);
  // 5.
  if (sw.stats) spurs_ef_stats_sample(flag, start, host_perf_counter());
  // 6.
  vm_store16_hle(pattern, e);
  // 7.
  if (g_wake_reports.take(WAKE_REPORTS))
    std::fprintf(stderr, "[cellSpurs] EventFlagWait WAKE tid=%lu flagEA=0x%08X pattern=0x%04X got=0x%04X (waits=%u)\n",
                 static_cast<unsigned long>(host_thread_id()), flag, p, e, timeouts);
  // 8.
  if (spurs_load8(flag + EF_CLEAR_MODE) == 0) take_bits(flag, p, e, mode);
  // 9.
  host_rlock_leave(s->lock);
  return 0;
}

i32 cellSpursEventFlagTryWait(u32 flag, u32 pattern, u32 mode) {
  if (flag == 0 || pattern == 0) return static_cast<i32>(SPURS_TASK_ERR_NULL);
  ef_slot* s = slot_of(flag);
  if (s == nullptr) return static_cast<i32>(SPURS_TASK_ERR_STAT);
  const u16 p = load16(pattern);
  host_rlock_enter(s->lock);
  const u16 e = events_now(flag);
  const bool ok = satisfied(e, p, mode);
  if (ok) {
    vm_store16_hle(pattern, e);
    if (spurs_load8(flag + EF_CLEAR_MODE) == 0) take_bits(flag, p, e, mode);
  }
  host_rlock_leave(s->lock);
  return ok ? 0 : static_cast<i32>(SPURS_TASK_ERR_BUSY);
}

i32 cellSpursEventFlagClear(u32 flag, u32 bits) {
  if (flag == 0) return static_cast<i32>(SPURS_TASK_ERR_NULL);
  ef_slot* s = slot_of(flag);
  if (s == nullptr) return static_cast<i32>(SPURS_TASK_ERR_STAT);
  host_rlock_enter(s->lock);
  spu_lockline_lock();
  store16(flag + EF_EVENTS, static_cast<u16>(load16(flag + EF_EVENTS) & ~bits));
  notify_unlock(flag);
  host_rlock_leave(s->lock);
  return 0;
}

i32 cellSpursEventFlagGetDirection(u32 flag, u32 out) {
  if (flag == 0 || out == 0) return static_cast<i32>(SPURS_TASK_ERR_NULL);
  vm_store32_hle(out, spurs_load8(flag + EF_DIRECTION));
  return 0;
}

i32 cellSpursEventFlagAttachLv2EventQueue(u32 flag) {
  if (flag == 0 || vm_base == nullptr) return static_cast<i32>(SPURS_TASK_ERR_NULL);
  std::printf("[cellSpurs] EventFlagAttachLv2EventQueue()\n");
  return 0;
}

i32 cellSpursEventFlagDetachLv2EventQueue(u32 flag) {
  if (flag == 0 || vm_base == nullptr) return static_cast<i32>(SPURS_TASK_ERR_NULL);
  std::printf("[cellSpurs] EventFlagDetachLv2EventQueue()\n");
  return 0;
}

i32 _cellSpursSendSignal(u32 taskset, u32 task) {
  std::printf("[cellSpurs] _SendSignal(taskset=0x%08X id=%u)\n", taskset, task);
  if (taskset != 0) spurs_task_signal(taskset, task);
  return 0;
}
