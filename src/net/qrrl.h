// The relay client's process-wide side: whether the system is online, the player's
// online id, the P2P port, and the hooks through which the socket layer and the room
// library meet it, the one connection to the relay server with its requests, and the
// pump that routes what the server sends.
#pragma once
#include "guest_types.h"

// True when PS3_NET_ONLINE and QRRL_SERVER are both set (read once).
bool qrrl_online();
// Chooses the online id, once per process (later calls do nothing): PS3_NP_ONLINE_ID
// filtered to letters, digits, '-' and '_' (at most 16, at least 3, first a letter);
// else, online only, USERNAME filtered the same way or "PS3Player"; offline without a
// valid PS3_NP_ONLINE_ID there is none. Prints the not-valid message and the
// "[qrrl] player" line.
void qrrl_identity_init();
// The online id, or null when there is none. Chooses it on first use.
const char* qrrl_identity();
// The online id, or else the NP library's fake user name.
const char* qrrl_identity_or_fake();
// PS3_NET_P2P_PORT as a decimal number, else 3658 (read once).
u32 qrrl_p2p_port();
// True while a connection to the relay server exists.
bool qrrl_connected();
// Connects and logs in once per process (QRRL_SERVER as host[:port], split at its last
// ':', port 36100 without one): 0 when connected, 0xFFFFFFFF otherwise. Not online:
// 0xFFFFFFFF at once. The first online attempt prints one line (connected, the online id
// taken, or could not reach); later calls answer at once and print nothing.
u32 qrrl_connect(const char* communication_id);

// ---- Hooks (null removes one) ---------------------------------------------------------
struct qrrl_frame {
  u8 type;
  u32 sequence;     // 0 for pushes
  u8* payload;      // owned by whoever took the frame off the queue
  u32 length;
};
// A room push (the room library's hook).
using qrrl_room_fn = void (*)(const qrrl_frame* frame);
// Called first by every pump, without the relay lock.
using qrrl_tick_fn = void (*)();
// Sends a datagram on the game's P2P socket; ipv4 points at four bytes in network
// order, port in host order. Answers what the host send answered. Called with the
// relay lock held for probes: it must not call back into the relay client.
using qrrl_udp_send_fn = i32 (*)(const u8* data, u32 length, const u8* ipv4, u16 port);
// Takes a relayed stream's connected host socket and its peer's address.
using qrrl_stream_accept_fn = void (*)(i64 host_socket, const u8* ipv4, u16 port);
void qrrl_set_room_hook(qrrl_room_fn fn);
void qrrl_set_tick_hook(qrrl_tick_fn fn);
// Also clears the reflection-seen flag and makes the next hello due at once.
void qrrl_set_udp_send(qrrl_udp_send_fn fn);
void qrrl_set_stream_accept(qrrl_stream_accept_fn fn);

// ---- Requests -----------------------------------------------------------------------------
// Called once with the reply (its sequence number is the request's) or, when the
// connection is lost first, with an empty frame (type 0, no payload). Runs inside the
// pump without the relay lock; the pump frees the payload afterwards.
using qrrl_reply_fn = void (*)(u64 argument, const qrrl_frame* frame);
// Sends a request and keeps a pending slot for its reply (a null function drops the
// reply): the sequence number, or 0 when not connected, all 64 slots are taken (nothing
// is sent) or the send fails.
u32 qrrl_request(u8 type, const u8* payload, u32 length, qrrl_reply_fn fn, u64 argument);

// ---- The socket layer's side --------------------------------------------------------------
// A datagram received on a P2P socket: 0 when the game should receive it (length and
// source possibly rewritten), 1 when the relay swallowed it. Relayed data from the
// relay server's IPv4 becomes its payload with the peer's address as source (swallowed
// for a user not in the peer table); a reflection from there is noted ("[qrrl] P2P
// socket seen at") and swallowed; relayed data and reflections from anywhere else, or
// without a connection, are swallowed unchanged; a peer's probe, and any other
// datagram from a peer's address, mark it as reachable directly.
u32 qrrl_udp_filter(u8* data, u32* length, u8* ipv4, u16* port);
// What qrrl_relay_sendto did with a datagram.
enum qrrl_send_route : u32 {
  QRRL_SEND_DIRECT = 0,    // the caller sends it directly
  QRRL_SEND_RELAYED = 1,   // it went to the relay server for the peer
  QRRL_SEND_TOO_LONG = 2,  // the peer is relayed but the datagram is longer than one relayed datagram carries (EMSGSIZE)
};
// A datagram to a peer whose datagrams go through the relay is wrapped and sent to the
// server through the UDP send hook (called without the relay lock).
u32 qrrl_relay_sendto(const u8* data, u32 length, const u8* ipv4, u16 port);
// A connect to a peer whose streams go through the relay: a relayed stream's connected
// host socket ("[qrrl] stream to ... through the relay"), -1 when it failed, -2 when
// there is no relay route and the caller connects directly.
i64 qrrl_relay_connect(const u8* ipv4, u16 port);
// True for a relay datagram: at least 5 bytes beginning with the magic "QRRL".
bool qrrl_is_relay_datagram(const u8* data, u32 length);

// ---- The room library's side ------------------------------------------------------------
// A room member the matching library read (join reply or member push): its user id,
// the four IPv4 bytes of its P2P socket (network order) and its P2P port (host order),
// for the peer table's probes and relay routes (net/qrrl_peer.h). A port of 0 and the
// own user id are ignored; so is a new user when all QRRL_PEERS entries are taken. A
// new or moved peer gets QRRL_PROBES probes, the first due at once, and keeps only its
// streams-via-relay flag; the same address again gives new probes only when the
// earlier ones are used up. Takes the relay lock; called without it.
void qrrl_peer_add(u32 user_id, const u8* ipv4, u16 port);

// The periodic work, from every cellSysutilCheckCallback and the score library's waits:
// the tick hook, then, when connected, the hello and the peers' probes (with a UDP send
// hook), one bounded receive and the frames it brought: pushes 0xA6 and 0xA7 to the
// peer-to-peer side,
// replies to their reply functions, pushes to the room hook, and a lost connection
// ("[qrrl] connection lost") completing every pending request with the empty frame.
// Without a connection it returns after the tick hook.
void qrrl_pump();

// ---- Tests ------------------------------------------------------------------------------
// Closes the connection, forgets the pending requests, the identity, the attempted flag,
// the hooks and the read switches, so that the next use reads the environment again.
// No other thread may be using the client.
void qrrl_reset();
