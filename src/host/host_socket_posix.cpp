// Sockets on Linux: nothing to start; the host name and IPv4 lookups; IPv4 sockets
// with errno mapped to the BSD numbers of host.h's convention. The calls spelt alike
// under WinSock are in host_socket_bsd.inc.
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

namespace {

using sock_handle = int;
using sock_len = socklen_t;
using poll_rec = pollfd;

// MSG_NOSIGNAL: a peer that has closed gives EPIPE instead of ending the process.
constexpr int k_send_flags = MSG_NOSIGNAL;
constexpr int k_poll_ask_in = POLLIN | POLLPRI;
constexpr int k_poll_ask_out = POLLOUT;
constexpr int k_poll_got_in = POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND;
constexpr int k_poll_got_out = POLLOUT | POLLWRNORM;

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

int last_error() { return errno; }

int sock_of(std::int64_t s) { return s >= 0 && s <= INT_MAX ? static_cast<int>(s) : -1; }

std::size_t io_size(std::size_t size) { return size; }

int poll_wait(pollfd* fds, std::size_t count, int timeout_ms) { return poll(fds, count, timeout_ms); }

}  // namespace

#include "host_socket_bsd.inc"

namespace {

int set_timeout(int fd, int name, int ms) {
  timeval tv{};
  if (ms > 0) {
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
  }
  return set_value(fd, SOL_SOCKET, name, &tv, sizeof tv);
}

}  // namespace

bool host_net_start() { return true; }

bool host_net_host_name(char* out, std::size_t size) {
  if (size == 0) return false;
  char name[256];
  if (gethostname(name, sizeof name) != 0) return false;
  name[sizeof name - 1] = '\0';
  return copy_name(name, std::strlen(name), out, size);
}

int host_net_lookup_ipv4_list(const char* name, unsigned char (*out)[4], int max) {
  if (name == nullptr || max <= 0) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0) return 0;
  const int found = copy_ipv4(list, out, max);
  freeaddrinfo(list);
  return found;
}

std::int64_t host_socket_open(bool stream, int protocol) {
  const int fd = socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, protocol);
  return fd >= 0 ? fd : fail();
}

void host_socket_close(std::int64_t s) {
  if (const int fd = sock_of(s); fd >= 0) close(fd);
}

// accept never hands the listener's O_NONBLOCK on here, so the mode is set explicitly.
std::int64_t host_socket_accept(std::int64_t s, bool nonblocking, unsigned char ip[4], unsigned short* port) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  const int fd = accept4(sock_of(s), reinterpret_cast<sockaddr*>(&a), &n, SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
  if (fd < 0) return fail();
  from_addr(a, ip, port);
  return fd;
}

int host_socket_set_nonblocking(std::int64_t s, bool nonblocking) {
  const int fd = sock_of(s);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return fail();
  const int want = nonblocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  return fcntl(fd, F_SETFL, want) == 0 ? 0 : fail();
}
