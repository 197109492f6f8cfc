// The friends-and-presence library: no friends, messages or invitations, with fixed
// answers; initialised by its own Init or by the NP core's.
#include <cstdio>

#include "net/net_internal.h"
#include "net/sceNpSocial.h"
#include "ppu/store_protocol.h"

namespace {

// Answers the game's friends, presence, message and invitation calls from fixed results, with
// nothing sent or looked up. The shared state is one flag and the three words of the registered
// handler. Calls that depend on set-up go through initialised(), which also accepts the NP core's
// flag, while Init and Term work on the local flag alone. Outputs are written after out_ok has
// passed their address.
constexpr i32 NP_NOT_INITIALIZED = static_cast<i32>(0x8002AA01);
constexpr i32 NP_ALREADY_INITIALIZED = static_cast<i32>(0x8002AA02);
constexpr i32 NP_INVALID_ARGUMENT = static_cast<i32>(0x8002AA03);
constexpr i32 NP_NOT_CONNECTED = static_cast<i32>(0x8002AA07);   // messages cannot be sent
constexpr i32 NP_NOT_FOUND = static_cast<i32>(0x8002AA08);       // no friend, no invitation
constexpr i32 BASIC_NO_EVENT = static_cast<i32>(0x8002A66A);
constexpr i32 BASIC_PRESENCE_UNAVAILABLE = static_cast<i32>(0x8002A663);
constexpr i32 BASIC_INVALID_PRESENCE = static_cast<i32>(0x8002A665);
constexpr u32 ONLINE_ID_CHARS = 16;

u8 g_initialised = 0;
u32 g_handler = 0, g_context = 0, g_arg = 0;

// Either flag is enough, so calls still succeed after Term for as long as the NP core is up.
bool initialised() { return g_initialised || sceNp_initialised(); }
bool out_ok(u32 ea, u32 size) { return ea != 0 && net_guest_range_ok(ea, size); }

// A guest NP id's online id for a log line; "(null)" for none.
struct id_text {
  // Sixteen characters and the terminator. Callers print from a temporary, which lives until the
  // whole printf statement ends.
  char text[ONLINE_ID_CHARS + 1];
  explicit id_text(u32 np_id) {
    if (np_id == 0) std::snprintf(text, sizeof text, "(null)");
    else net_read_text(np_id, text, sizeof text);
  }
};

i32 message_result() { return initialised() ? NP_NOT_CONNECTED : NP_NOT_INITIALIZED; }

// A null or out-of-range output is refused before the write; the library's own state plays no
// part.
i32 store_zero_count(u32 count_out) {
  if (!out_ok(count_out, 4)) return NP_INVALID_ARGUMENT;
  vm_store32_hle(count_out, 0);
  return 0;
}

}  // namespace

i32 sceNpBasicInit(u32 /*unused*/, u32 pool_size) {
  std::printf("[sceNpBasic] Init(poolSize=%u)\n", pool_size);
  if (g_initialised) return NP_ALREADY_INITIALIZED;
  g_initialised = 1;
  return 0;
}

i32 sceNpBasicTerm() {
  std::printf("[sceNpBasic] Term()\n");
  // The local flag decides here, so Term fails when the core alone was initialised.
  if (!g_initialised) return NP_NOT_INITIALIZED;
  g_initialised = 0;
  return 0;
}

i32 sceNpBasicGetEvent() { return BASIC_NO_EVENT; }

i32 sceNpBasicRegisterHandler(u32 handler, u32 context, u32 arg) {
  std::printf("[sceNpBasic] RegisterHandler()\n");
  if (!initialised()) return NP_NOT_INITIALIZED;
  g_handler = handler;
  g_context = context;
  g_arg = arg;
  return 0;
}

i32 sceNpBasicUnregisterHandler() {
  std::printf("[sceNpBasic] UnregisterHandler()\n");
  return initialised() ? 0 : NP_NOT_INITIALIZED;
}

i32 sceNpBasicGetFriendListEntryCount(u32 count_out) { return store_zero_count(count_out); }
i32 sceNpBasicGetBlockListEntryCount(u32 count_out) { return store_zero_count(count_out); }
i32 sceNpBasicGetFriendListEntry() { return initialised() ? NP_NOT_FOUND : NP_NOT_INITIALIZED; }
i32 sceNpBasicGetFriendPresence() { return initialised() ? NP_NOT_FOUND : NP_NOT_INITIALIZED; }

i32 sceNpBasicSetPresence(u32 data, u32 /*size*/) {
  std::printf("[sceNpBasic] SetPresence()\n");
  // Tested before the null check, so an uninitialised caller with null data gets 0x8002AA01, not
  // 0x8002AA03.
  if (!initialised()) return NP_NOT_INITIALIZED;
  return data == 0 ? NP_INVALID_ARGUMENT : 0;
}

i32 sceNpBasicSetPresenceDetails(u32 details, u32 options) {
  // Options 1 to 3 pass; 0 and 4 are refused, before anything is logged.
  if (options < 1 || options > 3 || details == 0) return BASIC_INVALID_PRESENCE;
  std::printf("[sceNpBasic] SetPresenceDetails: publishing unavailable (options=%u)\n", options);
  return BASIC_PRESENCE_UNAVAILABLE;
}

i32 sceNpBasicSendMessage(u32 to, u32 /*message*/) {
  std::printf("[sceNpBasic] SendMessage(to=%s)\n", id_text(to).text);
  return message_result();
}

i32 sceNpBasicSendMessageAttachment(u32 to, u32 subject) {
  char subj[256] = "(null)";
  if (subject != 0) net_read_text(subject, subj, sizeof subj);
  std::printf("[sceNpBasic] SendMessageAttachment(to=%s, subj=%s)\n", id_text(to).text, subj);
  return message_result();
}

i32 sceNpBasicSendInGameInvitation(u32 to) {
  std::printf("[sceNpBasic] SendInGameInvitation(to=%s)\n", id_text(to).text);
  return message_result();
}

i32 sceNpBasicRecvInGameInvitation(u32 /*r3*/, u32 /*r4*/, u32 out) {
  if (!initialised()) return NP_NOT_INITIALIZED;
  // The output is zeroed although the call fails; an unusable address is skipped and does not
  // change the answer.
  if (out_ok(out, 4)) vm_store32_hle(out, 0);
  return NP_NOT_FOUND;
}

// Nothing is stored, so the block list count stays 0 after a successful add.
i32 sceNpBasicAddBlockListEntry(u32 np_id) {
  std::printf("[sceNpBasic] AddBlockListEntry(%s)\n", id_text(np_id).text);
  return initialised() ? 0 : NP_NOT_INITIALIZED;
}

i32 sceNpBasicGetPlayersHistoryEntryCount(u32 /*options*/, u32 count_out) { return store_zero_count(count_out); }

i32 sceNpBasicAddPlayersHistoryAsync(u32 /*np_ids*/, u32 /*count*/, u32 /*options*/, u32 request_out) {
  // The request id is 1 for each call, since no request is tracked.
  if (out_ok(request_out, 4)) vm_store32_hle(request_out, 1);
  return 0;
}

void sceNpBasic_reset() {
  g_initialised = 0;
  g_handler = g_context = g_arg = 0;
}
