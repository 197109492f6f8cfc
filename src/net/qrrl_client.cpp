// The relay client's connection side: the hooks, the one connection attempt per
// process, requests with their pending slots, and the pump that routes what the server
// sends. The peer-to-peer side (hellos, peers and probes, relayed datagrams and
// streams) is in qrrl_p2p.cpp and qrrl_peer.cpp.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "net/net_internal.h"
#include "net/qrrl.h"
#include "net/qrrl_p2p.h"
#include "net/qrrl_peer.h"
#include "net/qrrl_wire.h"
#include "ppu/env_switch.h"

void qrrl_identity_reset();

namespace {

constexpr u32 k_not_connected = 0xFFFFFFFFu;
constexpr u32 k_refused_id_in_use = 8;

struct qrrl_pending_slot {
  u32 sequence;  // 0 = free
  qrrl_reply_fn fn;
  u64 argument;
};

// The relay lock guards the connection, the attempted flag, the pending slots and the
// peer table. Reply functions and hooks are called without it, so that they may send
// requests.
std::mutex g_relay_lock;
bool g_attempted = false;
qrrl_connection* g_connection = nullptr;
u32 g_user_id = 0;
qrrl_pending_slot g_pending[QRRL_PENDING_SLOTS];

std::atomic<qrrl_room_fn> g_room_hook{nullptr};
std::atomic<qrrl_tick_fn> g_tick_hook{nullptr};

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

std::mutex& qrrl_relay_lock() { return g_relay_lock; }
qrrl_connection* qrrl_connection_held() { return g_connection; }

void qrrl_adopt_connection(qrrl_connection* c) {
  std::lock_guard<std::mutex> hold(g_relay_lock);
  qrrl_close(g_connection);
  g_connection = c;
  g_user_id = c != nullptr ? c->user_id : 0;
  g_attempted = true;
}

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
// The pump's steps: the tick hook; when connected, the hello and the probes, then the
// frame loop. Only the first poll receives, and only when nothing is queued, so one
// pump handles at most what one bounded read brought, however fast the server sends.
void qrrl_pump() {
  if (qrrl_tick_fn tick = g_tick_hook.load(std::memory_order_acquire)) tick();
  if (qrrl_connected()) qrrl_p2p_pump(net_tick_ms());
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
      qrrl_room_fn room = g_room_hook.load(std::memory_order_acquire);
      if (!qrrl_p2p_push(f) && room != nullptr) room(&f);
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
  qrrl_p2p_reset();
  qrrl_identity_reset();
}
