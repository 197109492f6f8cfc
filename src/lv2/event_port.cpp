// Event ports: guest code's way to send into a queue. A send on a port that was never
// created, while the queue of the same number exists, is routed into that queue (with
// source 0) unless QOPH_NO_PORTROUTE is set: games send on such ports.
#include "host/host.h"
#include "lv2/event_internal.h"

#include <cstdio>

#include "guest_endian.h"
#include "lv2/ppu_thread.h"
#include "ppu/ppu_diag.h"
#include "ppu/vm.h"

namespace {

// One mark per port number modulo 8, so that a stack is dumped once for each mark; ports 1 and 9
// share one.
std::atomic<u32> g_send_stack_seen[8];

bool valid_port(u64 p) { return p >= 1 && p <= EVENT_PORTS; }

// With QOPH_EVT_LENIENT set, a failure is answered as success. Destroy and disconnect use it;
// connect and send report their errors regardless.
u64 lenient_or(u32 code) { return event_lenient() ? 0 : static_cast<u64>(lv2_code(code)); }

}  // namespace

// The caller holds the table lock.
void event_ports_reset() {
  for (event_port& p : g_event_ports) p = {0, 0, 0, 0};
  for (auto& s : g_send_stack_seen) s.store(0);
}

// The ports stay in use, so a later send on one answers ENOTCONN and it can be connected again.
// Ports without a connection hold 0, which is no queue id.
void event_ports_disconnect_queue(u32 q) {
  for (event_port& p : g_event_ports)
    if (p.queue == q) p.queue = 0;
}

i64 event_port_create(ppu_context* ctx) {
  const u32 out = static_cast<u32>(ctx->gpr[3]);
  host_mutex_lock(event_table_lock());
  u32 id = 0;
  for (u32 i = 0; i < EVENT_PORTS; i++) {
    if (g_event_ports[i].in_use) continue;
    // In use, type from r4, name from r5, not connected. The name keeps all 64 bits, as it becomes
    // the source word of the events.
    g_event_ports[i] = {1, static_cast<u32>(ctx->gpr[4]), ctx->gpr[5], 0};
    id = i + 1;
    break;
  }
  host_mutex_unlock(event_table_lock());
  if (id == 0) return lv2_code(CELL_EAGAIN);
  if (out != 0) be_store32(vm_ptr(out), id);
  std::fprintf(stderr, "[evt] port_create -> id=%u type=%d name=0x%llX\n", id, static_cast<int>(ctx->gpr[4]),
               static_cast<unsigned long long>(ctx->gpr[5]));
  return 0;
}

i64 event_port_destroy(ppu_context* ctx) {
  const u64 p = static_cast<u32>(ctx->gpr[3]);
  if (!valid_port(p)) return static_cast<i64>(lenient_or(CELL_ESRCH));
  host_mutex_lock(event_table_lock());
  const bool live = g_event_ports[p - 1].in_use != 0;
  // A port that is still connected goes too, and its connection with it.
  if (live) g_event_ports[p - 1] = {0, 0, 0, 0};
  host_mutex_unlock(event_table_lock());
  return live ? 0 : static_cast<i64>(lenient_or(CELL_ESRCH));
}

// Looks up both ends and connects them under one hold of the table lock, so the queue cannot be
// destroyed in between. A port has one queue at most, but several ports may share a queue.
i64 event_port_connect_local(ppu_context* ctx) {
  const u64 p = static_cast<u32>(ctx->gpr[3]);
  const u64 q = static_cast<u32>(ctx->gpr[4]);
  if (!valid_port(p) || q < 1 || q > EVENT_QUEUES) return lv2_code(CELL_ESRCH);
  std::fprintf(stderr, "[evt] port_connect(port=%u -> queue=%u)\n", static_cast<u32>(p), static_cast<u32>(q));
  host_mutex_lock(event_table_lock());
  event_port& port = g_event_ports[p - 1];
  u32 rc = CELL_OK;
  if (!port.in_use || !g_event_queues[q - 1].in_use.load(std::memory_order_relaxed)) {
    rc = CELL_ESRCH;
  } else if (port.queue != 0) {
    rc = CELL_EISCONN;
  } else {
    port.queue = static_cast<u32>(q);
  }
  host_mutex_unlock(event_table_lock());
  if (rc != CELL_OK) return lv2_code(rc);
  std::fprintf(stderr, "[evt] port_connect_local(port=%u -> q=%u)\n", static_cast<u32>(p), static_cast<u32>(q));
  return 0;
}

// A port without a connection answers ENOTCONN, a missing one ESRCH, unless lenient_or turns them
// into success.
i64 event_port_disconnect(ppu_context* ctx) {
  const u64 p = static_cast<u32>(ctx->gpr[3]);
  if (!valid_port(p)) return static_cast<i64>(lenient_or(CELL_ESRCH));
  host_mutex_lock(event_table_lock());
  event_port& port = g_event_ports[p - 1];
  u32 rc = CELL_OK;
  if (!port.in_use) {
    rc = CELL_ESRCH;
  } else if (port.queue == 0) {
    rc = CELL_ENOTCONN;
  } else {
    port.queue = 0;
  }
  host_mutex_unlock(event_table_lock());
  return rc == CELL_OK ? 0 : static_cast<i64>(lenient_or(rc));
}

// r3 is the port, r4 to r6 the data words. There are four ways out under the table lock: a
// connected port sends to its queue, an unconnected one answers ENOTCONN, a port not in use is
// routed to the queue of its number, and otherwise the answer is ESRCH.
i64 event_port_send(ppu_context* ctx) {
  const u64 p = static_cast<u32>(ctx->gpr[3]);
  const u64 d1 = ctx->gpr[4], d2 = ctx->gpr[5], d3 = ctx->gpr[6];
  const event_switches& sw = event_sw();
  if (VM_UNLIKELY(sw.verbose))
    std::fprintf(stderr, "[evt] port_send(port=%u data=0x%llX/0x%llX/0x%llX)\n", static_cast<u32>(p),
                 static_cast<unsigned long long>(d1), static_cast<unsigned long long>(d2),
                 static_cast<unsigned long long>(d3));
  if (VM_UNLIKELY(sw.send_stack) && g_send_stack_seen[p % 8].exchange(1) == 0) ppu_guest_callstack_dump("evt-send");
  if (!valid_port(p)) return lv2_code(CELL_ESRCH);

  host_mutex_lock(event_table_lock());
  // A copy, because the name is still needed after the table lock is released, when the port may
  // already be destroyed.
  const event_port port = g_event_ports[p - 1];
  if (port.in_use && port.queue != 0) {
    const u32 c = port.queue;
    if (c > EVENT_QUEUES || !g_event_queues[c - 1].in_use.load(std::memory_order_relaxed)) {
      host_mutex_unlock(event_table_lock());
      return lv2_code(CELL_ESRCH);
    }
    event_queue& q = g_event_queues[c - 1];
    // Counted before the table lock is released, so that the queue's slot is not reused while the
    // push runs outside it. event_queue_release_user below must follow on every path.
    q.inflight.fetch_add(1, std::memory_order_relaxed);
    host_mutex_unlock(event_table_lock());
    if (VM_UNLIKELY(sw.verbose))
      std::fprintf(stderr, "[evt] port_send(port=%u) -> queue id=%d (source=0x%llX)\n", static_cast<u32>(p),
                   static_cast<int>(c), static_cast<unsigned long long>(port.name));
    u32 rc = CELL_OK;
    const u32 words[3] = {static_cast<u32>(d1), static_cast<u32>(d2), static_cast<u32>(d3)};
    // The hook may be unset. It gets the low 32 bits of each data word; a nonzero answer means it
    // took the event, so nothing is pushed and the send succeeds.
    const bool taken = g_ppu_thread_spu_hooks.interp_frame_rerun &&
                       g_ppu_thread_spu_hooks.interp_frame_rerun(c, words[1], words) != 0;
    if (!taken && event_queue_push(c - 1, {port.name, d1, d2, d3}) != 0) {
      // The push answers -1 both for a full and for a destroyed queue; the in-use word tells
      // which.
      if (!q.in_use.load(std::memory_order_relaxed)) {
        rc = CELL_ESRCH;
      } else {
        std::fprintf(stderr, "[evt] port_send(port=%u): queue %d FULL -> EBUSY%c", static_cast<u32>(p),
                     static_cast<int>(c), '\n');
        rc = CELL_EBUSY;
      }
    }
    event_queue_release_user(c);
    return rc == CELL_OK ? 0 : lv2_code(rc);
  }
  if (port.in_use) {
    host_mutex_unlock(event_table_lock());
    std::fprintf(stderr, "[evt] port_send(port=%u): NOT CONNECTED to any queue\n", static_cast<u32>(p));
    return lv2_code(CELL_ENOTCONN);
  }
  // Reached only when the port is not in use, so one that was created but not connected is never
  // routed. With no port 3 and a live queue 3, a send on port 3 lands in queue 3. A destroyed port
  // looks the same as one never created.
  if (p <= EVENT_QUEUES && !sw.no_portroute && g_event_queues[p - 1].in_use.load(std::memory_order_relaxed)) {
    g_event_queues[p - 1].inflight.fetch_add(1, std::memory_order_relaxed);
    host_mutex_unlock(event_table_lock());
    const i32 rc = event_queue_push(static_cast<u32>(p - 1), {0, d1, d2, d3});
    std::fprintf(stderr,
                 "[evt] port_send(port=%u): port inactive -> ROUTED real event to queue id=%u "
                 "(data=0x%llX/0x%llX/0x%llX) rc=%d\n",
                 static_cast<u32>(p), static_cast<u32>(p), static_cast<unsigned long long>(d1),
                 static_cast<unsigned long long>(d2), static_cast<unsigned long long>(d3), rc);
    event_queue_release_user(static_cast<u32>(p));
    return rc == 0 ? 0 : lv2_code(CELL_EBUSY);
  }
  host_mutex_unlock(event_table_lock());
  std::fprintf(stderr, "[evt] port_send(port=%u): port NOT ACTIVE\n", static_cast<u32>(p));
  return lv2_code(CELL_ESRCH);
}
