// SPU thread events, mailboxes and signals (see spu_thread_events.h).
//
// One reader-writer lock guards every thread port table and group port-queue table;
// connects take it exclusively and wake every waiter of its condition variable, so an
// SPU that sends an event before the PPU connected the port (it waits up to 200 ms)
// sees the connect at once. Mailbox and signal rings keep their own spin locks.
#include "spu/spu_thread_events.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <shared_mutex>

#include "guest_endian.h"
#include "host/host.h"
#include "lv2/event.h"
#include "lv2/lv2.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"
#include "spu/spu_channels.h"
#include "spu/spu_group_internal.h"
#include "spu/spu_hooks.h"
#include "spu/spu_limits.h"
#include "spu_ring.h"

namespace {

constexpr u32 PORT_WAIT_MS = SPU_PORT_WAIT_MS;
// Each failed poll in sys_spu_thread_write_spu_mb sleeps for 1 ms, so this count is also the
// approximate wait in milliseconds, and the log lines print it as such.
constexpr u32 MB_DRAIN_POLLS = SPU_MB_DRAIN_POLLS;
constexpr u32 THREAD_PORTS = SPU_THREAD_PORTS;
constexpr u32 SPU_PORTS = SPU_GROUP_PORTS;

std::shared_mutex g_port_lock;         // spu_port_lock
// The _any variant is needed because std::condition_variable works only with std::mutex, and the
// port tables use a shared_mutex.
std::condition_variable_any g_port_cond;

struct event_switches {
  bool mbox_trace;   // SPU_MBOXTRACE
  bool lsread_trace;  // SPU_LSREAD_TRACE
};
env_switch_table<event_switches> g_switches;
const event_switches& switches() {
  return g_switches.get([] { return event_switches{env_present("SPU_MBOXTRACE"), env_present("SPU_LSREAD_TRACE")}; });
}

diag_budget g_mbox_trace_lines, g_deliver_lines, g_spurs_drop_lines, g_snr_lines, g_mb_missing_lines, g_mb_busy_lines,
    g_mb_drained_lines, g_mb_live_lines, g_lsread_lines, g_lsread_chain_lines;

u32 arg32(const ppu_context* ctx, int r) { return static_cast<u32>(ctx->gpr[r]); }

// The count is a snapshot: the ring may change as soon as the lock is released.
u32 ring_size(spu_ring* r) {
  spu_ring_lock(r);
  const u32 n = r->count;
  spu_ring_unlock(r);
  return n;
}

// Pops the front word of the outbound mailbox: false when it is empty.
bool pop_out(spu_context* ctx, u32* word) {
  spu_ring* r = &ctx->out_mbox;
  spu_ring_lock(r);
  const bool had = r->count != 0;
  // The lock is released before spu_ring_pop, so the emptiness test holds only while nobody else
  // pops this ring between the two steps.
  spu_ring_unlock(r);
  if (had) *word = spu_ring_pop(r);
  return had;
}

void reply(spu_context* ctx, u32 result) {
  // The word goes in before the wake, so an SPU woken by it finds the answer waiting.
  spu_ring_push(&ctx->in_mbox, result);
  spu_wake(ctx);
}

// The queue of a thread's port (its port table, then its group's port-queue table): 0
// when neither has one. Under the port lock.
u32 port_queue_locked(u32 thread_id, u32 group_id, u32 port, bool* thread_exists) {
  const spu_thread_slot* t = spu_thread_find(thread_id);
  *thread_exists = t != nullptr;
  if (t) {
    // Clamps the signed count to the table size before the scan. An entry whose queue is 0 counts
    // as unconnected and lets the search fall through to the group.
    const u32 n = t->port_count < static_cast<i32>(THREAD_PORTS) ? static_cast<u32>(t->port_count) : THREAD_PORTS;
    for (u32 i = 0; i < n; i++)
      if (t->ports[i].port == port && t->ports[i].queue != 0) return t->ports[i].queue;
  }
  // A thread that exists is looked up through its own group; the caller's group_id is used only
  // when the thread is gone. The range check keeps ports beyond the table from indexing it.
  const spu_group_slot* g = spu_group_find(t ? t->group : group_id);
  return g && port < SPU_PORTS ? g->port_queue[port] : 0;
}

// Step 2 of the event send: an event-flag request (top byte 0x80, or 0xC0 without reply).
int event_flag_request(spu_context* ctx, u32 word) {
  // This stands when the mailbox is empty or the bit number exceeds 63. The pop comes first in the
  // test, so a bad bit number still consumes the mailbox word.
  u32 result = CELL_EINVAL;
  u32 flag = 0;
  if (pop_out(ctx, &flag) && (word & 0xFFFFFF) <= 63) {
    ppu_context c{};
    c.gpr[3] = flag;
    // The low 24 bits give a bit number, not a mask: 0x80000005 sets bit 5, mask 0x20, in the flag
    // named by the mailbox word and replies. 0xC0000005 does the same without a reply.
    c.gpr[4] = 1ull << (word & 0xFFFFFF);
    result = static_cast<u32>(event_flag_set(&c));
  }
  if ((word >> 24) == 0x80) reply(ctx, result);
  return 1;
}

// Step 4: a user event through the port's queue.
int user_event(spu_context* ctx, u32 word) {
  // Bits 24 to 29 hold the port and bit 30 suppresses the reply: 0x05000123 is port 5, data 0x123,
  // with an answer, and 0x45000123 is the same event without one. The caller has already turned
  // away words with bit 31 set.
  const u32 port = (word >> 24) & 0x3F;
  const bool no_reply = word >= 0x40000000;
  u32 data3 = 0;
  u32 result = CELL_EINVAL;
  if (pop_out(ctx, &data3)) {
    u32 queue = 0;
    if (ctx->group_id != 0) {
      std::unique_lock<std::shared_mutex> guard(g_port_lock);
      // Fixed once before the loop, so wake-ups from connects to other ports do not lengthen the
      // wait. The wait itself releases the lock, which lets the connecting thread take it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PORT_WAIT_MS);
      for (;;) {
        bool exists = false;
        queue = port_queue_locked(ctx->thread_id, ctx->group_id, port, &exists);
        // A thread that no longer exists ends the wait at once with whatever its group offers,
        // since no connect to it can arrive.
        if (queue != 0 || !exists) break;
        if (g_port_cond.wait_until(guard, deadline) == std::cv_status::timeout) {
          // One last look after the timeout, because a connect may have been recorded just as the
          // deadline passed.
          queue = port_queue_locked(ctx->thread_id, ctx->group_id, port, &exists);
          break;
        }
      }
    } else if (g_spu_spurs_hooks.event_port_queue) {
      queue = g_spu_spurs_hooks.event_port_queue(port);
    }
    if (queue == 0 || !event_queue_exists(queue)) {
      result = CELL_ENOTCONN;
    } else {
      // The send and the answer under the slot's mailbox lock: a PPU woken by the event
      // that writes the next mailbox word at once must find the answer already there
      // (and wait behind it), or the SPU would read that word as its answer.
      spu_thread_slot* t = ctx->group_id != 0 ? spu_thread_find(ctx->thread_id) : nullptr;
      std::unique_lock<std::mutex> slot_guard;
      if (t) slot_guard = std::unique_lock<std::mutex>(t->mb_lock);
      // The port fills the upper half and the low 24 bits of the word the lower: port 5 with 0x123
      // gives 0x0000000500000123.
      const u64 data2 = static_cast<u64>(port) << 32 | (word & 0xFFFFFF);
      // Every failure of the send is reported to the SPU as CELL_EBUSY, whatever the queue
      // returned.
      result = event_queue_send(queue, SPU_EVENT_USER_SOURCE, ctx->thread_id, data2, data3) == 0 ? CELL_OK : CELL_EBUSY;
      if (!no_reply) reply(ctx, result);
      return 1;
    }
  }
  if (!no_reply) reply(ctx, result);
  return 1;
}

// The LS of a thread for the LS calls: its owned context's or its private LS.
u8* ls_for(u32 thread_id) { return spu_thread_ls_of(thread_id); }

bool size_ok(u32 size) { return size == 1 || size == 2 || size == 4 || size == 8; }

}  // namespace

// ---- Ports and queues -------------------------------------------------------------------

i64 sys_spu_thread_connect_event(ppu_context* ctx) {
  const u32 id = arg32(ctx, 3), queue = arg32(ctx, 4), type = arg32(ctx, 5), port = arg32(ctx, 6);
  spu_thread_slot* t = spu_thread_find(id);
  if (t == nullptr) {
    std::printf("[SPU] thread_connect_event tid=0x%X queue=0x%X et=0x%X spup=0x%X%s\n", id, queue, type, port,
                " (thread not found)");
    return lv2_code(CELL_ESRCH);
  }
  {
    std::unique_lock<std::shared_mutex> guard(g_port_lock);
    // Only the first connection is remembered here. spu_ppu_mbox_deliver falls back to it when a
    // word's top byte matches no connected port.
    if (t->first_queue == 0) {
      t->first_queue = queue;
      t->first_port = port;
    }
    const u32 n = t->port_count < static_cast<i32>(THREAD_PORTS) ? static_cast<u32>(t->port_count) : THREAD_PORTS;
    u32 i = 0;
    while (i < n && t->ports[i].port != port) i++;
    // Connecting a port again replaces its queue in place, so a port number appears at most once
    // in the table.
    if (i < n) t->ports[i].queue = queue;
    else if (n < THREAD_PORTS) t->ports[t->port_count++] = {port, queue};
    // With eight entries the connection is not recorded: events on the port fall back
    // to the group's port-queue table.
  }
  // All waiters are woken because they may be waiting for different threads or ports, and each
  // checks its own again.
  g_port_cond.notify_all();
  std::printf("[SPU] thread_connect_event tid=0x%X queue=0x%X et=0x%X spup=0x%X%s\n", id, queue, type, port, "");
  return 0;
}

i64 sys_spu_thread_group_connect_event(ppu_context* ctx) {
  const u32 id = arg32(ctx, 3), queue = arg32(ctx, 4);
  {
    std::unique_lock<std::shared_mutex> guard(g_port_lock);
    spu_group_slot* g = spu_group_find(id);
    if (g == nullptr) return lv2_code(CELL_ESRCH);
    g->event_queue = queue;
  }
  g_port_cond.notify_all();
  std::printf("[SPU] group_connect_event group=0x%X queue=0x%X\n", id, queue);
  return 0;
}

// Clears only the group's event queue; its port-queue table stays as it was. An unknown group also
// returns 0.
i64 sys_spu_thread_group_disconnect_event(ppu_context* ctx) {
  const u32 id = arg32(ctx, 3);
  std::unique_lock<std::shared_mutex> guard(g_port_lock);
  if (spu_group_slot* g = spu_group_find(id)) {
    g->event_queue = 0;
    std::printf("[SPU] group_disconnect_event group=0x%X\n", id);
  }
  return 0;
}

i64 sys_spu_thread_group_connect_event_all_threads(ppu_context* ctx) {
  const u32 id = arg32(ctx, 3), queue = arg32(ctx, 4), out = arg32(ctx, 6);
  const u64 mask = ctx->gpr[5];
  u32 chosen = SPU_PORTS;
  {
    std::unique_lock<std::shared_mutex> guard(g_port_lock);
    spu_group_slot* g = spu_group_find(id);
    if (g == nullptr) return lv2_code(CELL_ESRCH);
    if (mask == 0) return lv2_code(CELL_EINVAL);
    if (out == 0) return lv2_code(CELL_EFAULT);
    // Takes the lowest port that is both allowed by the mask and free: with mask 0x6 and port 1 in
    // use, port 2 is chosen. SPU_PORTS, one past the last port, means none was found.
    for (u32 p = 0; p < SPU_PORTS && chosen == SPU_PORTS; p++)
      if ((mask >> p & 1) != 0 && g->port_queue[p] == 0) chosen = p;
    if (chosen == SPU_PORTS) return lv2_code(CELL_EISCONN);
    g->port_queue[chosen] = queue;
  }
  // The guest learns the chosen port as a single byte, written after the lock is released so that
  // no guest memory access happens under it.
  vm_store8_hle(out, static_cast<u8>(chosen));
  g_port_cond.notify_all();
  return 0;
}

// ---- LS, signals and the configuration word ----------------------------------------------

i64 sys_spu_thread_write_ls(ppu_context* ctx) {
  const u32 id = arg32(ctx, 3), offset = arg32(ctx, 4), size = arg32(ctx, 6);
  const u64 value = ctx->gpr[5];
  if (spu_thread_find(id) == nullptr) return lv2_code(CELL_ESRCH);
  // The sum is made in 64 bits: offset 0xFFFFFFFF with size 1 would wrap to 0 in 32 bits and pass
  // the check.
  if (static_cast<u64>(offset) + size > SPU_LS_SIZE) return lv2_code(CELL_EINVAL);
  u8* ls = ls_for(id);
  if (ls == nullptr) return lv2_code(CELL_ENOMEM);
  if (!size_ok(size)) return lv2_code(CELL_EINVAL);
  // Stores the low bytes of the value in big-endian order: with size 4 and value 0x11223344, the
  // first byte shifts by 24 and writes 0x11.
  for (u32 i = 0; i < size; i++) ls[offset + i] = static_cast<u8>(value >> (8 * (size - 1 - i)));
  return 0;
}

i64 sys_spu_thread_read_ls(ppu_context* ctx) {
  const u32 id = arg32(ctx, 3), offset = arg32(ctx, 4), out = arg32(ctx, 5), size = arg32(ctx, 6);
  const bool fits = static_cast<u64>(offset) + size <= SPU_LS_SIZE;
  const event_switches& sw = switches();
  // The snapshot hook is asked before the thread lookup, so an id it recognises needs no thread
  // slot. This path reads at most eight bytes, whatever size was requested.
  if (g_spu_spurs_hooks.job_ls_snapshot && out != 0 && fits) {
    if (const u8* snap = g_spu_spurs_hooks.job_ls_snapshot(id)) {
      const u32 n = size < 8 ? size : 8;
      u64 v = 0;
      for (u32 i = 0; i < n; i++) v = v << 8 | snap[offset + i];
      vm_store64_hle(out, v);
      if (sw.lsread_trace && g_lsread_chain_lines.take(8))
        std::fprintf(stderr, "[spu-readls] chain 0x%08X off=0x%05X -> 0x%llX\n", id, offset, static_cast<unsigned long long>(v));
      return 0;
    }
  }
  if (spu_thread_find(id) == nullptr || out == 0) return lv2_code(CELL_ESRCH);
  if (!fits) return lv2_code(CELL_EINVAL);
  u8* ls = ls_for(id);
  if (ls == nullptr) return lv2_code(CELL_ENOMEM);
  if (!size_ok(size)) return lv2_code(CELL_EINVAL);
  u64 v = 0;
  for (u32 i = 0; i < size; i++) v = v << 8 | ls[offset + i];
  // The result is stored as a full 64-bit word whatever the size: a 2-byte read of 12 34 writes
  // 0x1234, zero-extended.
  vm_store64_hle(out, v);
  if (sw.lsread_trace && g_lsread_lines.take(12)) {
    char caller[128];
    ppu_func_name_of_host_ra(caller, sizeof caller);
    std::fprintf(stderr, "[spu-readls] tid=0x%08X off=0x%05X size=%u from %s\n", id, offset, size, caller);
  }
  return 0;
}

i64 sys_spu_thread_write_snr(ppu_context* ctx) {
  const u32 id = arg32(ctx, 3), reg = arg32(ctx, 4), value = arg32(ctx, 5);
  if (reg > 1) return lv2_code(CELL_EINVAL);
  spu_thread_slot* t = spu_thread_find(id);
  if (t == nullptr) {
    const i32 rc = g_spu_spurs_hooks.post_snr ? g_spu_spurs_hooks.post_snr(id, reg, value) : -1;
    return rc == 0 ? 0 : lv2_code(CELL_ESRCH);
  }
  spu_context* c = t->context;
  if (c == nullptr) return 0;  // a worker or handler thread has no signal registers to reach
  spu_ring* r = reg == 0 ? &c->snr1 : &c->snr2;
  // Bit 0 of the configuration word selects OR mode for snr1 and bit 1 for snr2, which is why
  // sys_spu_thread_set_spu_cfg refuses values above 3.
  const bool or_mode = (t->spu_cfg >> reg & 1) != 0;
  spu_ring_lock(r);
  const bool merge = or_mode && r->count != 0;
  if (merge) {
    // In OR mode an unread signal absorbs the new bits: 0x1 followed by 0x4 leaves one word, 0x5.
    // The front copy must change with the slot under the same lock, or readers of the two would
    // disagree.
    r->slots[r->head] |= value;
    r->front = r->slots[r->head];
  }
  spu_ring_unlock(r);
  if (!merge) spu_ring_push(r, value);
  spu_wake(c);
  if (g_snr_lines.take(12))
    std::printf("[SPU] write_snr tid=0x%X snr%u <- 0x%08X (%s)\n", id, reg + 1, value, or_mode ? "OR" : "overwrite");
  return 0;
}

i64 sys_spu_thread_set_spu_cfg(ppu_context* ctx) {
  const u32 id = arg32(ctx, 3);
  const u64 value = ctx->gpr[4];
  if (value > 3) return lv2_code(CELL_EINVAL);
  spu_thread_slot* t = spu_thread_find(id);
  if (t == nullptr) return lv2_code(CELL_ESRCH);
  t->spu_cfg = value;
  return 0;
}

i64 sys_spu_thread_get_spu_cfg(ppu_context* ctx) {
  const u32 id = arg32(ctx, 3), out = arg32(ctx, 4);
  const spu_thread_slot* t = spu_thread_find(id);
  if (t == nullptr) return lv2_code(CELL_ESRCH);
  if (out != 0) vm_store64_hle(out, t->spu_cfg);
  // The value is also returned in r4, so a caller that passes a null pointer still receives it.
  ctx->gpr[4] = t->spu_cfg;
  return 0;
}

// ---- The inbound mailbox -----------------------------------------------------------------

i64 sys_spu_thread_write_spu_mb(ppu_context* ctx) {
  const u32 id = arg32(ctx, 3), value = arg32(ctx, 4);
  spu_thread_slot* t = spu_thread_find(id);
  if (t == nullptr) {
    if (g_mb_missing_lines.take(8))
      std::printf("[SPU] write_spu_mb: thread 0x%X not found -- dropping the word and reporting CELL_OK, as the "
                  "unimplemented stub did\n",
                  id);
    return 0;
  }
  // Each round takes the lock again and looks up the context again, because the run may end or be
  // replaced during the sleep. The word then goes to the new context or is kept for the next run.
  for (u32 polls = 0;; polls++) {
    std::unique_lock<std::mutex> guard(t->mb_lock);
    spu_context* target = t->published_context.load(std::memory_order_acquire);
    if (target == nullptr) target = t->context;
    if (target == nullptr) {
      // No live context: the word waits for the next run, which starts on the slot's own
      // host thread, as group start runs it (never on this thread's stack: the run may
      // wait for a later word from this caller).
      t->pending_mb = value;
      guard.unlock();
      std::printf("[SPU] write_spu_mb tid=0x%X val=0x%08X%s\n", id, value,
                  t->handler ? " -> re-running worker" : " (no fallback: queued only)");
      if (t->handler) spu_thread_rerun_handler(t);
      return 0;
    }
    // A word is delivered only into an empty mailbox, so one the SPU has not read is never joined
    // by another from here. Answers pushed by user_event under the same lock are respected in the
    // same way.
    if (ring_size(&target->in_mbox) == 0) {
      if (polls != 0 && g_mb_drained_lines.take(8))
        std::printf("[SPU] write_spu_mb tid=0x%X: waited %d ms for the mailbox to drain\n", id, static_cast<int>(polls));
      if (g_mb_live_lines.take(32)) std::printf("[SPU] write_spu_mb tid=0x%X val=0x%08X -> live worker\n", id, value);
      spu_ring_push(&target->in_mbox, value);
      spu_wake(target);
      return 0;
    }
    // Tested after the empty check, so the final sleep is still followed by one more chance to
    // deliver. On CELL_EBUSY the word has not been queued.
    if (polls == MB_DRAIN_POLLS) {
      if (g_mb_busy_lines.take(8))
        std::printf("[SPU] write_spu_mb tid=0x%X val=0x%08X -> BUSY after %d ms (mailbox still holds 0x%08X)\n", id, value,
                    static_cast<int>(polls), target->in_mbox.front);
      return lv2_code(CELL_EBUSY);
    }
    // The SPU is woken so it can read the old word, and the lock is released before sleeping so
    // that user_event can take it meanwhile.
    spu_wake(target);
    guard.unlock();
    host_sleep_ms(1);
  }
}

// ---- The hooks ---------------------------------------------------------------------------

int spu_ppu_event_send(spu_context* ctx, u32 word) {
  // Routes by the top byte: 0x80 and 0xC0 are event-flag requests, values below 0x80 are user
  // events, and the rest return 0. Without a group, only user events are accepted.
  const u32 top = word >> 24;
  if (ctx->group_id == 0) {
    if ((word & 0x80000000u) != 0) return 0;
    const u32 port = top & 0x3F;
    // Checked before user_event runs, so for an unbound port the outbound mailbox keeps its word
    // and no reply is pushed.
    if (g_spu_spurs_hooks.event_port_queue == nullptr || g_spu_spurs_hooks.event_port_queue(port) == 0) {
      if (g_spurs_drop_lines.take(16))
        std::fprintf(stderr, "[spu-evt] SPURS user event on unbound port %u dropped (img=%d value=0x%08X)\n", port,
                     ctx->resv.image_id, word);
      return 0;
    }
  }
  if (top == 0x80 || top == 0xC0) return event_flag_request(ctx, word);
  if ((word & 0x80000000u) != 0) return 0;
  return user_event(ctx, word);
}

void spu_ppu_mbox_deliver(u32 group_id, u32 thread_id, u32 interrupt, u32 word) {
  u32 queue = 0;
  bool found = false;
  {
    // A shared lock is enough because the tables are only read; several SPUs can deliver at once.
    // It is released before the send, so the queue call never runs under it.
    std::shared_lock<std::shared_mutex> guard(g_port_lock);
    if (const spu_thread_slot* t = spu_thread_find(thread_id)) {
      found = true;
      const u32 n = t->port_count < static_cast<i32>(THREAD_PORTS) ? static_cast<u32>(t->port_count) : THREAD_PORTS;
      for (u32 i = 0; i < n && queue == 0; i++)
        if (t->ports[i].port == word >> 24) queue = t->ports[i].queue;
      // Fallback order: the port named by the word's top byte, then the thread's first connection,
      // then its group's event queue. With none of them, the word is dropped below.
      if (queue == 0) queue = t->first_queue;
      if (queue == 0) {
        const spu_group_slot* g = spu_group_find(t->group);
        queue = g ? g->event_queue : 0;
      }
    } else if (const spu_group_slot* g = spu_group_find(group_id)) {
      queue = g->event_queue;
    }
  }
  if (switches().mbox_trace && g_mbox_trace_lines.take(64))
    std::fprintf(stderr, "[SPU->PPU] deliver? spu=0x%X intr=%d val=0x%08X q=%u (thread %s)\n", thread_id,
                 static_cast<int>(interrupt), word, queue, found ? "found" : "MISSING");
  if (queue == 0) return;
  // The source carries the thread id in its upper half and 2 for the interrupt mailbox or 1 for
  // the plain one: thread 0x100 with an interrupt gives 0x0000010000000002.
  event_queue_send(queue, static_cast<u64>(thread_id) << 32 | (interrupt ? 2 : 1), word, 0, 0);
  if (g_deliver_lines.take(32))
    std::printf("[SPU->PPU] mbox deliver spu=0x%X intr=%d val=0x%08X -> q=%u\n", thread_id, static_cast<int>(interrupt),
                word, queue);
}

void spu_thread_events_reset_for_tests() {
  g_switches.reset();
  for (diag_budget* b : {&g_mbox_trace_lines, &g_deliver_lines, &g_spurs_drop_lines, &g_snr_lines, &g_mb_missing_lines,
                         &g_mb_busy_lines, &g_mb_drained_lines, &g_mb_live_lines, &g_lsread_lines, &g_lsread_chain_lines})
    b->seen.store(0);
}
