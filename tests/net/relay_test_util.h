// Pieces of the relay tests: connected loopback socket pairs, a connection record around
// the client side, raw frames as a server writes them, and a one-connection login
// server on a thread (127.0.0.1 only) that answers with scripted bytes.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

#include "net_test_util.h"
#include "net/net_internal.h"
#include "net/qrrl_wire.h"

using bytes = std::vector<u8>;

inline const u8 k_loopback[4] = {127, 0, 0, 1};

// A listening socket on 127.0.0.1 and a free port chosen by the host.
inline i64 relay_listen(u16* port, int backlog = 4) {
  const i64 s = host_socket_open(true, 6);
  host_socket_set_option(s, HOST_SO_REUSEADDR, 1);
  EXPECT_EQ(host_socket_bind(s, k_loopback, 0), 0);
  EXPECT_EQ(host_socket_listen(s, backlog), 0);
  u8 ip[4];
  host_socket_name(s, false, ip, port);
  return s;
}

// Waits up to 5 s for the socket to become readable.
inline bool relay_readable(i64 s, int ms = 5000) {
  host_poll_entry e{s, HOST_POLL_IN, 0};
  return host_socket_poll(&e, 1, ms) > 0;
}

// Exactly n bytes from a blocking socket (fewer when it closes or stays silent for
// `silent_ms`, 5 s unless given).
inline bytes relay_read(i64 s, std::size_t n, int silent_ms = 5000) {
  bytes out(n);
  std::size_t got = 0;
  while (got < n && relay_readable(s, silent_ms)) {
    const i64 r = host_socket_recv(s, out.data() + got, n - got, 0, nullptr, nullptr);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

inline void relay_write(i64 s, const bytes& b) {
  std::size_t sent = 0;
  while (sent < b.size()) {
    const i64 r = host_socket_send(s, b.data() + sent, b.size() - sent, nullptr, 0);
    ASSERT_GT(r, 0);
    sent += static_cast<std::size_t>(r);
  }
}

// A server frame: type, u16 length, then (for a numbered frame) the sequence and payload.
inline bytes server_frame(u8 type, const bytes& payload, u32 sequence, bool numbered = true) {
  const u32 length = static_cast<u32>(payload.size()) + (numbered ? 4 : 0);
  bytes out = {type, static_cast<u8>(length >> 8), static_cast<u8>(length)};
  if (numbered)
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<u8>(sequence >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
inline bytes push_frame(u8 type, const bytes& payload) { return server_frame(type, payload, 0, false); }

// A client frame read off the server side: {type, sequence, payload}.
struct client_frame {
  u8 type = 0;
  u32 sequence = 0;
  bytes payload;
  bool ok = false;
};
inline client_frame relay_read_frame(i64 s, int silent_ms = 5000) {
  client_frame f;
  const bytes head = relay_read(s, QRRL_FRAME_HEAD, silent_ms);
  if (head.size() != QRRL_FRAME_HEAD) return f;
  f.type = head[0];
  f.sequence = qrrl_be32(head.data() + 3);
  const u32 length = qrrl_be16(head.data() + 1);
  if (length < 4) return f;
  f.payload = relay_read(s, length - 4, silent_ms);
  f.ok = f.payload.size() == length - 4;
  return f;
}

// A connected pair on loopback: the client side non-blocking, the server side blocking.
struct relay_pair {
  i64 client = -1, server = -1;
  relay_pair() {
    u16 port = 0;
    const i64 l = relay_listen(&port);
    client = host_socket_open(true, 6);
    EXPECT_EQ(host_socket_connect(client, k_loopback, port), 0);
    u8 ip[4];
    u16 peer_port = 0;
    server = host_socket_accept(l, false, ip, &peer_port);
    host_socket_close(l);
    host_socket_set_nonblocking(client, true);
  }
  ~relay_pair() {
    if (server >= 0) host_socket_close(server);
  }
  // A connection record around the client side (qrrl_close frees it and the socket).
  qrrl_connection* connection() const {
    auto* c = new qrrl_connection{};
    c->socket = client;
    c->last_send_seconds = net_unix_seconds();
    return c;
  }
};

// Takes every frame queued on the connection (without receiving).
inline std::vector<qrrl_frame> relay_drain(qrrl_connection* c) {
  std::vector<qrrl_frame> out;
  qrrl_frame f{};
  while (qrrl_take_frame(c, &f) == 1) out.push_back(f);
  return out;
}
inline bytes frame_bytes(const qrrl_frame& f) { return bytes(f.payload, f.payload + f.length); }
inline void free_frames(std::vector<qrrl_frame>& frames) {
  for (qrrl_frame& f : frames) qrrl_frame_free(&f);
  frames.clear();
}

// One connection on 127.0.0.1 served on a thread: `serve` gets the accepted socket and
// the login frame the client sent, and writes whatever the case needs.
struct relay_login_server {
  using script = std::function<void(i64 s, const client_frame& login)>;
  u16 port = 0;
  i64 listener = -1;
  std::thread worker;
  client_frame login;
  explicit relay_login_server(script serve) {
    listener = relay_listen(&port);
    worker = std::thread([this, serve] {
      if (!relay_readable(listener, 10000)) return;
      u8 ip[4];
      u16 peer = 0;
      const i64 s = host_socket_accept(listener, false, ip, &peer);
      if (s < 0) return;
      login = relay_read_frame(s);
      serve(s, login);
      host_socket_close(s);
    });
  }
  ~relay_login_server() {
    if (worker.joinable()) worker.join();
    host_socket_close(listener);
  }
};

// A login reply of `n` bytes: user 1001, seen as 127.0.0.1, cookie 0xC0FFEE01, flags 1.
inline bytes login_reply(u32 n) {
  bytes p = {0, 0, 0x03, 0xE9, 127, 0, 0, 1, 0xC0, 0xFF, 0xEE, 0x01, 1};
  p.resize(n);
  return p;
}
