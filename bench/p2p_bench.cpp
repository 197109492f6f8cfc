// The relay filter on the P2P datagram path. A loopback ping-pong of 100,000 datagrams
// (50,000 round trips) between two UDP sockets, once with the host calls alone and once
// with every received datagram passing qrrl_udp_filter as the socket layer's recvfrom
// does, with a full peer table and a connection record in place; the difference per
// datagram is what the filter adds (goal: under 1 us). BM_udp_filter times the filter
// alone on a game datagram from a peer.
#include <benchmark/benchmark.h>

#include <cstring>

#include "host/host.h"
#include "net/net.h"
#include "net/qrrl_p2p.h"
#include "net/qrrl_peer.h"
#include "net/qrrl_wire.h"

namespace {

const unsigned char k_loopback[4] = {127, 0, 0, 1};
constexpr int k_round_trips = 50000;

struct udp_pair {
  std::int64_t a = -1, b = -1;
  unsigned short port_a = 0, port_b = 0;
  udp_pair() {
    host_net_start();
    a = host_socket_open(false, 17);
    b = host_socket_open(false, 17);
    host_socket_bind(a, k_loopback, 0);
    host_socket_bind(b, k_loopback, 0);
    unsigned char ip[4];
    host_socket_name(a, false, ip, &port_a);
    host_socket_name(b, false, ip, &port_b);
  }
  ~udp_pair() {
    host_socket_close(a);
    host_socket_close(b);
  }
};

// A connection record without a socket, and eight peers; the last one is the sender.
void relay_in_place(unsigned short sender_port) {
  net_reset();
  auto* c = new qrrl_connection{};
  c->socket = -1;
  const unsigned char server[4] = {127, 0, 0, 9};
  std::memcpy(c->server_ipv4, server, 4);
  c->user_id = 1;
  qrrl_adopt_connection(c);
  const unsigned char other[4] = {10, 0, 0, 2};
  for (u32 u = 2; u < 2 + QRRL_PEERS - 1; u++) qrrl_peer_add(u, other, static_cast<u16>(4000 + u));
  qrrl_peer_add(100, k_loopback, sender_port);
}

// One datagram from `from` to `to`, received there (and filtered when asked).
void hop(std::int64_t from, std::int64_t to, unsigned short to_port, unsigned char* buf, bool filter) {
  host_socket_send(from, buf, 64, k_loopback, to_port);
  unsigned char ip[4];
  unsigned short port = 0;
  const std::int64_t n = host_socket_recv(to, buf, 1536, 0, ip, &port);
  if (filter && n > 0) {
    u32 length = static_cast<u32>(n);
    benchmark::DoNotOptimize(qrrl_udp_filter(buf, &length, ip, &port));
  }
}

void ping_pong(benchmark::State& state, bool filter) {
  udp_pair p;
  relay_in_place(p.port_a);
  unsigned char buf[1536] = {'v', 'e', 'l', 'm', 'o', 'r', 'a'};
  for (auto _ : state) {
    hop(p.a, p.b, p.port_b, buf, filter);
    hop(p.b, p.a, p.port_a, buf, filter);
  }
  state.SetItemsProcessed(state.iterations() * 2);
  net_reset();
}

void BM_p2p_ping_pong_host_calls(benchmark::State& state) { ping_pong(state, false); }
BENCHMARK(BM_p2p_ping_pong_host_calls)->Iterations(k_round_trips);

void BM_p2p_ping_pong_filtered(benchmark::State& state) { ping_pong(state, true); }
BENCHMARK(BM_p2p_ping_pong_filtered)->Iterations(k_round_trips);

void BM_udp_filter(benchmark::State& state) {
  relay_in_place(5000);
  unsigned char buf[64] = {'v', 'e', 'l', 'm', 'o', 'r', 'a'};
  for (auto _ : state) {
    u32 length = sizeof buf;
    unsigned char ip[4] = {127, 0, 0, 1};
    unsigned short port = 5000;
    benchmark::DoNotOptimize(qrrl_udp_filter(buf, &length, ip, &port));
  }
  net_reset();
}
BENCHMARK(BM_udp_filter);

}  // namespace

BENCHMARK_MAIN();
