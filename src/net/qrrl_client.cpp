// The relay client's connection side as far as this build goes: the hooks, the pump,
// the one connection attempt, and the socket layer's filter and relay routes. There is
// no relay connection yet, so an online attempt reports the server unreachable, relay
// datagrams are swallowed and everything else goes directly.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "net/net_internal.h"
#include "net/qrrl.h"
#include "ppu/env_switch.h"

void qrrl_identity_reset();

namespace {

constexpr u32 k_not_connected = 0xFFFFFFFFu;
constexpr u8 k_magic[4] = {'Q', 'R', 'R', 'L'};

std::mutex g_relay_lock;  // the connection, the attempted flag
bool g_attempted = false;
void* g_connection = nullptr;  // the relay connection; none exists in this build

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

}  // namespace

bool qrrl_connected() {
  std::lock_guard<std::mutex> hold(g_relay_lock);
  return g_connection != nullptr;
}

u32 qrrl_connect(const char*) {
  qrrl_identity_init();
  if (!qrrl_online()) return k_not_connected;
  std::lock_guard<std::mutex> hold(g_relay_lock);
  if (g_connection != nullptr) return 0;
  if (g_attempted) return k_not_connected;
  g_attempted = true;
  char host[QRRL_SERVER_TEXT];
  u32 port = 0;
  split_server(host, &port);
  std::printf("[qrrl] could not reach %s:%u -- NP stays offline\n", host, port);
  return k_not_connected;
}

void qrrl_set_room_hook(qrrl_room_fn fn) { g_room_hook.store(fn, std::memory_order_release); }
void qrrl_set_tick_hook(qrrl_tick_fn fn) { g_tick_hook.store(fn, std::memory_order_release); }
void qrrl_set_stream_accept(qrrl_stream_accept_fn fn) { g_stream_accept.store(fn, std::memory_order_release); }

void qrrl_set_udp_send(qrrl_udp_send_fn fn) {
  g_udp_send.store(fn, std::memory_order_release);
  g_reflection_seen.store(false, std::memory_order_relaxed);
  g_next_hello_ms.store(0, std::memory_order_relaxed);
}

bool qrrl_is_relay_datagram(const u8* data, u32 length) {
  return data != nullptr && length >= 5 && std::memcmp(data, k_magic, 4) == 0;
}

// Without a connection no relayed data or reflection can come from the server, and no
// peer is known, so a relay datagram is swallowed and any other is delivered unchanged.
u32 qrrl_udp_filter(u8* data, u32* length, u8*, u16*) {
  return qrrl_is_relay_datagram(data, *length) ? 1 : 0;
}

u32 qrrl_relay_sendto(const u8*, u32, const u8*, u16) { return 0; }

i64 qrrl_relay_connect(const u8*, u16) { return -2; }

// Step 1 (the tick hook) and step 4 (not connected: return) of the pump: the offline
// pump is one hook load and, with no hook, nothing else.
void qrrl_pump() {
  if (qrrl_tick_fn tick = g_tick_hook.load(std::memory_order_acquire)) tick();
  // With a connection, the hello and probe timers and the frame loop would run here;
  // this build never has one.
}

void qrrl_reset() {
  {
    std::lock_guard<std::mutex> hold(g_relay_lock);
    g_attempted = false;
    g_connection = nullptr;
  }
  g_room_hook.store(nullptr);
  g_tick_hook.store(nullptr);
  g_udp_send.store(nullptr);
  g_stream_accept.store(nullptr);
  g_reflection_seen.store(false);
  g_next_hello_ms.store(0);
  qrrl_identity_reset();
}
