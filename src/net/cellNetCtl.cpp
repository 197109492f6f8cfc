// Network control: whether the console is connected (the presence of PS3_NET_ONLINE),
// the network information record, NAT information, the kept (never called) handlers and
// the connection dialog, whose events go through the system-utility event ring.
#include <cstdio>
#include <cstring>

#include "net/net_internal.h"
#include "net/qrrl.h"
#include "ppu/store_protocol.h"
#include "sysutil/cellSysutil.h"

namespace {

constexpr i32 NETCTL_NOT_INITIALIZED = static_cast<i32>(0x80130101);
constexpr i32 NETCTL_ALREADY_INITIALIZED = static_cast<i32>(0x80130102);
constexpr i32 NETCTL_NO_FREE_HANDLER = static_cast<i32>(0x80130103);
constexpr i32 NETCTL_HANDLER_NOT_IN_USE = static_cast<i32>(0x80130104);
constexpr i32 NETCTL_INVALID_HANDLER = static_cast<i32>(0x80130105);
constexpr i32 NETCTL_UNKNOWN_CODE = static_cast<i32>(0x80130106);
constexpr i32 NETCTL_NULL = static_cast<i32>(0x80130107);
constexpr u32 NETCTL_DIALOG_OFFLINE = 0x80130190u;
constexpr u32 EVENT_DIALOG_LOADED = 0x801, EVENT_DIALOG_FINISHED = 0x802, EVENT_DIALOG_UNLOADED = 0x803;
constexpr u32 CALLBACK_SLOTS = 4;
constexpr u32 STATE_IP_OBTAINED = 3;

// The fixed answers of the information record. The DNS pair is a well-known public
// resolver's (the console reports some resolver; the game only shows it).
constexpr const char* k_fallback_ip = "192.168.1.100";
constexpr const char* k_netmask = "255.255.255.0";
constexpr const char* k_gateway = "192.168.1.1";
constexpr const char* k_dns[2] = {"8.8.8.8", "8.8.4.4"};
constexpr u8 k_mac_prefix[3] = {0x00, 0x04, 0x1F};
constexpr u8 k_mac_no_id[3] = {0xAB, 0xCD, 0xEF};

// An all-zero slot is a free one, which is why a memset or an assignment of {} is enough to
// release a handler.
struct handler_slot {
  u32 in_use, handler, arg;
};

u8 g_initialised = 0;
handler_slot g_handlers[NETCTL_HANDLERS];

// 32-bit FNV-1a: XOR first, then multiply, wrapping modulo 2^32. The cast to u8 keeps bytes above
// 0x7F from being sign-extended where char is signed. Empty text gives 0x811C9DC5 and "a" gives
// 0xE40C292C.
u32 fnv1a32(const char* text) {
  u32 h = 0x811C9DC5u;
  for (const char* p = text; *p != '\0'; p++) h = (h ^ static_cast<u8>(*p)) * 0x01000193u;
  return h;
}

// The host's IPv4 address as dotted text, or the fallback when its name or address
// cannot be found.
void host_address_text(char out[16]) {
  char name[256];
  u8 a[4];
  if (net_host_name(name, sizeof name) && net_lookup_ipv4(name, a))
    std::snprintf(out, 16, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  else
    std::snprintf(out, 16, "%s", k_fallback_ip);
}

// Fills the record for a known code; false for an unknown one.
bool fill_info(i32 code, u8 record[NETCTL_INFO_BYTES]) {
  // The caller must pass a zeroed record: these helpers and the cases below write only the bytes
  // they need. Words go in big-endian, the guest's order.
  auto word = [&](u32 v) { be_store32(record, v); };
  auto text = [&](const char* t) { std::snprintf(reinterpret_cast<char*>(record), 16, "%s", t); };
  switch (code) {
    // Known codes whose answer is the zeroed record itself.
    case 1: case 13: case 21: return true;
    case 2: {
      std::memcpy(record, k_mac_prefix, 3);
      const char* id = qrrl_identity();
      if (id == nullptr) {
        std::memcpy(record + 3, k_mac_no_id, 3);
      } else {
        // The low 24 bits of the hash follow the fixed prefix, so the same identity gives the same
        // address on each run. Identity "a" hashes to 0xE40C292C and gives 00 04 1F 0C 29 2C; the
        // top byte, E4, is dropped.
        const u32 h = fnv1a32(id);
        record[3] = static_cast<u8>(h >> 16);
        record[4] = static_cast<u8>(h >> 8);
        record[5] = static_cast<u8>(h);
      }
      return true;
    }
    case 3: word(1500); return true;
    case 4: word(cellNetCtl_online_mode() ? 1 : 0); return true;
    case 5: word(5); return true;
    case 16: {
      char ip[16];
      host_address_text(ip);
      text(ip);
      return true;
    }
    case 17: text(k_netmask); return true;
    case 18: text(k_gateway); return true;
    case 19: text(k_dns[0]); return true;
    case 20: text(k_dns[1]); return true;
    case 24: word(1); return true;
    default: return false;
  }
}

void queue_dialog_event(u32 status) {
  for (u32 slot = 0; slot < CALLBACK_SLOTS; slot++) cellSysutilQueueEvent(slot, status, 0);
}

}  // namespace

i32 cellNetCtl_online_mode() { return net_switch().net_online ? 1 : 0; }

i32 cellNetCtlInit() {
  std::printf("[cellNetCtl] Init()\n");
  // The check comes before the memset so that a repeated Init does not drop handlers already
  // added.
  if (g_initialised) return NETCTL_ALREADY_INITIALIZED;
  std::memset(g_handlers, 0, sizeof g_handlers);
  g_initialised = 1;
  return 0;
}

i32 cellNetCtlTerm() {
  std::printf("[cellNetCtl] Term()\n");
  std::memset(g_handlers, 0, sizeof g_handlers);
  g_initialised = 0;
  return 0;
}

i32 cellNetCtlGetState(u32 state) {
  if (!g_initialised) return NETCTL_NOT_INITIALIZED;
  if (state == 0) return NETCTL_NULL;
  if (cellNetCtl_online_mode()) {
    vm_store32_hle(state, STATE_IP_OBTAINED);
    std::printf("[cellNetCtl] GetState() -> IPObtained\n");
    return 0;
  }
  // Offline, the word is set to 0 before the error is returned, so the game finds a defined state
  // even if it ignores the result.
  vm_store32_hle(state, 0);
  std::printf("[cellNetCtl] GetState() -> error NOT_INITIALIZED (offline mode)\n");
  return NETCTL_NOT_INITIALIZED;
}

i32 cellNetCtlGetInfo(i32 code, u32 info) {
  if (!g_initialised) return NETCTL_NOT_INITIALIZED;
  if (info == 0 || !net_guest_range_ok(info, NETCTL_INFO_BYTES)) return NETCTL_NULL;
  // Zeroed so that the bytes fill_info leaves alone reach the guest as 0 rather than as host stack
  // contents. An unknown code still has this all-zero record written before its error goes back.
  u8 record[NETCTL_INFO_BYTES] = {};
  const bool known = fill_info(code, record);
  net_write_record(info, NETCTL_INFO_BYTES, record, NETCTL_INFO_BYTES);
  if (!known) {
    std::printf("[cellNetCtl] GetInfo(code=%d) - unknown code\n", code);
    return NETCTL_UNKNOWN_CODE;
  }
  std::printf("[cellNetCtl] GetInfo(code=%d) -> OK\n", code);
  return 0;
}

i32 cellNetCtlGetNatInfo(u32 info) {
  if (!g_initialised) return NETCTL_NOT_INITIALIZED;
  if (info == 0) return NETCTL_NULL;
  // The first word, 20, equals the size of the five words in bytes (5 * 4), and the 2 at offset 12
  // is the NAT type named in the log line.
  const u32 words[5] = {20, 0, 0, 2, 0};
  for (u32 i = 0; i < 5; i++) vm_store32_hle(info + 4 * i, words[i]);
  std::printf("[cellNetCtl] GetNatInfo() -> NAT Type 2\n");
  return 0;
}

i32 cellNetCtlAddHandler(u32 handler, u32 arg, u32 hid) {
  if (!g_initialised) return NETCTL_NOT_INITIALIZED;
  if (handler == 0 || hid == 0) return NETCTL_NULL;
  // The first free slot wins, so ids are reused: with 0 and 1 in use, deleting 0 makes the next
  // Add hand out 0 again. Id 0 is a valid id.
  for (u32 i = 0; i < NETCTL_HANDLERS; i++) {
    if (g_handlers[i].in_use) continue;
    g_handlers[i] = {1, handler, arg};
    vm_store32_hle(hid, i);
    std::printf("[cellNetCtl] AddHandler(hid=%d)\n", static_cast<int>(i));
    return 0;
  }
  return NETCTL_NO_FREE_HANDLER;
}

i32 cellNetCtlDelHandler(u32 hid) {
  if (!g_initialised) return NETCTL_NOT_INITIALIZED;
  if (hid >= NETCTL_HANDLERS) return NETCTL_INVALID_HANDLER;
  if (!g_handlers[hid].in_use) return NETCTL_HANDLER_NOT_IN_USE;
  g_handlers[hid] = {};
  std::printf("[cellNetCtl] DelHandler(hid=%d)\n", static_cast<int>(hid));
  return 0;
}

i32 cellNetCtlNetStartDialogLoadAsync(u32) {
  std::printf("[cellNetCtl] NetStartDialogLoadAsync() -> auto-connect\n");
  // Both events are queued at once, loaded ahead of finished, in either mode; the game learns
  // whether it is connected from the Unload result.
  queue_dialog_event(EVENT_DIALOG_LOADED);
  queue_dialog_event(EVENT_DIALOG_FINISHED);
  return 0;
}

i32 cellNetCtlNetStartDialogAbortAsync() {
  std::printf("[cellNetCtl] NetStartDialogAbortAsync()\n");
  return 0;
}

i32 cellNetCtlNetStartDialogUnloadAsync(u32 result) {
  const bool online = cellNetCtl_online_mode() != 0;
  const u32 value = online ? 0 : NETCTL_DIALOG_OFFLINE;
  // Stored before the unloaded event is queued, so a callback acting on that event finds the
  // answer in place. Only the word at offset 4 is written; the first word stays as the game left
  // it.
  if (result != 0) vm_store32_hle(result + 4, value);
  std::printf("[cellNetCtl] NetStartDialogUnloadAsync() -> result=0x%08X (%s)\n", value,
              online ? "connected" : "cancelled: offline");
  queue_dialog_event(EVENT_DIALOG_UNLOADED);
  return 0;
}

void cellNetCtl_reset() {
  g_initialised = 0;
  std::memset(g_handlers, 0, sizeof g_handlers);
}
