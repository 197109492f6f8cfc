// Stream connections by name on Windows: GetAddrInfoW with any family, each result
// tried in order (WinSock started through host_net_start).
#include "host.h"
#include "host_wide.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

namespace {

// Windows takes these timeouts as a DWORD of milliseconds, not a timeval; 0 means no timeout.
void set_timeout(SOCKET s, int name, int ms) {
  const DWORD value = ms > 0 ? static_cast<DWORD>(ms) : 0;
  setsockopt(s, SOL_SOCKET, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// The WinSock numbers are the BSD ones plus 10000; others are EINVAL.
int bsd_error(int wsa) {
  // WSAECONNREFUSED, 10061, gives 61. WSAHOST_NOT_FOUND, 11001, gives 1001, is out of range and
  // becomes 22.
  const int e = wsa - 10000;
  return e >= 0 && e <= 99 ? e : 22;
}

}  // namespace

host_connect_result host_socket_connect_name(const char* name, unsigned short port, int send_timeout_ms,
                                             int recv_timeout_ms) {
  // WinSock has to be running before the lookup and the socket calls below.
  if (!host_net_start()) return {HOST_SOCKET_NONE, HOST_CONNECT_SOCKET, 50};
  std::wstring wide;
  // A name that cannot be converted is reported like an unknown host, at the lookup stage.
  if (!host_wide(name, &wide)) return {HOST_SOCKET_NONE, HOST_CONNECT_LOOKUP, WSAHOST_NOT_FOUND};
  const std::wstring service = std::to_wstring(port);
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* list = nullptr;
  if (const int e = GetAddrInfoW(wide.c_str(), service.c_str(), &hints, &list); e != 0)
    return {HOST_SOCKET_NONE, HOST_CONNECT_LOOKUP, e};
  host_connect_result result{HOST_SOCKET_NONE, HOST_CONNECT_SOCKET, 22};
  for (const ADDRINFOW* a = list; a != nullptr; a = a->ai_next) {
    // WSASocketW is used for its flag, which keeps child processes from inheriting the handle.
    const SOCKET s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      // A socket failure counts only until some address has reached connect; from then on the
      // connect error stands.
      if (result.stage == HOST_CONNECT_SOCKET) result.error = bsd_error(WSAGetLastError());
      continue;
    }
    set_timeout(s, SO_SNDTIMEO, send_timeout_ms);
    set_timeout(s, SO_RCVTIMEO, recv_timeout_ms);
    if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
      result = {static_cast<std::int64_t>(s), HOST_CONNECT_OK, 0};
      break;
    }
    // The error is fetched before closesocket, which can replace the thread's last error.
    result = {HOST_SOCKET_NONE, HOST_CONNECT_CONNECT, bsd_error(WSAGetLastError())};
    closesocket(s);
  }
  FreeAddrInfoW(list);
  return result;
}
