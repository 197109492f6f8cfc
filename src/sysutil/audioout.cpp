// Audio out: one output of two-channel LPCM at 48 kHz, with 6- and 8-channel modes
// listed; the configuration the game sets is not kept.
#include <cstdio>

#include "ppu/store_protocol.h"
#include "sysutil/avconf.h"
#include "sysutil/sysutil_internal.h"

namespace {

constexpr u32 k_rate_48k = 0x4;  // the sampling-rate bit of 48 kHz
constexpr u32 k_device_info_bytes = 70;

// Checks the whole range before copying, so a false return leaves guest memory untouched; callers
// turn it into AVCONF_ERROR_NO_ADDRESS.
bool fill(u32 ea, const u8* bytes, u32 size) {
  if (!sysutil_guest_range_ok(ea, size)) return false;
  sysutil_write_guest_bytes(ea, bytes, size);
  return true;
}

}  // namespace

// Type 0 depends on the rate mask: rates 0x6 contains bit 0x4 and gives 6, rates 0x2 gives 2.
// Types 4 and 8 ignore the mask.
i32 cellAudioOutGetSoundAvailability(u32, u32 type, u32 rates, u32) {
  if (type == 0) return (rates & k_rate_48k) != 0 ? 6 : 2;
  if (type == 4 || type == 8) return 6;
  return 0;
}

// Answers yes or no, not a channel count: with the 48 kHz bit set and type 0, channels 8 gives 1
// and channels 4 gives 0.
i32 cellAudioOutGetSoundAvailability2(u32, u32 type, u32 rates, u32 channels, u32) {
  return (rates & k_rate_48k) != 0 && type == 0 && (channels == 2 || channels == 6 || channels == 8) ? 1 : 0;
}

i32 cellAudioOutGetState(u32 audio_out, u32, u32 state_addr) {
  std::printf("[cellAvconfExt] AudioOutGetState(audioOut=%u)\n", audio_out);
  if (state_addr == 0 || !sysutil_guest_range_ok(state_addr, 16)) return static_cast<i32>(AVCONF_ERROR_NO_ADDRESS);
  for (u32 i = 0; i < 16; i++) vm_store8_hle(state_addr + i, i == 9 ? 2 : i == 10 ? 4 : 0);  // 2 channels, 48 kHz
  return 0;
}

// The configuration address is ignored, so even a null one succeeds.
i32 cellAudioOutConfigure(u32 audio_out, u32) {
  std::printf("[cellAvconfExt] AudioOutConfigure(audioOut=%u) -> ok\n", audio_out);
  return 0;
}

i32 cellAudioOutGetConfiguration(u32, u32 config_addr) {
  std::printf("[cellAvconfExt] AudioOutGetConfiguration()\n");
  if (config_addr == 0) return static_cast<i32>(AVCONF_ERROR_NO_ADDRESS);
  // The other 15 bytes are zero-initialised and overwrite whatever the game had there.
  const u8 rec[16] = {2};  // channels
  if (!fill(config_addr, rec, sizeof rec)) return static_cast<i32>(AVCONF_ERROR_NO_ADDRESS);
  return 0;
}

i32 cellAudioOutGetDeviceInfo(u32 audio_out, u32 device_index, u32 info_addr) {
  std::printf("[cellAvconfExt] AudioOutGetDeviceInfo(out=%u, dev=%u)\n", audio_out, device_index);
  if (info_addr == 0) return static_cast<i32>(AVCONF_ERROR_NO_ADDRESS);
  u8 rec[k_device_info_bytes] = {};
  // Must match the number of mode records filled in below.
  rec[1] = 3;  // modes
  rec[2] = 2;
  // Three 4-byte mode records from offset 6: 2, 6 and 8 channels at rate 4 (48 kHz).
  rec[7] = 2;
  rec[8] = 4;
  // The second record starts at 6 + 4 = 10, putting its channel count at 11 and its rate at 12.
  rec[11] = 6;
  rec[12] = 4;
  rec[15] = 8;
  rec[16] = 4;
  if (!fill(info_addr, rec, sizeof rec)) return static_cast<i32>(AVCONF_ERROR_NO_ADDRESS);
  return 0;
}

i32 cellAudioOutSetCopyControl(u32, u32 control) {
  std::printf("[cellAvconfExt] AudioOutSetCopyControl(control=%u)\n", control);
  return 0;
}

i32 cellAudioOutGetNumberOfDevice(u32) { return 1; }
