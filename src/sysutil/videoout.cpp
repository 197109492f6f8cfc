// Video out: the one HDMI display's state, its modes, the configuration the game sets
// and the display gamma.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "hle/hle.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"
#include "sysutil/avconf.h"
#include "sysutil/finish_callback.h"
#include "sysutil/sysutil_internal.h"

namespace {

// Resolution ids 1..13 (row 0 unused): the sizes the firmware reports for each mode.
constexpr videoout_resolution k_resolutions[] = {
    {1280, 720, 5120},                                                    // (unused)
    {1920, 1080, 7680}, {1280, 720, 5120}, {1280, 720, 5120}, {720, 480, 2880},
    {720, 576, 2880},   {1280, 720, 5120}, {1280, 720, 5120}, {1280, 720, 5120},
    {1280, 720, 5120},  {1600, 1080, 6400}, {1440, 1080, 5760}, {1280, 1080, 5120},
    {960, 1080, 3840},
};
// 14 rows, so the highest id with a row of its own is 13. In each row the pitch is the width times
// 4 bytes, as in 1920 * 4 = 7680.
constexpr u32 k_resolution_rows = sizeof(k_resolutions) / sizeof(k_resolutions[0]);
constexpr videoout_resolution k_default_resolution = {1280, 720, 5120};

// The pitch 5120 matches a 1280-wide mode. The closing -1.0f marks the display gamma override as
// not read yet, so a reset also makes the environment count again.
constexpr videoout_state k_start = {2, 1, 2, 5120, 1.0f, -1.0f};

// The HDMI modes GetDeviceInfo lists, in order: 480p, 576p, 720p, 1080p.
constexpr u8 k_hdmi_modes[] = {4, 5, 2, 1};
// The four mode entries take bytes 12 to 43; everything after them goes out as zeros.
constexpr u32 k_device_info_bytes = 268;  // through the last zeroed byte (267)
constexpr float k_gamma_min = 0.8f, k_gamma_max = 1.2f;

// Copies the bit pattern without converting the number: 1.0f becomes 0x3F800000, not 1.
u32 float_bits(float f) {
  u32 bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// Writes a record straight into guest memory; false (nothing written) when it would
// pass the top of the guest space.
bool fill(u32 ea, const u8* bytes, u32 size) {
  // The whole range is checked before the first byte, so a record is never written in part.
  if (!sysutil_guest_range_ok(ea, size)) return false;
  sysutil_write_guest_bytes(ea, bytes, size);
  return true;
}

// The shared gamma check of both handler forms: the answer for r3.
u32 set_gamma(float x) {
  std::printf("[cellAvconfExt] VideoOutSetGamma(%.2f)\n", static_cast<double>(x));
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too. The
  // limits 0.8 and 1.2 themselves pass, and a refused value leaves the stored gamma as it was.
  if (!(x >= k_gamma_min && x <= k_gamma_max)) return VIDEOOUT_ERROR_GAMMA_RANGE;
  g_videoout.gamma = x;
  return 0;
}

}  // namespace

videoout_state g_videoout = k_start;

// Id 0 and ids from 14 up get 1280x720 with pitch 5120, so callers need no failure path. The
// reference points at a constant table and stays valid.
const videoout_resolution& videoout_resolution_of(u32 id) {
  return id >= 1 && id < k_resolution_rows ? k_resolutions[id] : k_default_resolution;
}

i32 cellVideoOutGetState(u32 video_out, u32 device_index, u32 state_addr) {
  std::printf("[cellVideoOut] GetState(videoOut=%u, deviceIndex=%u)\n", video_out, device_index);
  if (state_addr == 0) return static_cast<i32>(VIDEOOUT_ERROR_NO_ADDRESS);
  // Output 1 is accepted here, unlike in the configuration calls, and gets a record of 16 zero
  // bytes; 2 and above are refused.
  if (video_out > 1) return static_cast<i32>(VIDEOOUT_ERROR_UNSUPPORTED_OUTPUT);
  u8 rec[16] = {};
  if (video_out == 0) {
    rec[1] = 1;                                          // colour space
    rec[8] = static_cast<u8>(g_videoout.resolution_id);
    rec[9] = 1;                                          // progressive
    rec[11] = 2;                                         // 16:9
    rec[15] = 1;                                         // refresh rate 0x0001
  }
  if (!fill(state_addr, rec, sizeof rec)) return static_cast<i32>(VIDEOOUT_ERROR_NO_ADDRESS);
  return 0;
}

i32 cellVideoOutGetResolution(u32 resolution_id, u32 addr) {
  if (addr == 0) return static_cast<i32>(VIDEOOUT_ERROR_NO_ADDRESS);
  const videoout_resolution& r = videoout_resolution_of(resolution_id);
  // Big-endian halves, as the guest reads them: 1920x1080 is 0x0780 and 0x0438, giving the bytes
  // 07 80 04 38.
  const u8 rec[4] = {static_cast<u8>(r.width >> 8), static_cast<u8>(r.width), static_cast<u8>(r.height >> 8),
                     static_cast<u8>(r.height)};
  if (!fill(addr, rec, sizeof rec)) return static_cast<i32>(VIDEOOUT_ERROR_NO_ADDRESS);
  std::printf("[cellVideoOut] GetResolution(id=%u) -> %ux%u\n", resolution_id, r.width, r.height);
  return 0;
}

i32 cellVideoOutConfigure(u32 video_out, u32 config_addr) {
  std::printf("[cellVideoOut] Configure(videoOut=%u)\n", video_out);
  // All 16 bytes must lie in guest space because the fields below are read through a raw host
  // pointer.
  if (config_addr == 0 || !sysutil_guest_range_ok(config_addr, 16)) return static_cast<i32>(VIDEOOUT_ERROR_NO_ADDRESS);
  if (video_out != 0) return static_cast<i32>(VIDEOOUT_ERROR_UNSUPPORTED_OUTPUT);
  const u8* p = vm_ptr(config_addr);
  const u32 id = p[0];
  // The pitch is big-endian in bytes 12 to 15: 00 00 14 00 is 5120.
  u32 pitch = static_cast<u32>(p[12]) << 24 | static_cast<u32>(p[13]) << 16 | static_cast<u32>(p[14]) << 8 | p[15];
  // A zero pitch asks for the mode's own: id 1 gives 7680, and an id without a row gives 5120
  // while the id itself is stored unchanged.
  if (pitch == 0) pitch = videoout_resolution_of(id).pitch;
  g_videoout.resolution_id = id;
  g_videoout.format = p[1];
  g_videoout.aspect = p[2];
  g_videoout.pitch = pitch;
  std::printf("[cellVideoOut] Configure: resId=%u, format=%u, aspect=%u, pitch=%u\n", id, g_videoout.format,
              g_videoout.aspect, pitch);
  return 0;
}

i32 cellVideoOutGetConfiguration(u32 video_out, u32 config_addr) {
  std::printf("[cellVideoOut] GetConfiguration(videoOut=%u)\n", video_out);
  if (config_addr == 0) return static_cast<i32>(VIDEOOUT_ERROR_NO_ADDRESS);
  if (video_out != 0) return static_cast<i32>(VIDEOOUT_ERROR_UNSUPPORTED_OUTPUT);
  const u32 pitch = g_videoout.pitch;
  // Same layout as Configure reads, so the game gets its settings back; where it passed pitch 0,
  // it sees the pitch taken from the table.
  const u8 rec[16] = {static_cast<u8>(g_videoout.resolution_id), static_cast<u8>(g_videoout.format),
                      static_cast<u8>(g_videoout.aspect), 0, 0, 0, 0, 0, 0, 0, 0, 0,
                      static_cast<u8>(pitch >> 24), static_cast<u8>(pitch >> 16), static_cast<u8>(pitch >> 8),
                      static_cast<u8>(pitch)};
  if (!fill(config_addr, rec, sizeof rec)) return static_cast<i32>(VIDEOOUT_ERROR_NO_ADDRESS);
  return 0;
}

i32 cellVideoOutGetDeviceInfo(u32 video_out, u32 device_index, u32 info_addr) {
  std::printf("[cellVideoOut] GetDeviceInfo(videoOut=%u, deviceIndex=%u)\n", video_out, device_index);
  if (info_addr == 0) return static_cast<i32>(VIDEOOUT_ERROR_NO_ADDRESS);
  if (video_out != 0) return static_cast<i32>(VIDEOOUT_ERROR_UNSUPPORTED_OUTPUT);
  u8 rec[k_device_info_bytes] = {};
  rec[0] = 5;  // HDMI port
  rec[1] = 1;  // colour space
  // The elements are single bytes, so the size in bytes is also the number of modes, 4. It must
  // match the entries filled in below.
  rec[4] = sizeof k_hdmi_modes;
  rec[5] = 2;  // state
  rec[6] = 1;
  for (u32 i = 0; i < sizeof k_hdmi_modes; i++) {
    u8* m = rec + 12 + 8 * i;  // {id, scan mode, conversion, aspect, 0, 0, u16 refresh rates}
    m[0] = k_hdmi_modes[i];
    m[1] = 1;
    m[3] = 2;
  }
  if (!fill(info_addr, rec, sizeof rec)) return static_cast<i32>(VIDEOOUT_ERROR_NO_ADDRESS);
  return 0;
}

i32 cellVideoOutGetNumberOfDevice(u32 video_out) {
  std::printf("[cellVideoOut] GetNumberOfDevice(videoOut=%u)\n", video_out);
  return video_out == 0 ? 1 : 0;
}

i32 cellVideoOutGetResolutionAvailability(u32 video_out, u32 resolution_id, u32, u32) {
  // The limit is 128, not the table size: id 50 also answers 1, and GetResolution then reports the
  // default size for it.
  const i32 ok = video_out == 0 && resolution_id < 128 ? 1 : 0;
  std::printf("[cellVideoOut] GetResolutionAvailability(out=%u, res=%u) -> %d\n", video_out, resolution_id, ok);
  return ok;
}

i32 cellVideoOutGetGamma(u32, u32 addr) {
  if (addr == 0) return static_cast<i32>(AVCONF_ERROR_NO_ADDRESS);
  // Reports the gamma the game set, even when PS3_DISPLAY_GAMMA overrides what is displayed.
  vm_store32_hle(addr, float_bits(g_videoout.gamma));
  return 0;
}

i32 cellVideoOutSetGamma_main(float, float gamma) { return static_cast<i32>(set_gamma(gamma)); }

void cellVideoOutSetGamma(ppu_context* ctx) {
  // Takes the gamma from fpr[1] and narrows it to float before the range check. The result is
  // sign-extended into r3, so an error code with its top bit set fills the upper 32 bits with
  // ones.
  ctx->gpr[3] = static_cast<u64>(static_cast<i64>(static_cast<i32>(set_gamma(static_cast<float>(ctx->fpr[1])))));
}

void cellAvconf_register_gamma_override() {
  ppu_hle_register_ctx(ppu_hle_nid_from_name("cellVideoOutSetGamma"), "cellVideoOutSetGamma", cellVideoOutSetGamma);
}

// Changes id and pitch together so they agree, and returns the new pitch. Format and aspect keep
// their values.
u32 cellVideoOut_set_resolution(u32 resolution_id) {
  g_videoout.resolution_id = resolution_id;
  g_videoout.pitch = videoout_resolution_of(resolution_id).pitch;
  return g_videoout.pitch;
}

float cellAvconfExt_display_gamma() {
  // The environment is read on the first call only, and the result is kept in the state until a
  // reset. An unset variable or text that is not a number gives 0, which means no override.
  if (g_videoout.display_gamma_override == -1.0f) {
    const char* text = host_env_get("PS3_DISPLAY_GAMMA");
    g_videoout.display_gamma_override = text != nullptr ? static_cast<float>(std::atof(text)) : 0.0f;
    // A setting of -1 would equal the unread marker and cause a new lookup on every call.
    if (g_videoout.display_gamma_override == -1.0f) g_videoout.display_gamma_override = 0.0f;  // keeps "read"
  }
  // A positive override wins over the game's gamma and is not held to the 0.8 to 1.2 range: 2.2 is
  // returned as it is.
  return g_videoout.display_gamma_override > 0.0f ? g_videoout.display_gamma_override : g_videoout.gamma;
}

u64 cellAvconfExt_display_gamma_row(u64, u64, u64, u64, u64, u64, u64, u64) {
  const float g = cellAvconfExt_display_gamma();
  // The value goes both into fpr[1], for a caller expecting a float result, and back as raw bits
  // in the integer return. With no current context only the bits are delivered.
  if (ppu_context* ctx = host_thread()->current_ctx) ctx->fpr[1] = g;
  return float_bits(g);
}

void avconf_state_reset() { g_videoout = k_start; }
