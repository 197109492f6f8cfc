// The relay client's identity: whether the system is online, the player's online id,
// chosen once per process, and the P2P port.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "net/net_internal.h"
#include "net/qrrl.h"
#include "ppu/env_switch.h"

namespace {

enum identity_state : int { ID_UNCHOSEN = 0, ID_CHOSEN = 1, ID_NONE = 2 };

std::mutex g_identity_lock;                  // serialises the one choice
std::atomic<int> g_identity_state{ID_UNCHOSEN};
char g_identity[QRRL_ID_MAX + 1];

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool id_char(char c) { return ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

// Copies the characters of `text` that an online id may hold, at most 16; true when at
// least 3 were copied and the first is a letter.
bool filter_id(const char* text, char out[QRRL_ID_MAX + 1]) {
  u32 n = 0;
  for (const char* p = text; *p != '\0' && n < QRRL_ID_MAX; p++)
    if (id_char(*p)) out[n++] = *p;
  out[n] = '\0';
  return n >= QRRL_ID_MIN && ascii_letter(out[0]);
}

void choose_identity() {
  const bool online = qrrl_online();
  char id[QRRL_ID_MAX + 1];
  bool chosen = false;
  if (const char* wanted = env_text("PS3_NP_ONLINE_ID")) {
    chosen = filter_id(wanted, id);
    if (!chosen)
      std::printf("[qrrl] \"%s\" is not a valid online ID (3-16 letters, digits, - or _, starting with a letter)\n",
                  wanted);
  }
  if (!chosen) {
    if (!online) {
      g_identity_state.store(ID_NONE, std::memory_order_release);
      return;
    }
    const char* user = env_text("USERNAME");
    if (user == nullptr || !filter_id(user, id)) std::strcpy(id, "PS3Player");
  }
  std::memcpy(g_identity, id, sizeof id);
  std::printf("[qrrl] player \"%s\"%s\n", g_identity, online ? "" : " (offline)");
  g_identity_state.store(ID_CHOSEN, std::memory_order_release);
}

}  // namespace

bool qrrl_online() {
  const net_switches& s = net_switch();
  return s.net_online && s.relay_server;
}

void qrrl_identity_init() {
  if (g_identity_state.load(std::memory_order_acquire) != ID_UNCHOSEN) return;
  std::lock_guard<std::mutex> hold(g_identity_lock);
  if (g_identity_state.load(std::memory_order_relaxed) == ID_UNCHOSEN) choose_identity();
}

const char* qrrl_identity() {
  qrrl_identity_init();
  return g_identity_state.load(std::memory_order_acquire) == ID_CHOSEN ? g_identity : nullptr;
}

const char* qrrl_identity_or_fake() {
  const char* id = qrrl_identity();
  return id != nullptr ? id : sceNp_fake_username();
}

u32 qrrl_p2p_port() { return net_switch().p2p_port; }

void qrrl_identity_reset() {
  std::lock_guard<std::mutex> hold(g_identity_lock);
  g_identity_state.store(ID_UNCHOSEN, std::memory_order_release);
  g_identity[0] = '\0';
}
