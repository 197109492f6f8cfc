// The relay's TCP control connection: frames out with sequence numbers, frames in split
// from what the socket holds, the keep-alive, the synchronous call, and opening with
// the login. The login cookie in the record is a session secret that the protocol
// carries in clear; nothing here prints it.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "host/host.h"
#include "net/net_internal.h"
#include "net/qrrl_wire.h"

// Keeps one non-blocking TCP connection that carries length-prefixed frames both ways. Outgoing
// frames are numbered; incoming bytes collect in a growing buffer and are cut into a linked queue
// of heap-owned frames. Opening connects and then logs in through the same synchronous call that
// serves later requests: it picks its answer out of the queue by sequence number, while polling
// takes frames from the head. A socket or memory failure on the connection sets a shared broken
// flag, which stops further sending and reading but leaves queued frames to be taken. Relayed
// streams use sockets of their own and only read the record. No lock is taken here, so callers
// must serialise use of a connection.
struct qrrl_queued_frame {
  qrrl_frame frame;
  qrrl_queued_frame* next;
};

namespace {

constexpr int WOULD_BLOCK = -35;   // host.h's EAGAIN
constexpr int IN_PROGRESS = -36;   // a non-blocking connect under way
constexpr int TCP = 6;
constexpr u32 BUFFER_LOW_WATER = 4095;

std::atomic<u32> g_last_error{0};

// Clamped at zero because the subtraction is unsigned: a deadline of 1000 seen at 1200 would
// otherwise give a huge wait.
u64 ms_left(u64 deadline) {
  const u64 now = net_tick_ms();
  return now >= deadline ? 0 : deadline - now;
}

// Waits up to ms for `events` on the socket: true when they (or an error) came.
bool wait_for(i64 s, unsigned short events, u64 ms) {
  host_poll_entry e{s, events, 0};
  return host_socket_poll(&e, 1, static_cast<int>(std::min<u64>(ms, 0x7FFFFFFF))) > 0;
}

// Sends every byte; a send that would block waits up to QRRL_SEND_WAIT_MS for room. A
// socket that stays full that long, or any other failure, breaks the connection.
bool send_all(qrrl_connection* c, const u8* p, u32 n) {
  while (n > 0) {
    const i64 r = host_socket_send(c->socket, p, n, nullptr, 0);
    if (r > 0) {
      p += r;
      n -= static_cast<u32>(r);
      continue;
    }
    // The time-out applies to each stall, not to the whole buffer, since any progress starts a new
    // wait. If the poll woke for an error, the retried send reports it and ends the loop.
    if (r == WOULD_BLOCK && wait_for(c->socket, HOST_POLL_OUT, QRRL_SEND_WAIT_MS)) continue;
    c->broken = 1;
    return false;
  }
  return true;
}

// Splits the buffered bytes into frames at the queue's tail and keeps what is left of a
// frame that has not fully arrived.
void split_frames(qrrl_connection* c) {
  u32 at = 0;
  // A head is three bytes, the type and a 16-bit length, so the length can't be read until more
  // than two are there.
  while (c->used - at > 2) {
    const u8* head = c->buffer + at;
    const u32 length = qrrl_be16(head + 1);
    // The length leaves out the three head bytes: a length of 8 needs 11 buffered bytes, and with
    // 10 the frame stays for the next call.
    if (c->used - at < length + 3) break;
    if (c->queued >= QRRL_QUEUE_MAX) {
      std::printf("[qrrl] the server sent more than %u frames at once; connection dropped\n", QRRL_QUEUE_MAX);
      c->broken = 1;
      // Discards the unsplit bytes as well; frames queued before this point can still be taken.
      at = c->used;
      break;
    }
    const u8 type = head[0];
    // Types 0xA0 to 0xAF carry no sequence number. Type 0xA6 with length 10 keeps all 10 bytes and
    // gets sequence 0, while type 0x01 with length 12 gives a sequence number and 8 bytes of
    // payload.
    const bool numbered = (type & 0xF0) != 0xA0 && length >= 4;
    const u32 n = numbered ? length - 4 : length;
    auto* q = new (std::nothrow) qrrl_queued_frame{};
    u8* payload = q != nullptr ? new (std::nothrow) u8[n > 0 ? n : 1] : nullptr;
    if (payload == nullptr) {
      delete q;
      std::printf("[qrrl] out of memory for a received frame; connection dropped\n");
      c->broken = 1;
      at = c->used;
      break;
    }
    std::memcpy(payload, head + (numbered ? 7 : 3), n);
    q->frame = {type, numbered ? qrrl_be32(head + 3) : 0, payload, n};
    if (c->tail != nullptr) c->tail->next = q;
    else c->head = q;
    c->tail = q;
    c->queued++;
    at += length + 3;
  }
  // One move after the loop puts the unfinished frame at the buffer's start, which is where the
  // receiving functions expect it when they append at `used`.
  if (at > 0) {
    std::memmove(c->buffer, c->buffer + at, c->used - at);
    c->used -= at;
  }
}

// On failure the old buffer and its bytes stay as they were. On success the buffer has moved, so
// pointers into it must be worked out again.
bool grow_buffer(qrrl_connection* c) {
  const u32 capacity = c->capacity == 0 ? QRRL_BUFFER_FIRST : c->capacity * 2;
  u8* bigger = new (std::nothrow) u8[capacity];
  if (bigger == nullptr) return false;
  if (c->used > 0) std::memcpy(bigger, c->buffer, c->used);
  delete[] c->buffer;
  c->buffer = bigger;
  c->capacity = capacity;
  return true;
}

// Connects a fresh non-blocking stream socket to ip:port by the deadline: the socket,
// or HOST_SOCKET_NONE.
i64 connect_by(const u8 ip[4], u16 port, u64 deadline) {
  const i64 s = host_socket_open(true, TCP);
  if (s < 0) return HOST_SOCKET_NONE;
  int r = host_socket_set_nonblocking(s, true);
  if (r == 0) {
    r = host_socket_connect(s, ip, port);
    if (r == IN_PROGRESS || r == WOULD_BLOCK) {
      // Writability only says that the attempt has ended; the socket's error option tells whether
      // it worked. A wait that runs out counts as failure.
      int pending = -1;
      r = wait_for(s, HOST_POLL_OUT, ms_left(deadline)) && host_socket_get_option(s, HOST_SO_ERROR, &pending) == 0
              ? pending
              : -1;
    }
  }
  if (r != 0) {
    host_socket_close(s);
    return HOST_SOCKET_NONE;
  }
  return s;
}

// The caller must have zeroed the field: shorter text relies on that for padding, and text of the
// full width has no terminator.
void copy_field(u8* field, u32 width, const char* text) {
  if (text == nullptr) return;
  const std::size_t n = std::min<std::size_t>(std::strlen(text), width);
  std::memcpy(field, text, n);
}

}  // namespace

u32 qrrl_send(qrrl_connection* c, u8 type, const u8* payload, u32 length) {
  if (c == nullptr || length > QRRL_PAYLOAD_MAX || c->broken) return 0;
  u32 sequence = c->last_sequence + 1;
  // Skips 0 when the counter wraps, because 0 is the failure result and also marks received frames
  // without a number.
  if (sequence == 0) sequence = 1;
  c->last_sequence = sequence;
  u8 head[QRRL_FRAME_HEAD];
  head[0] = type;
  // The length counts the four sequence bytes, so a payload of 30 is sent as 34.
  qrrl_put16(head + 1, static_cast<u16>(length + 4));
  qrrl_put32(head + 3, sequence);
  if (!send_all(c, head, sizeof head)) return 0;
  c->last_send_seconds = net_unix_seconds();
  if (length > 0 && !send_all(c, payload, length)) return 0;
  c->last_send_seconds = net_unix_seconds();
  return sequence;
}

// Reads until the socket is empty, fails, or has given QRRL_RECEIVE_MAX bytes, so a busy server
// can't hold the caller in the loop.
void qrrl_receive(qrrl_connection* c) {
  u32 taken = 0;
  while (!c->broken && taken < QRRL_RECEIVE_MAX) {
    if (c->capacity - c->used <= BUFFER_LOW_WATER && !grow_buffer(c)) {
      std::printf("[qrrl] out of memory for received bytes; connection dropped\n");
      c->broken = 1;
      break;
    }
    const u32 room = std::min(c->capacity - c->used, QRRL_RECEIVE_MAX - taken);
    const i64 r = host_socket_recv(c->socket, c->buffer + c->used, room, 0, nullptr, nullptr);
    if (r > 0) {
      c->used += static_cast<u32>(r);
      taken += static_cast<u32>(r);
      continue;
    }
    // A result of 0 is the peer's orderly close and breaks the connection just as an error does.
    if (r != WOULD_BLOCK) c->broken = 1;
    break;
  }
  // Runs even when the connection has just broken, so complete frames that came before a close are
  // still delivered.
  split_frames(c);
}

// Takes bytes from memory in place of the socket. Splitting after each chunk frees room before the
// next is copied.
void qrrl_receive_bytes(qrrl_connection* c, const u8* data, u32 length) {
  while (length > 0 && !c->broken) {
    if (c->capacity - c->used <= BUFFER_LOW_WATER && !grow_buffer(c)) {
      c->broken = 1;
      break;
    }
    const u32 n = std::min(c->capacity - c->used, length);
    std::memcpy(c->buffer + c->used, data, n);
    c->used += n;
    data += n;
    length -= n;
    split_frames(c);
  }
}

// Ownership of the payload passes to the caller, who releases it with qrrl_frame_free. A broken
// connection gives -1 only once the queue is empty.
int qrrl_take_frame(qrrl_connection* c, qrrl_frame* out) {
  qrrl_queued_frame* q = c->head;
  if (q == nullptr) return c->broken ? -1 : 0;
  c->head = q->next;
  if (c->head == nullptr) c->tail = nullptr;
  c->queued--;
  *out = q->frame;
  delete q;
  return 1;
}

int qrrl_poll_frame(qrrl_connection* c, qrrl_frame* out) {
  if (!c->broken) {
    // Any successful send moves the time stamp, so keep-alives go out only after a quiet spell.
    if (net_unix_seconds() >= c->last_send_seconds + QRRL_KEEPALIVE_S) qrrl_send(c, QRRL_KEEPALIVE, nullptr, 0);
    if (!c->broken) qrrl_receive(c);
  }
  return qrrl_take_frame(c, out);
}

// Returns 1 with the reply, 0 on time-out and -1 when the connection is broken. Other frames keep
// their place in the queue, and a reply that arrives after the time-out is left there for
// qrrl_take_frame.
int qrrl_call(qrrl_connection* c, u8 type, const u8* payload, u32 length, qrrl_frame* out, u32 timeout_ms) {
  const u32 sequence = qrrl_send(c, type, payload, length);
  if (sequence == 0) return -1;
  const u64 start = net_tick_ms();
  for (;;) {
    if (!c->broken) qrrl_receive(c);
    qrrl_queued_frame* before = nullptr;
    for (qrrl_queued_frame* q = c->head; q != nullptr; before = q, q = q->next) {
      if (q->frame.sequence != sequence) continue;
      (before != nullptr ? before->next : c->head) = q->next;
      // When the last frame is unlinked the tail steps back, to null if it was the only one;
      // otherwise the next append would write through a freed node.
      if (c->tail == q) c->tail = before;
      c->queued--;
      *out = q->frame;
      delete q;
      return 1;
    }
    // Tested after the search, so a reply that arrived just before the connection broke still
    // counts.
    if (c->broken) return -1;
    if (net_tick_ms() >= start + timeout_ms) return 0;
    wait_for(c->socket, HOST_POLL_IN, QRRL_CALL_WAIT_MS);
  }
}

void qrrl_frame_free(qrrl_frame* f) {
  delete[] f->payload;
  f->payload = nullptr;
}

void qrrl_close(qrrl_connection* c) {
  if (c == nullptr) return;
  if (c->socket >= 0) host_socket_close(c->socket);
  c->socket = HOST_SOCKET_NONE;
  c->broken = 1;
  while (c->head != nullptr) {
    qrrl_queued_frame* q = c->head;
    c->head = q->next;
    delete[] q->frame.payload;
    delete q;
  }
  delete[] c->buffer;
  delete c;
}

void qrrl_server_addr(const qrrl_connection* c, u8 ipv4[4], u16* port) {
  std::memcpy(ipv4, c->server_ipv4, 4);
  *port = c->server_port;
}

u32 qrrl_relay_allowed(const qrrl_connection* c) { return c->relay_allowed; }

u32 qrrl_last_error() { return g_last_error.load(std::memory_order_relaxed); }

// The outputs are written only on a successful login. After a refusal, qrrl_last_error gives the
// server's code; when no connection or reply came, it stays 0.
qrrl_connection* qrrl_open(const char* host, u16 port, const char* communication_id, const char* online_id,
                           u16 p2p_port, u32* user_id, u8 public_ipv4[4]) {
  g_last_error.store(0, std::memory_order_relaxed);
  if (!host_net_start()) return nullptr;
  u8 addresses[QRRL_ADDRESSES_MAX][4];
  const int count = net_lookup_ipv4_list(host, addresses, static_cast<int>(QRRL_ADDRESSES_MAX));
  // Connecting and the login share one budget, so a server whose SYNs vanish or that
  // never answers holds the caller (and the relay lock) no longer than the login allows.
  const u64 deadline = net_tick_ms() + QRRL_LOGIN_MS;
  i64 s = HOST_SOCKET_NONE;
  for (int i = 0; i < count && s == HOST_SOCKET_NONE; i++) s = connect_by(addresses[i], port, deadline);
  if (s == HOST_SOCKET_NONE) return nullptr;
  host_socket_set_option(s, HOST_TCP_NODELAY, 1);
  auto* c = new (std::nothrow) qrrl_connection{};
  if (c == nullptr) {
    host_socket_close(s);
    return nullptr;
  }
  c->socket = s;
  c->last_send_seconds = net_unix_seconds();
  u16 own_port = 0;
  // The address actually reached is recorded, so later stream connections go to the same server
  // without another lookup.
  host_socket_name(s, true, c->server_ipv4, &c->server_port);
  host_socket_name(s, false, c->local_ipv4, &own_port);

  // The zero fill pads the text: 12 bytes of communication id, the online id from 12, and the port
  // at 28.
  u8 login[QRRL_LOGIN_BYTES] = {};
  copy_field(login, 12, communication_id);
  copy_field(login + 12, QRRL_ID_MAX, online_id);
  qrrl_put16(login + 28, p2p_port);
  qrrl_frame reply{};
  const int r = qrrl_call(c, QRRL_LOGIN, login, sizeof login, &reply, static_cast<u32>(ms_left(deadline)));
  if (r == 1) {
    g_last_error.store(reply.type == QRRL_REFUSED && reply.length >= 4 ? qrrl_be32(reply.payload) : 0,
                       std::memory_order_relaxed);
    // Eight bytes hold the user id and public address. The cookie at 8 and the relay flag at 12
    // are read only if the reply is long enough, and otherwise stay zero.
    if (reply.type == QRRL_LOGIN_OK && reply.length >= 8) {
      c->user_id = qrrl_be32(reply.payload);
      if (reply.length >= 12) c->login_cookie = qrrl_be32(reply.payload + 8);
      if (reply.length >= 13) c->relay_allowed = reply.payload[12] & 1u;
      *user_id = c->user_id;
      std::memcpy(public_ipv4, reply.payload + 4, 4);
      qrrl_frame_free(&reply);
      return c;
    }
    qrrl_frame_free(&reply);
  }
  qrrl_close(c);
  return nullptr;
}

// Returns a blocking socket that the caller must close, or -1. The time-out covers the connect and
// then each read separately.
i64 qrrl_stream_handshake(const qrrl_connection* c, u8 type, const u8* payload, u32 length, u32 timeout_ms) {
  // The connect is bounded by the same time-out as each read, so a relay whose SYNs
  // vanish cannot hold the caller for the host's whole connect time.
  const i64 s = connect_by(c->server_ipv4, c->server_port, net_tick_ms() + timeout_ms);
  if (s == HOST_SOCKET_NONE) return -1;
  host_socket_set_nonblocking(s, false);
  host_socket_set_option(s, HOST_TCP_NODELAY, 1);
  u8 frame[QRRL_FRAME_HEAD + 16] = {};
  const u32 n = std::min<u32>(length, 16);
  frame[0] = type;
  qrrl_put16(frame + 1, static_cast<u16>(n + 4));
  qrrl_put32(frame + 3, 1);
  std::memcpy(frame + QRRL_FRAME_HEAD, payload, n);
  bool ok = host_socket_send(s, frame, QRRL_FRAME_HEAD + n, nullptr, 0) == QRRL_FRAME_HEAD + n;
  u8 head[3];
  u32 got = 0;
  // The socket is blocking by now, so each read is preceded by a poll that bounds it. Asking for
  // exactly the missing head bytes leaves the rest unread.
  while (ok && got < 3) {
    const i64 r = wait_for(s, HOST_POLL_IN, timeout_ms) ? host_socket_recv(s, head + got, 3 - got, 0, nullptr, nullptr) : -1;
    if (r <= 0) ok = false;
    else got += static_cast<u32>(r);
  }
  u32 left = ok ? qrrl_be16(head + 1) : 0;
  // Drains the reply's body and not a byte more, since whatever follows already belongs to the
  // stream handed to the caller.
  while (ok && left > 0) {
    u8 discard[16];
    const i64 r = wait_for(s, HOST_POLL_IN, timeout_ms)
                      ? host_socket_recv(s, discard, std::min<u32>(left, sizeof discard), 0, nullptr, nullptr)
                      : -1;
    if (r <= 0) ok = false;
    else left -= static_cast<u32>(r);
  }
  if (ok && head[0] == QRRL_STREAM_READY) return s;
  host_socket_close(s);
  return -1;
}

// The new socket has no login of its own, so the user id and cookie from the record go first to
// tie it to the session.
i64 qrrl_stream_open(const qrrl_connection* c, u32 destination, u16 port, u32 timeout_ms) {
  u8 p[14];
  qrrl_put32(p, c->user_id);
  qrrl_put32(p + 4, c->login_cookie);
  qrrl_put32(p + 8, destination);
  qrrl_put16(p + 12, port);
  return qrrl_stream_handshake(c, QRRL_STREAM_OPEN, p, sizeof p, timeout_ms);
}

i64 qrrl_stream_accept(const qrrl_connection* c, u32 token, u32 timeout_ms) {
  u8 p[12];
  qrrl_put32(p, c->user_id);
  qrrl_put32(p + 4, c->login_cookie);
  qrrl_put32(p + 8, token);
  return qrrl_stream_handshake(c, QRRL_STREAM_ACCEPT, p, sizeof p, timeout_ms);
}
