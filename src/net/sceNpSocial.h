// The friends-and-presence, clan, profile-lookup, social-network and NP utility
// libraries without a server: no friends, messages, clans or invitations; lookups
// answer at once with the looked-up id's own name; the bandwidth test reports fixed
// speeds. The friends library also counts as initialised while the NP core is.
#pragma once
#include "guest_program.h"

// ---- Friends and presence -------------------------------------------------------------
i32 sceNpBasicInit(u32 unused, u32 pool_size);
i32 sceNpBasicTerm();
i32 sceNpBasicGetEvent();
i32 sceNpBasicRegisterHandler(u32 handler, u32 context, u32 arg);
i32 sceNpBasicUnregisterHandler();
i32 sceNpBasicGetFriendListEntryCount(u32 count_out);
i32 sceNpBasicGetBlockListEntryCount(u32 count_out);
i32 sceNpBasicGetFriendListEntry();
i32 sceNpBasicGetFriendPresence();
i32 sceNpBasicSetPresence(u32 data, u32 size);
i32 sceNpBasicSetPresenceDetails(u32 details, u32 options);
i32 sceNpBasicSendMessage(u32 to, u32 message);
i32 sceNpBasicSendMessageAttachment(u32 to, u32 subject);
i32 sceNpBasicSendInGameInvitation(u32 to);
i32 sceNpBasicRecvInGameInvitation(u32 r3, u32 r4, u32 out);
i32 sceNpBasicAddBlockListEntry(u32 np_id);
i32 sceNpBasicGetPlayersHistoryEntryCount(u32 options, u32 count_out);
i32 sceNpBasicAddPlayersHistoryAsync(u32 np_ids, u32 count, u32 options, u32 request_out);

// ---- Clans ------------------------------------------------------------------------------
i32 sceNpClansInit();
i32 sceNpClansTerm();
i32 sceNpClansCreateClan();
i32 sceNpClansOffline();  // LeaveClan, JoinClan, GetClanInfo, SearchByName, GetMemberList
i32 sceNpClansCheckCallback();

// ---- Profile lookup ---------------------------------------------------------------------
i32 sceNpLookupCreateTitleCtx();
i32 sceNpLookupDestroyTitleCtx(u32 title);
i32 sceNpLookupCreateTransactionCtx(u32 title);
i32 sceNpLookupDestroyTransactionCtx(u32 trans);
i32 sceNpLookupAbortTransaction(u32 trans);
i32 sceNpLookupPollAsync(u32 trans, u32 result_out);  // also sceNpLookupWaitAsync
i32 sceNpLookupUserProfile(u32 trans, u32 np_id, u32 info_out, u32 about_out, u32 languages_out, u32 country_out,
                           u32 avatar_out);  // also the Async form
i32 sceNpLookupAvatarImage(u32 trans, u32 avatar, u32 image_out);  // also the Async form

// ---- Social networking ------------------------------------------------------------------
i32 sceNpSnsInit();
i32 sceNpSnsTerm();
i32 sceNpSnsFbCheckThisUserAccount();
i32 sceNpSnsFbGetLongAccessToken();
i32 sceNpSnsFbPostFeedMessage();
i32 sceNpSnsCheckCallback();

// ---- NP utility -------------------------------------------------------------------------
i32 sceNpUtilBandwidthTestInitStart();
i32 sceNpUtilBandwidthTestGetStatus(u32 status_out);
i32 sceNpUtilBandwidthTestShutdown();
i32 sceNpUtilBandwidthTestAbort();
i32 sceNpUtilGetNpEnv(u32 out);
i32 sceNpUtilSetNpEnv(i32 value);
i32 sceNpUtilCheckOnlineId(u32 text);
i32 sceNpUtilGetParentalControlInfo(u32 first_out, u32 second_out);
i32 sceNpUtilCmpNpId(u32 a, u32 b);
i32 sceNpUtilCmpNpIdInOrder(u32 a, u32 b, u32 order_out);

// Tests: each library's flags, tables and values back to the start.
void sceNpBasic_reset();
void sceNpClans_reset();
void sceNpLookup_reset();
void sceNpSns_reset();
void sceNpUtil_reset();
