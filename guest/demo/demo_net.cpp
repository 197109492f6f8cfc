// Step "net": the game's networking as it runs without a network (or with
// PS3_NET_ONLINE): two datagram sockets, a send, a receive that would block, a poll; the
// player's NP id, hardware address and connection state; the network terms answered
// through the callback queue; and random bytes from the SSL library.
#include <cstdio>
#include <string>

#include "demo.h"
#include "demo_functions.h"
#include "demo_layout.h"

namespace {

constexpr u32 NID_SOCKET = 0x9C056962;          // socket
constexpr u32 NID_SENDTO = 0x9647570B;          // sendto
constexpr u32 NID_RECVFROM = 0x1F953B9F;        // recvfrom
constexpr u32 NID_ERRNO_LOC = 0x6005CDE1;       // _sys_net_errno_loc
constexpr u32 NID_SOCKETPOLL = 0x051EE3EE;      // socketpoll
constexpr u32 NID_SYSTEM_TIME = 0x8461E528;     // sys_time_get_system_time
constexpr u32 NID_NP_INIT = 0xBD28FDBF;         // sceNpInit
constexpr u32 NID_NP_GET_NP_ID = 0xFC7303C5;    // sceNpGetNpId
constexpr u32 NID_NETCTL_INIT = 0xBD5A59FC;     // cellNetCtlInit
constexpr u32 NID_NETCTL_GET_INFO = 0x1E585B5D; // cellNetCtlGetInfo
constexpr u32 NID_NETCTL_GET_STATE = 0x8B3EBA69;// cellNetCtlGetState
constexpr u32 NID_EULA_CHECK = 0x59D1629A;      // sceNpEulaCheckEulaStatus
constexpr u32 NID_SSL_RANDOM = 0x6341366F;      // cellSslGetRandomNumber

constexpr u32 MSG_DONTWAIT = 0x80;
constexpr u32 POLLIN = 1;
constexpr u32 INFO_MAC = 2;
constexpr u32 SEND_BYTES = 100;
constexpr u32 POLL_MS = 1000;
constexpr u32 EULA_WAIT_PUMPS = 100;

// Scratch offsets of the step's records.
constexpr u32 AT = 0xA000;
constexpr u32 AT_ADDR = AT + 0x00;     // sockaddr_in of 127.0.0.1:9
constexpr u32 AT_POLL = AT + 0x20;     // one poll entry
constexpr u32 AT_NP_ID = AT + 0x40;    // 36-byte NP id
constexpr u32 AT_STATE = AT + 0x70;    // network-control state
constexpr u32 AT_OPD = AT + 0x78;      // the terms callback's OPD
constexpr u32 AT_EULA = AT + 0x80;     // the callback's {done, status, error}
constexpr u32 AT_RANDOM = AT + 0xA0;   // 16 random bytes
constexpr u32 AT_INFO = AT + 0x100;    // 256-byte network information record
constexpr u32 AT_DATA = AT + 0x200;    // the datagram and the receive buffer

u32 w(u64 v) { return static_cast<u32>(v); }

}  // namespace

// The network terms' callback: r3 = status, r4 = error, r5 = accepted, r6 = argument.
void func_00010B00(ppu_context* ctx) {
  const u32 s = demo_scratch;
  vm_write32(s + AT_EULA + 4, w(ctx->gpr[3]));
  vm_write32(s + AT_EULA + 8, w(ctx->gpr[4]));
  vm_write32(s + AT_EULA, 1);
  ctx->gpr[3] = 0;
}

bool demo_net(ppu_context* ctx, const demo_args&) {
  const u32 s = demo_scratch;
  bool ok = true;

  // Sockets.
  const i32 first = static_cast<i32>(w(demo_firmware(ctx, NID_SOCKET, {2, 2, 0})));
  const i32 second = static_cast<i32>(w(demo_firmware(ctx, NID_SOCKET, {2, 2, 0})));
  const u8 addr[16] = {16, 2, 0, 9, 127, 0, 0, 1};
  for (u32 i = 0; i < 16; i++) vm_write8(s + AT_ADDR + i, addr[i]);
  for (u32 i = 0; i < SEND_BYTES; i++) vm_write8(s + AT_DATA + i, static_cast<u8>(i));
  const i32 sent = static_cast<i32>(w(demo_firmware(ctx, NID_SENDTO, {static_cast<u64>(first), s + AT_DATA, SEND_BYTES, 0, s + AT_ADDR, 16})));
  const i32 got = static_cast<i32>(w(demo_firmware(ctx, NID_RECVFROM, {static_cast<u64>(first), s + AT_DATA, SEND_BYTES, MSG_DONTWAIT, 0, 0})));
  const u32 errno_word = w(demo_firmware(ctx, NID_ERRNO_LOC, {}));
  const u32 error = errno_word != 0 ? vm_read32(errno_word) : 0;
  vm_write32(s + AT_POLL, static_cast<u32>(first));
  vm_write32(s + AT_POLL + 4, POLLIN << 16);
  const u64 before = demo_firmware(ctx, NID_SYSTEM_TIME, {});
  demo_firmware(ctx, NID_SOCKETPOLL, {s + AT_POLL, 1, POLL_MS});
  const u64 after = demo_firmware(ctx, NID_SYSTEM_TIME, {});
  demo_print(ctx, "net", "socket %d %d, sendto %d, recvfrom %d errno %u, poll %u ms", first, second, sent, got, error,
             static_cast<u32>((after - before) / 1000));
  ok = ok && first > 0 && second > first && sent == static_cast<i32>(SEND_BYTES) && got < 0 && errno_word != 0;

  // The player: NP id, hardware address, connection state.
  demo_firmware(ctx, NID_NP_INIT, {0x20000, 0});
  const u32 id_result = w(demo_firmware(ctx, NID_NP_GET_NP_ID, {0, s + AT_NP_ID}));
  std::string id;
  for (u32 i = 0; i < 16; i++) {
    const u8 c = vm_read8(s + AT_NP_ID + i);
    if (c == 0) break;
    id += static_cast<char>(c);
  }
  demo_firmware(ctx, NID_NETCTL_INIT, {});
  const u32 info_result = w(demo_firmware(ctx, NID_NETCTL_GET_INFO, {INFO_MAC, s + AT_INFO}));
  u8 mac[6];
  for (u32 i = 0; i < 6; i++) mac[i] = vm_read8(s + AT_INFO + i);
  vm_write32(s + AT_STATE, 0xFFFFFFFF);
  demo_firmware(ctx, NID_NETCTL_GET_STATE, {s + AT_STATE});
  demo_print(ctx, "np", "id \"%s\" mac %02X:%02X:%02X:%02X:%02X:%02X state %d", id.c_str(), mac[0], mac[1], mac[2],
             mac[3], mac[4], mac[5], static_cast<i32>(vm_read32(s + AT_STATE)));
  ok = ok && id_result == 0 && info_result == 0 && !id.empty();

  // The network terms, answered by the next callback check.
  vm_write32(s + AT_OPD, demo_fn_net_eula);
  vm_write32(s + AT_OPD + 4, demo_toc);
  vm_write32(s + AT_EULA, 0);
  const u32 check = w(demo_firmware(ctx, NID_EULA_CHECK, {s + AT_INFO, 0, 0, s + AT_OPD, 0}));
  for (u32 pump = 0; pump < EULA_WAIT_PUMPS && vm_read32(s + AT_EULA) == 0; ++pump)
    demo_firmware(ctx, DEMO_NID_SYSUTIL_CHECK, {});
  const bool answered = check == 0 && vm_read32(s + AT_EULA) == 1;
  demo_print(ctx, "eula", "status %u error 0x%08X", answered ? vm_read32(s + AT_EULA + 4) : 0,
             answered ? vm_read32(s + AT_EULA + 8) : check);
  ok = ok && answered;

  // Random bytes.
  const u32 random = w(demo_firmware(ctx, NID_SSL_RANDOM, {s + AT_RANDOM, 16}));
  char hex[33] = {};
  for (u32 i = 0; i < 16; i++) std::snprintf(hex + 2 * i, 3, "%02x", vm_read8(s + AT_RANDOM + i));
  demo_print(ctx, "ssl", "%s", random == 0 ? hex : "failed");
  ok = ok && random == 0;
  if (!ok) demo_print(ctx, "net", "FAILED");
  return ok;
}
