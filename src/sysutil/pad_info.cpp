// The pad library's information, port-setting, capability, vibration and buffer calls.
#include <algorithm>
#include <cstdio>

#include "ppu/store_protocol.h"
#include "sysutil/pad.h"

namespace {

// Answers the game's calls about which pads exist, what they can do and how their ports are set,
// and passes vibration on to the controller. The calls that report connections poll first, then
// turn the port records and change flags into words in guest memory. The settings changed here are
// shared atomics that cellPadGetData reads to choose its record length and contents.
// Initialisation is checked before the arguments, so an uninitialised library is the error
// reported even when the port or pointer is bad too.
constexpr u16 PAD_VENDOR_ID = 0x054C;
constexpr u16 PAD_PRODUCT_ID = 0x0268;
constexpr u32 PAD_CAPABILITY = 0x1F;  // press, sensor, hp analog stick, hp analog button, actuator
constexpr u32 PAD_STATUS_CONNECTED = 1;
constexpr u32 PAD_STATUS_ASSIGN_CHANGES = 2;

std::atomic<u32> g_periph_reports{0};

bool initialised() { return pad_initialised.load(std::memory_order_relaxed) != 0; }

// Ports 0..min(max_connect, 4) - 1 as the information calls see them: port 0 always
// connected, the others by their records.
u32 covered_ports(u32 max) { return std::min(max, PAD_HOST_PORTS); }
// Port 0 counts as connected whatever its record says, which matches cellPadGetData always filling
// port 0.
bool port_connected(u32 j) { return j == 0 || pad_port_read(j).connected != 0; }

// The shared part of GetInfo2 and PeriphGetInfo: 31 words.
void store_info2(u32 info) {
  const u32 max = pad_max_connect.load();
  u32 status[PAD_PORTS] = {}, setting[PAD_PORTS] = {}, capability[PAD_PORTS] = {};
  u32 now = 0;
  const u32 covered = covered_ports(max);
  for (u32 j = 0; j < covered; j++) {
    // Reading the flag also clears it, so a change is reported once, by whichever information call
    // comes first. Ports at or above max are not visited here and keep their flag for later.
    const bool changed = pad_assign_changed[j].exchange(0) != 0;
    if (port_connected(j)) {
      now++;
      status[j] = PAD_STATUS_CONNECTED | (changed ? PAD_STATUS_ASSIGN_CHANGES : 0);
      setting[j] = pad_port_setting[j].load();
      capability[j] = PAD_CAPABILITY;
    } else {
      status[j] = changed ? PAD_STATUS_ASSIGN_CHANGES : 0;
    }
  }
  // The game gets its own max back, not the capped number: with max 7 this word is 7 while the
  // connected count can reach 4 at most.
  vm_store32_hle(info, max);
  vm_store32_hle(info + 4, now);
  vm_store32_hle(info + 8, 0);
  // Four tables of seven words follow the three leading words, at 12, 40, 68 and 96. They end at
  // byte 124, where cellPadPeriphGetInfo appends its own.
  for (u32 j = 0; j < PAD_PORTS; j++) {
    vm_store32_hle(info + 12 + 4 * j, status[j]);
    vm_store32_hle(info + 40 + 4 * j, setting[j]);
    vm_store32_hle(info + 68 + 4 * j, capability[j]);
    vm_store32_hle(info + 96 + 4 * j, 0);  // device type: standard
  }
}

// The checks of the calls that take a port number up to 6.
u32 port_check(u32 port) {
  // Zero means the port passed, so callers can return any other value straight to the game.
  if (!initialised()) return PAD_ERROR_UNINITIALIZED;
  if (port >= PAD_PORTS) return PAD_ERROR_INVALID_PARAMETER;
  return 0;
}

}  // namespace

u32 cellPadGetInfo(u32 info) {
  if (!initialised()) return PAD_ERROR_UNINITIALIZED;
  if (info == 0) return PAD_ERROR_INVALID_PARAMETER;
  pad_poll();
  const u32 max = pad_max_connect.load();
  const u32 covered = covered_ports(max);
  u32 now = 0;
  vm_store32_hle(info, max);
  vm_store32_hle(info + 8, 0);
  for (u32 j = 0; j < PAD_PORTS; j++) {
    // The index test must come first: the flag array has entries for the host ports only, while
    // the loop runs over all PAD_PORTS.
    const bool changed = j < PAD_HOST_PORTS && pad_assign_changed[j].exchange(0) != 0;
    const bool connected = j < covered && port_connected(j);
    now += connected;
    // Vendor ids, product ids and status bytes start at 12, 266 and 520. The two id tables are 254
    // bytes apart, which is room for 127 entries of 16 bits.
    vm_store16_hle(info + 12 + 2 * j, connected ? PAD_VENDOR_ID : 0);
    vm_store16_hle(info + 266 + 2 * j, connected ? PAD_PRODUCT_ID : 0);
    vm_store8_hle(info + 520 + j, static_cast<u8>((connected ? PAD_STATUS_CONNECTED : 0) |
                                                  (changed ? PAD_STATUS_ASSIGN_CHANGES : 0)));
  }
  // Stored after the loop because the loop does the counting.
  vm_store32_hle(info + 4, now);
  return 0;
}

u32 cellPadGetInfo2(u32 info) {
  if (!initialised()) return PAD_ERROR_UNINITIALIZED;
  if (info == 0) return PAD_ERROR_INVALID_PARAMETER;
  pad_poll();
  store_info2(info);
  return 0;
}

u32 cellPadPeriphGetInfo(u32 info) {
  if (!initialised()) return PAD_ERROR_UNINITIALIZED;
  if (info == 0) return PAD_ERROR_INVALID_PARAMETER;
  pad_poll();
  store_info2(info);
  for (u32 k = 0; k < 2 * PAD_PORTS; k++) vm_store32_hle(info + 124 + 4 * k, 0);  // pclass type and profile
  // The counter goes up on every successful call, but only the first PAD_PERIPH_REPORTS of them
  // print.
  if (g_periph_reports.fetch_add(1) < PAD_PERIPH_REPORTS) {
    // Read back what was stored, so the line shows what the game got.
    std::printf("[cellPad] PeriphGetInfo(max=%u now=%u) -> STANDARD class\n", vm_read32(info), vm_read32(info + 4));
    std::fflush(stdout);
  }
  return 0;
}

u32 cellPadSetPortSetting(u32 port, u32 setting) {
  // Printed before the checks, so refused calls show up in the log as well.
  std::printf("[cellPad] SetPortSetting(port=%u, setting=0x%X)\n", port, setting);
  std::fflush(stdout);
  if (u32 e = port_check(port)) return e;
  // Replaces the whole word, so press and sensor bits set earlier are lost unless the new setting
  // has them.
  pad_port_setting[port].store(setting);
  return 0;
}

u32 cellPadInfoPressMode(u32 port) {
  if (u32 e = port_check(port)) return e;
  // The answer is the same for every valid port, connected or not.
  return 1;
}

u32 cellPadInfoSensorMode(u32 port) {
  if (u32 e = port_check(port)) return e;
  return 1;
}

u32 cellPadSetPressMode(u32 port, u32 mode) {
  if (u32 e = port_check(port)) return e;
  // An atomic change of one bit leaves the sensor bit alone, even if another thread is changing it
  // at the same moment.
  if (mode != 0) pad_port_setting[port].fetch_or(PAD_SETTING_PRESS);
  else pad_port_setting[port].fetch_and(~PAD_SETTING_PRESS);
  return 0;
}

u32 cellPadSetSensorMode(u32 port, u32 mode) {
  if (u32 e = port_check(port)) return e;
  const u32 before = mode != 0 ? pad_port_setting[port].fetch_or(PAD_SETTING_SENSOR)
                               : pad_port_setting[port].fetch_and(~PAD_SETTING_SENSOR);
  // Prints on a real change only. With setting 0x2, mode 1 gives 0x6 and prints "on"; the same
  // call again finds the bit set and stays quiet.
  if (((before & PAD_SETTING_SENSOR) != 0) != (mode != 0)) {
    std::printf("[cellPad] SetSensorMode(port %u) -> %s\n", port, mode != 0 ? "on" : "off");
    std::fflush(stdout);
  }
  return 0;
}

u32 cellPadGetCapabilityInfo(u32 port, u32 info) {
  if (!initialised()) return PAD_ERROR_UNINITIALIZED;
  if (port >= PAD_PORTS || info == 0) return PAD_ERROR_INVALID_PARAMETER;
  // Clears 256 bytes, so the caller's buffer must be that large; only the first word then gets a
  // value.
  for (u32 k = 0; k < 64; k++) vm_store32_hle(info + 4 * k, 0);
  vm_store32_hle(info, PAD_CAPABILITY);
  return 0;
}

// Vibration: byte 0 switches the small motor, byte 1 is the big motor's speed.
u32 cellPadSetActDirect(u32 port, u32 param) {
  if (!initialised()) return PAD_ERROR_UNINITIALIZED;
  if (port >= PAD_PORTS || param == 0) return PAD_ERROR_INVALID_PARAMETER;
  // An absent pad is a success without effect. Port 0 is judged by its record here, not by
  // port_connected, since a motor needs a real device.
  if (port >= PAD_HOST_PORTS || pad_port_read(port).connected == 0) return 0;
  const u8 small_motor = vm_read8(param), big_motor = vm_read8(param + 1);
  // The pointer is null while no XInput library is loaded. Multiplying by 257 spreads a byte over
  // the full 16-bit range: 255 becomes 65535 and 128 becomes 32896.
  if (xinput_set_state != nullptr)
    xinput_set_state(port, static_cast<u16>(big_motor * 257), small_motor != 0 ? 0xFFFF : 0);
  return 0;
}

u32 cellPadClearBuf(u32 port) {
  if (!initialised()) return PAD_ERROR_UNINITIALIZED;
  if (port > PAD_PORT_ARG_MAX) return PAD_ERROR_INVALID_PARAMETER;
  // Each port has one current record and no queue, so there is nothing to empty; the result only
  // tells whether the port is below max.
  return port < pad_max_connect.load() ? 0 : PAD_ERROR_NO_DEVICE;
}

void pad_info_test_reset() { g_periph_reports.store(0); }
