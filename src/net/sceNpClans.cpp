// The clan library offline: a flag, and every clan request answers the offline code.
#include <cstdio>

#include "net/sceNpSocial.h"

namespace {

// Keeps an initialised flag for the callback check and a repeated Init, while clan requests return
// the offline code whether or not it is set.
constexpr i32 CLANS_NOT_INITIALIZED = static_cast<i32>(0x80022301);
constexpr i32 CLANS_ALREADY_INITIALIZED = static_cast<i32>(0x80022302);
constexpr i32 CLANS_OFFLINE = static_cast<i32>(0x80022304);

u8 g_initialised = 0;

}  // namespace

i32 sceNpClansInit() {
  std::printf("[sceNpClans] Init()\n");
  if (g_initialised) return CLANS_ALREADY_INITIALIZED;
  g_initialised = 1;
  return 0;
}

i32 sceNpClansTerm() {
  std::printf("[sceNpClans] Term()\n");
  // Cleared without a test, so a Term with no Init before it succeeds too, and a later Init starts
  // afresh.
  g_initialised = 0;
  return 0;
}

i32 sceNpClansCreateClan() {
  std::printf("[sceNpClans] CreateClan() - offline\n");
  return CLANS_OFFLINE;
}

i32 sceNpClansOffline() { return CLANS_OFFLINE; }

i32 sceNpClansCheckCallback() { return g_initialised ? 0 : CLANS_NOT_INITIALIZED; }

void sceNpClans_reset() { g_initialised = 0; }
