// Stream connections by name on Linux: getaddrinfo with any family, each result tried
// in order.
#include "host.h"

#include <cerrno>
#include <cstdio>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// A zero or negative ms leaves the timeval at zero, which the socket options take as no timeout.
// 2500 ms becomes 2 s and 500000 us.
void set_timeout(int fd, int name, int ms) {
  timeval tv{};
  if (ms > 0) {
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
  }
  setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv);
}

// errno as a BSD number the way host_socket_* report it (ECONNREFUSED 61, ETIMEDOUT 60,
// ENETUNREACH 51, EHOSTUNREACH 65, EADDRNOTAVAIL 49, EAFNOSUPPORT 47; else EINVAL).
int bsd_error(int e) {
  switch (e) {
    case ECONNREFUSED: return 61;
    case ETIMEDOUT: return 60;
    case ENETUNREACH: return 51;
    case EHOSTUNREACH: return 65;
    case EADDRNOTAVAIL: return 49;
    case EAFNOSUPPORT: return 47;
    case EMFILE: return 24;
    case EACCES: return 13;
    default: return 22;
  }
}

}  // namespace

host_connect_result host_socket_connect_name(const char* name, unsigned short port, int send_timeout_ms,
                                             int recv_timeout_ms) {
  char service[8];
  std::snprintf(service, sizeof service, "%u", port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  // The error here is getaddrinfo's own code, not a BSD number, so a caller has to read the stage
  // before the error.
  if (const int e = getaddrinfo(name, service, &hints, &list); e != 0) return {HOST_SOCKET_NONE, HOST_CONNECT_LOOKUP, e};
  host_connect_result result{HOST_SOCKET_NONE, HOST_CONNECT_SOCKET, 22};
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      // Recorded only while no address has got as far as connect: a later socket failure must not
      // hide an earlier connect error.
      if (result.stage == HOST_CONNECT_SOCKET) result.error = bsd_error(errno);
      continue;
    }
    // Set before connect because on Linux the send timeout also limits how long connect blocks.
    set_timeout(fd, SO_SNDTIMEO, send_timeout_ms);
    set_timeout(fd, SO_RCVTIMEO, recv_timeout_ms);
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      result = {fd, HOST_CONNECT_OK, 0};
      break;
    }
    // The last failed connect is the one reported. errno is read before close, which may change
    // it.
    result = {HOST_SOCKET_NONE, HOST_CONNECT_CONNECT, bsd_error(errno)};
    close(fd);
  }
  freeaddrinfo(list);
  return result;
}
