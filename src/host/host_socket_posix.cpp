// Sockets on Linux: nothing to start; the host name and IPv4 lookups.
#include "host.h"

#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

bool host_net_lookup_ipv4(const char* name, unsigned char out[4]) {
  if (name == nullptr) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0) return false;
  bool found = false;
  for (const addrinfo* a = list; a != nullptr && !found; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    std::memcpy(out, &in->sin_addr.s_addr, 4);
    found = true;
  }
  freeaddrinfo(list);
  return found;
}
