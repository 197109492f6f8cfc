// The social-network library offline: a flag, and every account or feed request
// answers the offline code.
#include <cstdio>

#include "net/sceNpSocial.h"

namespace {

constexpr i32 SNS_NOT_INITIALIZED = static_cast<i32>(0x80024501);
constexpr i32 SNS_ALREADY_INITIALIZED = static_cast<i32>(0x80024502);
constexpr i32 SNS_OFFLINE = static_cast<i32>(0x80024504);

// Set by Init, cleared by Term and the test reset; only Init and CheckCallback read it.
u8 g_initialised = 0;

}  // namespace

i32 sceNpSnsInit() {
  std::printf("[sceNpSns] Init()\n");
  if (g_initialised) return SNS_ALREADY_INITIALIZED;
  g_initialised = 1;
  return 0;
}

i32 sceNpSnsTerm() {
  std::printf("[sceNpSns] Term()\n");
  // No check comes first, so Term without a preceding Init also answers 0.
  g_initialised = 0;
  return 0;
}

i32 sceNpSnsFbCheckThisUserAccount() {
  std::printf("[sceNpSns] FbCheckThisUserAccount() - offline\n");
  // The flag is not consulted, so the answer is the same before Init and after Term.
  return SNS_OFFLINE;
}

i32 sceNpSnsFbGetLongAccessToken() { return SNS_OFFLINE; }

i32 sceNpSnsFbPostFeedMessage() {
  std::printf("[sceNpSns] FbPostFeedMessage() - offline\n");
  return SNS_OFFLINE;
}

// 0 between Init and Term, 0x80024501 outside.
i32 sceNpSnsCheckCallback() { return g_initialised ? 0 : SNS_NOT_INITIALIZED; }

void sceNpSns_reset() { g_initialised = 0; }
