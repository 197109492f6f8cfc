// Event queues: creation and destruction, the receive calls with their three timeout
// classes, the push every send ends in, and the host functions of the queue table.
//
// A caller works on a queue between taking an in-flight use of it (under the table
// lock, which checks the queue exists) and releasing it; a forced destroy waits for
// the count to reach 0 before the slot can be reused.
#include "host/host.h"
#include "lv2/event_internal.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "guest_endian.h"
#include "lv2/lv2_time.h"
#include "lv2/ppu_thread.h"
#include "ppu/ppu_diag.h"
#include "ppu/vm.h"

namespace {

// Each report kind has its own budget, so a noisy one cannot use up the lines of another.
diag_budget g_recv_reports;
diag_budget g_recv_trace_reports;
diag_budget g_push_reports;
diag_budget g_kick_reports;
diag_budget g_hle_draw_events;
diag_budget g_q23_reports;
// One budget per queue slot, indexed by queue id - 1; only the slots of queues 1 and 4 are drawn
// on.
diag_budget g_spurs_ready[EVENT_QUEUES];
std::atomic<u64> g_pushes{0};
std::atomic<u64> g_pushes_per_queue[EVENT_QUEUES];
// Different threads and queues can share a cell: thread 13 on queue 10 gives 5 * 8 + 2 = 42, the
// same cell as thread 5 on queue 2.
std::atomic<u32> g_waitbt_seen[64];   // (thread id mod 8, queue id mod 8) pairs
std::atomic<u64> g_waitbt_count[64];  // WAITBT_EVERY counts of out-of-range receives

// Queue ids start at 1 and slot q - 1 holds queue q, so 0 can stand for "no queue". This tests the
// range only, not whether the slot is in use.
bool valid_id(u64 q) { return q >= 1 && q <= EVENT_QUEUES; }

// Writes one event as four big-endian 64-bit words, 32 bytes in all. The stride in
// event_queue_tryreceive must match this size.
void put_event(u32 ea, const lv2_event& ev) {
  be_store64(vm_ptr(ea), ev.source);
  be_store64(vm_ptr(ea + 8), ev.data1);
  be_store64(vm_ptr(ea + 16), ev.data2);
  be_store64(vm_ptr(ea + 24), ev.data3);
}

// Takes the oldest event. Queue lock held, count > 0.
lv2_event take(event_queue& q) {
  const lv2_event ev = q.ring[q.head];
  // The index wraps at the queue's own capacity, not at the array size: with capacity 4, head 3
  // goes to 0. The push must wrap its tail the same way.
  q.head = (q.head + 1) % q.capacity;
  q.count--;
  return ev;
}

// The host wait of a timed receive: the time left rounded up to whole milliseconds.
i64 wait_ms_left(i64 deadline) {
  const u64 now = host_perf_counter();
  // Tested before the subtraction, because now past the deadline would wrap the unsigned
  // difference to a huge wait.
  if (now >= static_cast<u64>(deadline)) return 0;
  const u64 left = static_cast<u64>(deadline) - now;
  const u64 f = host_perf_frequency();
  u64 up = time_scale(left, 1000, f);
  // Scales the result back to see whether the division lost anything. At 10 MHz, 15000 ticks give
  // 1 ms, which is only 10000 ticks, so the wait becomes 2 ms.
  if (time_scale(up, f, 1000) < left) up++;  // rounded up, so the wait never ends early
  // A longer wait is cut to the maximum; the receive loop then calls again for the rest of the
  // time.
  return static_cast<i64>(up > EVENT_WAIT_MS_MAX ? EVENT_WAIT_MS_MAX : up);
}

VM_NOINLINE void evqstat_report(u64 total) {
  std::fprintf(stderr, "[evqstat] %llu pushes;", static_cast<unsigned long long>(total));
  for (u32 i = 0; i < EVENT_QUEUES; i++) {
    const u64 pushed = g_pushes_per_queue[i].load(std::memory_order_relaxed);
    const u32 pending = g_event_queues[i].count;
    // Queues with no pushes and nothing pending are left out, to keep the line short.
    if (pushed != 0 || pending != 0)
      std::fprintf(stderr, " q%u[pushed=%llu pending=%u]", i + 1, static_cast<unsigned long long>(pushed), pending);
  }
  std::fprintf(stderr, "\n");
}

// Prints host return addresses relative to the module base, so they stay comparable when the
// module loads at another address.
VM_NOINLINE void q23_stack(u32 q) {
  void* frames[16];
  const int n = host_backtrace(frames, 16, 1);
  std::fprintf(stderr, "[Q23STACK q=%u] host RVAs:", q);
  for (int i = 0; i < n; i++)
    std::fprintf(stderr, " 0x%llX",
                 static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(frames[i]) - host_module_base()));
  std::fprintf(stderr, "\n");
}

// Runs before the receive has checked the queue, so q may be out of range or name a dead queue.
VM_NOINLINE void receive_reports(const ppu_context* ctx, u64 q, u64 t, const event_switches& sw) {
  if (sw.verbose)
    std::fprintf(stderr, "[WAIT] event_queue_receive(q=%u timeout=%llu) tid=%llu cia=0x%08X lr=0x%08X\n",
                 static_cast<u32>(q), static_cast<unsigned long long>(t),
                 static_cast<unsigned long long>(ctx->thread_id), static_cast<u32>(ctx->cia),
                 static_cast<u32>(ctx->lr));
  const u32 pair = static_cast<u32>((ctx->thread_id % 8) * 8 + q % 8);
  // The exchange makes the first receive of each cell dump its call stack and silences the later
  // ones, even when threads race.
  if (sw.waitbt && valid_id(q) && g_waitbt_seen[pair].exchange(1) == 0) ppu_guest_callstack_dump("waitbt");
  // Counts from 0, so a setting of 100 dumps on the 1st, 101st and 201st out-of-range receive of a
  // cell.
  if (sw.waitbt_every != 0 && !valid_id(q) && g_waitbt_count[pair].fetch_add(1) % sw.waitbt_every == 0)
    ppu_guest_callstack_dump("waitbt-every");
  if (sw.q23stack && (q == 2 || q == 3) && g_q23_reports.take(EVENT_Q23STACK_REPORTS)) q23_stack(static_cast<u32>(q));
}

VM_NOINLINE void received_reports(const ppu_context* ctx, u32 q, const lv2_event& ev, u32 left,
                                  const event_switches& sw) {
  if ((sw.recv_all || sw.recv_queue == q) && g_recv_reports.take(EVENT_RECV_REPORTS))
    std::fprintf(stderr,
                 "[evt] q=%u receive RETURNED to tid=%llu: src=0x%llX d1=0x%llX d2=0x%llX d3=0x%llX (qcount now %u)\n",
                 q, static_cast<unsigned long long>(ctx->thread_id), static_cast<unsigned long long>(ev.source),
                 static_cast<unsigned long long>(ev.data1), static_cast<unsigned long long>(ev.data2),
                 static_cast<unsigned long long>(ev.data3), left);
  if (env_present("PS3_EVT_RECV_TRACE") && g_recv_trace_reports.take(EVENT_RECV_TRACE_REPORTS))
    std::fprintf(stderr, "[RECV] q=%u source=0x%llX data1=0x%llX data2=0x%llX\n", q,
                 static_cast<unsigned long long>(ev.source), static_cast<unsigned long long>(ev.data1),
                 static_cast<unsigned long long>(ev.data2));
}

// The test hooks that answer an empty queue at once: 1 with *ev filled, else 0.
bool synthesized(u32 q, bool unlimited, const event_switches& sw, lv2_event* ev) {
  // Applies to every timeout class and has no budget, so with this switch on, an empty queue 2 or
  // 3 never blocks a receive.
  if (sw.fakecomplete && (q == 2 || q == 3)) {
    *ev = {0, 0, 0, 0};
    return true;
  }
  // The budget comes last in the condition, so only receives that pass the other tests use it up.
  // Once it is spent, the receive waits normally.
  if (unlimited && sw.spurs_ready && (q == 1 || q == 4) && g_spurs_ready[q - 1].take(EVENT_SPURS_READY_MAX)) {
    *ev = {0, 0, sw.ready_d2, 0};
    std::fprintf(stderr, "[qoph] SPURS_READY: synthesized ready event on q=%u (#%d)\n", q,
                 static_cast<int>(g_spurs_ready[q - 1].seen.load()));
    return true;
  }
  if (unlimited && sw.hle_draw && q == 1 && g_hle_draw_events.take(EVENT_HLE_DRAW_MAX)) {
    *ev = {0, 0, 0, 0};
    return true;
  }
  return false;
}

}  // namespace

// Pins the slot for the caller. Both the in_use test and the increment happen under the table
// lock, which destroy also holds when it clears in_use: either destroy sees this use and waits for
// it, or this call sees a dead queue. Each true result needs one event_queue_release_user.
bool event_queue_take_user(u32 q) {
  if (!valid_id(q)) return false;
  host_mutex_lock(event_table_lock());
  event_queue& eq = g_event_queues[q - 1];
  const bool live = eq.in_use.load(std::memory_order_relaxed) != 0;
  if (live) eq.inflight.fetch_add(1, std::memory_order_relaxed);
  host_mutex_unlock(event_table_lock());
  return live;
}

// The release order pairs with the acquire load in event_queue_destroy, so everything the user did
// to the slot is visible before it is handed out again. The caller must not touch the queue
// afterwards.
void event_queue_release_user(u32 q) { g_event_queues[q - 1].inflight.fetch_sub(1, std::memory_order_release); }

// The answer may be out of date as soon as it returns, since nothing is pinned. Code that goes on
// to work on the queue needs event_queue_take_user instead.
bool event_queue_exists(u32 q) {
  return valid_id(q) && g_event_queues[q - 1].in_use.load(std::memory_order_acquire) != 0;
}

// Takes the slot index, not the queue id, and expects the caller to hold an in-flight use, as
// event_queue_send does. Returns 0 when the event was queued and -1 when the queue is full or no
// longer in use.
i32 event_queue_push(u32 index, const lv2_event& ev) {
  event_queue& q = g_event_queues[index];
  const event_switches& sw = event_sw();
  if (VM_UNLIKELY(sw.pushlog_queue == index + 1) && g_push_reports.take(EVENT_PUSH_REPORTS))
    std::fprintf(stderr, "[evt-push] q=%d src=0x%llX d=0x%llX/0x%llX/0x%llX ra=%p\n", static_cast<int>(index + 1),
                 static_cast<unsigned long long>(ev.source), static_cast<unsigned long long>(ev.data1),
                 static_cast<unsigned long long>(ev.data2), static_cast<unsigned long long>(ev.data3),
                 VM_RETURN_ADDRESS());
  i32 rc = -1;
  host_mutex_lock(q.lock);
  // Remembered even when the event is refused below, so the kick in event_queue_receive can
  // deliver an event that never entered the ring.
  q.last = ev;
  q.has_last.store(1, std::memory_order_relaxed);
  // A full ring keeps its older events and refuses the new one.
  if (q.in_use.load(std::memory_order_relaxed) && q.count < q.capacity) {
    q.ring[q.tail] = ev;
    q.tail = (q.tail + 1) % q.capacity;
    q.count++;
    // One event can satisfy only one receiver, so a single wake is enough.
    host_cond_signal(q.cond);
    rc = 0;
  }
  host_mutex_unlock(q.lock);
  if (VM_UNLIKELY(sw.evqstat != 0)) {
    // Refused pushes are counted too, so this number can exceed the events received.
    g_pushes_per_queue[index].fetch_add(1, std::memory_order_relaxed);
    const u64 total = g_pushes.fetch_add(1, std::memory_order_relaxed) + 1;
    if (total % sw.evqstat == 0) evqstat_report(total);
  }
  return rc;
}

namespace {

// Creates a queue: the lowest slot neither in use nor being destroyed. Its id, or 0.
u32 queue_create(u64 key, u64 size, u32 protocol, u32 type, const char* name) {
  // The table lock is taken before a queue lock here, in destroy and in the cancel calls. Taking
  // them in the opposite order anywhere could deadlock.
  host_mutex_lock(event_table_lock());
  u32 id = 0;
  for (u32 i = 0; i < EVENT_QUEUES; i++) {
    event_queue& q = g_event_queues[i];
    // A slot being destroyed may still have users inside it, and resetting it would change the
    // queue under them.
    if (q.in_use.load(std::memory_order_relaxed) || q.destroying) continue;
    host_mutex_lock(q.lock);
    q.protocol = protocol;
    q.type = type;
    std::memcpy(q.name, name, sizeof q.name);
    q.key.store(key, std::memory_order_relaxed);
    // A size of 0 or above EVENT_QUEUE_DEPTH gets the full depth instead of an error.
    q.capacity = size >= 1 && size <= EVENT_QUEUE_DEPTH ? static_cast<u32>(size) : EVENT_QUEUE_DEPTH;
    q.head = q.tail = q.count = q.cancelled = q.waiters = 0;
    // Stored last, with release order, so event_queue_find_by_key, which takes no lock, sees the
    // new key once it sees the slot in use.
    q.in_use.store(1, std::memory_order_release);
    host_mutex_unlock(q.lock);
    id = i + 1;
    break;
  }
  host_mutex_unlock(event_table_lock());
  return id;
}

}  // namespace

i64 event_queue_create(ppu_context* ctx) {
  const u32 out = static_cast<u32>(ctx->gpr[3]);
  const u32 attr = static_cast<u32>(ctx->gpr[4]);
  // These defaults apply when the guest passes no attribute block; event_queue_create_direct uses
  // the same values.
  u32 protocol = 0, type = 1;
  char name[8] = {};
  if (attr != 0) {
    protocol = be_load32(vm_ptr(attr));
    type = be_load32(vm_ptr(attr + 4));
    std::memcpy(name, vm_ptr(attr + 8), sizeof name);
  }
  const u32 id = queue_create(ctx->gpr[5], ctx->gpr[6], protocol, type, name);
  // Every slot is taken or still being destroyed; the guest's id word is left unwritten.
  if (id == 0) return lv2_code(CELL_EAGAIN);
  if (out != 0) be_store32(vm_ptr(out), id);
  std::fprintf(stderr, "[evt] queue_create -> id=%d key=0x%llX size=%d\n", static_cast<int>(id),
               static_cast<unsigned long long>(ctx->gpr[5]), static_cast<int>(g_event_queues[id - 1].capacity));
  return 0;
}

// The host's way to create a queue without guest memory. Returns the id, or 0 when no slot is
// free.
u32 event_queue_create_direct(u64 key, u32 size) {
  const char name[8] = {};
  const u32 id = queue_create(key, size, 0, 1, name);
  if (id != 0)
    std::fprintf(stderr, "[evt] queue_create_direct -> id=%d key=0x%llX size=%d\n", static_cast<int>(id),
                 static_cast<unsigned long long>(key), static_cast<int>(g_event_queues[id - 1].capacity));
  return id;
}

i64 event_queue_destroy(ppu_context* ctx) {
  const u64 id = static_cast<u32>(ctx->gpr[3]);
  const u64 mode = ctx->gpr[4];
  // An early test without locks. It precedes the mode check, so a missing queue with a bad mode is
  // answered as missing.
  if (!valid_id(id) || !g_event_queues[id - 1].in_use.load(std::memory_order_acquire))
    return event_lenient() ? 0 : lv2_code(CELL_ESRCH);
  if (mode > 1) return lv2_code(CELL_EINVAL);
  event_queue& q = g_event_queues[id - 1];
  host_mutex_lock(event_table_lock());
  host_mutex_lock(q.lock);
  if (!q.in_use.load(std::memory_order_relaxed)) {  // another destroy won
    host_mutex_unlock(q.lock);
    host_mutex_unlock(event_table_lock());
    return event_lenient() ? 0 : lv2_code(CELL_ESRCH);
  }
  // Mode 0 refuses while a receiver is inside; mode 1 goes on and wakes them with CELL_ECANCELED.
  if (mode == 0 && q.waiters > 0) {
    host_mutex_unlock(q.lock);
    host_mutex_unlock(event_table_lock());
    return lv2_code(CELL_EBUSY);
  }
  // Cleared before the broadcast, so receivers that wake find the queue gone instead of sleeping
  // again. From here new uses are refused, so the in-flight count can only fall.
  q.in_use.store(0, std::memory_order_release);
  q.destroying = 1;
  host_cond_broadcast(q.cond);
  host_mutex_unlock(q.lock);
  event_ports_disconnect_queue(static_cast<u32>(id));
  while (q.inflight.load(std::memory_order_acquire) != 0) {
    // The table lock is dropped while yielding so other threads can go on using the table;
    // destroying keeps the slot from being reused meanwhile.
    host_mutex_unlock(event_table_lock());
    host_thread_yield();
    host_mutex_lock(event_table_lock());
  }
  q.destroying = 0;
  host_mutex_unlock(event_table_lock());
  return 0;
}

i64 event_queue_receive(ppu_context* ctx) {
  const u64 qid = static_cast<u32>(ctx->gpr[3]);
  const u32 out = static_cast<u32>(ctx->gpr[4]);
  const u64 t = ctx->gpr[5];
  ppu_thread_gate_release();
  ppu_thread_mark_blocked(ctx->thread_id);
  const event_switches& sw = event_sw();
  if (VM_UNLIKELY(sw.verbose || sw.waitbt || sw.waitbt_every || sw.q23stack)) receive_reports(ctx, qid, t, sw);
  if (!event_queue_take_user(static_cast<u32>(qid))) {
    // Lets other threads run, so a guest retrying a missing queue in a loop does not take all the
    // processor time.
    host_thread_yield();
    return lv2_code(CELL_ESRCH);
  }
  const u32 q = static_cast<u32>(qid);
  event_queue& eq = g_event_queues[q - 1];
  lv2_event ev{};
  u32 rc = CELL_OK;
  host_mutex_lock(eq.lock);
  // Counted under the queue lock before any wait, so a mode 0 destroy finds this receiver and
  // refuses.
  eq.waiters++;
  auto gone = [&] { return eq.in_use.load(std::memory_order_relaxed) == 0; };
  if (eq.count == 0 && !gone() && synthesized(q, t == 0, sw, &ev)) {
    // a test hook answered the empty queue
  } else if (t == 0) {
    // Called once, only when this receive would otherwise have to wait. The loop below then
    // examines the queue afresh.
    if (eq.count == 0 && !gone() && !eq.cancelled && g_ppu_thread_spu_hooks.interp_frame_rerun)
      g_ppu_thread_spu_hooks.interp_frame_rerun(q, 0, nullptr);
    // Decided once on entry: if nothing has been pushed yet, this receive waits without limit even
    // if pushes follow.
    const bool kick = sw.kick_queue == q && eq.has_last.load(std::memory_order_relaxed);
    for (;;) {
      if (gone()) {
        rc = CELL_ECANCELED;
        break;
      }
      // Events still queued are delivered before a cancellation is reported, but after a destroy
      // they are not.
      if (eq.count > 0) {
        ev = take(eq);
        break;
      }
      if (eq.cancelled) {
        rc = CELL_ECANCELED;
        break;
      }
      if (kick) {
        // A wait that timed out can still race with a push, so the queue is tested again before
        // the old event is repeated.
        if (!host_cond_wait(eq.cond, eq.lock, sw.kick_ms) && eq.count == 0 && !gone() && !eq.cancelled) {
          ev = eq.last;
          if (g_kick_reports.take(EVENT_KICK_REPORTS))
            std::fprintf(stderr, "[evt] EVT_RECV_KICK: q=%u idle %lu ms -> re-delivered last event\n", q,
                         static_cast<unsigned long>(sw.kick_ms));
          break;
        }
      } else {
        // The loop repeats all tests after each wake, because another receiver may already have
        // taken the event.
        host_cond_wait(eq.cond, eq.lock, -1);
      }
    }
  } else if (t < EVENT_SHORT_WAIT_US) {
    // Timeouts below EVENT_SHORT_WAIT_US poll once and never sleep.
    if (eq.count > 0 && !gone()) {
      ev = take(eq);
    } else {
      rc = CELL_ETIMEDOUT;
    }
  } else {
    // One fixed deadline for the whole call, so wakes without an event do not extend the timeout.
    // The clamp bounds the value being converted.
    const i64 deadline = time_deadline_us(t < LV2_TIMEOUT_MAX_US ? t : LV2_TIMEOUT_MAX_US);
    for (;;) {
      if (gone()) {
        rc = CELL_ECANCELED;
        break;
      }
      if (eq.count > 0) {
        ev = take(eq);
        break;
      }
      if (eq.cancelled) {
        rc = CELL_ECANCELED;
        break;
      }
      // Asked only after the queue was tested, so an event that is already there wins over an
      // expired deadline.
      const i64 ms = wait_ms_left(deadline);
      if (ms == 0) {
        rc = CELL_ETIMEDOUT;
        break;
      }
      host_cond_wait(eq.cond, eq.lock, ms);
    }
  }
  // Read under the lock for the report; the count may change once the lock is released.
  const u32 left = eq.count;
  eq.waiters--;
  host_mutex_unlock(eq.lock);
  // The last use of eq: after this a destroy can finish and the slot can become another queue.
  // What follows uses only local copies.
  event_queue_release_user(q);
  // On failure neither the guest's event registers nor its buffer is written.
  if (rc != CELL_OK) return lv2_code(rc);
  ctx->gpr[4] = ev.source;
  ctx->gpr[5] = ev.data1;
  ctx->gpr[6] = ev.data2;
  ctx->gpr[7] = ev.data3;
  if (out != 0) put_event(out, ev);
  if (VM_UNLIKELY(sw.recv_all || sw.recv_queue != 0)) received_reports(ctx, q, ev, left, sw);
  return 0;
}

i64 event_queue_tryreceive(ppu_context* ctx) {
  const u32 q = static_cast<u32>(ctx->gpr[3]);
  const u32 array = static_cast<u32>(ctx->gpr[4]);
  const u64 asked = ctx->gpr[5];
  const u32 count_out = static_cast<u32>(ctx->gpr[6]);
  if (!event_queue_take_user(q)) return lv2_code(CELL_ESRCH);
  event_queue& eq = g_event_queues[q - 1];
  // A request for 0 events is treated as 1.
  const u64 n = asked < 1 ? 1 : asked;
  u32 taken = 0;
  host_mutex_lock(eq.lock);
  while (taken < n && eq.count > 0) {
    const lv2_event ev = take(eq);
    // The third event lands at array + 64. With a null array the events are still removed and
    // counted.
    if (array != 0) put_event(array + 32 * taken, ev);
    taken++;
  }
  host_mutex_unlock(eq.lock);
  event_queue_release_user(q);
  // An empty queue is not an error here: the count is 0 and the call succeeds.
  if (count_out != 0) be_store32(vm_ptr(count_out), taken);
  return 0;
}

i64 event_queue_drain(ppu_context* ctx) {
  const u32 q = static_cast<u32>(ctx->gpr[3]);
  if (!event_queue_take_user(q)) return lv2_code(CELL_ESRCH);
  event_queue& eq = g_event_queues[q - 1];
  host_mutex_lock(eq.lock);
  // Discards what is pending. Capacity and cancellation stay as they are, and no one is woken
  // because the queue is now empty.
  eq.head = eq.tail = eq.count = 0;
  host_mutex_unlock(eq.lock);
  event_queue_release_user(q);
  return 0;
}

// The in-flight use keeps the slot from being reused during the push. A missing queue and a full
// one both give -1.
i32 event_queue_send(u32 queue_id, u64 source, u64 data1, u64 data2, u64 data3) {
  if (!event_queue_take_user(queue_id)) return -1;
  const i32 rc = event_queue_push(queue_id - 1, {source, data1, data2, data3});
  event_queue_release_user(queue_id);
  return rc;
}

// The event carries the counter's value before the step: with counter 10 and step 5 it sends 10
// and leaves 15. The counter also advances when the queue is full; it stays unchanged only when
// the queue does not exist, which is the false result.
bool event_queue_send_counted(u32 queue_id, u64 source, u64 data1, u64 data2, u64* counter, u64 step) {
  if (!event_queue_take_user(queue_id)) return false;
  event_queue_push(queue_id - 1, {source, data1, data2, *counter});  // a full queue drops the tick
  *counter += step;
  event_queue_release_user(queue_id);
  return true;
}

u32 event_queue_find_by_key(u64 key) {
  // Key 0 means a queue without a key, so it never matches.
  if (key == 0) return 0;
  // Creation does not refuse a repeated key, so the lowest slot wins when several queues share
  // one.
  for (u32 i = 0; i < EVENT_QUEUES; i++)
    if (g_event_queues[i].in_use.load(std::memory_order_acquire) &&
        g_event_queues[i].key.load(std::memory_order_relaxed) == key)
      return i + 1;
  return 0;
}

// The flag stays set until event_queue_uncancel or a new creation in the slot, so later receives
// on an empty queue also fail instead of waiting.
void event_queue_cancel(u32 queue_id) {
  if (!valid_id(queue_id)) return;
  event_queue& q = g_event_queues[queue_id - 1];
  host_mutex_lock(event_table_lock());
  host_mutex_lock(q.lock);
  const bool live = q.in_use.load(std::memory_order_relaxed) != 0;
  if (live) {
    q.cancelled = 1;
    // All waiters must leave, so one signal would not do.
    host_cond_broadcast(q.cond);
  }
  host_mutex_unlock(q.lock);
  host_mutex_unlock(event_table_lock());
  if (live) std::fprintf(stderr, "[evt] queue %u cancelled (producer gone) -- waiters released\n", queue_id);
}

void event_queue_uncancel(u32 queue_id) {
  if (!valid_id(queue_id)) return;
  event_queue& q = g_event_queues[queue_id - 1];
  host_mutex_lock(event_table_lock());
  host_mutex_lock(q.lock);
  const bool was = q.in_use.load(std::memory_order_relaxed) != 0 && q.cancelled;
  // Nobody is woken: a receiver that has not yet seen the flag simply goes back to waiting.
  if (was) q.cancelled = 0;
  host_mutex_unlock(q.lock);
  host_mutex_unlock(event_table_lock());
  if (was) std::fprintf(stderr, "[evt] queue %u un-cancelled (producer attached again)\n", queue_id);
}

u32 event_queue_waiter_count(u32 queue_id) {
  if (!valid_id(queue_id)) return 0;
  event_init_once();
  event_queue& q = g_event_queues[queue_id - 1];
  host_mutex_lock(q.lock);
  // Counts receivers between entering the queue lock and leaving it, and gives 0 for a queue
  // already destroyed even while its receivers are still on their way out.
  const u32 n = q.in_use.load(std::memory_order_relaxed) ? q.waiters : 0;
  host_mutex_unlock(q.lock);
  return n;
}
