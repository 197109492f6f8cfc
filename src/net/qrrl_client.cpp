// The relay client's connection side: the hooks, the one connection attempt per
// process, requests with their pending slots, and the pump that routes what the server
// sends. The peer-to-peer side (peers, probes, relayed datagrams and streams) is not
// built yet: relay datagrams are swallowed and everything else goes directly.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "net/net_internal.h"
#include "net/qrrl.h"
#include "net/qrrl_wire.h"
#include "ppu/env_switch.h"

void qrrl_identity_reset();

namespace {

constexpr u32 k_not_connected = 0xFFFFFFFFu;
constexpr u32 k_refused_id_in_use = 8;
constexpr u32 k_stream_accept_ms = 5000;

struct qrrl_pending_slot {
  u32 sequence;  // 0 = free
  qrrl_reply_fn fn;
  u64 argument;
};

// The relay lock guards the connection, the attempted flag and the pending slots. Reply
// functions and hooks are called without it, so that they may send requests.
std::mutex g_relay_lock;
bool g_attempted = false;
qrrl_connection* g_connection = nullptr;
u32 g_user_id = 0;
qrrl_pending_slot g_pending[QRRL_PENDING_SLOTS];

std::atomic<qrrl_room_fn> g_room_hook{nullptr};
std::atomic<qrrl_tick_fn> g_tick_hook{nullptr};
std::atomic<qrrl_udp_send_fn> g_udp_send{nullptr};
std::atomic<qrrl_stream_accept_fn> g_stream_accept{nullptr};
// Plain values of the hello schedule (written without the lock, as the pump reads them).
std::atomic<bool> g_reflection_seen{false};
std::atomic<u64> g_next_hello_ms{0};

// QRRL_SERVER split at its last ':' into host and port (cut to 16 bits), else port 36100.
void split_server(char host[QRRL_SERVER_TEXT], u32* port) {
  const char* text = env_text("QRRL_SERVER");
  std::snprintf(host, QRRL_SERVER_TEXT, "%s", text != nullptr ? text : "");
  *port = QRRL_DEFAULT_SERVER_PORT;
  if (char* colon = std::strrchr(host, ':')) {
    *colon = '\0';
    *port = static_cast<u32>(env_parse_u64(colon + 1, 10, nullptr)) & 0xFFFFu;
  }
}

// A relayed stream offered by the server (push 0xA6): accepted through the relay and
// handed to the socket layer's accept hook. The peer's address comes from the peer
// table, which this build does not keep, so it is given as 0.0.0.0:0.
void incoming_stream(const qrrl_frame& f) {
  const u32 token = qrrl_be32(f.payload), user = qrrl_be32(f.payload + 4);
  const u8 ipv4[4] = {};
  const u16 port = 0;
  i64 s = -1;
  qrrl_stream_accept_fn hook = g_stream_accept.load(std::memory_order_acquire);
  if (hook != nullptr) {
    // The handshake uses only the recorded server address, user id and cookie, so it
    // runs on a copy without the lock: its waits never hold up requests or the pump.
    qrrl_connection recorded{};
    bool connected = false;
    {
      std::lock_guard<std::mutex> hold(g_relay_lock);
      if (g_connection != nullptr) {
        recorded = *g_connection;
        connected = true;
      }
    }
    if (connected) s = qrrl_stream_accept(&recorded, token, k_stream_accept_ms);
  }
  std::printf("[qrrl] stream from user %u through the relay: %s\n", user, s >= 0 ? "open" : "failed");
  if (s >= 0) hook(s, ipv4, port);
}

// The server says whether streams to a user go through the relay (push 0xA7).
void stream_route(const qrrl_frame& f) {
  const u32 user = qrrl_be32(f.payload + 8);
  if (f.payload[12] & 1u) std::printf("[qrrl] streams to user %u go through the relay\n", user);
}

// The connection is gone: every pending request completes with the empty frame, in
// slot order, each reply function called without the lock. Called with the lock held
// through `hold`.
void complete_all_pending(std::unique_lock<std::mutex>& hold) {
  const qrrl_frame empty{};
  for (qrrl_pending_slot& slot : g_pending) {
    if (slot.sequence == 0) continue;
    const qrrl_pending_slot taken = slot;
    slot = {};
    hold.unlock();
    if (taken.fn != nullptr) taken.fn(taken.argument, &empty);
    hold.lock();
  }
}

}  // namespace

bool qrrl_connected() {
  std::lock_guard<std::mutex> hold(g_relay_lock);
  return g_connection != nullptr;
}

u32 qrrl_connect(const char* communication_id) {
  qrrl_identity_init();
  if (!qrrl_online()) return k_not_connected;
  std::unique_lock<std::mutex> hold(g_relay_lock);
  if (g_connection != nullptr) return 0;
  if (g_attempted) return k_not_connected;
  g_attempted = true;
  char host[QRRL_SERVER_TEXT];
  u32 port = 0;
  split_server(host, &port);
  const char* id = qrrl_identity_or_fake();
  const u16 p2p_port = static_cast<u16>(qrrl_p2p_port());
  u32 user = 0;
  u8 seen[4] = {};
  g_connection = qrrl_open(host, static_cast<u16>(port), communication_id, id, p2p_port, &user, seen);
  g_user_id = g_connection != nullptr ? user : 0;
  const bool connected = g_connection != nullptr;
  hold.unlock();
  if (connected)
    std::printf("[qrrl] connected to %s:%u as \"%s\" (%s), user %u, seen from %u.%u.%u.%u, p2p port %u\n", host,
                port, id, communication_id != nullptr ? communication_id : "", user, seen[0], seen[1], seen[2],
                seen[3], p2p_port);
  else if (qrrl_last_error() == k_refused_id_in_use)
    std::printf("[qrrl] %s:%u: another player there is already \"%s\" -- pick another with --username. NP stays "
                "offline\n",
                host, port, id);
  else
    std::printf("[qrrl] could not reach %s:%u -- NP stays offline\n", host, port);
  return connected ? 0 : k_not_connected;
}

u32 qrrl_request(u8 type, const u8* payload, u32 length, qrrl_reply_fn fn, u64 argument) {
  std::lock_guard<std::mutex> hold(g_relay_lock);
  if (g_connection == nullptr) return 0;
  for (qrrl_pending_slot& slot : g_pending) {
    if (slot.sequence != 0) continue;
    const u32 sequence = qrrl_send(g_connection, type, payload, length);
    if (sequence != 0) slot = {sequence, fn, argument};
    return sequence;
  }
  return 0;
}

void qrrl_set_room_hook(qrrl_room_fn fn) { g_room_hook.store(fn, std::memory_order_release); }
void qrrl_set_tick_hook(qrrl_tick_fn fn) { g_tick_hook.store(fn, std::memory_order_release); }
void qrrl_set_stream_accept(qrrl_stream_accept_fn fn) { g_stream_accept.store(fn, std::memory_order_release); }

void qrrl_set_udp_send(qrrl_udp_send_fn fn) {
  g_udp_send.store(fn, std::memory_order_release);
  g_reflection_seen.store(false, std::memory_order_relaxed);
  g_next_hello_ms.store(0, std::memory_order_relaxed);
}

// No peer is known in this build, so a relay datagram is swallowed and any other is
// delivered unchanged.
u32 qrrl_udp_filter(u8* data, u32* length, u8*, u16*) {
  return qrrl_is_relay_datagram(data, *length) ? 1 : 0;
}

u32 qrrl_relay_sendto(const u8*, u32, const u8*, u16) { return 0; }

i64 qrrl_relay_connect(const u8*, u16) { return -2; }

// The peer table is not built yet: members are taken and forgotten.
void qrrl_peer_add(u32, const u8*, u16) {}

// The pump's steps: the tick hook; when connected, the frame loop. Only the first poll
// receives, and only when nothing is queued, so one pump handles at most what one
// bounded read brought, however fast the server sends.
void qrrl_pump() {
  if (qrrl_tick_fn tick = g_tick_hook.load(std::memory_order_acquire)) tick();
  bool first = true;
  for (;;) {
    std::unique_lock<std::mutex> hold(g_relay_lock);
    if (g_connection == nullptr) return;
    qrrl_frame f{};
    // Frames left queued by the login call are handled before anything more is read.
    const bool receive = first && g_connection->head == nullptr;
    const int r = receive ? qrrl_poll_frame(g_connection, &f) : qrrl_take_frame(g_connection, &f);
    first = false;
    if (r == 0) return;
    if (r < 0) {
      std::printf("[qrrl] connection lost\n");
      qrrl_close(g_connection);
      g_connection = nullptr;
      complete_all_pending(hold);
      return;
    }
    if (f.sequence != 0) {
      qrrl_pending_slot taken{};
      for (qrrl_pending_slot& slot : g_pending) {
        if (slot.sequence != f.sequence) continue;
        taken = slot;
        slot = {};
        break;
      }
      hold.unlock();
      if (taken.fn != nullptr) taken.fn(taken.argument, &f);
    } else {
      hold.unlock();
      if (f.type == QRRL_PUSH_STREAM) {
        if (f.length >= 10) incoming_stream(f);
      } else if (f.type == QRRL_PUSH_ROUTE) {
        if (f.length >= 13) stream_route(f);
      } else if (qrrl_room_fn room = g_room_hook.load(std::memory_order_acquire)) {
        room(&f);
      }
    }
    qrrl_frame_free(&f);
  }
}

void qrrl_reset() {
  {
    std::lock_guard<std::mutex> hold(g_relay_lock);
    g_attempted = false;
    qrrl_close(g_connection);
    g_connection = nullptr;
    g_user_id = 0;
    for (qrrl_pending_slot& slot : g_pending) slot = {};
  }
  g_room_hook.store(nullptr);
  g_tick_hook.store(nullptr);
  g_udp_send.store(nullptr);
  g_stream_accept.store(nullptr);
  g_reflection_seen.store(false);
  g_next_hello_ms.store(0);
  qrrl_identity_reset();
}
