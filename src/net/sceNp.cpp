// The NP core and manager: the signed-in player's identity records, connection
// status, fixed account values, network time and (never issued) tickets. "Online" is
// the relay's test (PS3_NET_ONLINE with QRRL_SERVER); nothing here connects.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "net/net_internal.h"
#include "net/qrrl.h"
#include "ppu/store_protocol.h"
#include "sysutil/cellSysutil.h"

namespace {

// Answers the guest's identity, status, account and ticket queries from fixed values, the relay
// identity and qrrl_online. Calls that fill a guest record mostly pass through check first, then
// store the answer. Manager events are not run on the spot: queue_manager_event hands them to the
// sysutil callback queue. sceNpInit and sceNpTerm change only the initialised flag, so a
// registered callback and the fake name outlive a Term, and sceNp_reset restores them all.
constexpr i32 NP_NOT_INITIALIZED = static_cast<i32>(0x8002AA01);
constexpr i32 NP_ALREADY_INITIALIZED = static_cast<i32>(0x8002AA02);
constexpr i32 NP_INVALID_ARGUMENT = static_cast<i32>(0x8002AA03);
constexpr i32 NP_TICKET_NOT_AVAILABLE = static_cast<i32>(0x8002AA0A);
constexpr i32 NP_OFFLINE = static_cast<i32>(0x8002AA0C);
constexpr i32 NP_INVALID_TICKET_REQUEST = static_cast<i32>(0x8002A015);

constexpr u32 NP_ID_BYTES = 36;
constexpr u32 ONLINE_ID_BYTES = 20;
constexpr u32 ONLINE_NAME_BYTES = 48;
constexpr u32 PROFILE_BYTES = 212;
constexpr u32 PROFILE_NAME_AT = 36;
constexpr u32 REGION_US = 0x00005553;  // 'U' 'S' in the two low bytes
constexpr u32 ACCOUNT_AGE = 25;
constexpr u32 TICKET_PARAMS = 12;
constexpr u32 EVENT_STATUS_ONLINE = 3, EVENT_GOT_TICKET = 255;
// 719162 days of 86400 seconds make 62135596800 seconds, times 1000000.
constexpr u64 EPOCH_0001_US = 62135596800000000ull;  // 0001-01-01 to 1970-01-01 in microseconds

u8 g_initialised = 0;
char g_fake_name[NP_NAME_MAX + 1] = "PS3Player";
u32 g_callback = 0, g_callback_arg = 0;
// A value that sceNpManagerGetStatus never produces, so its first answer is always logged.
i32 g_last_status = -2;

// The common checks: not initialised, then a null (or outside) record of `size` bytes.
i32 check(u32 out, u32 size) {
  // Tested first, so a null pointer before sceNpInit also gives NP_NOT_INITIALIZED.
  if (!g_initialised) return NP_NOT_INITIALIZED;
  if (out == 0 || !net_guest_range_ok(out, size)) return NP_INVALID_ARGUMENT;
  return 0;
}

// The identity text cut to `max` characters, in a record of `size` bytes cleared first.
void write_id_record(u32 out, u32 size, u32 max) {
  const char* id = qrrl_identity_or_fake();
  // The limit is max, not the record size. An id of 20 characters in the 20-byte online id record
  // is cut to 16, which leaves zero bytes after it.
  const u32 n = static_cast<u32>(std::min<std::size_t>(std::strlen(id), max));
  net_write_record(out, size, id, n);
}

void queue_manager_event(u32 event, u32 result) {
  // With no callback registered the event is dropped, not kept for a later registration.
  if (g_callback == 0) return;
  // The callback gets the event, its result and the argument given at registration, in that order.
  const u64 args[8] = {event, result, g_callback_arg, 0, 0, 0, 0, 0};
  cellSysutilQueueGuestCallbackArgs(g_callback, args);
}

i32 np_id(const char* who, i32 user, u32 out) {
  if (const i32 e = check(out, NP_ID_BYTES)) return e;
  write_id_record(out, NP_ID_BYTES, QRRL_ID_MAX);
  std::printf("[sceNp] %s(user=%d) -> \"%s\"\n", who, user, qrrl_identity_or_fake());
  return 0;
}

i32 online_id(const char* who, i32 user, u32 out) {
  if (const i32 e = check(out, ONLINE_ID_BYTES)) return e;
  write_id_record(out, ONLINE_ID_BYTES, QRRL_ID_MAX);
  std::printf("[sceNp] %s(user=%d) -> \"%s\"\n", who, user, qrrl_identity_or_fake());
  return 0;
}

// Unlike the two id records, this one allows up to NP_ONLINE_NAME_MAX characters, so a long
// identity can appear longer here than in the online id.
i32 online_name(const char* who, i32 user, u32 out) {
  if (const i32 e = check(out, ONLINE_NAME_BYTES)) return e;
  write_id_record(out, ONLINE_NAME_BYTES, NP_ONLINE_NAME_MAX);
  std::printf("[sceNp] %s(user=%d) -> \"%s\"\n", who, user, qrrl_identity_or_fake());
  return 0;
}

i32 account_age(i32 user, u32 out) {
  if (const i32 e = check(out, 4)) return e;
  vm_store32_hle(out, ACCOUNT_AGE);
  std::printf("[sceNp] GetAccountAge(user=%d) -> 25\n", user);
  return 0;
}

}  // namespace

u8 sceNp_initialised() { return g_initialised; }
const char* sceNp_fake_username() { return g_fake_name; }

i32 sceNpSetFakeUsername(u32 name) {
  // A null name keeps the current one and still succeeds.
  if (name != 0) net_read_text(name, g_fake_name, sizeof g_fake_name);
  return 0;
}

i32 sceNpInit(u32 pool_size, u32) {
  std::printf("[sceNp] Init(poolSize=%u, username=\"%s\")\n", pool_size, qrrl_identity_or_fake());
  // A second call fails but leaves the library initialised. The pool size is only logged.
  if (g_initialised) return NP_ALREADY_INITIALIZED;
  g_initialised = 1;
  return 0;
}

i32 sceNpTerm() {
  std::printf("[sceNp] Term()\n");
  if (!g_initialised) return NP_NOT_INITIALIZED;
  g_initialised = 0;
  return 0;
}

i32 sceNpGetNpId(i32 user, u32 out) { return np_id("GetNpId", user, out); }
i32 sceNpGetOnlineId(i32 user, u32 out) { return online_id("GetOnlineId", user, out); }
i32 sceNpGetOnlineName(i32 user, u32 out) { return online_name("GetOnlineName", user, out); }

i32 sceNpGetUserProfile(i32 user, u32 out) {
  if (const i32 e = check(out, PROFILE_BYTES)) return e;
  const char* id = qrrl_identity_or_fake();
  const std::size_t len = std::strlen(id);
  // Built zeroed and written in one piece, so the gaps between and after the two texts reach the
  // guest as zeros. The same identity is stored twice, cut to the id limit at 0 and to the name
  // limit at PROFILE_NAME_AT.
  u8 record[PROFILE_BYTES] = {};
  std::memcpy(record, id, std::min<std::size_t>(len, QRRL_ID_MAX));
  std::memcpy(record + PROFILE_NAME_AT, id, std::min<std::size_t>(len, NP_ONLINE_NAME_MAX));
  net_write_record(out, PROFILE_BYTES, record, PROFILE_BYTES);
  std::printf("[sceNp] GetUserProfile(user=%d) -> \"%s\"\n", user, id);
  return 0;
}

i32 sceNpGetAccountRegion(i32 user, u32 out) {
  if (const i32 e = check(out, 4)) return e;
  vm_store32_hle(out, REGION_US);
  std::printf("[sceNp] GetAccountRegion(user=%d) -> US\n", user);
  return 0;
}

i32 sceNpGetAccountAge(i32 user, u32 out) { return account_age(user, out); }

i32 sceNpGetMyLanguages(u32 out) {
  // Covers all three words stored below, 12 bytes in total.
  if (const i32 e = check(out, 12)) return e;
  vm_store32_hle(out, 1);
  vm_store32_hle(out + 4, 0);
  vm_store32_hle(out + 8, 0);
  std::printf("[sceNp] GetMyLanguages() -> English\n");
  return 0;
}

i32 sceNpManagerGetStatus(u32 out) {
  if (const i32 e = check(out, 4)) return e;
  const i32 status = qrrl_online() ? 3 : -1;
  vm_store32_hle(out, static_cast<u32>(status));
  // Only a change is logged, so a guest that polls the status does not fill the log.
  if (status != g_last_status) std::printf("[sceNp] ManagerGetStatus() -> %s\n", status == 3 ? "ONLINE" : "OFFLINE");
  g_last_status = status;
  return 0;
}

i32 sceNpManagerRegisterCallback(u32 callback, u32 arg) {
  if (!g_initialised) return NP_NOT_INITIALIZED;
  g_callback = callback;
  // Registering a null callback acts as an unregister, so its argument is not kept either.
  g_callback_arg = callback != 0 ? arg : 0;
  std::printf("[sceNp] ManagerRegisterCallback()\n");
  // A guest that registers while already online gets the status event queued at once; no later
  // change of status queues one here. With a null callback the call does nothing.
  if (qrrl_online()) queue_manager_event(EVENT_STATUS_ONLINE, 0);
  return 0;
}

i32 sceNpManagerUnregisterCallback() {
  g_callback = 0;
  g_callback_arg = 0;
  return 0;
}

i32 sceNpManagerGetNpId(u32 out) { return np_id("GetNpId", 0, out); }
i32 sceNpManagerGetOnlineId(u32 out) { return online_id("GetOnlineId", 0, out); }
i32 sceNpManagerGetOnlineName(u32 out) { return online_name("GetOnlineName", 0, out); }
i32 sceNpManagerGetAccountAge(u32 out) { return account_age(0, out); }

i32 sceNpManagerGetContentRatingFlag(u32 restricted, u32 age) {
  if (!g_initialised) return NP_NOT_INITIALIZED;
  // Either pointer may be null when the guest wants just the other value.
  if (restricted != 0) vm_store32_hle(restricted, 0);
  if (age != 0) vm_store32_hle(age, ACCOUNT_AGE);
  return 0;
}

i32 sceNpManagerGetChatRestrictionFlag(u32 restricted) {
  if (!g_initialised) return NP_NOT_INITIALIZED;
  if (restricted != 0) vm_store32_hle(restricted, 0);
  return 0;
}

i32 sceNpManagerGetAccountRegion(u32 country, u32 language) {
  if (!g_initialised) return NP_NOT_INITIALIZED;
  // Arguments are judged before the online state, so a null pointer gives the argument error even
  // when offline.
  if (country == 0 || language == 0 || !net_guest_range_ok(country, 4)) return NP_INVALID_ARGUMENT;
  if (!qrrl_online()) return NP_OFFLINE;
  // Lower case, unlike the upper-case letters of REGION_US.
  const u8 code[4] = {'u', 's', 0, 0};
  net_write_record(country, 4, code, 4);
  vm_store32_hle(language, 1);
  return 0;
}

i32 sceNpManagerGetNetworkTime(u32 tick) {
  if (const i32 e = check(tick, 8)) return e;
  if (!qrrl_online()) return NP_OFFLINE;
  // Microseconds since 0001-01-01, moving in whole seconds: Unix second 1 gives 62135596801000000.
  vm_store64_hle(tick, net_unix_seconds() * 1000000ull + EPOCH_0001_US);
  return 0;
}

i32 sceNpManagerRequestTicket2(u32 np_id, u32, u32 service_id, u32, u32 cookie_size) {
  if (!g_initialised) return NP_NOT_INITIALIZED;
  if (np_id == 0 || service_id == 0 || cookie_size > NP_TICKET_COOKIE_MAX) return NP_INVALID_TICKET_REQUEST;
  if (!qrrl_online()) {
    std::printf("[sceNp] ManagerRequestTicket2() -> OFFLINE\n");
    return NP_OFFLINE;
  }
  // The request itself succeeds and the refusal arrives as the event's result. A guest that waits
  // for the event before going on would hang without it.
  queue_manager_event(EVENT_GOT_TICKET, static_cast<u32>(NP_TICKET_NOT_AVAILABLE));
  std::printf("[sceNp] ManagerRequestTicket2() -> GOT_TICKET failed (qrrl issues no tickets)\n");
  return 0;
}

i32 sceNpManagerGetTicket(u32, u32 size) {
  if (const i32 e = check(size, 4)) return e;
  // A size of 0 tells the guest that there is no ticket to fetch.
  vm_store32_hle(size, 0);
  return 0;
}

i32 sceNpManagerGetTicketParam(u32 param_id, u32 out) {
  if (!g_initialised) return NP_NOT_INITIALIZED;
  // Parameter ids 0 to 11 with an output pointer get the no-ticket code; id 12 or a null pointer
  // is an argument error. Nothing is written to out in either case.
  if (param_id < TICKET_PARAMS && out != 0) return NP_TICKET_NOT_AVAILABLE;
  return NP_INVALID_ARGUMENT;
}

void sceNp_reset() {
  g_initialised = 0;
  // Fits because the same text initialises the array.
  std::strcpy(g_fake_name, "PS3Player");
  g_callback = 0;
  g_callback_arg = 0;
  g_last_status = -2;
}
