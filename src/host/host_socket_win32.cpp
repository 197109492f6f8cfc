// Sockets on Windows: WinSock 2.2 started once for the process (never released: the
// socket layer lives as long as the process), the host name and IPv4 lookups through
// the UTF-16 forms, and IPv4 sockets with WSAGetLastError() - 10000 as the BSD number.
#include "host.h"
#include "host_wide.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

host_once_flag g_start_once;
bool g_started = false;

void start_winsock() {
  WSADATA data;
  g_started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

// The WinSock numbers are the BSD ones plus 10000; others are EINVAL.
int bsd_error(int wsa) {
  const int e = wsa - 10000;
  return e >= 0 && e <= 99 ? e : 22;
}

int fail() { return -bsd_error(WSAGetLastError()); }

SOCKET sock_of(std::int64_t s) { return static_cast<SOCKET>(static_cast<std::uint64_t>(s)); }

sockaddr_in to_addr(const unsigned char ip[4], unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  std::memcpy(&a.sin_addr.s_addr, ip, 4);
  return a;
}

void from_addr(const sockaddr_in& a, unsigned char* ip, unsigned short* port) {
  if (ip != nullptr) std::memcpy(ip, &a.sin_addr.s_addr, 4);
  if (port != nullptr) *port = ntohs(a.sin_port);
}

int set_value(SOCKET s, int level, int name, const void* value, int size) {
  return setsockopt(s, level, name, static_cast<const char*>(value), size) == 0 ? 0 : fail();
}

int set_int(SOCKET s, int level, int name, int value) { return set_value(s, level, name, &value, sizeof value); }

int get_int(SOCKET s, int name, int* value) {
  int v = 0;
  int n = sizeof v;
  if (getsockopt(s, SOL_SOCKET, name, reinterpret_cast<char*>(&v), &n) != 0) return fail();
  *value = v;
  return 0;
}

int size_of(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

}  // namespace

bool host_net_start() {
  host_once(&g_start_once, start_winsock);
  return g_started;
}

bool host_net_host_name(char* out, std::size_t size) {
  if (size == 0 || !host_net_start()) return false;
  wchar_t name[256];
  if (GetHostNameW(name, 256) != 0) return false;
  std::string text;
  if (!host_narrow(name, &text) || text.size() + 1 > size) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

int host_net_lookup_ipv4_list(const char* name, unsigned char (*out)[4], int max) {
  if (name == nullptr || max <= 0 || !host_net_start()) return 0;
  std::wstring wide;
  if (!host_wide(name, &wide)) return 0;
  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  if (GetAddrInfoW(wide.c_str(), nullptr, &hints, &list) != 0) return 0;
  int found = 0;
  for (const ADDRINFOW* a = list; a != nullptr && found < max; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    std::memcpy(out[found++], &in->sin_addr.s_addr, 4);
  }
  FreeAddrInfoW(list);
  return found;
}

bool host_net_lookup_ipv4(const char* name, unsigned char out[4]) {
  unsigned char first[1][4];
  if (host_net_lookup_ipv4_list(name, first, 1) != 1) return false;
  std::memcpy(out, first[0], 4);
  return true;
}

std::int64_t host_socket_open(bool stream, int protocol) {
  if (!host_net_start()) return -50;
  const SOCKET s = WSASocketW(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail();
  if (!stream) {
    // A port-unreachable answer to an earlier send must not fail the next receive (POSIX
    // never reports it on an unconnected socket), so both builds agree.
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
  }
  return static_cast<std::int64_t>(s);
}

void host_socket_close(std::int64_t s) {
  if (s != HOST_SOCKET_NONE) closesocket(sock_of(s));
}

int host_socket_bind(std::int64_t s, const unsigned char ip[4], unsigned short port) {
  const sockaddr_in a = to_addr(ip, port);
  return bind(sock_of(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : fail();
}

int host_socket_listen(std::int64_t s, int backlog) { return listen(sock_of(s), backlog) == 0 ? 0 : fail(); }

// accept hands the listener's mode on; it is set explicitly to what the caller asks.
std::int64_t host_socket_accept(std::int64_t s, bool nonblocking, unsigned char ip[4], unsigned short* port) {
  sockaddr_in a{};
  int n = sizeof a;
  const SOCKET c = accept(sock_of(s), reinterpret_cast<sockaddr*>(&a), &n);
  if (c == INVALID_SOCKET) return fail();
  u_long mode = nonblocking ? 1 : 0;
  if (ioctlsocket(c, FIONBIO, &mode) != 0) {
    const int r = fail();
    closesocket(c);
    return r;
  }
  from_addr(a, ip, port);
  return static_cast<std::int64_t>(c);
}

int host_socket_connect(std::int64_t s, const unsigned char ip[4], unsigned short port) {
  const sockaddr_in a = to_addr(ip, port);
  return connect(sock_of(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : fail();
}

int host_socket_shutdown(std::int64_t s, int how) { return shutdown(sock_of(s), how) == 0 ? 0 : fail(); }

std::int64_t host_socket_send(std::int64_t s, const void* data, std::size_t size, const unsigned char* ip,
                              unsigned short port) {
  int n;
  if (ip != nullptr) {
    const sockaddr_in a = to_addr(ip, port);
    n = sendto(sock_of(s), static_cast<const char*>(data), size_of(size), 0, reinterpret_cast<const sockaddr*>(&a),
               sizeof a);
  } else {
    n = send(sock_of(s), static_cast<const char*>(data), size_of(size), 0);
  }
  return n != SOCKET_ERROR ? n : fail();
}

std::int64_t host_socket_recv(std::int64_t s, void* buf, std::size_t size, unsigned flags, unsigned char* ip,
                              unsigned short* port) {
  const int host_flags = ((flags & HOST_MSG_PEEK) ? MSG_PEEK : 0) | ((flags & HOST_MSG_WAITALL) ? MSG_WAITALL : 0);
  sockaddr_in a{};
  int n = sizeof a;
  const int got = recvfrom(sock_of(s), static_cast<char*>(buf), size_of(size), host_flags,
                           reinterpret_cast<sockaddr*>(&a), &n);
  if (got == SOCKET_ERROR) return fail();
  if (n >= static_cast<int>(sizeof a) && a.sin_family == AF_INET) from_addr(a, ip, port);
  else from_addr(sockaddr_in{}, ip, port);
  return got;
}

int host_socket_poll(host_poll_entry* entries, std::size_t count, int timeout_ms) {
  std::vector<WSAPOLLFD> fds(count);
  for (std::size_t i = 0; i < count; i++) {
    fds[i].fd = sock_of(entries[i].socket);
    fds[i].events = static_cast<SHORT>(((entries[i].events & HOST_POLL_IN) ? POLLRDNORM | POLLRDBAND : 0) |
                                       ((entries[i].events & HOST_POLL_OUT) ? POLLWRNORM : 0));
  }
  const int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms < 0 ? -1 : timeout_ms);
  if (n == SOCKET_ERROR) return fail();
  int ready = 0;
  for (std::size_t i = 0; i < count; i++) {
    const SHORT r = fds[i].revents;
    unsigned short out = 0;
    if (r & (POLLRDNORM | POLLRDBAND)) out |= HOST_POLL_IN;
    if (r & POLLWRNORM) out |= HOST_POLL_OUT;
    if (r & POLLERR) out |= HOST_POLL_ERR;
    if (r & POLLHUP) out |= HOST_POLL_HUP;
    if (r & POLLNVAL) out |= HOST_POLL_NVAL;
    entries[i].revents = out;
    if (out != 0) ready++;
  }
  return ready;
}

// The time-outs are DWORD milliseconds here (a timeval on POSIX).
int host_socket_set_option(std::int64_t s, host_sockopt option, int value) {
  const SOCKET h = sock_of(s);
  const DWORD ms = value > 0 ? static_cast<DWORD>(value) : 0;
  switch (option) {
    case HOST_SO_REUSEADDR: return set_int(h, SOL_SOCKET, SO_REUSEADDR, value);
    case HOST_SO_KEEPALIVE: return set_int(h, SOL_SOCKET, SO_KEEPALIVE, value);
    case HOST_SO_BROADCAST: return set_int(h, SOL_SOCKET, SO_BROADCAST, value);
    case HOST_SO_SNDBUF: return set_int(h, SOL_SOCKET, SO_SNDBUF, value);
    case HOST_SO_RCVBUF: return set_int(h, SOL_SOCKET, SO_RCVBUF, value);
    case HOST_SO_SNDTIMEO_MS: return set_value(h, SOL_SOCKET, SO_SNDTIMEO, &ms, sizeof ms);
    case HOST_SO_RCVTIMEO_MS: return set_value(h, SOL_SOCKET, SO_RCVTIMEO, &ms, sizeof ms);
    case HOST_TCP_NODELAY: return set_int(h, IPPROTO_TCP, TCP_NODELAY, value);
    case HOST_SO_ERROR:
    case HOST_SO_TYPE: break;
  }
  return -42;
}

// The linger fields are two u_shorts here (two ints on POSIX).
int host_socket_set_linger(std::int64_t s, int on, int seconds) {
  linger l{};
  l.l_onoff = static_cast<u_short>(on);
  l.l_linger = static_cast<u_short>(seconds);
  return set_value(sock_of(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

int host_socket_get_option(std::int64_t s, host_sockopt option, int* value) {
  const SOCKET h = sock_of(s);
  int v = 0;
  switch (option) {
    case HOST_SO_SNDBUF: return get_int(h, SO_SNDBUF, value);
    case HOST_SO_RCVBUF: return get_int(h, SO_RCVBUF, value);
    case HOST_SO_ERROR:
      if (const int r = get_int(h, SO_ERROR, &v); r != 0) return r;
      *value = v == 0 ? 0 : bsd_error(v);
      return 0;
    case HOST_SO_TYPE:
      if (const int r = get_int(h, SO_TYPE, &v); r != 0) return r;
      *value = v == SOCK_STREAM ? 1 : 2;
      return 0;
    default: break;
  }
  return -42;
}

int host_socket_set_nonblocking(std::int64_t s, bool nonblocking) {
  u_long mode = nonblocking ? 1 : 0;
  return ioctlsocket(sock_of(s), FIONBIO, &mode) == 0 ? 0 : fail();
}

int host_socket_name(std::int64_t s, bool peer, unsigned char ip[4], unsigned short* port) {
  sockaddr_in a{};
  int n = sizeof a;
  const int r = peer ? getpeername(sock_of(s), reinterpret_cast<sockaddr*>(&a), &n)
                     : getsockname(sock_of(s), reinterpret_cast<sockaddr*>(&a), &n);
  if (r != 0) return fail();
  from_addr(a, ip, port);
  return 0;
}
