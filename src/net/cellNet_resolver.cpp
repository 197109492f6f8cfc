// The name resolver: host names become IPv4 addresses through a blocking lookup made
// when the game starts it; a poll then reports it done.
#include <cstdio>
#include <cstring>

#include "net/net_internal.h"
#include "ppu/store_protocol.h"

namespace {

constexpr i32 NET_NOT_INITIALIZED = static_cast<i32>(0x80130101);
constexpr i32 NET_ALREADY_INITIALIZED = static_cast<i32>(0x80130102);
constexpr i32 NET_INVALID = static_cast<i32>(0x80130103);
constexpr i32 NET_NO_FREE_RESOLVER = static_cast<i32>(0x80130104);

struct resolver_slot {
  u32 in_use;
  u8 address[4];  // network order
  u32 done;       // a lookup was made
};

u8 g_initialised = 0;
resolver_slot g_resolvers[NET_RESOLVERS];

// The range test runs first so that an id from the game cannot index past the table.
bool valid(u32 id) { return id < NET_RESOLVERS && g_resolvers[id].in_use; }

}  // namespace

i32 cellNetInitialize() {
  std::printf("[cellNet] Initialize()\n");
  if (g_initialised) return NET_ALREADY_INITIALIZED;
  // Sets up the socket table and the host socket layer; the answer is not looked at.
  sys_net_initialize_network_ex(0);
  // Frees every slot, so ids created before this call are no longer valid; Finalize leaves the
  // slots alone.
  std::memset(g_resolvers, 0, sizeof g_resolvers);
  g_initialised = 1;
  return 0;
}

i32 cellNetFinalize() {
  std::printf("[cellNet] Finalize()\n");
  if (!g_initialised) return NET_NOT_INITIALIZED;
  g_initialised = 0;
  return 0;
}

i32 cellNetResolverCreate(u32 id_out) {
  std::printf("[cellNet] ResolverCreate()\n");
  if (id_out == 0) return NET_INVALID;
  for (u32 i = 0; i < NET_RESOLVERS; i++) {
    if (g_resolvers[i].in_use) continue;
    // `done` starts at 0, so a poll before any StartAsynDNS stores 1.
    g_resolvers[i] = {1, {0, 0, 0, 0}, 0};
    vm_store32_hle(id_out, i);
    return 0;
  }
  return NET_NO_FREE_RESOLVER;
}

i32 cellNetResolverDestroy(u32 id) {
  std::printf("[cellNet] ResolverDestroy(id=%u)\n", id);
  if (!valid(id)) return NET_INVALID;
  g_resolvers[id] = {};
  return 0;
}

i32 cellNetResolverStartAsynDNS(u32 id, u32 host, u32 addr_out) {
  char name[NET_HOST_NAME_MAX + 1];
  net_read_text(host, name, sizeof name);
  std::printf("[cellNet] ResolverStartAsynDNS(id=%u, host=%s)\n", id, host != 0 ? name : "(null)");
  if (host == 0 || addr_out == 0 || !valid(id)) return NET_INVALID;
  resolver_slot& slot = g_resolvers[id];
  u8 a[4];
  // Set before the lookup, so a failed one also polls as done; the failure itself is told only by
  // the return value here.
  slot.done = 1;
  if (!net_lookup_ipv4(name, a)) {
    std::printf("[cellNet] DNS lookup failed for %s\n", name);
    return NET_INVALID;
  }
  std::memcpy(slot.address, a, 4);
  vm_store32_hle(addr_out, static_cast<u32>(a[0]) << 24 | static_cast<u32>(a[1]) << 16 | static_cast<u32>(a[2]) << 8 | a[3]);
  const u32 printed = static_cast<u32>(a[0]) | static_cast<u32>(a[1]) << 8 | static_cast<u32>(a[2]) << 16 |
                      static_cast<u32>(a[3]) << 24;
  std::printf("[cellNet] Resolved %s -> 0x%08X\n", name, printed);
  return 0;
}

i32 cellNetResolverPollDNS(u32 id, u32 status) {
  if (!valid(id)) return NET_INVALID;
  // 0 means done and 1 not yet; the return value is 0 in both cases, so the game must read the
  // word to tell them apart. A null status pointer is accepted.
  if (status != 0) vm_store32_hle(status, g_resolvers[id].done ? 0 : 1);
  return 0;
}

void cellNet_resolver_reset() {
  g_initialised = 0;
  std::memset(g_resolvers, 0, sizeof g_resolvers);
}
