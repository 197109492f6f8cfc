// Sockets on Windows: WinSock 2.2 started once for the process (never released: the
// socket layer lives as long as the process), the host name and IPv4 lookups through
// the UTF-16 forms.
#include "host.h"
#include "host_wide.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string>

namespace {

host_once_flag g_start_once;
bool g_started = false;

void start_winsock() {
  WSADATA data;
  g_started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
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
  if (!host_narrow(name, &text) || text.size() + 1 > size) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

bool host_net_lookup_ipv4(const char* name, unsigned char out[4]) {
  if (name == nullptr || !host_net_start()) return false;
  std::wstring wide;
  if (!host_wide(name, &wide)) return false;
  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  if (GetAddrInfoW(wide.c_str(), nullptr, &hints, &list) != 0) return false;
  bool found = false;
  for (const ADDRINFOW* a = list; a != nullptr && !found; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    std::memcpy(out, &in->sin_addr.s_addr, 4);
    found = true;
  }
  FreeAddrInfoW(list);
  return found;
}
