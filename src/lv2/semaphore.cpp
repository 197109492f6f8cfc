// Kernel semaphores (system calls 90-94, 114). The count lives under the record's lock;
// the host semaphore only wakes sleepers, each of which tests the count again under
// the lock, so a post wakes at most as many sleepers as it adds and a newcomer may
// take a count first. A sleeper also wakes for GCM's handler-pending event and runs
// the handler pump on its own thread. Every call at work on a record holds it in its
// slot's in-flight count, so a destroy never frees a record under a caller.
#include "host/host.h"
#include "lv2/lv2_locks.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "guest_endian.h"
#include "lv2/lv2_time.h"
#include "lv2/ppu_thread.h"
#include "ppu/env_switch.h"
#include "ppu/icall.h"
#include "ppu/ppu_diag.h"
#include "ppu/vm.h"

// Implements counting semaphores for guest threads as handlers placed in the system call table,
// over a fixed array of records in which an id is the slot number plus one. A call pins its record
// under the table lock, works on the count under the record's own lock, then unpins; creating and
// destroying happen under the table lock itself. Where both locks are held, the table lock is
// taken first, and callers release the record's lock before they unpin. Reports go to stderr,
// gated by environment switches and report budgets, and do not change a call's result.
// semaphore_module_init clears the records and must run before guest calls arrive.
lv2_gcm_hooks g_lv2_gcm_hooks;

namespace {

struct semaphore_record {
  i32 in_use;
  char name[8];
  u32 protocol;  // kept, not used
  i32 value;
  i32 max;
  // Raised under the lock before the thread lets go of it to sleep, and lowered once it has the
  // lock again. It therefore also counts threads that were woken but have not yet retested the
  // count.
  i32 sleepers;     // threads asleep on wake
  host_sema* wake;  // count 0 .. 0x7FFFFFFF; released only to wake sleepers
  host_mutex* lock; // guards value and sleepers
};

semaphore_record g_sems[LV2_SEMAPHORES];
// Calls now at work on each slot, sleeping waiters included. A slot with a nonzero entry cannot be
// destroyed.
i32 g_in_flight[LV2_SEMAPHORES];  // under the table lock
std::mutex g_table_lock;

struct sem_switches {
  bool verbose;     // PS3_VERBOSE
  bool semtid;      // SEMTID
  bool waitdbg;     // SEM_WAITDBG
  bool errdbg;      // SEM_ERRDBG
  bool badid;       // SEM_BADID
  bool breadcrumb;  // PS3_BREADCRUMB
  bool semchain;    // SEMCHAIN
};
env_switch_table<sem_switches> g_switches;

// With PS3_VERBOSE unset, verbose follows the output: on when stderr goes to a file or pipe, off
// on a terminal. When it is set, a value starting with 0 turns it off and one such as 1 turns it
// on. The other switches only need to be present.
const sem_switches& sw() {
  return g_switches.get([] {
    const char* v = env_text("PS3_VERBOSE");
    const bool verbose = v == nullptr ? !host_stderr_is_terminal() : (v[0] != '\0' && v[0] != '0');
    return sem_switches{verbose,
                        env_present("SEMTID"),
                        env_present("SEM_WAITDBG"),
                        env_present("SEM_ERRDBG"),
                        env_present("SEM_BADID"),
                        env_present("PS3_BREADCRUMB"),
                        env_present("SEMCHAIN")};
  });
}

diag_budget g_create_reports, g_post_reports, g_semtid_waits, g_semtid_posts, g_waitdbg_reports, g_errdbg_reports,
    g_semtrace_reports, g_sem7_dumps, g_sem3_dumps;
diag_every g_breadcrumb_every;

// SEM_BADID: the (id, LR) pairs reported so far.
std::mutex g_badid_lock;
struct badid_pair {
  u32 id, lr;
};
badid_pair g_badid_pairs[LV2_SEM_BADID_PAIRS];
u32 g_badid_count = 0;

// Prints one line per bad id and call site while the pair table has room: a pair found there
// returns silently, a new one is stored before printing. The lock covers the table only, so the
// slow output runs outside it.
VM_NOINLINE void badid_report(const char* call, u32 id, const ppu_context* ctx) {
  const u32 lr = static_cast<u32>(ctx->lr);
  {
    std::lock_guard<std::mutex> hold(g_badid_lock);
    if (g_badid_count < LV2_SEM_BADID_PAIRS) {
      for (u32 i = 0; i < g_badid_count; i++)
        if (g_badid_pairs[i].id == id && g_badid_pairs[i].lr == lr) return;
      g_badid_pairs[g_badid_count++] = {id, lr};
    }
  }
  std::fprintf(stderr, "[sem-badid] %s id=%u lr=0x%08X tid=%u regs:", call, id, lr, static_cast<u32>(ctx->thread_id));
  for (int r = 3; r <= 31; r++) {
    const u32 low = static_cast<u32>(ctx->gpr[r]);
    // Only registers whose low word lies in this range are listed, so a small value such as 8 is
    // left out and 0x20000 is shown.
    if (low >= 0x10000 && low <= 0x1FFFFFFF) std::fprintf(stderr, " r%d=0x%08X", r, low);
  }
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
}

// The record of id, held in flight; null (ESRCH) for an id out of range or a free record.
semaphore_record* pin(u32 id, const char* call, const ppu_context* ctx) {
  // The range test comes before any indexing and needs no lock. A null call name turns the bad-id
  // report off, which is also what lets semaphore_sleepers pass a null context. An id in range
  // whose slot is free gives null without a report.
  if (id < 1 || id > LV2_SEMAPHORES) {
    if (call != nullptr && sw().badid) badid_report(call, id, ctx);
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(g_table_lock);
  if (g_sems[id - 1].in_use == 0) return nullptr;
  // Counted under the same lock that semaphore_destroy holds while it tests the count, so a
  // destroy either sees this caller or has already cleared in_use.
  g_in_flight[id - 1]++;
  return &g_sems[id - 1];
}

void unpin(semaphore_record* s) {
  std::lock_guard<std::mutex> hold(g_table_lock);
  g_in_flight[s - g_sems]--;
}

// One sleep of a waiter: on the host semaphore, or on it and GCM's handler event.
void sleep_once(semaphore_record* s, bool timed) {
  // A timed waiter sleeps in slices and goes back to its loop to test the deadline; -1 sleeps
  // without limit.
  const int ms = timed ? LV2_SEM_SLICE_MS : -1;
  host_event* event = nullptr;
  void (*pump)() = nullptr;
  if (g_lv2_gcm_hooks.handler_event != nullptr && g_lv2_gcm_hooks.handler_event(&event, &pump) && event != nullptr &&
      pump != nullptr) {
    // The pump runs with the record's lock released by semaphore_wait, so a handler that posts to
    // this same semaphore does not block on its own thread. The record stays pinned meanwhile.
    if (host_wait_sema_or_event(s->wake, event, ms) == HOST_EITHER_EVENT) pump();
    return;
  }
  host_sema_wait(s->wake, ms);
}

i64 wait_result(u32 id, u32 code) {
  if (code != CELL_OK && sw().errdbg && g_errdbg_reports.take(LV2_SEM_ERRDBG_REPORTS))
    std::fprintf(stderr, "[sem] wait(sem=%u) -> %lld%c", id, static_cast<long long>(lv2_code(code)), '\n');
  return lv2_code(code);
}

}  // namespace

i64 semaphore_create(ppu_context* ctx) {
  const u32 id_out = static_cast<u32>(ctx->gpr[3]);
  const u32 attr = static_cast<u32>(ctx->gpr[4]);
  const i32 initial = static_cast<i32>(ctx->gpr[5]);
  const i32 max = static_cast<i32>(ctx->gpr[6]);
  // The maximum must be at least 1 and the initial count within 0 to the maximum: initial 0 with
  // maximum 1 passes, initial 2 with maximum 1 is EINVAL.
  if (max <= 0 || initial < 0 || initial > max) return lv2_code(CELL_EINVAL);
  u32 id = 0;
  char name[8] = {};
  {
    std::lock_guard<std::mutex> hold(g_table_lock);
    // The lowest free slot is taken, so the id of a destroyed semaphore can be given out again.
    u32 slot = 0;
    while (slot < LV2_SEMAPHORES && g_sems[slot].in_use != 0) slot++;
    if (slot == LV2_SEMAPHORES) return lv2_code(CELL_EAGAIN);
    semaphore_record& s = g_sems[slot];
    s = semaphore_record{};
    s.value = initial;
    s.max = max;
    if (attr != 0) {
      s.protocol = be_load32(vm_ptr(attr));
      // The eight bytes need not end in a zero, which is why the report prints the name with a
      // width limit of 8.
      std::memcpy(s.name, vm_ptr(attr + 24), sizeof s.name);
    }
    s.wake = host_sema_create(0, 0x7FFFFFFF);
    s.lock = host_mutex_create();
    if (s.wake == nullptr || s.lock == nullptr) {
      host_sema_destroy(s.wake);
      host_mutex_destroy(s.lock);
      s = semaphore_record{};
      return lv2_code(CELL_EAGAIN);
    }
    // Set last, once both host objects exist; the failure path above leaves the slot cleared and
    // free.
    s.in_use = 1;
    // Copied out because the report is printed after the table lock is released, when another
    // thread could already destroy the record.
    std::memcpy(name, s.name, sizeof name);
    id = slot + 1;
  }
  if (id_out != 0) be_store32(vm_ptr(id_out), id);
  if (g_create_reports.take(LV2_SEM_CREATE_REPORTS))
    std::fprintf(stderr, "[sem] create id=%u name='%.8s' init=%d max=%d id_out=0x%08X lr=0x%08X\n", id, name, initial,
                 max, id_out, static_cast<u32>(ctx->lr));
  return lv2_code(CELL_OK);
}

i64 semaphore_destroy(ppu_context* ctx) {
  const u32 id = static_cast<u32>(ctx->gpr[3]);
  if (id < 1 || id > LV2_SEMAPHORES) return lv2_code(CELL_ESRCH);
  std::lock_guard<std::mutex> hold(g_table_lock);
  semaphore_record& s = g_sems[id - 1];
  if (s.in_use == 0) return lv2_code(CELL_ESRCH);
  // A sleeping waiter keeps its pin, so it makes the destroy answer EBUSY. With the table lock
  // held until the end, no new caller can pin the record between this test and the release of the
  // host objects.
  if (g_in_flight[id - 1] != 0) return lv2_code(CELL_EBUSY);
  host_mutex_lock(s.lock);
  const bool busy = s.sleepers > s.value;
  host_mutex_unlock(s.lock);
  if (busy) return lv2_code(CELL_EBUSY);
  host_sema_destroy(s.wake);
  host_mutex_destroy(s.lock);
  s = semaphore_record{};
  return lv2_code(CELL_OK);
}

// Takes one count, sleeping until there is one or the deadline passes. Being woken promises
// nothing: the count may have gone to a newcomer, or the wake may come from a time slice or the
// handler event, so the loop tests the count each time.
i64 semaphore_wait(ppu_context* ctx) {
  const u32 id = static_cast<u32>(ctx->gpr[3]);
  const u64 given = ctx->gpr[4];
  ppu_thread_mark_blocked(ctx->thread_id);
  const sem_switches& d = sw();
  if (d.semtid) {
    if (g_semtid_waits.take(LV2_SEMTID_REPORTS))
      std::fprintf(stderr, "[WAIT tid=%llu] semaphore_wait(sem=%u timeout=%llu cia=0x%08X lr=0x%08X)\n",
                   static_cast<unsigned long long>(ctx->thread_id), id, static_cast<unsigned long long>(given),
                   static_cast<u32>(ctx->cia), static_cast<u32>(ctx->lr));
  } else if (d.verbose) {
    std::fprintf(stderr, "[WAIT] semaphore_wait(sem=%u timeout=%llu)\n", id, static_cast<unsigned long long>(given));
  }
  if (d.waitdbg && g_waitdbg_reports.take(LV2_SEM_WAITDBG_REPORTS))
    std::fprintf(stderr, "[sem] wait(id=%u) tid=%llu%c", id, static_cast<unsigned long long>(ctx->thread_id), '\n');
  if (d.breadcrumb && g_breadcrumb_every.take(LV2_SEM_BREADCRUMB_PERIOD) != 0) ppu_breadcrumb_dump("semwait");
  if (d.semchain && id == 7 && ctx->thread_id == 0 && g_sem7_dumps.take(2)) ppu_chain_dump("sem7-wait-tid0");

  // Zero means no limit, and a timeout above the maximum is treated the same way.
  const u64 timeout = given > LV2_TIMEOUT_MAX_US ? 0 : given;
  semaphore_record* s = pin(id, "wait", ctx);
  if (s == nullptr) return wait_result(id, CELL_ESRCH);
  // The deadline is fixed once before the loop, so repeated wakes do not extend the wait.
  const i64 deadline = timeout != 0 ? time_deadline_us(timeout) : 0;
  host_mutex_lock(s->lock);
  while (s->value < 1) {
    // Tested only when no count is there, so a waiter that wakes late but finds a count still
    // succeeds.
    if (timeout != 0 && time_deadline_reached(deadline)) {
      host_mutex_unlock(s->lock);
      unpin(s);
      return wait_result(id, CELL_ETIMEDOUT);
    }
    // Counting itself before unlocking closes the gap before the sleep: a post arriving in between
    // sees the sleeper and releases the host semaphore, which keeps that release until the sleep
    // begins.
    s->sleepers++;
    host_mutex_unlock(s->lock);
    sleep_once(s, timeout != 0);
    host_mutex_lock(s->lock);
    if (s->sleepers > 0) s->sleepers--;
  }
  s->value--;
  host_mutex_unlock(s->lock);
  unpin(s);
  return lv2_code(CELL_OK);
}

// Never sleeps: it takes a count if one is there and otherwise answers EBUSY.
i64 semaphore_trywait(ppu_context* ctx) {
  semaphore_record* s = pin(static_cast<u32>(ctx->gpr[3]), "trywait", ctx);
  if (s == nullptr) return lv2_code(CELL_ESRCH);
  host_mutex_lock(s->lock);
  const bool taken = s->value >= 1;
  if (taken) s->value--;
  host_mutex_unlock(s->lock);
  unpin(s);
  return lv2_code(taken ? CELL_OK : CELL_EBUSY);
}

i64 semaphore_post(ppu_context* ctx) {
  const u32 id = static_cast<u32>(ctx->gpr[3]);
  const i32 count = static_cast<i32>(ctx->gpr[4]);
  if (id < 1 || id > LV2_SEMAPHORES) {
    if (sw().badid) badid_report("post", id, ctx);
    return lv2_code(CELL_ESRCH);
  }
  // The id's range is tested first, so an id out of range with count 0 gives ESRCH, while an id in
  // range with count 0 gives EINVAL even if its slot is free.
  if (count < 1) return lv2_code(CELL_EINVAL);
  const sem_switches& d = sw();
  if (d.semtid) {
    if (g_semtid_posts.take(LV2_SEMTID_REPORTS))
      std::fprintf(stderr, "[WAKE tid=%llu] semaphore_post(sem=%u count=%d)\n",
                   static_cast<unsigned long long>(ctx->thread_id), id, count);
  } else if (g_post_reports.take(LV2_SEM_POST_REPORTS)) {
    // Printed before the record is looked up, so a post that then fails is logged too.
    std::fprintf(stderr, "[WAKE] semaphore_post(sem=%u count=%d)\n", id, count);
  }
  if (d.semchain && id == 3) {
    std::fprintf(stderr, "[SEMCHAIN] sem=3 post by tid=%llu\n", static_cast<unsigned long long>(ctx->thread_id));
    if (g_sem3_dumps.take(3)) ppu_chain_dump("sem3-post");
  }
  semaphore_record* s = pin(id, nullptr, ctx);
  if (s == nullptr) return lv2_code(CELL_ESRCH);
  host_mutex_lock(s->lock);
  // In 64 bits: a huge count must not wrap past the maximum.
  if (static_cast<i64>(s->value) + count > s->max) {
    const i32 value = s->value, max = s->max;
    host_mutex_unlock(s->lock);
    unpin(s);
    if (env_present("PS3_SEMTRACE") && g_semtrace_reports.take(LV2_SEMTRACE_REPORTS))
      std::fprintf(stderr, "[SEMTRACE] post OVERFLOW id=%u value=%d+%d > max=%d\n", id, value, count, max);
    return lv2_code(CELL_EBUSY);
  }
  s->value += count;
  const i32 sleepers = s->sleepers;
  host_mutex_unlock(s->lock);
  // Releases the smaller of the two numbers: 5 posted with 2 asleep releases 2, and the other 3
  // counts stay in value for later callers. The pin is still held, so the host semaphore exists
  // although the lock is already released.
  if (sleepers > 0) host_sema_release(s->wake, sleepers < count ? sleepers : count);
  unpin(s);
  return lv2_code(CELL_OK);
}

i64 semaphore_get_value(ppu_context* ctx) {
  const u32 out = static_cast<u32>(ctx->gpr[4]);
  semaphore_record* s = pin(static_cast<u32>(ctx->gpr[3]), nullptr, ctx);
  if (s == nullptr) return lv2_code(CELL_ESRCH);
  host_mutex_lock(s->lock);
  // A snapshot: other threads may change the count before the guest reads the result.
  const i32 value = s->value;
  host_mutex_unlock(s->lock);
  unpin(s);
  if (out != 0) be_store32(vm_ptr(out), static_cast<u32>(value));
  return lv2_code(CELL_OK);
}

void semaphore_module_init(lv2_syscall_fn* table) {
  {
    std::lock_guard<std::mutex> hold(g_table_lock);
    for (u32 i = 0; i < LV2_SEMAPHORES; i++) {
      semaphore_record& s = g_sems[i];
      // Records of an earlier start whose callers are gone (tests): their host objects
      // are released when nobody can be at work on them.
      if (s.in_use != 0 && g_in_flight[i] == 0) {
        host_sema_destroy(s.wake);
        host_mutex_destroy(s.lock);
      }
      s = semaphore_record{};
      g_in_flight[i] = 0;
    }
  }
  table[90] = semaphore_create;
  table[91] = semaphore_destroy;
  table[92] = semaphore_wait;
  table[93] = semaphore_trywait;
  table[94] = semaphore_post;
  table[114] = semaphore_get_value;
}

void lv2_locks_reset_diagnostics() {
  g_switches.reset();
  for (diag_budget* b : {&g_create_reports, &g_post_reports, &g_semtid_waits, &g_semtid_posts, &g_waitdbg_reports,
                         &g_errdbg_reports, &g_semtrace_reports, &g_sem7_dumps, &g_sem3_dumps})
    b->seen.store(0);
  g_breadcrumb_every.seen.store(0);
  std::lock_guard<std::mutex> hold(g_badid_lock);
  // Dropping the count is enough, since entries at or beyond it are not read.
  g_badid_count = 0;
}

// Gives 0 for an id without a live record as well as for a semaphore nobody sleeps on.
i32 semaphore_sleepers(u32 id) {
  semaphore_record* s = pin(id, nullptr, nullptr);
  if (s == nullptr) return 0;
  host_mutex_lock(s->lock);
  const i32 n = s->sleepers;
  host_mutex_unlock(s->lock);
  unpin(s);
  return n;
}
