// Title user storage and the friends, clan, lookup, social and NP utility libraries as
// the game calls them: the variables and data slots in host memory, and the fixed
// answers of the libraries that have no server.
#include "net_test_util.h"

namespace {

// Arguments travel as 64-bit values, so negative ones are sign-extended by a cast to u64 first, as
// with -2 and -3 below.
u64 np(const char* name, std::initializer_list<u64> args = {}) {
  return hle_test_call(ppu_hle_nid_from_name(name), args);
}

// The areas are spaced so that records do not overlap. The largest info record used here is 388
// bytes, so a second one fits at INFO + 0x200.
constexpr u32 OUT = NET_TEST_MEM, REC = NET_TEST_MEM + 0x100, LIST = NET_TEST_MEM + 0x200, INFO = NET_TEST_MEM + 0x400;
constexpr u32 DATA = NET_TEST_MEM + 0x1000, BACK = NET_TEST_MEM + 0x2000, NPID_A = NET_TEST_MEM + 0x3000,
              NPID_B = NPID_A + 0x40, BIG = 0x01000000;

// With a pad, exactly that many bytes are written: "alice" with 36 gives 5 letters and 31 zeros,
// clearing what an earlier case step left there. Text as long as the pad or longer gets no
// terminator. Without a pad, the text and one zero are written.
void put_text(u32 ea, const std::string& s, u32 pad = 0) {
  const u32 n = pad != 0 ? pad : static_cast<u32>(s.size() + 1);
  for (u32 i = 0; i < n; i++) kit_write8(ea + i, i < s.size() ? static_cast<u8>(s[i]) : 0);
}

using TitleStorage = NetTest;
using NpSocial = NetTest;

TEST_F(TitleStorage, VariablesCountTheirUpdates) {
  EXPECT_EQ(lo32(np("sceNpTusSetVariable", {0, 1, 5})), 0x80022E01u);
  EXPECT_EQ(lo32(np("sceNpTusAddAndGetVariable", {0, 64, 5, REC})), 0x80022E03u);  // tested before the flag
  EXPECT_EQ(lo32(np("sceNpTusAddAndGetVariable", {0, 3, 5, REC})), 0x80022E01u);
  EXPECT_EQ(output_of([] { EXPECT_EQ(np("sceNpTusInit"), 0u); }), "[sceNpTus] Init()\n");
  EXPECT_EQ(lo32(np("sceNpTusInit")), 0x80022E02u);
  // Checks a whole variable record at REC: the signed value at 0, the update count at 8, the
  // owner's name at 16 and a byte at 36 that must be 1.
  const auto record = [](i64 value, u64 count) {
    EXPECT_EQ(static_cast<i64>(kit_read64(REC)), value);
    EXPECT_EQ(kit_read64(REC + 8), count);
    EXPECT_EQ(kit_read_string(REC + 16, 20), "halyard_user");
    EXPECT_EQ(kit_read8(REC + 36), 1u);
  };
  EXPECT_EQ(output_of([] { EXPECT_EQ(np("sceNpTusAddAndGetVariable", {0, 3, 5, REC}), 0u); }),
            "[sceNpTus] SetVariable(slot=3, val=5)\n");
  record(5, 1);
  // The amount is signed: 5 plus -2 gives 3, and the count goes from 1 to 2.
  EXPECT_EQ(np("sceNpTusAddAndGetVariable", {0, 3, static_cast<u64>(-2), REC}), 0u);
  record(3, 2);
  EXPECT_EQ(np("sceNpTusGetVariable", {0, 0, 3, REC}), 0u);
  record(3, 2);
  // Deleted: not found, and a later set goes on counting.
  kit_write32(LIST, 3);
  EXPECT_EQ(np("sceNpTusDeleteMultiSlotVariable", {0, LIST, 1}), 0u);
  EXPECT_EQ(lo32(np("sceNpTusGetVariable", {0, 0, 3, REC})), 0x80022E06u);
  EXPECT_EQ(np("sceNpTusSetVariable", {0, 3, 40}), 0u);
  EXPECT_EQ(np("sceNpTusGetVariable", {0, 0, 3, REC}), 0u);
  // The count is 3 and not 1, so the delete kept the slot's earlier count of 2 and only the set
  // added to it.
  record(40, 3);
  EXPECT_EQ(np("sceNpTusTryAndSetVariable", {0, 3, 0, 41, REC}), 0u);
  record(41, 4);
  // A delete list of -1 and 64 changes nothing.
  kit_write32(LIST, 0xFFFFFFFF);
  kit_write32(LIST + 4, 64);
  // Valid slots are 0 to 63. Entries outside that range are passed over and the call still
  // succeeds, unlike a null list, which is refused below.
  EXPECT_EQ(np("sceNpTusDeleteMultiSlotVariable", {0, LIST, 2}), 0u);
  EXPECT_EQ(np("sceNpTusGetVariable", {0, 0, 3, REC}), 0u);
  EXPECT_EQ(lo32(np("sceNpTusDeleteMultiSlotVariable", {0, 0, 2})), 0x80022E03u);
  EXPECT_EQ(lo32(np("sceNpTusGetVariable", {0, 0, 64, REC})), 0x80022E03u);
  EXPECT_EQ(lo32(np("sceNpTusGetVariable", {0, 0, 3, 0})), 0x80022E03u);
}

TEST_F(TitleStorage, DataSlotsAndContexts) {
  EXPECT_EQ(np("sceNpTusInit"), 0u);
  // The pattern makes a byte's position checkable: byte 99 is 693 modulo 256, which is 181.
  for (u32 i = 0; i < 1000; i++) kit_write8(DATA + i, static_cast<u8>(i * 7));
  kit_write32(INFO, 0xCAFE0001);
  for (u32 i = 0; i < 384; i++) kit_write8(INFO + 4 + i, static_cast<u8>(i));
  EXPECT_EQ(output_of([] { EXPECT_EQ(np("sceNpTusSetData", {0, 9, DATA, 1000, INFO}), 0u); }),
            "[sceNpTus] SetData(slot=9, size=1000)\n");
  for (u32 i = 0; i < 0x200; i++) kit_write8(BACK + i, 0xEE);
  // The buffer takes 100 of the 1000 stored bytes. The size written to OUT is the full 1000, so
  // the guest can tell that its copy was cut, and byte 100 of the buffer stays untouched.
  EXPECT_EQ(np("sceNpTusGetData", {0, 0, 9, BACK, 100, OUT, INFO + 0x200}), 0u);
  EXPECT_EQ(kit_read32(OUT), 1000u);
  EXPECT_EQ(kit_read8(BACK + 99), static_cast<u8>(99 * 7));
  EXPECT_EQ(kit_read8(BACK + 100), 0xEEu);
  EXPECT_EQ(kit_read32(INFO + 0x200), 0xCAFE0001u);
  // Offset 383 is the last of the 384 info bytes, so this shows that the record was copied to its
  // end.
  EXPECT_EQ(kit_read8(INFO + 0x200 + 4 + 383), 383 & 0xFF);
  kit_write32(LIST, 9);
  EXPECT_EQ(np("sceNpTusDeleteMultiSlotData", {0, LIST, 1}), 0u);
  EXPECT_EQ(lo32(np("sceNpTusGetData", {0, 0, 9, BACK, 100, OUT, 0})), 0x80022E06u);
  // A source past the guest space and a size above 16 MiB are refused.
  EXPECT_EQ(lo32(np("sceNpTusSetData", {0, 9, 0xFFFFFF00u, 0x1000, 0})), 0x80022E03u);
  // The source ends exactly at 4 GiB, because 0x1000 + 0xFFFFF000 is 0x100000000. It is therefore
  // the size limit that refuses it, with another code than the range error above.
  EXPECT_EQ(lo32(np("sceNpTusSetData", {0, 9, 0x00001000u, 0xFFFFF000u, 0})), 0x80022E04u);
  EXPECT_EQ(lo32(np("sceNpTusSetData", {0, 9, BIG, (16u << 20) + 1, 0})), 0x80022E04u);
  // Slot 9 was deleted above, so "not found" shows that none of the refused sets stored anything.
  EXPECT_EQ(lo32(np("sceNpTusGetData", {0, 0, 9, BACK, 100, OUT, 0})), 0x80022E06u);
  // Exactly 16 MiB is still accepted; the call two checks above was one byte larger.
  EXPECT_EQ(np("sceNpTusSetData", {0, 9, BIG, 16u << 20, 0}), 0u);
  EXPECT_EQ(lo32(np("sceNpTusSetData", {0, 64, DATA, 1, 0})), 0x80022E03u);
  EXPECT_EQ(lo32(np("sceNpTusSetData", {0, 1, 0, 1, 0})), 0x80022E03u);
  // Contexts 0 to 7, the ninth refused.
  for (u32 want = 0; want < 8; want++) {
    EXPECT_EQ(np("sceNpTusCreateCtx", {OUT}), 0u);
    EXPECT_EQ(kit_read32(OUT), want);
  }
  EXPECT_EQ(lo32(np("sceNpTusCreateCtx", {OUT})), 0x80022E04u);
  EXPECT_EQ(np("sceNpTusDestroyCtx", {4}), 0u);
  EXPECT_EQ(lo32(np("sceNpTusDestroyCtx", {4})), 0x80022E03u);
  EXPECT_EQ(lo32(np("sceNpTusDestroyCtx", {8})), 0x80022E03u);
  // Poll and wait answer through the kernel's object-count handler: complete at once.
  kit_write32(OUT, 7);
  EXPECT_EQ(np("sceNpTusPollAsync", {0, OUT}), 0u);
  EXPECT_EQ(kit_read32(OUT), 0u);
  // Seven contexts and a stored data slot are still live here, and Term succeeds all the same.
  EXPECT_EQ(np("sceNpTusTerm"), 0u);
  EXPECT_EQ(lo32(np("sceNpTusTerm")), 0x80022E01u);
}

TEST_F(NpSocial, FriendsAcceptEitherFlag) {
  put_text(NPID_A, "alice", 36);
  // The same rows run three times: with no flag set, after the friends library's own init, and
  // after the NP init alone.
  struct {
    const char* fn;
    std::initializer_list<u64> args;
    u32 without, with;  // the answer before and after an init
  } rows[] = {
      {"sceNpBasicSendMessage", {NPID_A, 0}, 0x8002AA01, 0x8002AA07},
      {"sceNpBasicSendInGameInvitation", {NPID_A}, 0x8002AA01, 0x8002AA07},
      {"sceNpBasicSendMessageAttachment", {NPID_A, 0}, 0x8002AA01, 0x8002AA07},
      {"sceNpBasicRegisterHandler", {1, 2, 3}, 0x8002AA01, 0},
      {"sceNpBasicUnregisterHandler", {}, 0x8002AA01, 0},
      {"sceNpBasicGetFriendListEntry", {}, 0x8002AA01, 0x8002AA08},
      {"sceNpBasicGetFriendPresence", {}, 0x8002AA01, 0x8002AA08},
      {"sceNpBasicAddBlockListEntry", {NPID_A}, 0x8002AA01, 0},
      {"sceNpBasicRecvInGameInvitation", {0, 0, OUT}, 0x8002AA01, 0x8002AA08},
      {"sceNpBasicSetPresence", {OUT, 4}, 0x8002AA01, 0},
  };
  output_of([&] {
    for (const auto& r : rows) EXPECT_EQ(lo32(np(r.fn, r.args)), r.without) << r.fn;
    for (const char* init : {"sceNpBasicInit", "sceNpInit"}) {
      // Index 5 is the first letter after "sceNp", so 'B' picks out sceNpBasicInit. The two init
      // calls take different arguments.
      EXPECT_EQ(np(init, init[5] == 'B' ? std::initializer_list<u64>{0, 0x1000} : std::initializer_list<u64>{0x20000, OUT}), 0u);
      for (const auto& r : rows) EXPECT_EQ(lo32(np(r.fn, r.args)), r.with) << r.fn << " after " << init;
      // The matching Term clears the flag just set, so the second pass runs on the NP flag alone.
      np(init[5] == 'B' ? "sceNpBasicTerm" : "sceNpTerm");
    }
  });
  EXPECT_EQ(output_of([] { EXPECT_EQ(lo32(np("sceNpBasicSendMessage", {NPID_A, 0})), 0x8002AA01u); }),
            "[sceNpBasic] SendMessage(to=alice)\n");
  EXPECT_EQ(output_of([] { np("sceNpBasicSendMessage", {0, 0}); }), "[sceNpBasic] SendMessage(to=(null))\n");
  // Term tests the friends flag alone.
  EXPECT_EQ(np("sceNpInit", {0x20000, OUT}), 0u);
  EXPECT_EQ(lo32(np("sceNpBasicTerm")), 0x8002AA01u);
  EXPECT_EQ(np("sceNpBasicInit", {0, 0x1000}), 0u);
  EXPECT_EQ(lo32(np("sceNpBasicInit", {0, 0x1000})), 0x8002AA02u);
  for (const char* fn : {"sceNpBasicGetFriendListEntryCount", "sceNpBasicGetBlockListEntryCount"}) {
    // The 9 shows that the count of 0 is written by each call and is not left over from the one
    // before.
    kit_write32(OUT, 9);
    EXPECT_EQ(np(fn, {OUT}), 0u);
    EXPECT_EQ(kit_read32(OUT), 0u);
    EXPECT_EQ(lo32(np(fn, {0})), 0x8002AA03u);
  }
  EXPECT_EQ(lo32(np("sceNpBasicGetEvent")), 0x8002A66Au);
  EXPECT_EQ(lo32(np("sceNpBasicSetPresenceDetails", {OUT, 4})), 0x8002A665u);
  EXPECT_EQ(lo32(np("sceNpBasicSetPresenceDetails", {OUT, 2})), 0x8002A663u);
  EXPECT_EQ(np("sceNpBasicAddPlayersHistoryAsync", {NPID_A, 1, 0, OUT}), 0u);
  // The loop above left 0 in OUT, so the 1 must come from this call.
  EXPECT_EQ(kit_read32(OUT), 1u);
}

TEST_F(NpSocial, UtilityChecksAndComparisons) {
  // The rows sit on the limits: 3 and 16 characters pass, 2 and 17 fail. The first character must
  // be a letter; after it digits, '-' and '_' are accepted too, but a dot is not.
  struct {
    const char* id;
    u32 result;
  } ids[] = {{"abc", 0}, {"A_b-9", 0}, {"abcdefghijklmnop", 0}, {"abcdefghijklmnopq", 0x80022505},
             {"9abc", 0x80022505}, {"ab", 0x80022505}, {"ab.c", 0x80022505}, {"_abc", 0x80022505}};
  for (const auto& c : ids) {
    put_text(REC, c.id);
    EXPECT_EQ(lo32(np("sceNpUtilCheckOnlineId", {REC})), c.result) << c.id;
  }
  EXPECT_EQ(lo32(np("sceNpUtilCheckOnlineId", {0})), 0x80022502u);
  put_text(NPID_A, "alice", 36);
  put_text(NPID_B, "alice", 36);
  EXPECT_EQ(np("sceNpUtilCmpNpId", {NPID_A, NPID_B}), 0u);
  // This is the last of the 36 bytes, far behind the text "alice", so the comparison must cover
  // the whole record and not stop at the end of the name.
  kit_write8(NPID_B + 35, 1);
  EXPECT_EQ(np("sceNpUtilCmpNpId", {NPID_A, NPID_B}), 1u);
  // Here the return value reports only success; the order goes to OUT as a signed number. The
  // first id has 0 where the second has 1, so the result is negative, and swapping them turns the
  // sign.
  EXPECT_EQ(np("sceNpUtilCmpNpIdInOrder", {NPID_A, NPID_B, OUT}), 0u);
  EXPECT_LT(static_cast<i32>(kit_read32(OUT)), 0);
  EXPECT_EQ(np("sceNpUtilCmpNpIdInOrder", {NPID_B, NPID_A, OUT}), 0u);
  EXPECT_GT(static_cast<i32>(kit_read32(OUT)), 0);
  EXPECT_EQ(lo32(np("sceNpUtilCmpNpId", {0, NPID_B})), 0x80022502u);
  EXPECT_EQ(lo32(np("sceNpUtilCmpNpIdInOrder", {NPID_A, NPID_B, 0})), 0x80022502u);
  EXPECT_EQ(np("sceNpUtilSetNpEnv", {static_cast<u64>(-3)}), 0u);
  EXPECT_EQ(np("sceNpUtilGetNpEnv", {OUT}), 0u);
  EXPECT_EQ(kit_read32(OUT), 0xFFFFFFFDu);
  EXPECT_EQ(np("sceNpUtilBandwidthTestGetStatus", {REC}), 0u);
  // The rate is a big-endian double, compared by its bits. The exponent field 0x419 means 2 to the
  // 26th, or 67,108,864, and the fraction makes the factor about 1.4901161.
  EXPECT_EQ(kit_read64(REC), 0x4197D78400000000ull);  // 100,000,000.0
  EXPECT_EQ(kit_read64(REC + 8), 0x4197D78400000000ull);
  EXPECT_EQ(kit_read32(REC + 16), 0u);
  EXPECT_EQ(np("sceNpUtilGetParentalControlInfo", {OUT, OUT + 4}), 0u);
  EXPECT_EQ(kit_read32(OUT), 18u);
}

TEST_F(NpSocial, LookupClansAndSocialAnswerWithoutAServer) {
  // The context id is the return value itself and counts from 1, so ids 1 to 8 are valid and 0 is
  // never handed out here. The ninth create is refused.
  for (u32 want = 1; want <= 8; want++) EXPECT_EQ(np("sceNpLookupCreateTitleCtx", {0}), want);
  EXPECT_EQ(lo32(np("sceNpLookupCreateTitleCtx", {0})), 0x8002AA04u);
  EXPECT_EQ(lo32(np("sceNpLookupCreateTransactionCtx", {9})), 0x8002A106u);
  const u32 t = lo32(np("sceNpLookupCreateTransactionCtx", {2}));
  EXPECT_EQ(t, 1u);
  put_text(NPID_A, "abc", 36);
  for (u32 i = 0; i < 212; i++) kit_write8(REC + i, 0xEE);
  // The profile is made from the id passed in, whose text appears at 0 and again at 36. The filler
  // and the zero at byte 211 show that the record is written up to its last byte.
  EXPECT_EQ(np("sceNpLookupUserProfile", {t, NPID_A, REC, INFO, INFO + 0x100, INFO + 0x110, 0}), 0u);
  EXPECT_EQ(kit_read_string(REC), "abc");
  EXPECT_EQ(kit_read_string(REC + 36), "abc");
  EXPECT_EQ(kit_read8(REC + 211), 0u);
  EXPECT_EQ(kit_read32(INFO + 0x100), 1u);
  EXPECT_EQ(kit_read_string(INFO + 0x110), "us");
  EXPECT_EQ(lo32(np("sceNpLookupUserProfileAsync", {t, 0, REC, 0, 0, 0, 0})), 0x8002AA03u);
  // Only transaction 1 exists, so 5 is refused even though the other required arguments are good.
  EXPECT_EQ(lo32(np("sceNpLookupUserProfile", {5, NPID_A, REC, 0, 0, 0, 0})), 0x8002A106u);
  kit_write32(OUT, 3);
  EXPECT_EQ(np("sceNpLookupWaitAsync", {t, OUT}), 0u);
  EXPECT_EQ(kit_read32(OUT), 0u);
  EXPECT_EQ(np("sceNpLookupDestroyTransactionCtx", {t}), 0u);
  // The transaction was just destroyed, so its id now gets the same error as one that never
  // existed.
  EXPECT_EQ(lo32(np("sceNpLookupAbortTransaction", {t})), 0x8002A106u);
  EXPECT_EQ(np("sceNpLookupDestroyTitleCtx", {8}), 0u);
  EXPECT_EQ(lo32(np("sceNpLookupDestroyTitleCtx", {8})), 0x8002A106u);
  // Clans and the social library: flags and their offline answers.
  EXPECT_EQ(lo32(np("sceNpClansCheckCallback")), 0x80022301u);
  EXPECT_EQ(np("sceNpClansInit"), 0u);
  EXPECT_EQ(lo32(np("sceNpClansInit")), 0x80022302u);
  EXPECT_EQ(np("sceNpClansCheckCallback"), 0u);
  // These run after init, so the error is the library's offline answer and not the "not
  // initialised" code seen above.
  for (const char* fn : {"sceNpClansCreateClan", "sceNpClansJoinClan", "sceNpClansGetMemberList"})
    EXPECT_EQ(lo32(np(fn)), 0x80022304u) << fn;
  EXPECT_EQ(lo32(np("sceNpSnsCheckCallback")), 0x80024501u);
  EXPECT_EQ(np("sceNpSnsInit"), 0u);
  EXPECT_EQ(lo32(np("sceNpSnsInit")), 0x80024502u);
  // The social library follows the same pattern with its own codes: 0x80024501 before init,
  // 0x80024504 after it for calls that would need a server.
  for (const char* fn : {"sceNpSnsFbCheckThisUserAccount", "sceNpSnsFbGetLongAccessToken", "sceNpSnsFbPostFeedMessage"})
    EXPECT_EQ(lo32(np(fn)), 0x80024504u) << fn;
  // The store rows no library stands behind answer "not supported".
  EXPECT_EQ(lo32(np("sceNpCommerce2GetResult")), 0x80010003u);
}

}  // namespace
