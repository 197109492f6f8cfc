// SPURS event ports: the map from port 0..63 to the attached kernel event queue, the
// job-chain completion list, and the attach and detach calls.
#include <cstdio>

#include "host/host.h"
#include "lv2/event.h"
#include "spurs/cellSpurs.h"
#include "spurs/spurs.h"
#include "spurs/spurs_internal.h"

namespace {

// Lowest free port in [first, end), or -1.
i32 free_port(u32 first, u32 end) {
  for (u32 p = first; p < end; p++)
    if (g_spurs_event_ports[p] == 0) return static_cast<i32>(p);
  return -1;
}

// A queue attached for the first time joins the completion list while it has room.
void list_completion_queue(u32 queue, u32 spurs) {
  if (queue == 0 || g_spurs_jobchain_count >= static_cast<i32>(SPURS_JOBCHAIN_QUEUES)) return;
  event_queue_uncancel(queue);
  for (i32 i = 0; i < g_spurs_jobchain_count; i++)
    if (g_spurs_jobchain_queues[i].queue == queue) return;
  g_spurs_jobchain_queues[g_spurs_jobchain_count++] = {queue, spurs};
}

}  // namespace

u32 spurs_event_port_queue(u32 port) {
  if (port >= SPURS_EVENT_PORTS) return 0;
  host_rwlock* lock = spurs_event_port_lock();
  host_rwlock_lock_shared(lock);
  const u32 queue = g_spurs_event_ports[port];
  host_rwlock_unlock_shared(lock);
  return queue;
}

i32 cellSpursAttachLv2EventQueue(u32 spurs, u32 queue, u32 port_addr, u32 dynamic) {
  if (spurs == 0 || port_addr == 0) return SPURS_ERR_NULL;
  host_rwlock* lock = spurs_event_port_lock();
  host_rwlock_lock_exclusive(lock);
  list_completion_queue(queue, spurs);
  u32 port = 0;
  if (dynamic != 0) {
    i32 p = free_port(SPURS_DYNAMIC_PORT_FIRST, SPURS_EVENT_PORTS);
    if (p < 0) p = free_port(0, SPURS_DYNAMIC_PORT_FIRST);
    if (p < 0) {
      host_rwlock_unlock_exclusive(lock);
      return SPURS_ERR_BUSY;
    }
    port = static_cast<u32>(p);
    // Through the store protocol: an SPU reservation on that line must see the write.
    spurs_guest_store8(port_addr, static_cast<u8>(port));
  } else {
    port = spurs_load8(port_addr);
    if (port >= SPURS_EVENT_PORTS) {
      host_rwlock_unlock_exclusive(lock);
      return SPURS_ERR_INVAL;
    }
    if (g_spurs_event_ports[port] != 0) {
      host_rwlock_unlock_exclusive(lock);
      return SPURS_ERR_BUSY;
    }
  }
  g_spurs_event_ports[port] = queue;
  host_rwlock_unlock_exclusive(lock);
  std::printf("[cellSpurs] AttachLv2EventQueue(queue=%u) port=%u%s\n", queue, port, dynamic != 0 ? " (dynamic)" : "");
  return 0;
}

i32 cellSpursDetachLv2EventQueue(u32 spurs, u32 port) {
  if (spurs == 0) return SPURS_ERR_NULL;
  host_rwlock* lock = spurs_event_port_lock();
  host_rwlock_lock_exclusive(lock);
  if (port < SPURS_EVENT_PORTS) g_spurs_event_ports[port] = 0;
  host_rwlock_unlock_exclusive(lock);
  std::printf("[cellSpurs] DetachLv2EventQueue(port=%u)\n", port);
  return 0;
}
