// The relay service's wire protocol: the TCP control connection (framing, sequence
// numbers, keep-alive, the synchronous login call), the datagram builders and parsers,
// the stream handshake, and the readers and writers of the records inside room
// payloads. Nothing here locks: the relay client calls every operation on the control
// connection under its relay lock. Every multi-byte number on the wire is big-endian.
#pragma once
#include "net/net_limits.h"
#include "net/qrrl.h"

// Frame types of the control connection.
enum qrrl_type : u8 {
  QRRL_LOGIN = 1,
  QRRL_KEEPALIVE = 2,
  QRRL_SCORE_RECORD = 32,
  QRRL_SCORE_RANGE = 33,
  QRRL_SCORE_PLAYERS = 34,
  QRRL_STREAM_OPEN = 48,
  QRRL_STREAM_ACCEPT = 49,
  QRRL_LOGIN_OK = 0x81,
  QRRL_REFUSED = 0x8F,
  QRRL_STREAM_READY = 0x96,
  QRRL_PUSH_STREAM = 0xA6,
  QRRL_PUSH_ROUTE = 0xA7,
  QRRL_SCORE_RECORDED = 0xB0,
  QRRL_SCORE_PAGE = 0xB1,
};
// Datagram types (after the magic "QRRL").
enum qrrl_datagram_type : u8 { QRRL_DG_HELLO = 1, QRRL_DG_PROBE = 2, QRRL_DG_RELAYED = 3, QRRL_DG_REFLECTION = 0x81 };
inline constexpr u32 QRRL_HELLO_BYTES = 17;
inline constexpr u32 QRRL_PROBE_BYTES = 9;
inline constexpr u32 QRRL_RELAYED_HEAD = 17;   // outbound relayed data before its payload
inline constexpr u32 QRRL_LOGIN_BYTES = 30;
inline constexpr u32 QRRL_FRAME_HEAD = 7;      // client frame header: type, u16 length, u32 sequence

struct qrrl_queued_frame;  // a received frame waiting in the connection's queue

// One TCP control connection, allocated zeroed by qrrl_open.
struct qrrl_connection {
  i64 socket;                  // host socket, non-blocking, Nagle off
  u32 last_sequence;           // the last sequence number sent
  u8* buffer;                  // received bytes not split into frames yet
  u32 used, capacity;
  qrrl_queued_frame* head;     // FIFO of received frames
  qrrl_queued_frame* tail;
  u32 queued;                  // frames in the FIFO
  u64 last_send_seconds;       // wall clock of the last completed send
  u32 broken;                  // set by a failed send, a closed or failed receive, a flood, close; never cleared
  u32 user_id;                 // from the login reply
  u32 login_cookie;            // from the login reply: a session secret, never printed
  u32 relay_allowed;           // bit 0 of the login reply's flags
  u8 server_ipv4[4];           // the connected socket's peer (network order)
  u8 local_ipv4[4];            // the connected socket's own address (network order)
  u16 server_port;
};

// ---- The control connection -------------------------------------------------------------
// Resolves `host` (IPv4), connects to each address in turn without blocking, turns Nagle
// off and logs in (type 1: the communication id in 12 bytes, the online id in 16, the
// P2P port), all within QRRL_LOGIN_MS. The connection after an accepted login (user id
// and the 4 address bytes the server saw given back), else null with everything freed.
qrrl_connection* qrrl_open(const char* host, u16 port, const char* communication_id, const char* online_id,
                           u16 p2p_port, u32* user_id, u8 public_ipv4[4]);
// Closes the socket, frees every queued frame, the buffer and the record; null is ignored.
void qrrl_close(qrrl_connection* c);
// Sends one frame: its sequence number, or 0 when the payload is longer than
// QRRL_PAYLOAD_MAX, the connection is broken or the send fails (which breaks it).
u32 qrrl_send(qrrl_connection* c, u8 type, const u8* payload, u32 length);
// Takes at most QRRL_RECEIVE_MAX bytes off the socket and queues every complete frame.
// The server closing, a receive error or a queue past QRRL_QUEUE_MAX breaks the connection.
void qrrl_receive(qrrl_connection* c);
// Appends bytes as if received and splits them into frames (the same rules and limits
// as qrrl_receive; for tests and the fuzz target, which have no socket).
void qrrl_receive_bytes(qrrl_connection* c, const u8* data, u32 length);
// Sends a keep-alive when QRRL_KEEPALIVE_S have passed since the last send, receives,
// then takes the oldest frame: 1 with it, 0 when none is queued, -1 when none is queued
// and the connection is broken. The caller owns the payload (qrrl_frame_free).
int qrrl_poll_frame(qrrl_connection* c, qrrl_frame* out);
// The same without the keep-alive and the receive: only what is queued already.
int qrrl_take_frame(qrrl_connection* c, qrrl_frame* out);
// Sends a request and waits for the frame that answers it: 1 with the reply, 0 when
// timeout_ms passed first, -1 when the send failed or the connection broke. Other frames
// stay queued in their order.
int qrrl_call(qrrl_connection* c, u8 type, const u8* payload, u32 length, qrrl_frame* out, u32 timeout_ms);
// Frees a frame's payload and clears the pointer.
void qrrl_frame_free(qrrl_frame* f);
void qrrl_server_addr(const qrrl_connection* c, u8 ipv4[4], u16* port);
u32 qrrl_relay_allowed(const qrrl_connection* c);
// The code of the last login refusal (8: the online id is in use), 0 after any other outcome.
u32 qrrl_last_error();

// ---- Datagrams ------------------------------------------------------------------------------
void qrrl_make_hello(const qrrl_connection* c, u8 out[QRRL_HELLO_BYTES]);
void qrrl_make_probe(const qrrl_connection* c, u8 out[QRRL_PROBE_BYTES]);
// 17 + length, or 0 when `capacity` is smaller.
u32 qrrl_make_relayed(const qrrl_connection* c, u32 destination, const u8* payload, u32 length, u8* out,
                      u32 capacity);
// A reflection of at least 11 bytes: the P2P socket's public address as the server sees it.
bool qrrl_parse_reflection(const u8* data, u32 length, u8 ipv4[4], u16* port);
// Inbound relayed data of at least 9 bytes; the payload points into `data`.
bool qrrl_parse_relayed(const u8* data, u32 length, u32* source, const u8** payload, u32* payload_length);

// ---- Relayed streams ------------------------------------------------------------------------
// A fresh blocking TCP socket to the connection's server that carries one frame (type
// 48 or 49, sequence 1) and got 0x96 back within timeout_ms for each read; else -1.
i64 qrrl_stream_handshake(const qrrl_connection* c, u8 type, const u8* payload, u32 length, u32 timeout_ms);
i64 qrrl_stream_open(const qrrl_connection* c, u32 destination, u16 port, u32 timeout_ms);
i64 qrrl_stream_accept(const qrrl_connection* c, u32 token, u32 timeout_ms);

// ---- Records inside room payloads -----------------------------------------------------------
struct qrrl_attr {
  u16 id;
  u8 kind;       // 0 integer, any other value binary
  u32 value;     // integer attributes
  u16 length;    // binary attributes: at most QRRL_ATTR_DATA_MAX
  u8 data[QRRL_ATTR_DATA_MAX];
};
struct qrrl_attr_list {
  u32 count;
  qrrl_attr attrs[QRRL_ATTRS_MAX];
};
struct qrrl_member {
  u16 member_id;
  u32 user_id;
  char online_id[QRRL_ID_MAX + 1];
  u8 ipv4[4];
  u16 port;
  qrrl_attr_list attrs;
};
inline constexpr u32 QRRL_MEMBER_HEAD = 31;
struct qrrl_joined_room {
  u64 room_id;
  u16 own_member_id;
  u16 owner_member_id;
  u8 max_members;
  u32 flags;
  qrrl_attr_list external;
  qrrl_attr_list internal;
  u32 member_count;   // as the reply gives it
  u32 members_read;   // at most QRRL_ROOM_MEMBERS_READ
  qrrl_member members[QRRL_ROOM_MEMBERS_READ];
};
inline constexpr u32 QRRL_JOINED_HEAD = 19;
struct qrrl_search_record {
  u64 room_id;
  char owner_online_id[QRRL_ID_MAX + 1];
  u8 current_members;
  u8 max_members;
  u32 flags;
  qrrl_attr_list attrs;
};
inline constexpr u32 QRRL_SEARCH_HEAD = 32;
inline constexpr u32 QRRL_SEARCH_FIRST = 4;  // the first search record's offset in reply 0x91

// Reads the attributes of a block of `length` bytes (its u16 length already read) by the
// block rules; the attributes read before a stop stay. The number read.
u32 qrrl_read_attrs(const u8* block, u32 length, qrrl_attr_list* out);
// Writes the u16 block length and each attribute in list order: the bytes written, or 0
// when `capacity` is too small.
u32 qrrl_write_attrs(const qrrl_attr_list* list, u8* out, u32 capacity);
// A member record at `data` with `available` bytes left in the payload: false when the
// record with its attributes does not fit. *used gets its size.
bool qrrl_read_member(const u8* data, u32 available, qrrl_member* out, u32* used);
u32 qrrl_write_member(const qrrl_member* m, u8* out, u32 capacity);
// The payload of reply 0x90: false when a required part or a member record read is cut.
bool qrrl_read_joined_room(const u8* data, u32 length, qrrl_joined_room* out);
u32 qrrl_write_joined_room(const qrrl_joined_room* r, u8* out, u32 capacity);
// One search record of reply 0x91: false when it does not fit in `available` bytes.
bool qrrl_read_search_record(const u8* data, u32 available, qrrl_search_record* out, u32* used);
u32 qrrl_write_search_record(const qrrl_search_record* r, u8* out, u32 capacity);

// ---- Big-endian helpers -----------------------------------------------------------------------
inline u16 qrrl_be16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }
inline u32 qrrl_be32(const u8* p) {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}
inline u64 qrrl_be64(const u8* p) { return static_cast<u64>(qrrl_be32(p)) << 32 | qrrl_be32(p + 4); }
inline void qrrl_put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}
inline void qrrl_put32(u8* p, u32 v) {
  qrrl_put16(p, static_cast<u16>(v >> 16));
  qrrl_put16(p + 2, static_cast<u16>(v));
}
inline void qrrl_put64(u8* p, u64 v) {
  qrrl_put32(p, static_cast<u32>(v >> 32));
  qrrl_put32(p + 4, static_cast<u32>(v));
}
