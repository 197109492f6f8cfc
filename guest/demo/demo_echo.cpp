// Step "echo": the game's sockets against a peer named by echo=A.B.C.D:P (the sockets
// are host sockets when PS3_NET_ONLINE is set): three datagrams and their echoes, a
// 262,144-byte stream sent, shut down and received back, a connect to port P + 1 that
// is refused, and a lookup of "localhost". Without echo= the step skips; offline the
// calls get the offline answers and the step fails.
#include <cstdio>
#include <string>

#include "demo.h"
#include "demo_layout.h"

namespace {

constexpr u32 NID_SOCKET = 0x9C056962;         // socket
constexpr u32 NID_SOCKETCLOSE = 0x6DB6E8CD;    // socketclose
constexpr u32 NID_CONNECT = 0x64F66D35;        // connect
constexpr u32 NID_SHUTDOWN = 0xA50777C6;       // shutdown
constexpr u32 NID_SEND = 0xDC751B40;           // send
constexpr u32 NID_SENDTO = 0x9647570B;         // sendto
constexpr u32 NID_RECV = 0xFBA04F37;           // recv
constexpr u32 NID_RECVFROM = 0x1F953B9F;       // recvfrom
constexpr u32 NID_SETSOCKOPT = 0x88F03575;     // setsockopt
constexpr u32 NID_SOCKETPOLL = 0x051EE3EE;     // socketpoll
constexpr u32 NID_GETHOSTBYNAME = 0x71F4C717;  // gethostbyname
constexpr u32 NID_ERRNO_LOC = 0x6005CDE1;      // _sys_net_errno_loc
constexpr u32 SC_MEMORY_ALLOCATE = 348, SC_MEMORY_FREE = 349;

constexpr u32 SOL_SOCKET = 0xFFFF, SO_RCVTIMEO = 0x1006, SHUT_WR = 1;
constexpr u32 POLLIN = 1;
constexpr u32 UDP_POLL_MS = 2000;
constexpr u32 RCVTIMEO_SECONDS = 10;
constexpr u32 STREAM_BYTES = 262144, PIECE = 4096;
constexpr u32 BLOCK = 0x100000;                 // sent bytes, then received bytes
// The halves are 524,288 bytes each, twice the stream, so a peer that returns too much shows up as
// a wrong count instead of being cut off at the right one.
constexpr u32 RECEIVED = BLOCK / 2;             // offset of the received bytes in the block

// Scratch offsets of the step's records.
constexpr u32 AT = 0xB000;
constexpr u32 AT_ADDR = AT + 0x00;     // the peer's sockaddr_in
constexpr u32 AT_FROM = AT + 0x20;     // a datagram's source
constexpr u32 AT_FROMLEN = AT + 0x40;
constexpr u32 AT_POLL = AT + 0x48;     // one poll entry
constexpr u32 AT_TIMEO = AT + 0x50;    // a time value {s64 seconds, s64 microseconds}
constexpr u32 AT_BLOCK = AT + 0x60;    // the allocated block's address
constexpr u32 AT_NAME = AT + 0x80;     // "localhost"
constexpr u32 AT_TEXT = AT + 0x100;    // a datagram's text
constexpr u32 AT_DGRAM = AT + 0x200;   // a received datagram (up to 2048 bytes)
constexpr u32 DGRAM_MAX = 2048;

u32 w(u64 v) { return static_cast<u32>(v); }
// The socket calls return counts or descriptors with the top bit clear, and error codes with it
// set.
bool failed(u32 r) { return (r & 0x80000000u) != 0; }

// 32-bit FNV-1a over guest bytes, relying on u32 wrap-around; with n = 0 it returns the starting
// value 0x811C9DC5.
u32 fnv1a(u32 ea, u32 n) {
  u32 h = 0x811C9DC5u;
  for (u32 i = 0; i < n; i++) h = (h ^ vm_read8(ea + i)) * 0x01000193u;
  return h;
}

struct peer {
  u8 ip[4];
  u16 port;
};

bool parse_peer(const std::string& text, peer* out) {
  unsigned a, b, c, d, p;
  char tail;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u:%u%c", &a, &b, &c, &d, &p, &tail) != 5) return false;
  // Port 65535 is refused as well, because refused() connects to port + 1, which must still fit in
  // 16 bits. On failure *out is left untouched.
  if (a > 255 || b > 255 || c > 255 || d > 255 || p == 0 || p >= 65535) return false;
  *out = {{static_cast<u8>(a), static_cast<u8>(b), static_cast<u8>(c), static_cast<u8>(d)}, static_cast<u16>(p)};
  return true;
}

// Writes a 16-byte sockaddr_in: length 16, family 2 (AF_INET), the port high byte first, the
// address, then eight zero bytes. Port 7000 = 0x1B58 is stored as 0x1B, 0x58.
void put_addr(u32 ea, const peer& p, u16 port) {
  const u8 a[16] = {16, 2, static_cast<u8>(port >> 8), static_cast<u8>(port), p.ip[0], p.ip[1], p.ip[2], p.ip[3]};
  for (u32 i = 0; i < 16; i++) vm_write8(ea + i, a[i]);
}

// State shared by the checks. They reuse the same scratch records, so they have to run one after
// another.
struct echo_run {
  ppu_context* ctx;
  u32 s;       // the scratch segment
  u32 errno_word;
  // Gives 0 when the errno address could not be had, so the failure messages can still be printed.
  u32 error() const { return errno_word != 0 ? vm_read32(errno_word) : 0; }
  u64 call(u32 nid, std::initializer_list<u64> args) { return demo_firmware(ctx, nid, args); }
};

// Sends one datagram at a time and waits for its echo before the next. An echo passes on its
// length; its source and hash are only printed.
bool udp_echo(echo_run& r, const peer& p) {
  const u32 s = r.s;
  const u32 sock = w(r.call(NID_SOCKET, {2, 2, 0}));
  if (failed(sock)) {
    demo_print(r.ctx, "echo", "udp %s 0x%08X errno %u", "socket", sock, r.error());
    return false;
  }
  bool ok = true;
  for (u32 i = 1; i <= 3 && ok; i++) {
    char text[16];
    const int n = std::snprintf(text, sizeof text, "velmora %u", i);
    for (int k = 0; k < n; k++) vm_write8(s + AT_TEXT + k, static_cast<u8>(text[k]));
    put_addr(s + AT_ADDR, p, p.port);
    const u32 sent = w(r.call(NID_SENDTO, {sock, s + AT_TEXT, static_cast<u64>(n), 0, s + AT_ADDR, 16}));
    vm_write32(s + AT_POLL, sock);
    // The entry's second word holds two 16-bit fields: the wanted events in the high half, the
    // returned ones in the low half. 1 << 16 asks for POLLIN and clears the old answer.
    vm_write32(s + AT_POLL + 4, POLLIN << 16);
    // Polling first bounds the wait: a lost datagram gives ready = 0 after 2 seconds, where
    // recvfrom could block.
    const u32 ready = w(r.call(NID_SOCKETPOLL, {s + AT_POLL, 1, UDP_POLL_MS}));
    if (failed(sent) || ready != 1) {
      demo_print(r.ctx, "echo", "udp %s 0x%08X errno %u", failed(sent) ? "sendto" : "socketpoll",
                 failed(sent) ? sent : ready, r.error());
      ok = false;
      break;
    }
    // The length is both input and output, so the buffer's size is set again for each datagram.
    vm_write32(s + AT_FROMLEN, 16);
    const u32 got = w(r.call(NID_RECVFROM, {sock, s + AT_DGRAM, DGRAM_MAX, 0, s + AT_FROM, s + AT_FROMLEN}));
    if (failed(got)) {
      demo_print(r.ctx, "echo", "udp %s 0x%08X errno %u", "recvfrom", got, r.error());
      ok = false;
      break;
    }
    demo_print(r.ctx, "echo", "udp %u bytes from %u.%u.%u.%u:%u fnv 0x%08X", got, vm_read8(s + AT_FROM + 4),
               vm_read8(s + AT_FROM + 5), vm_read8(s + AT_FROM + 6), vm_read8(s + AT_FROM + 7),
               vm_read16(s + AT_FROM + 2), fnv1a(s + AT_DGRAM, got));
    ok = got == static_cast<u32>(n);
  }
  r.call(NID_SOCKETCLOSE, {sock});
  return ok;
}

// Sends the whole stream before the first recv, so the peer or the socket buffers must hold
// whatever is echoed meanwhile.
bool tcp_echo(echo_run& r, const peer& p, u32 block) {
  const u32 s = r.s;
  const auto fail = [&](const char* what, u32 result) {
    demo_print(r.ctx, "echo", "tcp %s 0x%08X errno %u", what, result, r.error());
    return false;
  };
  const u32 sock = w(r.call(NID_SOCKET, {2, 1, 6}));
  if (failed(sock)) return fail("socket", sock);
  // Used as done(fail(...)): the argument is evaluated first, so errno is read and printed before
  // the close call can change it.
  const auto done = [&](bool ok) {
    r.call(NID_SOCKETCLOSE, {sock});
    return ok;
  };
  // With this timeout a silent peer makes recv fail after 10 seconds instead of hanging the step.
  vm_write64(s + AT_TIMEO, RCVTIMEO_SECONDS);
  vm_write64(s + AT_TIMEO + 8, 0);
  if (const u32 o = w(r.call(NID_SETSOCKOPT, {sock, SOL_SOCKET, SO_RCVTIMEO, s + AT_TIMEO, 16})); failed(o))
    return done(fail("setsockopt", o));
  put_addr(s + AT_ADDR, p, p.port);
  if (const u32 c = w(r.call(NID_CONNECT, {sock, s + AT_ADDR, 16})); c != 0) return done(fail("connect", c));
  // The low byte of i * 7 repeats every 256 bytes; byte 37, for example, is 259 - 256 = 3.
  for (u32 i = 0; i < STREAM_BYTES; i++) vm_write8(block + i, static_cast<u8>(i * 7));
  u32 sent = 0;
  while (sent < STREAM_BYTES) {
    // send may take less than offered, so the next piece starts after what was really taken, and
    // the last one is trimmed to the remainder.
    const u32 n = w(r.call(NID_SEND, {sock, block + sent, PIECE < STREAM_BYTES - sent ? PIECE : STREAM_BYTES - sent, 0}));
    // A result of 0 is a failure too; otherwise the loop would repeat without progress.
    if (failed(n) || n == 0) return done(fail("send", n));
    sent += n;
  }
  // Ends only the sending direction: the peer sees the end of the stream and can finish its echo,
  // while this side still receives.
  if (const u32 sh = w(r.call(NID_SHUTDOWN, {sock, SHUT_WR})); sh != 0) return done(fail("shutdown", sh));
  u32 received = 0;
  for (;;) {
    const u32 room = BLOCK - RECEIVED - received;
    if (room == 0) break;
    const u32 n = w(r.call(NID_RECV, {sock, block + RECEIVED + received, room < PIECE ? room : PIECE, 0}));
    if (failed(n)) return done(fail("recv", n));
    // 0 means that the peer closed its side, the normal end of the echo.
    if (n == 0) break;
    received += n;
  }
  demo_print(r.ctx, "echo", "tcp sent %u received %u fnv 0x%08X", sent, received, fnv1a(block + RECEIVED, received));
  return done(received == sent);
}

bool refused(echo_run& r, const peer& p) {
  const u32 s = r.s;
  const u32 sock = w(r.call(NID_SOCKET, {2, 1, 6}));
  put_addr(s + AT_ADDR, p, static_cast<u16>(p.port + 1));
  // A failed socket call leaves its error in c, so it is printed on the same line and fails the
  // comparison below.
  const u32 c = failed(sock) ? sock : w(r.call(NID_CONNECT, {sock, s + AT_ADDR, 16}));
  demo_print(r.ctx, "echo", "refused 0x%08X errno %u", c, r.error());
  if (!failed(sock)) r.call(NID_SOCKETCLOSE, {sock});
  // Only this exact code passes; a successful connect or another error, such as a timeout, fails
  // the check.
  return c == 0x8001023Du;
}

bool dns(echo_run& r) {
  const char* name = "localhost";
  for (u32 i = 0; i <= 9; i++) vm_write8(r.s + AT_NAME + i, static_cast<u8>(name[i]));
  const u32 entry = w(r.call(NID_GETHOSTBYNAME, {r.s + AT_NAME}));
  // The entry is a hostent with 32-bit pointers, so the address list pointer is at offset 16. A
  // zero at any step leaves first at 0, which is reported as a failed lookup.
  const u32 list = entry != 0 ? vm_read32(entry + 16) : 0;
  const u32 first = list != 0 ? vm_read32(list) : 0;
  if (first == 0) {
    demo_print(r.ctx, "echo", "dns failed");
    return false;
  }
  demo_print(r.ctx, "echo", "dns %u.%u.%u.%u", vm_read8(first), vm_read8(first + 1), vm_read8(first + 2),
             vm_read8(first + 3));
  return true;
}

}  // namespace

bool demo_echo(ppu_context* ctx, const demo_args& args) {
  const std::string target = args.get("echo", "");
  if (target.empty()) {
    demo_print(ctx, "echo", "skipped");
    return true;
  }
  peer p;
  if (!parse_peer(target, &p)) {
    demo_print(ctx, "echo", "not a peer: '%s' (echo=A.B.C.D:P)", target.c_str());
    return false;
  }
  echo_run r{ctx, demo_scratch, 0};
  // Fetched before the checks, since their messages read errno through this address.
  r.errno_word = w(r.call(NID_ERRNO_LOC, {}));
  vm_write32(demo_scratch + AT_BLOCK, 0);
  const u32 alloc = w(demo_syscall(ctx, SC_MEMORY_ALLOCATE, {BLOCK, 0, demo_scratch + AT_BLOCK}));
  const u32 block = vm_read32(demo_scratch + AT_BLOCK);
  // Each result goes into its own variable before they are combined, so a failed check does not
  // keep the later ones from running and printing.
  const bool udp = udp_echo(r, p);
  const bool tcp = alloc == 0 && block != 0 ? tcp_echo(r, p, block) : false;
  const bool refuse = refused(r, p);
  const bool lookup = dns(r);
  // Freed only when the allocation succeeded, and after tcp_echo, the one check that uses the
  // block.
  if (alloc == 0) demo_syscall(ctx, SC_MEMORY_FREE, {block});
  const bool ok = udp && tcp && refuse && lookup;
  if (!ok) demo_print(ctx, "echo", "FAILED");
  return ok;
}
