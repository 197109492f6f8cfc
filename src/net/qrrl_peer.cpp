// The relay client's peer table and the rules by which room members enter it.
#include <cstdio>
#include <cstring>

#include "net/qrrl_p2p.h"
#include "net/qrrl_peer.h"
#include "net/qrrl_wire.h"

namespace {

// Keeps a fixed table in which user id 0 marks a free slot. qrrl_peer_add enters an address and
// starts its probes; qrrl_peers_probe sends those that are due and turns on datagram relaying for
// a peer that stayed silent. qrrl_peer_add and qrrl_peer_copy take the relay lock themselves, so
// calling them with it held would lock the mutex twice; the other functions rely on the caller
// holding it.
qrrl_peer g_peers[QRRL_PEERS];

// A new or moved peer: a clean entry (only the streams flag survives a move) with a
// fresh set of probes, the first due at once.
void start_probing(qrrl_peer* p, u32 user_id, const u8* ipv4, u16 port, bool keep_streams_flag) {
  // Saved before the entry is cleared. The other relay flag and the times are dropped, so a new
  // address gets its own chance at direct traffic.
  const u32 streams = keep_streams_flag ? p->streams_via_relay : 0;
  *p = {};
  p->user_id = user_id;
  std::memcpy(p->ipv4, ipv4, 4);
  p->port = port;
  p->streams_via_relay = streams;
  p->probes_left = QRRL_PROBES;
}

}  // namespace

qrrl_peer* qrrl_peer_by_addr(const u8* ipv4, u16 port) {
  for (qrrl_peer& p : g_peers)
    if (p.user_id != 0 && p.port == port && std::memcmp(p.ipv4, ipv4, 4) == 0) return &p;
  return nullptr;
}

qrrl_peer* qrrl_peer_by_user(u32 user_id) {
  // Free slots hold user id 0, so a lookup of 0 would otherwise return one as a peer.
  if (user_id == 0) return nullptr;
  for (qrrl_peer& p : g_peers)
    if (p.user_id == user_id) return &p;
  return nullptr;
}

qrrl_peer* qrrl_peer_claim(u32 user_id) {
  if (qrrl_peer* known = qrrl_peer_by_user(user_id)) return known;
  if (user_id == 0) return nullptr;
  for (qrrl_peer& p : g_peers) {
    if (p.user_id != 0) continue;
    p = {};
    p.user_id = user_id;
    return &p;
  }
  return nullptr;
}

void qrrl_peer_add(u32 user_id, const u8* ipv4, u16 port) {
  if (port == 0 || user_id == 0 || ipv4 == nullptr) return;
  std::lock_guard<std::mutex> hold(qrrl_relay_lock());
  const qrrl_connection* c = qrrl_connection_held();
  if (c != nullptr && user_id == c->user_id) return;
  qrrl_peer* known = qrrl_peer_by_user(user_id);
  if (known != nullptr && known->port == port && std::memcmp(known->ipv4, ipv4, 4) == 0) {
    // A running set of probes is left alone, so repeated adds do not prolong it. Only a spent one
    // is renewed.
    if (known->probes_left == 0) {
      known->probes_left = QRRL_PROBES;
      known->next_probe_ms = 0;
    }
    return;
  }
  qrrl_peer* p = known != nullptr ? known : qrrl_peer_claim(user_id);
  if (p == nullptr) return;
  start_probing(p, user_id, ipv4, port, known != nullptr);
}

bool qrrl_peer_copy(u32 user_id, qrrl_peer* out) {
  std::lock_guard<std::mutex> hold(qrrl_relay_lock());
  const qrrl_peer* p = qrrl_peer_by_user(user_id);
  if (p == nullptr) return false;
  *out = *p;
  return true;
}

void qrrl_peers_clear() {
  for (qrrl_peer& p : g_peers) p = {};
}

void qrrl_peers_probe(const qrrl_connection* c, qrrl_udp_send_fn send, u64 now) {
  u8 probe[QRRL_PROBE_BYTES];
  qrrl_make_probe(c, probe);
  for (qrrl_peer& p : g_peers) {
    if (p.user_id == 0) continue;
    if (p.probes_left > 0 && now >= p.next_probe_ms) {
      send(probe, sizeof probe, p.ipv4, p.port);
      // Set once per address: renewed probes do not restart the wait for the relay.
      if (p.first_probe_ms == 0) p.first_probe_ms = now;
      p.probes_left--;
      p.next_probe_ms = now + QRRL_PROBE_GAP_MS;
    }
    // One direct datagram noted for this entry rules out the switch, even if the peer falls silent
    // later.
    if (p.datagrams_via_relay == 0 && p.last_direct_ms == 0 && p.first_probe_ms != 0 &&
        now - p.first_probe_ms > QRRL_RELAY_AFTER_MS && qrrl_relay_allowed(c) != 0) {
      p.datagrams_via_relay = 1;
      std::printf("[qrrl] nothing direct from %u.%u.%u.%u:%u; its datagrams go through the relay\n", p.ipv4[0],
                  p.ipv4[1], p.ipv4[2], p.ipv4[3], p.port);
    }
  }
}
