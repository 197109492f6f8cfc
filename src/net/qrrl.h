// The relay client's process-wide side: whether the system is online, the player's
// online id, the P2P port, and the hooks through which the socket layer and the room
// library meet it. This build has the identity and the offline side only: no
// connection is ever made, so nothing is relayed.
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
// True while a connection to the relay server exists (never in this build).
bool qrrl_connected();
// Connects and logs in once per process: 0 when connected, 0xFFFFFFFF otherwise. Not
// online: 0xFFFFFFFF at once. The first online call prints "could not reach" (this
// build has no relay connection); later calls answer at once and print nothing.
u32 qrrl_connect(const char* communication_id);

// ---- Hooks (null removes one) ---------------------------------------------------------
struct qrrl_frame {
  u8 type;
  u32 sequence;     // 0 for pushes
  const u8* payload;
  u32 length;
};
// A room push (the room library's hook).
using qrrl_room_fn = void (*)(const qrrl_frame* frame);
// Called first by every pump, without the relay lock.
using qrrl_tick_fn = void (*)();
// Sends a datagram on the game's P2P socket; ipv4 points at four bytes in network
// order, port in host order. Answers what the host send answered.
using qrrl_udp_send_fn = i32 (*)(const u8* data, u32 length, const u8* ipv4, u16 port);
// Takes a relayed stream's connected host socket and its peer's address.
using qrrl_stream_accept_fn = void (*)(i64 host_socket, const u8* ipv4, u16 port);
void qrrl_set_room_hook(qrrl_room_fn fn);
void qrrl_set_tick_hook(qrrl_tick_fn fn);
// Also clears the reflection-seen flag and makes the next hello due at once.
void qrrl_set_udp_send(qrrl_udp_send_fn fn);
void qrrl_set_stream_accept(qrrl_stream_accept_fn fn);

// ---- The socket layer's side --------------------------------------------------------------
// A datagram received on a P2P socket: 0 when the game should receive it (length and
// source possibly rewritten), 1 when the relay swallowed it. Without a connection
// every relay datagram ("QRRL" and a type byte) is swallowed; others are delivered.
u32 qrrl_udp_filter(u8* data, u32* length, u8* ipv4, u16* port);
// 1 when the datagram went through the relay, 0 when the caller sends it directly.
u32 qrrl_relay_sendto(const u8* data, u32 length, const u8* ipv4, u16 port);
// A relayed stream's connected host socket, -1 when it failed, -2 when there is no
// relay route and the caller connects directly.
i64 qrrl_relay_connect(const u8* ipv4, u16 port);
// True for a relay datagram: at least 5 bytes beginning with the magic "QRRL".
bool qrrl_is_relay_datagram(const u8* data, u32 length);

// The periodic work, from every cellSysutilCheckCallback: the tick hook, then (when
// connected) hellos, probes and received frames. Without a connection it returns after
// the tick hook.
void qrrl_pump();

// ---- Tests ------------------------------------------------------------------------------
// Forgets the identity, the attempted flag, the hooks and the read switches, so that the
// next use reads the environment again. No other thread may be using the client.
void qrrl_reset();
