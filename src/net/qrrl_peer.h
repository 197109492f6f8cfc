// The relay client's peer table: the other players the room library met, with the
// probes the pump sends them and whether their datagrams and streams go through the
// relay server. The relay lock guards the table.
#pragma once
#include <mutex>

#include "guest_types.h"
#include "net/net_limits.h"
#include "net/qrrl.h"

// One peer (`qrrl_peer`). Times are on the millisecond tick; 0 means never.
struct qrrl_peer {
  u32 user_id;             // 0 = free
  u8 ipv4[4];              // its P2P socket's address (network order)
  u16 port;                // host order
  u32 probes_left;
  u64 next_probe_ms;
  u64 first_probe_ms;
  u64 last_direct_ms;      // the last datagram that came straight from its address
  u32 streams_via_relay;   // push 0xA7's flag: connects to it go through the relay
  u32 datagrams_via_relay; // set by the pump when probing drew nothing direct
};

// qrrl_peer_add, the room library's way in, is in net/qrrl.h.

// A copy of the entry of `user_id`: false when the table has none (takes the lock).
bool qrrl_peer_copy(u32 user_id, qrrl_peer* out);

// ---- Inside the relay client (the relay lock held by the caller) ------------------------------
// The relay lock: the connection, the attempted flag, the pending requests and the peers.
std::mutex& qrrl_relay_lock();
// The first entry in use whose IPv4 and port both match, or null.
qrrl_peer* qrrl_peer_by_addr(const u8* ipv4, u16 port);
// The entry of `user_id`, or null.
qrrl_peer* qrrl_peer_by_user(u32 user_id);
// The entry of `user_id`, else the first free one cleared with only the user id set;
// null when the table is full.
qrrl_peer* qrrl_peer_claim(u32 user_id);
// Empties the table (tests, qrrl_reset).
void qrrl_peers_clear();

struct qrrl_connection;
// The pump's probe step over the table, in table order: a probe to each peer whose
// next one is due (the first probe time noted, QRRL_PROBE_GAP_MS to the next), then
// the switch of a peer's datagrams to the relay when nothing direct came from it for
// more than QRRL_RELAY_AFTER_MS after its first probe and the login allowed relaying
// ("[qrrl] nothing direct from ..."). `send` is the UDP send hook, called with the
// lock held: it must not call back into the relay client.
void qrrl_peers_probe(const qrrl_connection* c, qrrl_udp_send_fn send, u64 now);
