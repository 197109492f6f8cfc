// The USB mouse library: per-port state that the mouse hooks update and the game reads
// as single records or as the history list.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ppu/store_protocol.h"
#include "sysutil/input.h"

// The event hooks add motion to a port's running totals and update its button bits;
// cellMouseGetData and cellMouseGetDataList turn those totals into byte-sized records in guest
// memory. Both readers clear the same totals, so a given movement is delivered by whichever call
// comes first. cellMouseInit must run before the rest: it empties the ports and leaves them
// disconnected until a hook fires.
mouse_port g_mouse_ports[MOUSE_PORTS];
u32 mouse_initialised = 0;
u32 mouse_max_connect = 0;

namespace {
constexpr u16 MOUSE_VENDOR_ID = 0x054C;
constexpr u16 MOUSE_PRODUCT_ID = 0x0001;
constexpr u32 MOUSE_INFO_BYTES = 647;
constexpr u32 MOUSE_RECORD_BYTES = 8;

// Totals can exceed a byte between reads, so they saturate instead of wrapping: 200 becomes 127
// and -200 becomes -128, stored as 0x80. The excess is not carried over, because the readers then
// clear the totals.
u8 clamp_signed(i32 v) { return static_cast<u8>(static_cast<i8>(std::clamp(v, -128, 127))); }

// Buttons are left out on purpose of the rule that they are a held state, not an amount gathered
// since the last read.
void clear_motion(mouse_port& p) {
  p.dx = p.dy = p.wheel = 0;
  p.changed = 0;
}

// The shared checks of GetData and GetDataList: 0 when the port may be read.
u32 read_check(u32 port, u32 addr) {
  if (!mouse_initialised) return MOUSE_ERROR_UNINITIALIZED;
  // Two limits apply: the count the game asked for at init, and the table size that keeps the
  // index in bounds.
  if (addr == 0 || port >= mouse_max_connect || port >= MOUSE_PORTS) return MOUSE_ERROR_INVALID_PARAMETER;
  return 0;
}

u32 port_check(u32 port) {
  if (!mouse_initialised) return MOUSE_ERROR_UNINITIALIZED;
  if (port >= MOUSE_PORTS) return MOUSE_ERROR_INVALID_PARAMETER;
  return 0;
}

// The hooks' common start: false when the event is ignored.
mouse_port* hook_port(u32 port) {
  if (port >= MOUSE_PORTS || !mouse_initialised) return nullptr;
  mouse_port& p = g_mouse_ports[port];
  // The first event on a port is what connects it. The changed mark is set for each accepted
  // event, even one that leaves the totals and buttons as they were.
  p.connected = 1;
  p.changed = 1;
  return &p;
}

void store_bytes(u32 ea, const u8* bytes, u32 n) {
  for (u32 i = 0; i < n; i++) vm_store8_hle(ea + i, bytes[i]);
}
}  // namespace

u32 cellMouseInit(u32 max_connect) {
  std::printf("[cellMouse] Init(max_connect=%u)\n", max_connect);
  if (mouse_initialised) return MOUSE_ERROR_ALREADY_INITIALIZED;
  if (max_connect != 1 && max_connect != 2) return MOUSE_ERROR_INVALID_PARAMETER;
  std::memset(g_mouse_ports, 0, sizeof g_mouse_ports);
  mouse_max_connect = max_connect;
  mouse_initialised = 1;
  return 0;
}

u32 cellMouseEnd() {
  std::printf("[cellMouse] End()\n");
  if (!mouse_initialised) return MOUSE_ERROR_UNINITIALIZED;
  mouse_initialised = 0;
  return 0;
}

u32 cellMouseGetData(u32 port, u32 data) {
  if (u32 e = read_check(port, data)) return e;
  mouse_port& p = g_mouse_ports[port];
  u8 rec[MOUSE_RECORD_BYTES] = {};
  if (!p.connected) {
    store_bytes(data, rec, sizeof rec);
    return MOUSE_ERROR_NO_DEVICE;
  }
  // Bytes 5 to 7 stay zero from the initialiser.
  rec[0] = p.changed ? 1 : 0;
  rec[1] = static_cast<u8>(p.buttons);
  rec[2] = clamp_signed(p.dx);
  rec[3] = clamp_signed(p.dy);
  rec[4] = clamp_signed(p.wheel);
  store_bytes(data, rec, sizeof rec);
  clear_motion(p);
  return 0;
}

u32 cellMouseGetDataList(u32 port, u32 list) {
  // 1.
  if (u32 e = read_check(port, list)) return e;
  mouse_port& p = g_mouse_ports[port];
  if (!p.connected) {
    vm_store32_hle(list, 0);
    return MOUSE_ERROR_NO_DEVICE;
  }
  // 2.
  if (p.changed) {
    u8* h = p.history[p.hist_write % MOUSE_HISTORY];
    h[0] = 1;
    h[1] = static_cast<u8>(p.buttons);
    h[2] = clamp_signed(p.dx);
    h[3] = clamp_signed(p.dy);
    h[4] = clamp_signed(p.wheel);
    h[5] = 0;
    p.hist_write++;
    // The count stops at the ring's size while hist_write keeps rising, so a full ring overwrites
    // its oldest entry.
    p.hist_count = std::min(p.hist_count + 1, MOUSE_HISTORY);
    clear_motion(p);
  }
  // 3. Oldest first.
  vm_store32_hle(list, p.hist_count);
  // Before the ring has filled, the oldest entry is in slot 0; afterwards it is the slot that
  // would be written next, and the modulo below brings the index into range.
  const u32 start = p.hist_write < MOUSE_HISTORY ? 0 : p.hist_write;
  for (u32 i = 0; i < p.hist_count; i++) {
    u8 rec[MOUSE_RECORD_BYTES] = {};
    std::memcpy(rec, p.history[(start + i) % MOUSE_HISTORY], 6);
    // A 6-byte entry is padded with zeros to an 8-byte record after the 4-byte count, so record 1
    // starts at list + 12.
    store_bytes(list + 4 + MOUSE_RECORD_BYTES * i, rec, sizeof rec);
  }
  // 4.
  p.hist_write = 0;
  p.hist_count = 0;
  return 0;
}

u32 cellMouseGetInfo(u32 info) {
  if (!mouse_initialised) return MOUSE_ERROR_UNINITIALIZED;
  if (info == 0) return MOUSE_ERROR_INVALID_PARAMETER;
  // The whole block is zeroed first, so ports without a mouse read as zero; moving this below the
  // other stores would erase them.
  for (u32 i = 0; i < MOUSE_INFO_BYTES; i++) vm_store8_hle(info + i, 0);
  vm_store32_hle(info, mouse_max_connect);
  u32 now = 0;
  for (u32 p = 0; p < MOUSE_PORTS; p++) {
    if (!g_mouse_ports[p].connected) continue;
    now++;
    vm_store8_hle(info + 520 + p, 1);
    vm_store16_hle(info + 12 + 2 * p, MOUSE_VENDOR_ID);
    vm_store16_hle(info + 266 + 2 * p, MOUSE_PRODUCT_ID);
  }
  vm_store32_hle(info + 4, now);
  return 0;
}

u32 cellMouseSetTabletMode(u32 port, u32 mode) {
  std::printf("[cellMouse] SetTabletMode(port=%u, mode=%u)\n", port, mode);
  if (u32 e = port_check(port)) return e;
  g_mouse_ports[port].tablet_mode = mode;
  return 0;
}

u32 cellMouseClearBuf(u32 port) {
  if (u32 e = port_check(port)) return e;
  mouse_port& p = g_mouse_ports[port];
  // The connection, tablet mode and held buttons survive the clear.
  clear_motion(p);
  std::memset(p.history, 0, sizeof p.history);
  p.hist_write = p.hist_count = 0;
  return 0;
}

u32 cellMouse_moveEvent(u32 port, u32 dx, u32 dy) {
  if (mouse_port* p = hook_port(port)) {
    // Only the low 8 bits count, read as signed: 0xFF adds -1, and 300 (0x12C) adds 44.
    p->dx += static_cast<i8>(dx);
    p->dy += static_cast<i8>(dy);
  }
  return 0;
}

u32 cellMouse_buttonEvent(u32 port, u32 mask, u32 down) {
  // With buttons at 0x01, pressing mask 0x02 gives 0x03, and releasing 0x01 then leaves 0x02.
  if (mouse_port* p = hook_port(port)) p->buttons = down ? (p->buttons | mask) : (p->buttons & ~mask);
  return 0;
}

u32 cellMouse_wheelEvent(u32 port, u32 delta) {
  if (mouse_port* p = hook_port(port)) p->wheel += static_cast<i8>(delta);
  return 0;
}
