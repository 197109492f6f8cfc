// Sockets on Linux: nothing to start; the host name and IPv4 lookups; IPv4 sockets
// with errno mapped to the BSD numbers of host.h's convention.
#include "host.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

// errno to the BSD number, as a table: the host's numbers differ from the BSD ones for
// most network errors; anything missing here is EINVAL.
struct errno_row {
  int host;
  int bsd;
};
const errno_row k_errno_map[] = {
    {EAGAIN, 35},       {EWOULDBLOCK, 35},   {EINPROGRESS, 36},  {EALREADY, 37},     {ENOTSOCK, 38},
    {EMSGSIZE, 40},     {ENOPROTOOPT, 42},   {EAFNOSUPPORT, 47}, {EADDRINUSE, 48},   {EADDRNOTAVAIL, 49},
    {ENETDOWN, 50},     {ENETUNREACH, 51},   {ECONNABORTED, 53}, {ECONNRESET, 54},   {ENOBUFS, 55},
    {EISCONN, 56},      {ENOTCONN, 57},      {ETIMEDOUT, 60},    {ECONNREFUSED, 61}, {EHOSTUNREACH, 65},
    {EINTR, 4},         {EBADF, 9},          {EACCES, 13},       {EFAULT, 14},       {EMFILE, 24},
    {EPIPE, 32},
};

int bsd_error(int host) {
  for (const errno_row& r : k_errno_map)
    if (r.host == host) return r.bsd;
  return 22;
}

int fail() { return -bsd_error(errno); }

int fd_of(std::int64_t s) { return s >= 0 && s <= INT_MAX ? static_cast<int>(s) : -1; }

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

int set_int(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : fail();
}

int set_timeout(int fd, int name, int ms) {
  timeval tv{};
  if (ms > 0) {
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
  }
  return setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv) == 0 ? 0 : fail();
}

int get_int(int fd, int name, int* value) {
  int v = 0;
  socklen_t n = sizeof v;
  if (getsockopt(fd, SOL_SOCKET, name, &v, &n) != 0) return fail();
  *value = v;
  return 0;
}

}  // namespace

bool host_net_start() { return true; }

bool host_net_host_name(char* out, std::size_t size) {
  if (size == 0) return false;
  char name[256];
  if (gethostname(name, sizeof name) != 0) return false;
  name[sizeof name - 1] = '\0';
  const std::size_t n = std::strlen(name);
  if (n + 1 > size) return false;
  std::memcpy(out, name, n + 1);
  return true;
}

int host_net_lookup_ipv4_list(const char* name, unsigned char (*out)[4], int max) {
  if (name == nullptr || max <= 0) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0) return 0;
  int found = 0;
  for (const addrinfo* a = list; a != nullptr && found < max; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    std::memcpy(out[found++], &in->sin_addr.s_addr, 4);
  }
  freeaddrinfo(list);
  return found;
}

bool host_net_lookup_ipv4(const char* name, unsigned char out[4]) {
  unsigned char first[1][4];
  if (host_net_lookup_ipv4_list(name, first, 1) != 1) return false;
  std::memcpy(out, first[0], 4);
  return true;
}

std::int64_t host_socket_open(bool stream, int protocol) {
  const int fd = socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, protocol);
  return fd >= 0 ? fd : fail();
}

void host_socket_close(std::int64_t s) {
  if (const int fd = fd_of(s); fd >= 0) close(fd);
}

int host_socket_bind(std::int64_t s, const unsigned char ip[4], unsigned short port) {
  const sockaddr_in a = to_addr(ip, port);
  return bind(fd_of(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : fail();
}

int host_socket_listen(std::int64_t s, int backlog) { return listen(fd_of(s), backlog) == 0 ? 0 : fail(); }

// accept never hands the listener's O_NONBLOCK on here, so the mode is set explicitly.
std::int64_t host_socket_accept(std::int64_t s, bool nonblocking, unsigned char ip[4], unsigned short* port) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  const int fd = accept4(fd_of(s), reinterpret_cast<sockaddr*>(&a), &n, SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
  if (fd < 0) return fail();
  from_addr(a, ip, port);
  return fd;
}

int host_socket_connect(std::int64_t s, const unsigned char ip[4], unsigned short port) {
  const sockaddr_in a = to_addr(ip, port);
  return connect(fd_of(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : fail();
}

int host_socket_shutdown(std::int64_t s, int how) { return shutdown(fd_of(s), how) == 0 ? 0 : fail(); }

// MSG_NOSIGNAL: a peer that has closed gives EPIPE instead of ending the process.
std::int64_t host_socket_send(std::int64_t s, const void* data, std::size_t size, const unsigned char* ip,
                              unsigned short port) {
  ssize_t n;
  if (ip != nullptr) {
    const sockaddr_in a = to_addr(ip, port);
    n = sendto(fd_of(s), data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else {
    n = send(fd_of(s), data, size, MSG_NOSIGNAL);
  }
  return n >= 0 ? n : fail();
}

std::int64_t host_socket_recv(std::int64_t s, void* buf, std::size_t size, unsigned flags, unsigned char* ip,
                              unsigned short* port) {
  const int host_flags = ((flags & HOST_MSG_PEEK) ? MSG_PEEK : 0) | ((flags & HOST_MSG_WAITALL) ? MSG_WAITALL : 0);
  sockaddr_in a{};
  socklen_t n = sizeof a;
  const ssize_t got = recvfrom(fd_of(s), buf, size, host_flags, reinterpret_cast<sockaddr*>(&a), &n);
  if (got < 0) return fail();
  if (n >= sizeof a && a.sin_family == AF_INET) from_addr(a, ip, port);
  else from_addr(sockaddr_in{}, ip, port);
  return got;
}

int host_socket_poll(host_poll_entry* entries, std::size_t count, int timeout_ms) {
  std::vector<pollfd> fds(count);
  for (std::size_t i = 0; i < count; i++) {
    fds[i].fd = fd_of(entries[i].socket);
    fds[i].events = static_cast<short>(((entries[i].events & HOST_POLL_IN) ? POLLIN | POLLPRI : 0) |
                                       ((entries[i].events & HOST_POLL_OUT) ? POLLOUT : 0));
  }
  const int n = poll(fds.data(), fds.size(), timeout_ms < 0 ? -1 : timeout_ms);
  if (n < 0) return fail();
  int ready = 0;
  for (std::size_t i = 0; i < count; i++) {
    const short r = fds[i].revents;
    unsigned short out = 0;
    if (r & (POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND)) out |= HOST_POLL_IN;
    if (r & (POLLOUT | POLLWRNORM)) out |= HOST_POLL_OUT;
    if (r & POLLERR) out |= HOST_POLL_ERR;
    if (r & POLLHUP) out |= HOST_POLL_HUP;
    if (r & POLLNVAL) out |= HOST_POLL_NVAL;
    entries[i].revents = out;
    if (out != 0) ready++;
  }
  return ready;
}

int host_socket_set_option(std::int64_t s, host_sockopt option, int value) {
  const int fd = fd_of(s);
  switch (option) {
    case HOST_SO_REUSEADDR: return set_int(fd, SOL_SOCKET, SO_REUSEADDR, value);
    case HOST_SO_KEEPALIVE: return set_int(fd, SOL_SOCKET, SO_KEEPALIVE, value);
    case HOST_SO_BROADCAST: return set_int(fd, SOL_SOCKET, SO_BROADCAST, value);
    case HOST_SO_SNDBUF: return set_int(fd, SOL_SOCKET, SO_SNDBUF, value);
    case HOST_SO_RCVBUF: return set_int(fd, SOL_SOCKET, SO_RCVBUF, value);
    case HOST_SO_SNDTIMEO_MS: return set_timeout(fd, SO_SNDTIMEO, value);
    case HOST_SO_RCVTIMEO_MS: return set_timeout(fd, SO_RCVTIMEO, value);
    case HOST_TCP_NODELAY: return set_int(fd, IPPROTO_TCP, TCP_NODELAY, value);
    case HOST_SO_ERROR:
    case HOST_SO_TYPE: break;
  }
  return -42;
}

int host_socket_set_linger(std::int64_t s, int on, int seconds) {
  linger l{};
  l.l_onoff = on;
  l.l_linger = seconds;
  return setsockopt(fd_of(s), SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : fail();
}

int host_socket_get_option(std::int64_t s, host_sockopt option, int* value) {
  const int fd = fd_of(s);
  int v = 0;
  switch (option) {
    case HOST_SO_SNDBUF: return get_int(fd, SO_SNDBUF, value);
    case HOST_SO_RCVBUF: return get_int(fd, SO_RCVBUF, value);
    case HOST_SO_ERROR:
      if (const int r = get_int(fd, SO_ERROR, &v); r != 0) return r;
      *value = v == 0 ? 0 : bsd_error(v);
      return 0;
    case HOST_SO_TYPE:
      if (const int r = get_int(fd, SO_TYPE, &v); r != 0) return r;
      *value = v == SOCK_STREAM ? 1 : 2;
      return 0;
    default: break;
  }
  return -42;
}

int host_socket_set_nonblocking(std::int64_t s, bool nonblocking) {
  const int fd = fd_of(s);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return fail();
  const int want = nonblocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  return fcntl(fd, F_SETFL, want) == 0 ? 0 : fail();
}

int host_socket_name(std::int64_t s, bool peer, unsigned char ip[4], unsigned short* port) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  const int r = peer ? getpeername(fd_of(s), reinterpret_cast<sockaddr*>(&a), &n)
                     : getsockname(fd_of(s), reinterpret_cast<sockaddr*>(&a), &n);
  if (r != 0) return fail();
  from_addr(a, ip, port);
  return 0;
}
