// The network libraries' shared pieces (net_internal.h): switches, bounded guest
// access, the host services behind their seam, saturating sums, and the reset.
#include <cstring>
#include <limits>

#include "host/host.h"
#include "net/cellHttp.h"
#include "net/net_internal.h"
#include "net/qrrl.h"
#include "net/sceNpMatching2.h"
#include "net/sceNpSignaling.h"
#include "net/sceNpSocial.h"
#include "net/sceNpTrophy.h"
#include "net/sceNpTus.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_limits.h"
#include "ppu/vm.h"

// Serves the network code's clock, name lookup, random bytes and sleeps through one seam: each
// such call looks for its own entry in this table and falls back to the host layer when it is
// null. A single service can thus be replaced alone. The guest-memory helpers beside them leave
// range checks to their caller, who asks net_guest_range_ok first.
net_host_hooks g_net_host_hooks;

namespace {

env_switch_table<net_switches> g_switches;

net_switches read_switches() {
  net_switches s{};
  s.net_online = env_present("PS3_NET_ONLINE");
  s.relay_server = env_present("QRRL_SERVER");
  s.p2p_port = env_u32("PS3_NET_P2P_PORT", QRRL_DEFAULT_P2P_PORT, 10);
  s.net_trace = env_present("PS3_NET_TRACE");
  return s;
}

}  // namespace

const net_switches& net_switch() { return g_switches.get(read_switches); }

// Adds in 64 bits, so that a range ending exactly at the top passes: ea 0xFFFFFFF0 with size 0x10
// is accepted, with 0x11 refused. A 32-bit sum would wrap to 0 or 1.
bool net_guest_range_ok(u32 ea, u64 size) {
  return vm_base != nullptr && static_cast<u64>(ea) + size <= VM_GUEST_SPACE;
}

u32 net_read_text(u32 ea, char* out, u32 cap) {
  if (cap == 0) return 0;
  if (ea == 0) {
    out[0] = '\0';
    return 0;
  }
  return vm_read_cstring(ea, out, cap);
}

void net_guest_commit(u32 ea, u64 size) {
  if (vm_base == nullptr || size == 0) return;
  const u64 end = static_cast<u64>(ea) + size;
  // Starts at the granule holding ea, as a range may begin in the middle of one: with 0x10000-byte
  // granules, ea 0x1FFF0 and size 0x20 visit 0x10000 and 0x20000. The 64-bit counter cannot wrap
  // at the top of the guest space.
  for (u64 granule = ea & ~static_cast<u64>(HOST_GRANULE - 1); granule < end; granule += HOST_GRANULE) {
    u8* p = vm_base + granule;
    if (!host_vm_is_committed(p)) host_vm_commit(p, HOST_GRANULE);
  }
}

void net_write_record(u32 ea, u32 size, const void* src, u32 n) {
  u8* p = vm_ptr(ea);
  std::memset(p, 0, size);
  // A source longer than the record is cut to `size`; after a shorter one the rest stays zero.
  if (n > 0) std::memcpy(p, src, n < size ? n : size);
}

u64 net_unix_seconds() {
  if (g_net_host_hooks.unix_seconds != nullptr) return g_net_host_hooks.unix_seconds();
  std::uint64_t seconds = 0, nanoseconds = 0;
  host_realtime(&seconds, &nanoseconds);
  return seconds;
}

bool net_host_name(char* out, std::size_t size) {
  if (g_net_host_hooks.host_name != nullptr) return g_net_host_hooks.host_name(out, size);
  return host_net_host_name(out, size);
}

bool net_lookup_ipv4(const char* name, u8 out[4]) {
  if (g_net_host_hooks.lookup_ipv4 != nullptr) return g_net_host_hooks.lookup_ipv4(name, out);
  return host_net_lookup_ipv4(name, out);
}

int net_lookup_ipv4_list(const char* name, u8 (*out)[4], int max) {
  if (g_net_host_hooks.lookup_ipv4_list != nullptr) return g_net_host_hooks.lookup_ipv4_list(name, out, max);
  return host_net_lookup_ipv4_list(name, out, max);
}

bool net_random_bytes(void* out, std::size_t size) {
  if (g_net_host_hooks.random_bytes != nullptr) return g_net_host_hooks.random_bytes(out, size);
  return host_random_bytes(out, size);
}

i64 net_sat_mul(i64 a, i64 b) {
  constexpr i64 hi = std::numeric_limits<i64>::max(), lo = std::numeric_limits<i64>::min();
  if (a == 0 || b == 0) return 0;
  // Tests by division before multiplying, because signed overflow is undefined. The zero return
  // above keeps the divisors non-zero, and `lo` is divided only by positive values, since lo / -1
  // would itself overflow. Example: 10^13 seconds times 10^6 exceeds hi / b = 9223372036854, so
  // the answer is hi.
  if (a > 0 ? (b > 0 ? a > hi / b : b < lo / a) : (b > 0 ? a < lo / b : a < hi / b)) return (a > 0) == (b > 0) ? hi : lo;
  return a * b;
}

i64 net_sat_add(i64 a, i64 b) {
  constexpr i64 hi = std::numeric_limits<i64>::max(), lo = std::numeric_limits<i64>::min();
  // Subtracting b from the limit on its own side cannot overflow, unlike testing a + b.
  if (b > 0 && a > hi - b) return hi;
  if (b < 0 && a < lo - b) return lo;
  return a + b;
}

void net_sleep_ms(u32 ms) {
  if (g_net_host_hooks.sleep_ms != nullptr) g_net_host_hooks.sleep_ms(ms);
  else host_sleep_ms(ms);
}

u64 net_tick_ms() {
  if (g_net_host_hooks.tick_ms != nullptr) return g_net_host_hooks.tick_ms();
  const u64 count = host_perf_counter(), frequency = host_perf_frequency();
  // Scales whole seconds and the remainder apart, so that a large count is not multiplied by 1000
  // directly: count 25 at frequency 10 gives 2000 + 500.
  return count / frequency * 1000 + count % frequency * 1000 / frequency;
}

void net_reset() {
  g_switches.reset();
  sys_net_reset();
  sys_net_core_reset();
  sceNp_reset();
  sceNpSignaling_reset();
  sceNpMatching2_reset();
  sceNpTus_reset();
  sceNpTrophy_reset();
  sceNpBasic_reset();
  sceNpClans_reset();
  sceNpLookup_reset();
  sceNpSns_reset();
  sceNpUtil_reset();
  sceNpScore_reset();
  cellNetCtl_reset();
  cellNet_resolver_reset();
  cellSsl_reset();
  cellRudp_reset();
  cellSysutilAvc2_reset();
  sceNpEula_reset();
  cellHttp_reset();
  cellHttps_reset();
  qrrl_reset();
}
