// The relay client's peer-to-peer side: the hello schedule that keeps the server aware
// of the game's P2P socket, the filter every datagram received on a P2P socket passes,
// datagrams and streams to peers that cannot be reached directly, and the pushes that
// offer and route relayed streams. The hello and relayed datagrams carry the login
// cookie as the protocol wants; they go to the socket only, never to a log.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "net/net_internal.h"
#include "net/qrrl_p2p.h"
#include "net/qrrl_peer.h"
#include "net/qrrl_wire.h"

namespace {

std::atomic<qrrl_udp_send_fn> g_udp_send{nullptr};
std::atomic<qrrl_stream_accept_fn> g_stream_accept{nullptr};
// Plain values of the hello schedule, written without the lock as the pump reads them.
std::atomic<bool> g_reflection_seen{false};
std::atomic<u64> g_next_hello_ms{0};

// What a stream handshake needs of the connection, copied under the lock so that the
// handshake's waits never hold up requests or the pump.
bool recorded_connection(qrrl_connection* out) {
  const qrrl_connection* c = qrrl_connection_held();
  if (c == nullptr) return false;
  *out = {};
  out->socket = -1;
  std::memcpy(out->server_ipv4, c->server_ipv4, 4);
  out->server_port = c->server_port;
  out->user_id = c->user_id;
  out->login_cookie = c->login_cookie;
  return true;
}

// A relayed stream offered by the server (push 0xA6): token at 0, source user at 4.
void incoming_stream(const qrrl_frame& f) {
  const u32 token = qrrl_be32(f.payload), user = qrrl_be32(f.payload + 4);
  u8 ipv4[4] = {};
  u16 port = 0;
  qrrl_connection recorded{};
  bool connected = false;
  {
    std::lock_guard<std::mutex> hold(qrrl_relay_lock());
    if (const qrrl_peer* p = qrrl_peer_by_user(user)) {
      std::memcpy(ipv4, p->ipv4, 4);
      port = p->port;
    }
    connected = recorded_connection(&recorded);
  }
  const qrrl_stream_accept_fn hook = g_stream_accept.load(std::memory_order_acquire);
  i64 s = -1;
  if (connected && hook != nullptr) s = qrrl_stream_accept(&recorded, token, QRRL_STREAM_ACCEPT_MS);
  std::printf("[qrrl] stream from user %u through the relay: %s\n", user, s >= 0 ? "open" : "failed");
  if (s >= 0) hook(s, ipv4, port);
}

// The server says whether streams to a user go through the relay (push 0xA7): user at
// 8, flags at 12. An unknown user gets a bare entry that a later qrrl_peer_add fills.
void stream_route(const qrrl_frame& f) {
  const u32 user = qrrl_be32(f.payload + 8);
  const u32 via_relay = f.payload[12] & 1u;
  {
    std::lock_guard<std::mutex> hold(qrrl_relay_lock());
    if (qrrl_peer* p = qrrl_peer_claim(user)) p->streams_via_relay = via_relay;
  }
  if (via_relay != 0) std::printf("[qrrl] streams to user %u go through the relay\n", user);
}

}  // namespace

void qrrl_set_udp_send(qrrl_udp_send_fn fn) {
  g_udp_send.store(fn, std::memory_order_release);
  g_reflection_seen.store(false, std::memory_order_relaxed);
  g_next_hello_ms.store(0, std::memory_order_relaxed);
}

void qrrl_set_stream_accept(qrrl_stream_accept_fn fn) { g_stream_accept.store(fn, std::memory_order_release); }

void qrrl_p2p_pump(u64 now) {
  const qrrl_udp_send_fn send = g_udp_send.load(std::memory_order_acquire);
  if (send == nullptr) return;
  if (now >= g_next_hello_ms.load(std::memory_order_relaxed)) {
    u8 hello[QRRL_HELLO_BYTES];
    u8 server[4];
    u16 port = 0;
    {
      std::lock_guard<std::mutex> hold(qrrl_relay_lock());
      const qrrl_connection* c = qrrl_connection_held();
      if (c == nullptr) return;
      qrrl_make_hello(c, hello);
      qrrl_server_addr(c, server, &port);
    }
    send(hello, sizeof hello, server, port);
    const bool seen = g_reflection_seen.load(std::memory_order_relaxed);
    g_next_hello_ms.store(now + (seen ? QRRL_HELLO_SLOW_MS : QRRL_HELLO_FAST_MS), std::memory_order_relaxed);
  }
  std::lock_guard<std::mutex> hold(qrrl_relay_lock());
  if (const qrrl_connection* c = qrrl_connection_held()) qrrl_peers_probe(c, send, now);
}

bool qrrl_p2p_push(const qrrl_frame& f) {
  if (f.type == QRRL_PUSH_STREAM) {
    if (f.length >= 10) incoming_stream(f);
    return true;
  }
  if (f.type == QRRL_PUSH_ROUTE) {
    if (f.length >= 13) stream_route(f);
    return true;
  }
  return false;
}

// The steps, in order: relayed data and reflections count only from the relay
// server's IPv4; relayed data is handed on as if its peer had sent it; any other relay
// datagram (a peer's probe) and any game datagram mark their peer as reachable directly.
u32 qrrl_udp_filter(u8* data, u32* length, u8* ipv4, u16* port) {
  const u32 n = *length;
  u64 now = net_tick_ms();
  if (now == 0) now = 1;  // 0 means "never" in the peer table
  if (!qrrl_is_relay_datagram(data, n)) {
    std::lock_guard<std::mutex> hold(qrrl_relay_lock());
    if (qrrl_peer* p = qrrl_peer_by_addr(ipv4, *port)) p->last_direct_ms = now;
    return 0;
  }
  u32 source = 0, payload_length = 0;
  const u8* payload = nullptr;
  u8 seen_ip[4] = {};
  u16 seen_port = 0;
  const bool relayed = qrrl_parse_relayed(data, n, &source, &payload, &payload_length);
  const bool reflection = !relayed && qrrl_parse_reflection(data, n, seen_ip, &seen_port);
  std::unique_lock<std::mutex> hold(qrrl_relay_lock());
  if (!relayed && !reflection) {
    if (qrrl_peer* p = qrrl_peer_by_addr(ipv4, *port)) p->last_direct_ms = now;
    return 1;
  }
  const qrrl_connection* c = qrrl_connection_held();
  if (c == nullptr || std::memcmp(c->server_ipv4, ipv4, 4) != 0) return 1;
  if (relayed) {
    const qrrl_peer* p = qrrl_peer_by_user(source);
    if (p == nullptr) return 1;
    std::memmove(data, payload, payload_length);
    *length = payload_length;
    std::memcpy(ipv4, p->ipv4, 4);
    *port = p->port;
    return 0;
  }
  hold.unlock();
  if (!g_reflection_seen.exchange(true, std::memory_order_relaxed)) {
    g_next_hello_ms.store(now + QRRL_HELLO_SLOW_MS, std::memory_order_relaxed);
    std::printf("[qrrl] P2P socket seen at %u.%u.%u.%u:%u\n", seen_ip[0], seen_ip[1], seen_ip[2], seen_ip[3],
                seen_port);
  }
  return 1;
}

u32 qrrl_relay_sendto(const u8* data, u32 length, const u8* ipv4, u16 port) {
  std::unique_lock<std::mutex> hold(qrrl_relay_lock());
  const qrrl_peer* p = qrrl_peer_by_addr(ipv4, port);
  if (p == nullptr || p->datagrams_via_relay == 0) return QRRL_SEND_DIRECT;
  const qrrl_connection* c = qrrl_connection_held();
  const qrrl_udp_send_fn send = g_udp_send.load(std::memory_order_acquire);
  if (c == nullptr || send == nullptr) return QRRL_SEND_DIRECT;
  // Checked before any allocation: a guest length never sizes one past what a relayed
  // datagram can carry.
  if (length > QRRL_RELAYED_PAYLOAD_MAX) return QRRL_SEND_TOO_LONG;
  const u32 total = QRRL_RELAYED_HEAD + length;
  u8 stack[QRRL_RELAYED_STACK];
  std::unique_ptr<u8[]> heap;
  u8* out = stack;
  if (total > sizeof stack) {
    heap.reset(new (std::nothrow) u8[total]);
    if (heap == nullptr) return QRRL_SEND_DIRECT;
    out = heap.get();
  }
  const u32 n = qrrl_make_relayed(c, p->user_id, data, length, out, total);
  u8 server[4];
  u16 server_port = 0;
  qrrl_server_addr(c, server, &server_port);
  hold.unlock();
  send(out, n, server, server_port);
  return QRRL_SEND_RELAYED;
}

i64 qrrl_relay_connect(const u8* ipv4, u16 port) {
  qrrl_connection recorded{};
  u32 user = 0;
  {
    std::lock_guard<std::mutex> hold(qrrl_relay_lock());
    const qrrl_peer* p = qrrl_peer_by_addr(ipv4, port);
    if (p == nullptr || p->streams_via_relay == 0 || !recorded_connection(&recorded)) return -2;
    user = p->user_id;
  }
  const i64 s = qrrl_stream_open(&recorded, user, port, QRRL_STREAM_OPEN_MS);
  std::printf("[qrrl] stream to %u.%u.%u.%u:%u through the relay: %s\n", ipv4[0], ipv4[1], ipv4[2], ipv4[3], port,
              s >= 0 ? "open" : "failed");
  return s >= 0 ? s : -1;
}

void qrrl_p2p_reset() {
  g_udp_send.store(nullptr);
  g_stream_accept.store(nullptr);
  g_reflection_seen.store(false);
  g_next_hello_ms.store(0);
  std::lock_guard<std::mutex> hold(qrrl_relay_lock());
  qrrl_peers_clear();
}
