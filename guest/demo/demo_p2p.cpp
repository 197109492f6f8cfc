// Step "room" with p2p=1, once the room is joined: a P2P datagram socket on each side
// (and a listening P2P stream socket on the joiner), then, from the first member
// connection on, "velmora p2p <online id> <n>" to that member every 250 ms for up to
// 8 s while the game's loop keeps pumping (the callback check every 10 ms, datagrams read
// without waiting, the listener polled for 0 ms: a relayed stream arrives through the
// pump). Then the creator connects a P2P stream socket to the member's address and
// sends 1 MiB (byte i = i * 13 mod 256); the joiner accepts it and receives until the
// close.
#include "demo_p2p.h"

#include <algorithm>
#include <string>

namespace {

constexpr u32 NID_SOCKET = 0x9C056962;       // socket
constexpr u32 NID_SOCKETCLOSE = 0x6DB6E8CD;  // socketclose
constexpr u32 NID_BIND = 0xB0A59804;         // bind
constexpr u32 NID_LISTEN = 0x28E208BB;       // listen
constexpr u32 NID_ACCEPT = 0xC94F6939;       // accept
constexpr u32 NID_CONNECT = 0x64F66D35;      // connect
constexpr u32 NID_SEND = 0xDC751B40;         // send
constexpr u32 NID_SENDTO = 0x9647570B;       // sendto
constexpr u32 NID_RECV = 0xFBA04F37;         // recv
constexpr u32 NID_RECVFROM = 0x1F953B9F;     // recvfrom
constexpr u32 NID_SOCKETPOLL = 0x051EE3EE;   // socketpoll
constexpr u32 NID_ERRNO_LOC = 0x6005CDE1;    // _sys_net_errno_loc
constexpr u32 NID_SYSTEM_TIME = 0x8461E528;  // sys_time_get_system_time
constexpr u32 NID_CONNECTION_STATUS = 0x0EBE4C6B;  // sceNpMatching2SignalingGetConnectionStatus
constexpr u32 SC_MEMORY_ALLOCATE = 348, SC_MEMORY_FREE = 349;

constexpr u32 AF_INET = 2, SOCK_DGRAM_P2P = 6, SOCK_STREAM_P2P = 10;
constexpr u16 VIRTUAL_PORT = 1;
constexpr u32 MSG_DONTWAIT = 0x80, POLLIN = 1, BACKLOG = 4;
constexpr u32 PUMP_US = 10000;                 // one round of the game's loop every 10 ms
constexpr u64 MEMBER_WAIT_US = 15000000;       // for the first member connection
constexpr u64 SEND_EVERY_US = 250000;          // a datagram every 250 ms ...
constexpr u64 EXCHANGE_US = 8000000;           // ... for up to 8 s
constexpr u32 SENDS_AFTER_FIRST = 12;          // 3 s more once a datagram came, for the other side
constexpr u64 STREAM_WAIT_US = 20000000;       // for the stream offer, then for its bytes
constexpr u32 STREAM_BYTES = 1u << 20, PIECE = 0x10000, DGRAM_MAX = 2048;

// The step's block: the stream's bytes, then its records.
constexpr u32 BLOCK = 0x200000;
constexpr u32 AT_STREAM = 0;                  // STREAM_BYTES
constexpr u32 AT_ADDR = STREAM_BYTES + 0x00;  // a sockaddr_in with its virtual port
constexpr u32 AT_FROM = STREAM_BYTES + 0x20;  // a source address out
constexpr u32 AT_FROMLEN = STREAM_BYTES + 0x40;
constexpr u32 AT_POLL = STREAM_BYTES + 0x48;  // one poll entry
constexpr u32 AT_STATUS = STREAM_BYTES + 0x50;
constexpr u32 AT_PEER_IP = STREAM_BYTES + 0x54;
constexpr u32 AT_PEER_PORT = STREAM_BYTES + 0x58;
constexpr u32 AT_TEXT = STREAM_BYTES + 0x100;   // a datagram's text
constexpr u32 AT_DGRAM = STREAM_BYTES + 0x200;  // a received datagram
constexpr u32 AT_PIECE = STREAM_BYTES + 0x10000;  // a received stream piece

u32 w(u64 v) { return static_cast<u32>(v); }
bool failed(u32 r) { return (r & 0x80000000u) != 0; }

struct p2p_run {
  const demo_p2p_room& room;
  u32 block = 0;
  u32 errno_word = 0;
  i32 dgram = -1, listener = -1;
  bool got_datagram = false;

  u64 call(u32 nid, std::initializer_list<u64> args) { return demo_firmware(room.ctx, nid, args); }
  u32 error() const { return errno_word != 0 ? vm_read32(errno_word) : 0; }
  u64 now_us() { return call(NID_SYSTEM_TIME, {}); }
  void print_failure(const char* what, u32 result) {
    demo_print(room.ctx, "p2p", "%s 0x%08X errno %u", what, result, error());
  }

  void put_addr(const u8 ip[4], u16 port, u16 virtual_port) {
    const u8 a[16] = {16, AF_INET, static_cast<u8>(port >> 8), static_cast<u8>(port), ip[0], ip[1], ip[2], ip[3],
                      static_cast<u8>(virtual_port >> 8), static_cast<u8>(virtual_port)};
    for (u32 i = 0; i < 16; i++) vm_write8(block + AT_ADDR + i, a[i]);
  }
  // A P2P socket of `type` bound to virtual port 1 (the host port is the runtime's P2P port).
  i32 bound(u32 type) {
    const u32 s = w(call(NID_SOCKET, {AF_INET, type, 0}));
    if (failed(s)) {
      print_failure("socket", s);
      return -1;
    }
    const u8 any[4] = {};
    put_addr(any, 0, VIRTUAL_PORT);
    if (const u32 b = w(call(NID_BIND, {s, block + AT_ADDR, 16})); b != 0) {
      print_failure("bind", b);
      call(NID_SOCKETCLOSE, {s});
      return -1;
    }
    return static_cast<i32>(s);
  }

  // One round of the loop; true when the listener is readable.
  bool step() {
    room.pump();
    for (;;) {
      vm_write32(block + AT_FROMLEN, 16);
      const u32 n = w(call(NID_RECVFROM, {static_cast<u32>(dgram), block + AT_DGRAM, DGRAM_MAX, MSG_DONTWAIT,
                                          block + AT_FROM, block + AT_FROMLEN}));
      if (failed(n)) break;
      if (got_datagram) continue;
      got_datagram = true;
      std::string text;
      for (u32 i = 0; i < n; i++) text += static_cast<char>(vm_read8(block + AT_DGRAM + i));
      const u32 from = block + AT_FROM;
      demo_print(room.ctx, "p2p", "datagram from %u.%u.%u.%u:%u \"%s\"", vm_read8(from + 4), vm_read8(from + 5),
                 vm_read8(from + 6), vm_read8(from + 7), vm_read16(from + 2), text.c_str());
    }
    if (listener < 0) return false;
    vm_write32(block + AT_POLL, static_cast<u32>(listener));
    vm_write32(block + AT_POLL + 4, POLLIN << 16);
    const u32 ready = w(call(NID_SOCKETPOLL, {block + AT_POLL, 1, 0}));
    return !failed(ready) && ready > 0 && (vm_read16(block + AT_POLL + 6) & POLLIN) != 0;
  }
  void pause() { demo_syscall(room.ctx, DEMO_SYSCALL_USLEEP, {PUMP_US}); }

  // The creator's stream: connect to the member with virtual port 0 (the peer is found
  // by address and port), send every byte, close.
  bool send_stream(const u8 ip[4], u16 port) {
    const u32 s = w(call(NID_SOCKET, {AF_INET, SOCK_STREAM_P2P, 0}));
    if (failed(s)) {
      print_failure("stream socket", s);
      return false;
    }
    put_addr(ip, port, 0);
    bool ok = true;
    if (const u32 c = w(call(NID_CONNECT, {s, block + AT_ADDR, 16})); c != 0) {
      print_failure("stream connect", c);
      ok = false;
    }
    for (u32 i = 0; i < STREAM_BYTES; i++) vm_write8(block + AT_STREAM + i, static_cast<u8>(i * 13));
    for (u32 sent = 0; ok && sent < STREAM_BYTES;) {
      const u32 n = w(call(NID_SEND, {s, block + AT_STREAM + sent, std::min(PIECE, STREAM_BYTES - sent), 0}));
      if (failed(n) || n == 0) {
        print_failure("stream send", n);
        ok = false;
      } else {
        sent += n;  // a short send: the rest goes next round
      }
    }
    call(NID_SOCKETCLOSE, {s});
    if (ok) demo_print(room.ctx, "p2p", "stream sent %u bytes", STREAM_BYTES);
    return ok;
  }

  // The joiner's stream: accept once the listener is readable, receive until the close.
  bool receive_stream(bool readable) {
    for (const u64 start = now_us(); !readable && now_us() < start + STREAM_WAIT_US; pause()) readable = step();
    if (!readable) {
      demo_print(room.ctx, "p2p", "no stream offered");
      return false;
    }
    vm_write32(block + AT_FROMLEN, 16);
    const u32 s = w(call(NID_ACCEPT, {static_cast<u32>(listener), block + AT_FROM, block + AT_FROMLEN}));
    if (failed(s)) {
      print_failure("accept", s);
      return false;
    }
    u32 total = 0, fnv = 0x811C9DC5u;
    for (const u64 start = now_us(); now_us() < start + STREAM_WAIT_US;) {
      const u32 n = w(call(NID_RECV, {s, block + AT_PIECE, PIECE, 0}));
      if (failed(n) || n == 0) break;
      for (u32 i = 0; i < n; i++) fnv = (fnv ^ vm_read8(block + AT_PIECE + i)) * 0x01000193u;
      total += n;
    }
    call(NID_SOCKETCLOSE, {s});
    demo_print(room.ctx, "p2p", "stream %u bytes fnv 0x%08X", total, fnv);
    return total == STREAM_BYTES;
  }

  bool run() {
    errno_word = w(call(NID_ERRNO_LOC, {}));
    dgram = bound(SOCK_DGRAM_P2P);
    if (dgram < 0) return false;
    if (!room.creator) {
      listener = bound(SOCK_STREAM_P2P);
      if (listener < 0) return false;
      if (const u32 l = w(call(NID_LISTEN, {static_cast<u32>(listener), BACKLOG})); l != 0) {
        print_failure("listen", l);
        return false;
      }
    }
    // The other member's address, once its connection came.
    u32 member = 0;
    for (const u64 start = now_us(); member == 0 && now_us() < start + MEMBER_WAIT_US; pause()) {
      step();
      member = room.connected();
    }
    if (member == 0) {
      demo_print(room.ctx, "p2p", "no member connected");
      return false;
    }
    const u32 status = w(call(NID_CONNECTION_STATUS, {room.context, room.room_id, member, block + AT_STATUS,
                                                      block + AT_PEER_IP, block + AT_PEER_PORT}));
    u8 ip[4];
    for (u32 i = 0; i < 4; i++) ip[i] = vm_read8(block + AT_PEER_IP + i);
    const u16 port = vm_read16(block + AT_PEER_PORT);
    if (status != 0 || port == 0) {
      demo_print(room.ctx, "p2p", "member %u has no address (0x%08X)", member, status);
      return false;
    }
    demo_print(room.ctx, "p2p", "member %u at %u.%u.%u.%u:%u", member, ip[0], ip[1], ip[2], ip[3], port);

    // The exchange.
    bool readable = false;
    u32 sent = 0, after = 0;
    for (u64 start = now_us(), next = start, now = start; now < start + EXCHANGE_US && after < SENDS_AFTER_FIRST;
         now = now_us()) {
      if (now >= next) {
        const std::string text = "velmora p2p " + room.own_id + " " + std::to_string(sent++);
        for (u32 i = 0; i < text.size(); i++) vm_write8(block + AT_TEXT + i, static_cast<u8>(text[i]));
        put_addr(ip, port, VIRTUAL_PORT);
        const u32 r = w(call(NID_SENDTO, {static_cast<u32>(dgram), block + AT_TEXT, text.size(), 0,
                                          block + AT_ADDR, 16}));
        if (failed(r)) print_failure("sendto", r);
        next += SEND_EVERY_US;
        if (got_datagram) after++;
      }
      readable = step() || readable;
      pause();
    }
    bool ok = got_datagram;
    if (!ok) demo_print(room.ctx, "p2p", "no datagram from member %u", member);
    ok = (room.creator ? send_stream(ip, port) : receive_stream(readable)) && ok;
    return ok;
  }
};

}  // namespace

bool demo_p2p(const demo_p2p_room& room) {
  vm_write32(room.out_word, 0);
  const u32 alloc = w(demo_syscall(room.ctx, SC_MEMORY_ALLOCATE, {BLOCK, 0, room.out_word}));
  const u32 block = vm_read32(room.out_word);
  if (alloc != 0 || block == 0) {
    demo_print(room.ctx, "p2p", "memory 0x%08X", alloc);
    return false;
  }
  p2p_run run{room, block};
  const bool ok = run.run();
  if (run.dgram >= 0) run.call(NID_SOCKETCLOSE, {static_cast<u32>(run.dgram)});
  if (run.listener >= 0) run.call(NID_SOCKETCLOSE, {static_cast<u32>(run.listener)});
  demo_syscall(room.ctx, SC_MEMORY_FREE, {block});
  demo_print(room.ctx, "p2p", "done");
  return ok;
}
