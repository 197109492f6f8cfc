// Where the socket layer meets the relay client: the relay UDP socket (the first bound
// P2P datagram socket) with the client's send hook, and the relayed-accept queue that
// the client's accept hook fills and accept, poll and select read.
#include <mutex>

#include "host/host.h"
#include "net/net_internal.h"
#include "net/qrrl.h"

namespace {

std::mutex g_relay_udp_lock;  // the relay UDP id, with the hook that goes with it
i32 g_relay_udp_id = -1;

// The relayed-accept queue has its own lock; it is never held while calling the relay
// client (which takes the relay lock).
std::mutex g_queue_lock;
sys_net_queued_stream g_queue[NET_ACCEPT_QUEUE];
u32 g_queued = 0;

}  // namespace

i32 sys_net_relay_udp_id() {
  std::lock_guard<std::mutex> hold(g_relay_udp_lock);
  return g_relay_udp_id;
}

void sys_net_relay_udp_offer(i32 id) {
  {
    std::lock_guard<std::mutex> hold(g_relay_udp_lock);
    if (g_relay_udp_id != -1) return;
    g_relay_udp_id = id;
  }
  qrrl_set_udp_send(sys_net_relay_udp_send);
}

void sys_net_relay_udp_drop(i32 id) {
  {
    std::lock_guard<std::mutex> hold(g_relay_udp_lock);
    if (g_relay_udp_id == -1 || (id != -1 && g_relay_udp_id != id)) return;
    g_relay_udp_id = -1;
  }
  qrrl_set_udp_send(nullptr);
}

i32 sys_net_relay_udp_send(const u8* data, u32 length, const u8* ipv4, u16 port) {
  sys_net_slot slot;
  if (!sys_net_slot_get(sys_net_relay_udp_id(), &slot)) return -1;
  return static_cast<i32>(host_socket_send(slot.host, data, length, ipv4, port));
}

void sys_net_relay_accept_hook(i64 host_socket, const u8* ipv4, u16 port) {
  {
    std::lock_guard<std::mutex> hold(g_queue_lock);
    if (g_queued < NET_ACCEPT_QUEUE) {
      sys_net_queued_stream& e = g_queue[g_queued++];
      e.host = host_socket;
      for (int i = 0; i < 4; i++) e.ipv4[i] = ipv4 != nullptr ? ipv4[i] : 0;
      e.port = port;
      return;
    }
  }
  host_socket_close(host_socket);
}

bool sys_net_accept_queue_take(sys_net_queued_stream* out) {
  std::lock_guard<std::mutex> hold(g_queue_lock);
  if (g_queued == 0) return false;
  *out = g_queue[0];
  for (u32 i = 1; i < g_queued; i++) g_queue[i - 1] = g_queue[i];
  g_queued--;
  return true;
}

u32 sys_net_accept_queue_count() {
  std::lock_guard<std::mutex> hold(g_queue_lock);
  return g_queued;
}

void sys_net_accept_queue_clear() {
  sys_net_queued_stream e;
  while (sys_net_accept_queue_take(&e)) host_socket_close(e.host);
}
