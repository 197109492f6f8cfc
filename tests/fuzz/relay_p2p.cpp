// Datagrams and pushes of the relay client's peer-to-peer side: the first byte picks
// the reader. 0-1: a datagram received on a P2P socket, from the relay server's address
// (0) or a peer's (1), through the filter; 2: a push frame (type byte, then payload)
// through the peer-to-peer push readers. A connection record without a socket and one
// known peer stand in for a login. Every read must stay inside the bytes given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/qrrl_p2p.h"
#include "net/qrrl_peer.h"
#include "net/qrrl_wire.h"

namespace {

constexpr u8 k_server[4] = {127, 0, 0, 1};
constexpr u8 k_peer[4] = {10, 0, 0, 2};

void set_up() {
  static bool done = false;
  if (done) return;
  done = true;
  auto* c = new qrrl_connection{};
  c->socket = -1;
  std::memcpy(c->server_ipv4, k_server, 4);
  c->server_port = 36100;
  c->user_id = 1001;
  qrrl_adopt_connection(c);
  qrrl_peer_add(1002, k_peer, 3658);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1 || size > 0x10000) return 0;
  set_up();
  const u8 which = data[0] % 3;
  // A copy of exactly the input, so that any read past it is caught.
  std::vector<u8> rest(data + 1, data + size);
  const u32 n = static_cast<u32>(rest.size());
  if (which < 2) {
    u8 ip[4];
    std::memcpy(ip, which == 0 ? k_server : k_peer, 4);
    u16 port = 3658;
    u32 length = n;
    if (qrrl_udp_filter(rest.data(), &length, ip, &port) == 0 && length > n) __builtin_trap();
    return 0;
  }
  if (n < 1) return 0;
  std::vector<u8> payload(rest.begin() + 1, rest.end());
  const qrrl_frame f{rest[0], 0, payload.data(), n - 1};
  qrrl_p2p_push(f);
  return 0;
}
