// The socket calls that create, connect and close sockets: socket, close, bind,
// listen, accept, connect and shutdown, over one host socket per guest socket id. The
// P2P types (6 and 10) are ordinary host sockets bound to the one P2P port, where the
// relay client joins in.
#include <cstdio>

#include "host/host.h"
#include "net/net_internal.h"
#include "net/qrrl.h"
#include "ppu/store_protocol.h"

namespace {

// Turns guest socket calls into host socket calls, with the slot table linking a guest id to its
// host socket. Each call on an existing socket takes a copy of the slot, works on the host socket
// through that copy, and writes changes back through the slot setters. Host failures come back as
// negative numbers and are turned into guest errors on return. P2P sockets take extra steps in
// bind, listen, accept and connect, where a relayed connection can stand in for a direct one.
constexpr u32 k_einval = 22;
constexpr u32 k_enomem = 12;
constexpr u32 k_efault = 14;
constexpr u32 k_eagain = 35;
constexpr u32 k_einprogress = 36;
constexpr u32 k_econnrefused = 61;

bool is_type(i32 type) { return type == 1 || type == 2 || type == 6 || type == 10; }

void print_ip(char* out, std::size_t size, const u8 ip[4]) {
  std::snprintf(out, size, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
}

// Waits for a blocking P2P stream listener: a queued relayed stream or a readable host
// socket ends the wait; 0, or an error code (EBADF when the slot was closed meanwhile).
i32 wait_for_stream(i32 s, const sys_net_slot& listener) {
  for (;;) {
    sys_net_slot now;
    // The slot is read afresh on each pass: another thread may close it, and the id may then be
    // claimed again with a different host socket, which the host comparison catches.
    if (!sys_net_slot_get(s, &now) || now.host != listener.host) return sys_net_bad_socket();
    if (now.listening != 0 && sys_net_accept_queue_count() != 0) return 0;
    host_poll_entry e{listener.host, HOST_POLL_IN, 0};
    // The poll is cut into slices because a relayed stream arriving in the queue does not make the
    // host socket readable; each timeout leads back to the queue check.
    const int r = host_socket_poll(&e, 1, static_cast<int>(NET_ACCEPT_WAIT_MS));
    if (r < 0) return sys_net_wsa_error(r);
    if (r > 0) return 0;
  }
}

}  // namespace

i32 sys_net_bnet_socket(i32 family, i32 type, i32 protocol) {
  sys_net_setup();
  if (family != 2 || !is_type(type)) return sys_net_set_errno(k_einval);
  const bool stream = type == 1 || type == 10;
  const bool p2p = type == 6 || type == 10;
  const i64 host = host_socket_open(stream, p2p ? 0 : protocol);
  if (host < 0) return sys_net_wsa_error(host);
  sys_net_slot slot;
  slot.host = host;
  slot.p2p = p2p ? 1 : 0;
  slot.stream = stream ? 1 : 0;
  const i32 id = sys_net_slot_claim(slot);
  // Id 0 means the table is full. No slot owns the host socket then, so it must be closed here or
  // it would leak.
  if (id == 0) {
    host_socket_close(host);
    return sys_net_set_errno(k_enomem);
  }
  std::printf("[sys_net] socket(%d, %d, %d) -> %d\n", 2, type, protocol, id);
  return id;
}

i32 sys_net_bnet_close(i32 s) {
  sys_net_slot slot;
  if (!sys_net_slot_get(s, &slot)) return sys_net_bad_socket();
  // The relay lets go of the socket while the slot still exists, before its id can be claimed by a
  // new one.
  sys_net_relay_udp_drop(s);
  const i64 host = sys_net_slot_free(s);
  if (host != NET_NO_HOST_SOCKET) host_socket_close(host);
  return 0;
}

i32 sys_net_bnet_bind(i32 s, u32 addr, u32) {
  sys_net_slot slot;
  if (!sys_net_slot_get(s, &slot)) return sys_net_bad_socket();
  if (addr == 0) return sys_net_set_errno(k_einval);
  u8 ip[4];
  u16 port = 0, virtual_port = 0;
  if (!sys_net_read_sockaddr(addr, ip, &port, &virtual_port)) return sys_net_set_errno(k_efault);
  // A P2P socket does not bind the address the guest gave: its virtual port is recorded in the
  // slot, and the host socket takes the shared P2P port on 0.0.0.0.
  if (slot.p2p != 0) {
    sys_net_slot_set_virtual_port(s, virtual_port);
    port = static_cast<u16>(qrrl_p2p_port());
    ip[0] = ip[1] = ip[2] = ip[3] = 0;
    if (slot.stream != 0) host_socket_set_option(slot.host, HOST_SO_REUSEADDR, 1);
  }
  int r = host_socket_bind(slot.host, ip, port);
  // If the shared port cannot be bound, a P2P stream falls back to port 0, which lets the host
  // pick a free one. A P2P datagram socket has no such fallback and fails.
  if (r < 0 && slot.p2p != 0 && slot.stream != 0) {
    port = 0;
    r = host_socket_bind(slot.host, ip, port);
  }
  if (r < 0) return sys_net_wsa_error(r);
  char where[16];
  print_ip(where, sizeof where, ip);
  std::printf("[sys_net] bind(%d, %s:%u%s)\n", s, where, port, slot.p2p != 0 ? ", p2p" : "");
  if (slot.p2p != 0 && slot.stream == 0) sys_net_relay_udp_offer(s);
  return 0;
}

i32 sys_net_bnet_listen(i32 s, i32 backlog) {
  sys_net_slot slot;
  if (!sys_net_slot_get(s, &slot)) return sys_net_bad_socket();
  if (const int r = host_socket_listen(slot.host, backlog); r < 0) return sys_net_wsa_error(r);
  sys_net_slot_set_listening(s);
  if (slot.p2p != 0) qrrl_set_stream_accept(sys_net_relay_accept_hook);
  std::printf("[sys_net] listen(%d)\n", s);
  return 0;
}

// The new socket's blocking mode is set to the listener's flag on every platform and
// recorded from what was set, so the slot and the host socket always agree.
i32 sys_net_bnet_accept(i32 s, u32 addr, u32 addrlen) {
  sys_net_slot listener;
  if (!sys_net_slot_get(s, &listener)) return sys_net_bad_socket();
  // Tested before anything is accepted, so a bad pointer cannot cost the guest a connection
  // already taken.
  if (!sys_net_sockaddr_out_ok(addr, addrlen)) return sys_net_set_errno(k_efault);
  const bool p2p_stream = listener.p2p != 0 && listener.stream != 0;
  if (p2p_stream && listener.nonblocking == 0) {
    if (const i32 r = wait_for_stream(s, listener); r != 0) return r;
    // The copy predates the wait, and listening or the blocking flag may have changed meanwhile.
    sys_net_slot_get(s, &listener);
  }
  u8 ip[4] = {0, 0, 0, 0};
  u16 port = 0;
  i64 host = NET_NO_HOST_SOCKET;
  u32 nonblocking = listener.nonblocking;
  sys_net_queued_stream queued;
  // Relayed streams go first; the host accept is tried only when none is queued.
  if (p2p_stream && listener.listening != 0 && sys_net_accept_queue_take(&queued)) {
    host = queued.host;
    for (int i = 0; i < 4; i++) ip[i] = queued.ipv4[i];
    port = queued.port;
    // If the mode cannot be set, the slot records the socket as blocking.
    if (host_socket_set_nonblocking(host, nonblocking != 0) < 0) nonblocking = 0;
  } else {
    host = host_socket_accept(listener.host, nonblocking != 0, ip, &port);
    if (host < 0) {
      if (host == -static_cast<i64>(k_eagain)) return sys_net_set_errno(k_eagain);
      return sys_net_wsa_error(host);
    }
  }
  sys_net_slot slot;
  slot.host = host;
  slot.nonblocking = nonblocking;
  slot.p2p = listener.p2p;
  slot.stream = 1;
  slot.virtual_port = listener.virtual_port;
  const i32 id = sys_net_slot_claim(slot);
  if (id == 0) {
    host_socket_close(host);
    return sys_net_set_errno(k_enomem);
  }
  if (sys_net_trace_on()) std::printf("[sys_net] accept(%d) -> %d\n", s, id);
  sys_net_write_sockaddr(addr, addrlen, ip, port);
  // The plain address record leaves these bytes zero; for P2P the port is repeated where
  // sys_net_read_sockaddr looks for the virtual port.
  if (listener.p2p != 0 && addr != 0) vm_store16_hle(addr + 8, port);
  return id;
}

i32 sys_net_bnet_connect(i32 s, u32 addr, u32) {
  sys_net_slot slot;
  if (!sys_net_slot_get(s, &slot)) return sys_net_bad_socket();
  if (addr == 0) return sys_net_set_errno(k_einval);
  u8 ip[4];
  u16 port = 0, virtual_port = 0;
  if (!sys_net_read_sockaddr(addr, ip, &port, &virtual_port)) return sys_net_set_errno(k_efault);
  const bool p2p_stream = slot.p2p != 0 && slot.stream != 0;
  // Only P2P streams swap in the virtual port, and only when it is not zero: port 3658 with
  // virtual port 5000 connects to 5000.
  if (p2p_stream && virtual_port != 0) port = virtual_port;
  char where[16];
  print_ip(where, sizeof where, ip);
  std::printf("[sys_net] connect(%d, %s:%u)\n", s, where, port);
  if (p2p_stream) {
    const i64 relayed = qrrl_relay_connect(ip, port);
    if (relayed == -1) return sys_net_set_errno(k_econnrefused);
    if (relayed >= 0) {
      // The slot takes over the relayed socket and the one it held before is closed; the guest
      // keeps the same id.
      host_socket_close(sys_net_slot_replace_host(s, relayed));
      host_socket_set_nonblocking(relayed, slot.nonblocking != 0);
      return 0;
    }
    // -2: no relay route, connect directly.
  }
  const int r = host_socket_connect(slot.host, ip, port);
  if (r == 0) return 0;
  // A connect still under way is reported as EINPROGRESS, not as the EAGAIN the host layer gives.
  const i32 code = r == -static_cast<int>(k_eagain) ? sys_net_set_errno(k_einprogress) : sys_net_wsa_error(r);
  if (sys_net_trace_on()) std::printf("[sys_net] connect(%d) failed, errno %u\n", s, sys_net_errno());
  return code;
}

i32 sys_net_bnet_shutdown(i32 s, i32 how) {
  sys_net_slot slot;
  if (!sys_net_slot_get(s, &slot)) return sys_net_bad_socket();
  if (const int r = host_socket_shutdown(slot.host, how); r < 0) return sys_net_wsa_error(r);
  return 0;
}
