// The socket calls that move data: send, sendto, recv and recvfrom, directly between
// the host socket and guest memory. Datagrams on P2P sockets pass the relay client:
// sends to peers it relays go through it, and received relay datagrams are its own.
#include <algorithm>

#include "host/host.h"
#include "net/net_internal.h"
#include "net/qrrl.h"
#include "ppu/store_protocol.h"

namespace {

constexpr u32 k_efault = 14;
constexpr u32 k_eagain = 35;
constexpr u32 k_emsgsize = 40;
constexpr u32 k_msg_peek = 0x02;
constexpr u32 k_msg_waitall = 0x40;
constexpr u32 k_msg_dontwait = 0x80;
// A transfer's count is the call's result: it stays below the error codes.
constexpr u32 k_transfer_max = 0x7FFFFFFF;

// MSG_DONTWAIT on a blocking socket: true when the socket is ready now for `events`.
bool ready_now(const sys_net_slot& slot, i32 flags, unsigned short events) {
  if ((static_cast<u32>(flags) & k_msg_dontwait) == 0 || slot.nonblocking != 0) return true;
  host_poll_entry e{slot.host, events, 0};
  return host_socket_poll(&e, 1, 0) > 0;
}

unsigned host_flags(i32 flags) {
  const u32 f = static_cast<u32>(flags);
  return ((f & k_msg_peek) ? HOST_MSG_PEEK : 0) | ((f & k_msg_waitall) ? HOST_MSG_WAITALL : 0);
}

// The guest buffer for a host transfer: null when it leaves the guest space.
u8* guest_buffer(u32 buf, u32 len) {
  if (!net_guest_range_ok(buf, len)) return nullptr;
  net_guest_commit(buf, len);
  return vm_base + buf;
}

i32 send_common(const char* op, i32 s, const sys_net_slot& slot, u32 buf, u32 len, i32 flags, const u8* ip,
                u16 port) {
  u8* data = guest_buffer(buf, len);
  if (data == nullptr) return sys_net_set_errno(k_efault);
  if (!ready_now(slot, flags, HOST_POLL_OUT)) return sys_net_set_errno(k_eagain);
  const i64 n = host_socket_send(slot.host, data, std::min(len, k_transfer_max), ip, port);
  sys_net_trace(op, s, ip, port, n, static_cast<i32>(n < 0 ? -n : 0));
  return n < 0 ? sys_net_wsa_error(n) : static_cast<i32>(n);
}

}  // namespace

i32 sys_net_bnet_send(i32 s, u32 buf, u32 len, i32 flags) {
  sys_net_slot slot;
  if (!sys_net_slot_get(s, &slot)) return sys_net_bad_socket();
  return send_common("send", s, slot, buf, len, flags, nullptr, 0);
}

i32 sys_net_bnet_sendto(i32 s, u32 buf, u32 len, i32 flags, u32 addr, u32) {
  sys_net_slot slot;
  if (!sys_net_slot_get(s, &slot)) return sys_net_bad_socket();
  if (addr == 0) return send_common("send", s, slot, buf, len, flags, nullptr, 0);
  u8 ip[4];
  u16 port = 0, virtual_port = 0;
  if (!sys_net_read_sockaddr(addr, ip, &port, &virtual_port)) return sys_net_set_errno(k_efault);
  if (slot.p2p != 0) {
    if (!net_guest_range_ok(buf, len)) return sys_net_set_errno(k_efault);
    const u32 route = qrrl_relay_sendto(len != 0 ? vm_base + buf : nullptr, len, ip, port);
    if (route == QRRL_SEND_TOO_LONG) return sys_net_set_errno(k_emsgsize);
    if (route == QRRL_SEND_RELAYED) return static_cast<i32>(std::min(len, k_transfer_max));
  }
  return send_common("sendto", s, slot, buf, len, flags, ip, port);
}

i32 sys_net_bnet_recv(i32 s, u32 buf, u32 len, i32 flags) {
  sys_net_slot slot;
  if (!sys_net_slot_get(s, &slot)) return sys_net_bad_socket();
  u8* data = guest_buffer(buf, len);
  if (data == nullptr) return sys_net_set_errno(k_efault);
  if (!ready_now(slot, flags, HOST_POLL_IN)) return sys_net_set_errno(k_eagain);
  const i64 n = host_socket_recv(slot.host, data, std::min(len, k_transfer_max), host_flags(flags), nullptr, nullptr);
  if (n < 0) return sys_net_wsa_error(n);
  sys_net_trace("recv", s, nullptr, 0, n, 0);
  return static_cast<i32>(n);
}

// The source address's ranges are checked before anything is received, so a datagram
// is never taken off the socket and then lost.
i32 sys_net_bnet_recvfrom(i32 s, u32 buf, u32 len, i32 flags, u32 addr, u32 addrlen) {
  sys_net_slot slot;
  if (!sys_net_slot_get(s, &slot)) return sys_net_bad_socket();
  u8* data = guest_buffer(buf, len);
  if (data == nullptr || !sys_net_sockaddr_out_ok(addr, addrlen)) return sys_net_set_errno(k_efault);
  u8 ip[4] = {0, 0, 0, 0};
  u16 port = 0;
  u32 got = 0;
  for (;;) {
    if (!ready_now(slot, flags, HOST_POLL_IN)) return sys_net_set_errno(k_eagain);
    const i64 n = host_socket_recv(slot.host, data, std::min(len, k_transfer_max), host_flags(flags), ip, &port);
    if (n < 0) return sys_net_wsa_error(n);
    got = static_cast<u32>(n);
    if (slot.p2p == 0 || got == 0) break;
    u32 length = got;
    if (qrrl_udp_filter(data, &length, ip, &port) == 0) {
      got = std::min(length, got);
      break;
    }
  }
  sys_net_trace("recvfrom", s, ip, port, got, 0);
  sys_net_write_sockaddr(addr, addrlen, ip, port);
  if (slot.p2p != 0 && addr != 0) vm_store16_hle(addr + 8, slot.virtual_port);
  return static_cast<i32>(got);
}
