// Lightweight mutexes: the guest block keeps the owner and the recursion count, which
// the game also reads; the host record beside it (found by the block's address) gives
// blocking, a first-in-first-out hand-off and timeouts. An unlock with waiters passes
// the record straight to the oldest, so a newcomer can never barge in ahead of a queue.
#include "host/host.h"
#include "lv2/lv2_lightweight.h"
#include "lv2/lv2_overrides.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "lv2/lv2_time.h"
#include "lv2/ppu_thread.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "ppu/store_protocol.h"

namespace {

// Each record serves one guest address and is bound on first lookup. Its state is 0 when free, 1
// when held with no queue and 2 when held with waiters queued. Nothing in this file clears a key,
// so a bound record stays with its address even after a destroy.
lwmutex_host g_records[LWMUTEX_HOST_RECORDS];
// Taken only to bind a free record; a lookup that meets its own key goes without it.
lw_spin g_claim_lock;

diag_budget g_block_reports, g_got_reports, g_full_reports;
diag_every g_create_counts, g_destroy_counts;

bool lwm_count() { return ENV_ONCE(env_present("LWM_COUNT")); }

struct trace_switch {
  bool on;
};
env_switch_table<trace_switch> g_trace;
bool trace_on() {
  return g_trace.get([] { return trace_switch{env_present("PS3_LWMUTEX_TRACE")}; }).on;
}

// Events of ended threads, handed to new threads: a late signal may still reach an
// event after its thread is gone, so events are never deleted.
std::mutex g_event_pool_lock;
// Never destroyed, so that the events stay reachable until the process ends.
std::vector<host_event*>& g_event_pool = *new std::vector<host_event*>;

host_event* pooled_event() {
  {
    std::lock_guard<std::mutex> hold(g_event_pool_lock);
    if (!g_event_pool.empty()) {
      host_event* e = g_event_pool.back();
      g_event_pool.pop_back();
      // A late hand-off may have left the event set for its former thread, and the next wait on it
      // would then return at once.
      host_event_reset(e);
      return e;
    }
  }
  return host_event_create(false, false);
}

struct thread_events_return {
  ~thread_events_return() {
    host_thread_state* s = &g_host_thread;
    std::lock_guard<std::mutex> hold(g_event_pool_lock);
    for (host_event** e : {&s->lwmutex_event, &s->lwcond_event})
      if (*e != nullptr) {
        g_event_pool.push_back(*e);
        *e = nullptr;
      }
  }
};

// The member pointer picks which of the thread's two events to fetch. sys_lwcond_wait needs both
// in one call: the condition event while it waits for its signal, then the mutex event inside
// lwmutex_wait.
host_event* thread_event(host_event* host_thread_state::*field) {
  host_thread_state* s = host_thread();
  host_event*& e = s->*field;
  if (VM_UNLIKELY(e == nullptr)) {
    // Passing a thread-local's declaration registers its destructor: the thread's
    // events go back to the pool when it ends.
    thread_local thread_events_return events_return;
    (void)events_return;
    e = pooled_event();
  }
  return e;
}

bool count_report(diag_every& every) {
  const u64 n = every.seen.fetch_add(1, std::memory_order_relaxed) + 1;
  return n <= LWM_COUNT_FIRST || n % LWM_COUNT_PERIOD == 0;
}

// Lock calls this after winning the state and unlock before giving it up, so one owner's words do
// not overwrite the next one's.
void write_words(u32 lwm, u32 owner, u32 count) {
  vm_store32_hle(lwm + LWM_OWNER, owner);
  vm_store32_hle(lwm + LWM_RECURSION, count);
}

// A lock or trylock that finds no host record: address 0, or every record bound to
// another address. Mutual exclusion cannot be given, so the call fails plainly.
VM_NOINLINE void no_record(ppu_context* ctx, u32 lwm, const char* call) {
  // Address 0 fails silently and, being tested first, uses up none of the report budget.
  if (lwm != 0 && g_full_reports.take(LWM_FULL_REPORTS))
    std::fprintf(stderr, "[LWM] %s lwm=0x%08X: the host table is full (%u records) -> EINVAL\n", call, lwm,
                 LWMUTEX_HOST_RECORDS);
  ctx->gpr[3] = static_cast<u64>(lv2_code(CELL_EINVAL));
}

// The recursion case: the owner locking again deepens the count, whatever the
// attribute says.
bool relock(u32 lwm, u32 me) {
  // Lock and trylock store only the caller's own id here, so another thread taking the mutex
  // cannot make this match. A count going from 1 to 2 leaves the host state alone, and unlock
  // likewise steps it back without a hand-off.
  if (vm_read32(lwm + LWM_OWNER) != me) return false;
  const u32 count = vm_read32(lwm + LWM_RECURSION);
  if (count == 0) return false;
  vm_store32_hle(lwm + LWM_RECURSION, count + 1);
  return true;
}

// PS3_LWMUTEX_TRACE's long-hold report: the release line and the code words on the
// holder's guest stack.
VM_NOINLINE void trace_release(ppu_context* ctx, lwmutex_host* m, u32 lwm) {
  const u64 now = time_now_us();
  const u64 held = now - m->since;
  // A zero since means that no traced acquisition has stamped this record, so there is no hold
  // time to report.
  if (m->since == 0 || held <= LWM_LONG_HOLD_US) return;
  const u64 cpu_now = ppu_thread_cpu_time(ctx->thread_id);
  const u64 cpu = cpu_now > m->cpu ? cpu_now - m->cpu : 0;
  std::fprintf(stderr,
               "[LWM-CONVOY] tid=%ld RELEASES lwm=0x%08X after holding %lldus (LONG HOLD) fences=%lld cpu=%lldus (%.0f%% "
               "cpu-bound) last-hle-from=0x%08X\n",
               static_cast<long>(ctx->thread_id), lwm, static_cast<long long>(held), static_cast<long long>(m->fences),
               static_cast<long long>(cpu), 100.0 * static_cast<double>(cpu) / static_cast<double>(held),
               ppu_thread_last_call_site(ctx->thread_id));
  const u32 sp = static_cast<u32>(ctx->gpr[1]);
  std::fprintf(stderr, "[LWM-CONVOY]   holder-bt sp=0x%08X codeptrs:", sp);
  u32 seen[LWM_BT_WORDS];
  u32 n = 0;
  // The sum is made in 64 bits so that the scan stops at the top of guest memory instead of
  // wrapping: with sp at 0xFFFFFFFC, offset 0 gives exactly 0x100000000 and is read, while offset
  // 4 ends the loop.
  for (u32 off = 0; off < LWM_BT_REACH && n < LWM_BT_WORDS && static_cast<u64>(sp) + off + 4 <= 0x100000000ull;
       off += 4) {
    const u32 w = vm_read32(sp + off);
    // Words are picked by range alone, so plain data that happens to fall within it is printed as
    // well.
    if (w < 0x10000 || w > 0x8FFFFF) continue;
    bool dup = false;
    for (u32 i = 0; i < n; i++) dup |= seen[i] == w;
    if (dup) continue;
    seen[n++] = w;
    std::fprintf(stderr, " %08X", w);
  }
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
}

void trace_acquired(ppu_context* ctx, lwmutex_host* m) {
  m->holder = static_cast<u32>(ctx->thread_id);
  m->since = time_now_us();
  m->fences = 0;
  m->cpu = ppu_thread_cpu_time(ctx->thread_id);
}

}  // namespace

// The exchange returns the old value, so 0 means the lock was free and is now ours. After
// SPINLOCK_PAUSE_TRIES failures the loop yields, which lets a holder that lost its processor run
// and release.
void lw_spin::lock() {
  for (u32 tries = 0; held.exchange(1, std::memory_order_acquire) != 0; tries++) {
    if (tries < SPINLOCK_PAUSE_TRIES)
      cpu_pause();
    else
      host_thread_yield();
  }
}

u32 lw_thread_id(const ppu_context* ctx) {
  const u32 id = static_cast<u32>(ctx->thread_id);
  return id != 0 ? id : 0x7FFFFFFE;
}

host_event* lwmutex_thread_event() { return thread_event(&host_thread_state::lwmutex_event); }
host_event* lwcond_thread_event() { return thread_event(&host_thread_state::lwcond_event); }

// Probes linearly from a hashed start, going round the table at most once, and binds the first
// free record it meets; merely looking up an address therefore uses up a record. Stopping at a
// zero key is right only while keys stay set: clearing one would break the chain, and an address
// stored further along would get a second record.
lwmutex_host* lwmutex_lookup(u32 address) {
  if (address == 0) return nullptr;
  for (u32 i = 0; i < LWMUTEX_HOST_RECORDS; i++) {
    lwmutex_host* r = &g_records[(address * 31153u + i) % LWMUTEX_HOST_RECORDS];
    const u32 key = r->key.load(std::memory_order_acquire);
    if (key == address) return r;
    if (key != 0) continue;
    g_claim_lock.lock();
    // Another thread may have bound the record since the first read. If it bound the same address,
    // that record is the answer; if another address, the probe moves on.
    const u32 again = r->key.load(std::memory_order_relaxed);
    if (again == 0) {
      r->state.store(0, std::memory_order_relaxed);
      r->head = r->tail = nullptr;
      r->holder = 0;
      r->since = r->fences = r->cpu = 0;
      // The key is stored last, with release order, so a lookup that sees it also sees the fields
      // set above.
      r->key.store(address, std::memory_order_release);
    }
    g_claim_lock.unlock();
    if (again == 0 || again == address) return r;
  }
  return nullptr;
}

// Returns true once the caller holds the record and false on a timeout; a timeout of 0 waits
// without limit. The guest words are left to the caller.
bool lwmutex_wait(lwmutex_host* m, u64 timeout_us) {
  i32 expected = 0;
  if (m->state.compare_exchange_strong(expected, 1)) return true;
  const u64 deadline = timeout_us != 0 ? time_now_us() + timeout_us : 0;
  lwmutex_waiter node{nullptr, lwmutex_thread_event(), {0}};
  m->queue_lock.lock();
  // The state must read 2 before the node is queued; otherwise the holder's hand-off could swap 1
  // for 0 and never look at the queue, leaving this thread asleep. If the holder releases between
  // the load of 1 and the swap to 2, the swap fails and the next pass takes the free state.
  for (;;) {
    i32 s = m->state.load();
    if (s == 0) {
      if (m->state.compare_exchange_strong(s, 1)) {
        m->queue_lock.unlock();
        return true;
      }
      continue;
    }
    if (s == 1 && !m->state.compare_exchange_strong(s, 2)) continue;
    break;
  }
  if (m->tail != nullptr)
    m->tail->next = &node;
  else
    m->head = &node;
  m->tail = &node;
  m->queue_lock.unlock();

  // The granted flag decides, not the event: an event left set by an earlier hand-off costs only
  // one more pass.
  while (node.granted.load(std::memory_order_acquire) == 0) {
    if (deadline == 0) {
      host_event_wait(node.event, -1);
      continue;
    }
    const u64 now = time_now_us();
    if (now < deadline) {
      // Rounded up, so 1 us left waits 1 ms and 1500 us wait 2 ms; rounding down would spin
      // through the last millisecond with waits of 0.
      u64 ms = (deadline - now + 999) / 1000;
      if (ms > 0xFFFFFFFEull) ms = 0xFFFFFFFEull;
      // The wait takes an int, and -1 means no limit, so the value must not turn negative. A
      // longer timeout simply goes round the loop again.
      host_event_wait(node.event, static_cast<int>(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms));
      continue;
    }
    // Out of time: granted meanwhile is a hand-off; otherwise leave the queue.
    m->queue_lock.lock();
    // Hand-offs set granted under the queue lock, so the answer is final here. A grant must be
    // accepted even after the deadline, since the record already belongs to this thread and nobody
    // else would release it.
    if (node.granted.load(std::memory_order_acquire) != 0) {
      m->queue_lock.unlock();
      return true;
    }
    lwmutex_waiter* prev = nullptr;
    for (lwmutex_waiter* w = m->head; w != nullptr; prev = w, w = w->next)
      if (w == &node) {
        (prev != nullptr ? prev->next : m->head) = node.next;
        if (m->tail == &node) m->tail = prev;
        break;
      }
    // With the queue empty again, state goes back to 1 and the holder can release by the short
    // path.
    if (m->head == nullptr) {
      i32 two = 2;
      m->state.compare_exchange_strong(two, 1);
    }
    m->queue_lock.unlock();
    return false;
  }
  return true;
}

// With waiters A and B queued, the first call grants A and leaves state at 2, the second grants B
// and sets 1, and the third swaps 1 for 0. State never passes through 0 between owners, so a
// newcomer's swap from 0 fails.
void lwmutex_handoff(lwmutex_host* m) {
  i32 one = 1;
  if (m->state.compare_exchange_strong(one, 0)) return;
  m->queue_lock.lock();
  lwmutex_waiter* w = m->head;
  // Reached when the last waiter timed out after the swap above had failed, or when the record was
  // already free, as in sys_lwmutex_create on a new block.
  if (w == nullptr) {
    m->state.store(0);
    m->queue_lock.unlock();
    return;
  }
  m->head = w->next;
  if (m->head == nullptr) {
    m->tail = nullptr;
    m->state.store(1);
  }
  // The node lives on the waiter's stack and may be gone once granted is seen: the
  // event is copied first and signalled after the queue lock is left.
  host_event* event = w->event;
  w->granted.store(1, std::memory_order_release);
  m->queue_lock.unlock();
  host_event_set(event);
}

// ---- The firmware calls -----------------------------------------------------------------------

void sys_lwmutex_create(ppu_context* ctx) {
  const u32 lwm = static_cast<u32>(ctx->gpr[3]);
  const u32 attr_block = static_cast<u32>(ctx->gpr[4]);
  if (lwm_count() && count_report(g_create_counts))
    std::fprintf(stderr, "[LWM] create #%lld lwm=0x%08X attr=0x%08X\n",
                 static_cast<long long>(g_create_counts.seen.load()), lwm, attr_block);
  // Both attribute words are merged into the block's third word; without an attribute block it is
  // 0.
  const u32 attr = attr_block != 0 ? (vm_read32(attr_block) | vm_read32(attr_block + 4)) : 0;
  const u32 words[6] = {0, 0, attr, 0, 0, 0};
  for (u32 i = 0; i < 6; i++) vm_store32_hle(lwm + 4 * i, words[i]);
  // Destroy does not touch the record, so a block created again at the same address may find it
  // still held; this releases it or passes it to the oldest waiter.
  if (lwmutex_host* m = lwmutex_lookup(lwm)) lwmutex_handoff(m);
  ctx->gpr[3] = 0;
}

void sys_lwmutex_destroy(ppu_context* ctx) {
  if (lwm_count() && count_report(g_destroy_counts))
    std::fprintf(stderr, "[LWM] destroy #%lld lwm=0x%08X r4=0x%08X r5=0x%08X\n",
                 static_cast<long long>(g_destroy_counts.seen.load()), static_cast<u32>(ctx->gpr[3]),
                 static_cast<u32>(ctx->gpr[4]), static_cast<u32>(ctx->gpr[5]));
  ctx->gpr[3] = 0;
}

void sys_lwmutex_lock(ppu_context* ctx) {
  const u32 lwm = static_cast<u32>(ctx->gpr[3]);
  const u64 timeout = ctx->gpr[4];
  const u32 me = lw_thread_id(ctx);
  lwmutex_host* m = lwmutex_lookup(lwm);
  if (m == nullptr) return no_record(ctx, lwm, "lock");
  // Tested before the state, because an owner locking again would find it taken and queue behind
  // itself.
  if (relock(lwm, me)) {
    ctx->gpr[3] = 0;
    return;
  }
  i32 expected = 0;
  if (!m->state.compare_exchange_strong(expected, 1)) {
    if (g_block_reports.take(LWM_BLOCK_REPORTS))
      std::fprintf(stderr, "[LWM-BLOCK] tid=%llu lwm=0x%08X owner=%u recur=%u tmo=%lluus\n",
                   static_cast<unsigned long long>(ctx->thread_id), lwm, vm_read32(lwm + LWM_OWNER),
                   vm_read32(lwm + LWM_RECURSION), static_cast<unsigned long long>(timeout));
    ppu_thread_mark_blocked(ctx->thread_id);
    const bool trace = trace_on();
    const u64 start = trace ? time_now_us() : 0;
    if (trace)
      std::fprintf(stderr, "[LWM-CONVOY] tid=%llu BLOCKs lwm=0x%08X -> held-by-tid=%ld for %lldus (guest-owner=%u)\n",
                   static_cast<unsigned long long>(ctx->thread_id), lwm, static_cast<long>(m->holder),
                   static_cast<long long>(m->since != 0 ? start - m->since : 0), vm_read32(lwm + LWM_OWNER));
    if (!lwmutex_wait(m, timeout)) {
      if (trace)
        std::fprintf(stderr, "[LWM-CONVOY] tid=%llu TIMED-OUT on lwm=0x%08X after %lldus (ETIMEDOUT, retry)\n",
                     static_cast<unsigned long long>(ctx->thread_id), lwm,
                     static_cast<long long>(time_now_us() - start));
      // The guest words stay as they are, since they describe whoever still holds the mutex.
      ctx->gpr[3] = static_cast<u64>(lv2_code(CELL_ETIMEDOUT));
      return;
    }
    if (trace)
      std::fprintf(stderr, "[LWM-CONVOY] tid=%llu ACQUIRED lwm=0x%08X after waiting %lldus\n",
                   static_cast<unsigned long long>(ctx->thread_id), lwm, static_cast<long long>(time_now_us() - start));
    if (g_got_reports.take(LWM_BLOCK_REPORTS))
      std::fprintf(stderr, "[LWM-GOT] tid=%llu lwm=0x%08X\n", static_cast<unsigned long long>(ctx->thread_id), lwm);
  }
  if (trace_on()) trace_acquired(ctx, m);
  write_words(lwm, me, 1);
  ctx->gpr[3] = 0;
}

// Recursion succeeds as in lock, but a mutex held by another thread answers EBUSY at once, without
// queueing.
void sys_lwmutex_trylock(ppu_context* ctx) {
  const u32 lwm = static_cast<u32>(ctx->gpr[3]);
  const u32 me = lw_thread_id(ctx);
  lwmutex_host* m = lwmutex_lookup(lwm);
  if (m == nullptr) return no_record(ctx, lwm, "trylock");
  if (relock(lwm, me)) {
    ctx->gpr[3] = 0;
    return;
  }
  i32 expected = 0;
  if (!m->state.compare_exchange_strong(expected, 1)) {
    ctx->gpr[3] = static_cast<u64>(lv2_code(CELL_EBUSY));
    return;
  }
  if (trace_on()) trace_acquired(ctx, m);
  write_words(lwm, me, 1);
  ctx->gpr[3] = 0;
}

void sys_lwmutex_unlock(ppu_context* ctx) {
  const u32 lwm = static_cast<u32>(ctx->gpr[3]);
  const u32 count = vm_read32(lwm + LWM_RECURSION);
  if (count > 1) {
    vm_store32_hle(lwm + LWM_RECURSION, count - 1);
  } else {
    lwmutex_host* m = lwmutex_lookup(lwm);
    if (m != nullptr && trace_on()) trace_release(ctx, m, lwm);
    // Cleared before the hand-off: the next owner may write its id as soon as it is granted, and a
    // later clear would wipe that out.
    write_words(lwm, 0, 0);
    if (m != nullptr) lwmutex_handoff(m);
  }
  ctx->gpr[3] = 0;
}

// Returns 1 when the lock is done and 0 when nothing has been changed, so the full call can start
// afresh. Contention, a missing record and tracing all answer 0, as blocking, the error code and
// the hold stamps are handled in sys_lwmutex_lock.
i32 sys_lwmutex_lock_prehook(ppu_context* ctx) {
  if (trace_on()) return 0;
  const u32 lwm = static_cast<u32>(ctx->gpr[3]);
  lwmutex_host* m = lwmutex_lookup(lwm);
  if (m == nullptr) return 0;
  const u32 me = lw_thread_id(ctx);
  if (relock(lwm, me)) {
    ctx->gpr[3] = 0;
    return 1;
  }
  i32 expected = 0;
  if (!m->state.compare_exchange_strong(expected, 1)) return 0;
  write_words(lwm, me, 1);
  ctx->gpr[3] = 0;
  return 1;
}

// Unlike the lock's, this has no contended case to leave over: it runs the whole unlock, hand-off
// included, unless tracing is on.
i32 sys_lwmutex_unlock_prehook(ppu_context* ctx) {
  if (trace_on()) return 0;
  sys_lwmutex_unlock(ctx);
  return 1;
}

// Only the report budgets, the counts and the trace switch start over; records keep their
// addresses and states.
void lwmutex_reset_diagnostics() {
  g_trace.reset();
  for (diag_budget* b : {&g_block_reports, &g_got_reports, &g_full_reports}) b->seen.store(0);
  g_create_counts.seen.store(0);
  g_destroy_counts.seen.store(0);
}
