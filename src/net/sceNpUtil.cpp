// The NP utility library: a bandwidth test with fixed speeds, the NP environment value,
// online-id checks and NP id comparisons.
#include <cstdio>
#include <cstring>

#include "net/net_internal.h"
#include "net/sceNpSocial.h"
#include "ppu/store_protocol.h"

namespace {

// Answers the guest's utility queries from constants and one stored value, with no network
// traffic. The bandwidth calls keep no state, so status can be asked for without a start. The
// environment value lasts from its setter until the reset, and the id calls work directly on guest
// memory once its range is checked.
constexpr i32 UTIL_INVALID_ARGUMENT = static_cast<i32>(0x80022502);
constexpr i32 UTIL_INVALID_ONLINE_ID = static_cast<i32>(0x80022505);
constexpr u32 NP_ID_BYTES = 36;
constexpr u32 ONLINE_ID_MIN = 3, ONLINE_ID_MAX = 16;
constexpr double BANDWIDTH_BPS = 100000000.0;  // both directions
constexpr u32 PARENTAL_AGE = 18;

i32 g_np_env = 0;

bool out_ok(u32 ea, u32 size) { return ea != 0 && net_guest_range_ok(ea, size); }

bool id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

i32 sceNpUtilBandwidthTestInitStart() {
  std::printf("[sceNpUtil] BandwidthTestInitStart()\n");
  return 0;
}

i32 sceNpUtilBandwidthTestGetStatus(u32 status_out) {
  if (!out_ok(status_out, 20)) return UTIL_INVALID_ARGUMENT;
  u64 bits;
  // The double goes out as its raw bits, since the guest store takes an integer: 100000000.0
  // becomes 0x4197D78400000000.
  std::memcpy(&bits, &BANDWIDTH_BPS, sizeof bits);
  vm_store64_hle(status_out, bits);
  vm_store64_hle(status_out + 8, bits);
  vm_store32_hle(status_out + 16, 0);
  return 0;
}

i32 sceNpUtilBandwidthTestShutdown() {
  std::printf("[sceNpUtil] BandwidthTestShutdown()\n");
  return 0;
}

i32 sceNpUtilBandwidthTestAbort() {
  std::printf("[sceNpUtil] BandwidthTestAbort()\n");
  return 0;
}

i32 sceNpUtilGetNpEnv(u32 out) {
  if (!out_ok(out, 4)) return UTIL_INVALID_ARGUMENT;
  vm_store32_hle(out, static_cast<u32>(g_np_env));
  return 0;
}

i32 sceNpUtilSetNpEnv(i32 value) {
  std::printf("[sceNpUtil] SetNpEnv(%d)\n", value);
  g_np_env = value;
  return 0;
}

i32 sceNpUtilCheckOnlineId(u32 text) {
  if (text == 0) return UTIL_INVALID_ARGUMENT;
  // One character more than the longest id plus the terminator, so a 17-character text is seen as
  // too long and not cut to a valid 16.
  char id[ONLINE_ID_MAX + 2];
  const u32 n = net_read_text(text, id, sizeof id);
  if (n < ONLINE_ID_MIN || n > ONLINE_ID_MAX) return UTIL_INVALID_ONLINE_ID;
  // The first character must be a letter, a tighter rule than id_char: "a_1" passes, "_a1" does
  // not.
  if (!((id[0] >= 'A' && id[0] <= 'Z') || (id[0] >= 'a' && id[0] <= 'z'))) return UTIL_INVALID_ONLINE_ID;
  for (u32 i = 0; i < n; i++)
    if (!id_char(id[i])) return UTIL_INVALID_ONLINE_ID;
  return 0;
}

i32 sceNpUtilGetParentalControlInfo(u32 first_out, u32 second_out) {
  // Each output stands alone: a null or out-of-range one is skipped and the call still returns 0.
  if (out_ok(first_out, 4)) vm_store32_hle(first_out, PARENTAL_AGE);
  if (out_ok(second_out, 4)) vm_store32_hle(second_out, 0);
  return 0;
}

i32 sceNpUtilCmpNpId(u32 a, u32 b) {
  if (!out_ok(a, NP_ID_BYTES) || !out_ok(b, NP_ID_BYTES)) return UTIL_INVALID_ARGUMENT;
  return std::memcmp(vm_ptr(a), vm_ptr(b), NP_ID_BYTES) == 0 ? 0 : 1;
}

i32 sceNpUtilCmpNpIdInOrder(u32 a, u32 b, u32 order_out) {
  if (!out_ok(a, NP_ID_BYTES) || !out_ok(b, NP_ID_BYTES) || !out_ok(order_out, 4)) return UTIL_INVALID_ARGUMENT;
  const int c = std::memcmp(vm_ptr(a), vm_ptr(b), NP_ID_BYTES);
  // memcmp promises only a sign, so the result is brought to -1, 0 or 1; -1 is stored as
  // 0xFFFFFFFF.
  vm_store32_hle(order_out, static_cast<u32>(c < 0 ? -1 : c > 0 ? 1 : 0));
  return 0;
}

void sceNpUtil_reset() { g_np_env = 0; }
