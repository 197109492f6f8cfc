// Socket options and names: the guest's option numbers mapped to host options by name
// (the host's own numbers and value formats differ between the platforms), the
// non-blocking option kept in the slot, and the socket's own and its peer's address.
#include <algorithm>
#include <climits>
#include <cstdio>

#include "host/host.h"
#include "net/net_internal.h"
#include "ppu/store_protocol.h"

namespace {

constexpr u32 k_efault = 14;
constexpr i32 k_sol_socket = 0xFFFF;
constexpr i32 k_ipproto_tcp = 6;

enum option_kind : u8 {
  OPT_INT,       // the value, given to the host option
  OPT_LINGER,    // the guest linger {s32 on/off, s32 seconds}, each cut to 16 bits
  OPT_TIMEOUT,   // milliseconds: from a guest time value (length 16 or more), else the value
  OPT_NONBLOCK,  // the slot's flag, applied to the host socket
  OPT_SILENT,    // nothing, no message
};

struct option_row {
  i32 level;
  i32 option;
  option_kind kind;
  host_sockopt host;
};

const option_row k_options[] = {
    {k_sol_socket, 0x0004, OPT_INT, HOST_SO_REUSEADDR},
    {k_sol_socket, 0x0200, OPT_INT, HOST_SO_REUSEADDR},
    {k_sol_socket, 0x0008, OPT_INT, HOST_SO_KEEPALIVE},
    {k_sol_socket, 0x0020, OPT_INT, HOST_SO_BROADCAST},
    {k_sol_socket, 0x0080, OPT_LINGER, HOST_SO_ERROR},
    {k_sol_socket, 0x1001, OPT_INT, HOST_SO_SNDBUF},
    {k_sol_socket, 0x1002, OPT_INT, HOST_SO_RCVBUF},
    {k_sol_socket, 0x1005, OPT_TIMEOUT, HOST_SO_SNDTIMEO_MS},
    {k_sol_socket, 0x1006, OPT_TIMEOUT, HOST_SO_RCVTIMEO_MS},
    {k_sol_socket, 0x1100, OPT_NONBLOCK, HOST_SO_ERROR},
    {k_sol_socket, 0x1101, OPT_SILENT, HOST_SO_ERROR},
    {k_sol_socket, 0x1102, OPT_SILENT, HOST_SO_ERROR},
    {k_ipproto_tcp, 0x0001, OPT_INT, HOST_TCP_NODELAY},
};

const option_row* find_option(i32 level, i32 option) {
  for (const option_row& r : k_options)
    if (r.level == level && r.option == option) return &r;
  return nullptr;
}

// The guest's time value as host milliseconds, the microseconds' sum saturated and the
// result held to the host's int range (negative: no time-out).
int timeout_ms(u32 value_ea, u32 length, u32 value) {
  if (length < 16) return static_cast<int>(std::min<u32>(value, INT_MAX));
  const i64 ms = net_timeval_us(static_cast<i64>(vm_read64(value_ea)), static_cast<i64>(vm_read64(value_ea + 8))) / 1000;
  return static_cast<int>(std::clamp<i64>(ms, 0, INT_MAX));
}

i32 host_result(int r) { return r < 0 ? sys_net_wsa_error(r) : 0; }

i32 name_of(i32 s, u32 addr, u32 addrlen, bool peer) {
  sys_net_slot slot;
  if (!sys_net_slot_get(s, &slot)) return sys_net_bad_socket();
  if (!sys_net_sockaddr_out_ok(addr, addrlen)) return sys_net_set_errno(k_efault);
  u8 ip[4];
  u16 port = 0;
  if (const int r = host_socket_name(slot.host, peer, ip, &port); r < 0) return sys_net_wsa_error(r);
  sys_net_write_sockaddr(addr, addrlen, ip, port);
  return 0;
}

}  // namespace

i32 sys_net_bnet_setsockopt(i32 s, i32 level, i32 option, u32 value_ea, u32 length) {
  sys_net_slot slot;
  if (!sys_net_slot_get(s, &slot)) return sys_net_bad_socket();
  if (value_ea != 0 && !net_guest_range_ok(value_ea, std::min<u32>(length, 16))) return sys_net_set_errno(k_efault);
  const u32 value = value_ea != 0 && length >= 4 ? vm_read32(value_ea) : 0;
  const option_row* row = find_option(level, option);
  if (row == nullptr) {
    if (level == k_sol_socket) std::printf("[sys_net] setsockopt(%d, SOL_SOCKET, 0x%X) ignored\n", s, option);
    else std::printf("[sys_net] setsockopt(%d, level %d, 0x%X) ignored\n", s, level, option);
    return 0;
  }
  switch (row->kind) {
    case OPT_INT:
      return host_result(host_socket_set_option(slot.host, row->host, static_cast<int>(value)));
    case OPT_LINGER: {
      const bool whole = value_ea != 0 && length >= 8;
      const u32 on = whole ? vm_read32(value_ea) : value, seconds = whole ? vm_read32(value_ea + 4) : 0;
      return host_result(host_socket_set_linger(slot.host, static_cast<int>(on & 0xFFFF), static_cast<int>(seconds & 0xFFFF)));
    }
    case OPT_TIMEOUT:
      return host_result(host_socket_set_option(slot.host, row->host, timeout_ms(value_ea, length, value)));
    case OPT_NONBLOCK: {
      const int r = host_socket_set_nonblocking(slot.host, value != 0);
      if (r < 0) return sys_net_wsa_error(r);
      sys_net_slot_set_nonblocking(s, value != 0 ? 1 : 0);
      return 0;
    }
    case OPT_SILENT: break;
  }
  return 0;
}

i32 sys_net_bnet_getsockopt(i32 s, i32 level, i32 option, u32 value_ea, u32 length) {
  sys_net_slot slot;
  if (!sys_net_slot_get(s, &slot)) return sys_net_bad_socket();
  if ((value_ea != 0 && !net_guest_range_ok(value_ea, 4)) || (length != 0 && !net_guest_range_ok(length, 4)))
    return sys_net_set_errno(k_efault);
  int value = 0;
  if (level == k_sol_socket) {
    int r = 0;
    switch (option) {
      case 0x1001: r = host_socket_get_option(slot.host, HOST_SO_SNDBUF, &value); break;
      case 0x1002: r = host_socket_get_option(slot.host, HOST_SO_RCVBUF, &value); break;
      case 0x1007: r = host_socket_get_option(slot.host, HOST_SO_ERROR, &value); break;
      case 0x1008: r = host_socket_get_option(slot.host, HOST_SO_TYPE, &value); break;
      case 0x1100: value = static_cast<int>(slot.nonblocking); break;
      default: break;
    }
    if (r < 0) return sys_net_wsa_error(r);
  }
  if (value_ea != 0) vm_store32_hle(value_ea, static_cast<u32>(value));
  if (length != 0) vm_store32_hle(length, 4);
  return 0;
}

i32 sys_net_bnet_getsockname(i32 s, u32 addr, u32 addrlen) { return name_of(s, addr, addrlen, false); }
i32 sys_net_bnet_getpeername(i32 s, u32 addr, u32 addrlen) { return name_of(s, addr, addrlen, true); }
