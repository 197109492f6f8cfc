// The profile-lookup library without a server: title and transaction contexts, and
// lookups that answer at once with the looked-up NP id's own name and fixed values.
#include <cstring>

#include "net/net_internal.h"
#include "net/sceNpSocial.h"
#include "ppu/store_protocol.h"

namespace {

// Hands out title and transaction contexts from two fixed tables and completes lookups inside the
// call. The game creates a title, then a transaction under it, and passes the transaction's id to
// the lookups. Ids are the slot index plus one, so 0 is never valid. With no work left pending,
// poll and abort just check the id.
constexpr i32 NP_INVALID_ARGUMENT = static_cast<i32>(0x8002AA03);
constexpr i32 NP_NO_FREE_CONTEXT = static_cast<i32>(0x8002AA04);
constexpr i32 LOOKUP_INVALID_ID = static_cast<i32>(0x8002A106);

constexpr u32 NP_ID_BYTES = 36, ONLINE_ID_BYTES = 16;
// The user name follows the 36-byte NP id at the front of the record.
constexpr u32 USER_INFO_BYTES = 212, USER_NAME_AT = 36;
constexpr u32 ABOUT_ME_BYTES = 64;
constexpr u32 AVATAR_SIZE_AT = 204800;  // the avatar image record's size word, after its data

u32 g_titles[LOOKUP_TITLE_CONTEXTS];          // in use
u32 g_transactions[LOOKUP_TRANSACTIONS];      // the title id, 0 when free

// The range test comes first because it guards the id - 1 index; id 0 would wrap around.
bool valid_transaction(u32 id) { return id >= 1 && id <= LOOKUP_TRANSACTIONS && g_transactions[id - 1] != 0; }
bool out_ok(u32 ea, u32 size) { return ea != 0 && net_guest_range_ok(ea, size); }

}  // namespace

i32 sceNpLookupCreateTitleCtx() {
  for (u32 i = 0; i < LOOKUP_TITLE_CONTEXTS; i++) {
    if (g_titles[i]) continue;
    g_titles[i] = 1;
    return static_cast<i32>(i + 1);
  }
  return NP_NO_FREE_CONTEXT;
}

i32 sceNpLookupDestroyTitleCtx(u32 title) {
  if (title < 1 || title > LOOKUP_TITLE_CONTEXTS || !g_titles[title - 1]) return LOOKUP_INVALID_ID;
  g_titles[title - 1] = 0;
  return 0;
}

i32 sceNpLookupCreateTransactionCtx(u32 title) {
  if (title < 1 || title > LOOKUP_TITLE_CONTEXTS || !g_titles[title - 1]) return LOOKUP_INVALID_ID;
  for (u32 i = 0; i < LOOKUP_TRANSACTIONS; i++) {
    if (g_transactions[i] != 0) continue;
    // The slot holds the title's number, which is at least 1 and so also marks the slot as taken.
    g_transactions[i] = title;
    return static_cast<i32>(i + 1);
  }
  return NP_NO_FREE_CONTEXT;
}

i32 sceNpLookupDestroyTransactionCtx(u32 trans) {
  if (!valid_transaction(trans)) return LOOKUP_INVALID_ID;
  g_transactions[trans - 1] = 0;
  return 0;
}

i32 sceNpLookupAbortTransaction(u32 trans) { return valid_transaction(trans) ? 0 : LOOKUP_INVALID_ID; }

i32 sceNpLookupPollAsync(u32 trans, u32 result_out) {
  if (!valid_transaction(trans)) return LOOKUP_INVALID_ID;
  if (out_ok(result_out, 4)) vm_store32_hle(result_out, 0);
  return 0;
}

i32 sceNpLookupUserProfile(u32 trans, u32 np_id, u32 info_out, u32 about_out, u32 languages_out, u32 country_out,
                           u32 avatar_out) {
  if (!valid_transaction(trans)) return LOOKUP_INVALID_ID;
  // The NP id is the one required address. It is checked before any output is written; unusable
  // outputs below are skipped.
  if (!out_ok(np_id, NP_ID_BYTES)) return NP_INVALID_ARGUMENT;
  if (out_ok(info_out, USER_INFO_BYTES)) {
    u8 info[USER_INFO_BYTES] = {};
    std::memcpy(info, vm_ptr(np_id), NP_ID_BYTES);
    // The first 16 bytes of the NP id are repeated as the name at 36 to 51; the rest stays zero.
    std::memcpy(info + USER_NAME_AT, vm_ptr(np_id), ONLINE_ID_BYTES);
    vm_store_range(info_out, info, USER_INFO_BYTES);
  }
  if (out_ok(about_out, ABOUT_ME_BYTES)) vm_store_range(about_out, nullptr, ABOUT_ME_BYTES);
  if (out_ok(languages_out, 12)) {
    vm_store32_hle(languages_out, 1);
    vm_store32_hle(languages_out + 4, 0);
    vm_store32_hle(languages_out + 8, 0);
  }
  if (out_ok(country_out, 4)) {
    const u8 us[4] = {'u', 's', 0, 0};
    vm_store_range(country_out, us, 4);
  }
  // The check spans the whole 204,804-byte record, but just the size word at its end is set to 0;
  // the image bytes are left as they were.
  if (out_ok(avatar_out, AVATAR_SIZE_AT + 4)) vm_store32_hle(avatar_out + AVATAR_SIZE_AT, 0);
  return 0;
}

i32 sceNpLookupAvatarImage(u32 trans, u32 /*avatar*/, u32 image_out) {
  if (!valid_transaction(trans)) return LOOKUP_INVALID_ID;
  if (out_ok(image_out, AVATAR_SIZE_AT + 4)) vm_store32_hle(image_out + AVATAR_SIZE_AT, 0);
  return 0;
}

void sceNpLookup_reset() {
  std::memset(g_titles, 0, sizeof g_titles);
  std::memset(g_transactions, 0, sizeof g_transactions);
}
