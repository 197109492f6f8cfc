// cellPadGetData: a port's record as the firmware's button-data record.
#include <cstdio>

#include "ppu/store_protocol.h"
#include "sysutil/pad.h"

namespace {

std::atomic<u8> g_first_get_data{0};

// Bytes of the record after the length word, by port setting.
i32 mode_length(u32 setting) {
  if (setting & PAD_SETTING_SENSOR) return 28;
  if (setting & PAD_SETTING_PRESS) return 24;
  return 8;
}

// The twelve press-mode words (button[8..19]) as bits of the digital word.
constexpr u16 k_press_word_bits[12] = {0x0020, 0x0080, 0x0010, 0x0040, 0x1000, 0x2000,
                                       0x4000, 0x8000, 0x0400, 0x0800, 0x0100, 0x0200};
constexpr u16 k_sensor_words[4] = {0x0200, 0x018F, 0x0200, 0x0200};

void store_record(u32 data, i32 len, const u16* words) {
  vm_store32_hle(data, static_cast<u32>(len));
  for (u32 k = 0; k < PAD_DATA_WORDS; k++) vm_store16_hle(data + 4 + 2 * k, words[k]);
}

}  // namespace

u32 cellPadGetData(u32 port, u32 data) {
  // 1.
  if (g_first_get_data.load(std::memory_order_relaxed) == 0 && g_first_get_data.exchange(1) == 0) {
    std::printf("[cellPad] GetData polling begins (port %u)\n", port);
    std::fflush(stdout);
  }
  // 2.
  if (pad_initialised.load(std::memory_order_relaxed) == 0) return PAD_ERROR_UNINITIALIZED;
  if (port > PAD_PORT_ARG_MAX || data == 0) return PAD_ERROR_INVALID_PARAMETER;
  if (port >= pad_max_connect.load(std::memory_order_relaxed)) return PAD_ERROR_NO_DEVICE;
  // 3.
  u16 words[PAD_DATA_WORDS] = {};
  i32 len = 0;
  pad_poll();
  // 4. The caller's copy of the record, which the test switches may change.
  pad_port_state rec = PAD_CLEARED_RECORD;
  if (port < PAD_HOST_PORTS) {
    rec = pad_port_read(port);
    pad_switches_before(port, &rec);
  }
  // 5. Port 0 is always filled; the others only while connected.
  if (port == 0 || (port < PAD_HOST_PORTS && rec.connected != 0)) {
    // 6.
    const u32 setting = pad_port_setting[port].load(std::memory_order_relaxed);
    const i32 mode_len = mode_length(setting);
    len = mode_len;
    if (!pad_sw().always_change && pad_data_changed[port].exchange(0) == 0) len = 0;
    words[1] = static_cast<u16>(0x70 | (mode_len / 2));
    u16 word = rec.buttons;
    if (port == 0) pad_switches_buttons(&word, len);
    words[2] = word & 0xFF;
    words[3] = word >> 8;
    words[4] = rec.rx;
    words[5] = rec.ry;
    words[6] = rec.lx;
    words[7] = rec.ly;
    if (setting & PAD_SETTING_PRESS) {
      for (u32 k = 0; k < PAD_PRESS_COUNT; k++) words[8 + k] = rec.press[k];
      words[18] = rec.l2;
      words[19] = rec.r2;
      for (u32 k = 0; k < 12; k++)
        if (word & k_press_word_bits[k]) words[8 + k] = 255;
    }
    if (setting & PAD_SETTING_SENSOR)
      for (u32 k = 0; k < 4; k++) words[20 + k] = k_sensor_words[k];
  }
  // 7.
  store_record(data, len, words);
  return 0;
}

void pad_data_test_reset() { g_first_get_data.store(0); }
