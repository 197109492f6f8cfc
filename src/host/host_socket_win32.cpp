// Sockets on Windows: WinSock 2.2 started once for the process (never released: the
// socket layer lives as long as the process), the host name and IPv4 lookups through
// the UTF-16 forms, and IPv4 sockets with WSAGetLastError() - 10000 as the BSD number.
// The calls spelt alike on Linux are in host_socket_bsd.inc.
#include "host.h"
#include "host_wide.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

using sock_handle = SOCKET;
using sock_len = int;
using poll_rec = WSAPOLLFD;

constexpr int k_send_flags = 0;
constexpr int k_poll_ask_in = POLLRDNORM | POLLRDBAND;
constexpr int k_poll_ask_out = POLLWRNORM;
constexpr int k_poll_got_in = POLLRDNORM | POLLRDBAND;
constexpr int k_poll_got_out = POLLWRNORM;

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

int last_error() { return WSAGetLastError(); }

SOCKET sock_of(std::int64_t s) { return static_cast<SOCKET>(static_cast<std::uint64_t>(s)); }

// WinSock counts buffer sizes in ints.
int io_size(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

int poll_wait(WSAPOLLFD* fds, std::size_t count, int timeout_ms) {
  return WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
}

}  // namespace

#include "host_socket_bsd.inc"

namespace {

// The time-outs are DWORD milliseconds here (a timeval on POSIX).
int set_timeout(SOCKET s, int name, int value) {
  const DWORD ms = value > 0 ? static_cast<DWORD>(value) : 0;
  return set_value(s, SOL_SOCKET, name, &ms, sizeof ms);
}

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
  return host_narrow(name, &text) && copy_name(text.c_str(), text.size(), out, size);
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
  const int found = copy_ipv4(list, out, max);
  FreeAddrInfoW(list);
  return found;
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

int host_socket_set_nonblocking(std::int64_t s, bool nonblocking) {
  u_long mode = nonblocking ? 1 : 0;
  return ioctlsocket(sock_of(s), FIONBIO, &mode) == 0 ? 0 : fail();
}
