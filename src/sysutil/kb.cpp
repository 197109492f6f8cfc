// The USB keyboard library: per-port state that the key hook updates and the game
// reads in character or packet mode.
#include <cstdio>
#include <cstring>

#include "ppu/store_protocol.h"
#include "sysutil/input.h"

// Key events enter through cellKb_keyEvent, are kept in g_kb_ports as raw key codes, and leave
// through cellKbGetData, which writes them to guest memory. Conversion to ASCII happens only at
// that read, so a change of code type also applies to presses already queued. cellKbInit has to
// come first: it clears every port and connects port 0, and until then the other calls fail and
// key events are dropped.
kb_port g_kb_ports[KB_PORTS];
u32 kb_initialised = 0;
u32 kb_max_connect = 0;

namespace {
constexpr u32 KB_CODE_ASCII = 1;
constexpr u32 KB_READ_PACKET = 1;
constexpr u32 KB_MODIFIER_FIRST = 0xE0, KB_MODIFIER_LAST = 0xE7;

u16 reported(const kb_port& p, u16 code) { return p.code_type == KB_CODE_ASCII ? kb_code_to_ascii(code, p.mkey) : code; }

// Serves the calls whose value is 0 or 1; cellKbClearBuf passes 0 so that only the port is tested.
// The limit here is the size of the table, whereas cellKbGetData stops at kb_max_connect.
u32 port_arg_check(u32 port, u32 value) {
  if (!kb_initialised) return KB_ERROR_UNINITIALIZED;
  if (port >= KB_PORTS || value > 1) return KB_ERROR_INVALID_PARAMETER;
  return 0;
}
}  // namespace

u32 cellKbInit(u32 max_connect) {
  std::printf("[cellKb] Init(max_connect=%u)\n", max_connect);
  if (kb_initialised) return KB_ERROR_ALREADY_INITIALIZED;
  if (max_connect != 1 && max_connect != 2) return KB_ERROR_INVALID_PARAMETER;
  std::memset(g_kb_ports, 0, sizeof g_kb_ports);
  g_kb_ports[0].connected = 1;
  g_kb_ports[0].code_type = KB_CODE_ASCII;
  kb_max_connect = max_connect;
  kb_initialised = 1;
  return 0;
}

u32 cellKbEnd() {
  std::printf("[cellKb] End()\n");
  if (!kb_initialised) return KB_ERROR_UNINITIALIZED;
  kb_initialised = 0;
  return 0;
}

u32 cellKbGetData(u32 port, u32 data) {
  // 1.
  if (!kb_initialised) return KB_ERROR_UNINITIALIZED;
  if (data == 0 || port >= kb_max_connect) return KB_ERROR_INVALID_PARAMETER;
  kb_port& p = g_kb_ports[port];
  // 2.
  if (!p.connected) {
    vm_store32_hle(data, 0);
    vm_store32_hle(data + 4, 0);
    vm_store32_hle(data + 8, 0);
    return KB_ERROR_NO_DEVICE;
  }
  // 3.
  vm_store32_hle(data, p.led);
  vm_store32_hle(data + 4, p.mkey);
  if (p.read_mode == KB_READ_PACKET) {
    // 4.
    const u32 n = p.queue_len < KB_QUEUE ? p.queue_len : KB_QUEUE;
    vm_store32_hle(data + 8, p.queue_len);
    for (u32 i = 0; i < n; i++) vm_store16_hle(data + 12 + 2 * i, reported(p, p.queue[i]));
    // A packet read empties the queue, while character mode leaves key_down alone and reports a
    // held key on every read.
    p.queue_len = 0;
  } else {
    // 5.
    u32 n = 0;
    // Held keys come out in ascending code order, at most KB_QUEUE of them. With codes 4 and 5
    // held, ASCII mode and no shift, 'a' goes to data + 12, 'b' to data + 14 and the count is 2.
    for (u32 code = 0; code < KB_KEY_CODES && n < KB_QUEUE; code++)
      if (p.key_down[code]) vm_store16_hle(data + 12 + 2 * n++, reported(p, static_cast<u16>(code)));
    vm_store32_hle(data + 8, n);
  }
  return 0;
}

u32 cellKbGetInfo(u32 info) {
  if (!kb_initialised) return KB_ERROR_UNINITIALIZED;
  if (info == 0) return KB_ERROR_INVALID_PARAMETER;
  u32 now = 0;
  vm_store32_hle(info, kb_max_connect);
  vm_store32_hle(info + 8, 0);
  for (u32 i = 0; i < kb_max_connect && i < KB_PORTS; i++) {
    now += g_kb_ports[i].connected != 0;
    vm_store8_hle(info + 12 + i, g_kb_ports[i].connected ? 1 : 0);
  }
  vm_store32_hle(info + 4, now);
  return 0;
}

u32 cellKbSetReadMode(u32 port, u32 mode) {
  std::printf("[cellKb] SetReadMode(port=%u, rmode=%u)\n", port, mode);
  if (u32 e = port_arg_check(port, mode)) return e;
  g_kb_ports[port].read_mode = mode;
  return 0;
}

u32 cellKbSetCodeType(u32 port, u32 type) {
  std::printf("[cellKb] SetCodeType(port=%u, codetype=%u)\n", port, type);
  if (u32 e = port_arg_check(port, type)) return e;
  g_kb_ports[port].code_type = type;
  return 0;
}

u32 cellKbClearBuf(u32 port) {
  if (u32 e = port_arg_check(port, 0)) return e;
  // The modifier bits in mkey are kept, so a shift that is still held goes on applying after the
  // clear.
  std::memset(g_kb_ports[port].key_down, 0, sizeof g_kb_ports[port].key_down);
  g_kb_ports[port].queue_len = 0;
  return 0;
}

u32 cellKb_keyEvent(u32 port, u32 code, u32 down) {
  if (port >= KB_PORTS || !kb_initialised) return 0;
  kb_port& p = g_kb_ports[port];
  p.connected = 1;
  if (code < KB_KEY_CODES) p.key_down[code] = down ? 1 : 0;
  if (code >= KB_MODIFIER_FIRST && code <= KB_MODIFIER_LAST) {
    // Code 0xE1 gives 1 << 1 = 0x02, the left shift.
    const u32 bit = 1u << (code - KB_MODIFIER_FIRST);
    if (!down) {
      p.mkey &= ~bit;
      return 0;
    }
    p.mkey |= bit;
  }
  // Modifier presses are queued too; when the queue is full the new press is dropped and the older
  // ones stay.
  if (down && p.read_mode == KB_READ_PACKET && p.queue_len < KB_QUEUE) p.queue[p.queue_len++] = static_cast<u16>(code);
  return 0;
}
