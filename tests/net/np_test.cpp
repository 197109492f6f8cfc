// The NP core and manager as the game calls them: the identity records, the status,
// the fixed account values, network time and tickets, offline and online.
#include "net_test_util.h"

namespace {

// Finds the NID from the export's name and calls by that number. The result is the full 64 bits,
// so checks for an error code compare its low word through lo32.
u64 np(const char* name, std::initializer_list<u64> args = {}) {
  return hle_test_call(ppu_hle_nid_from_name(name), args);
}

// The records test fills 256 bytes from OUT and keeps the fake name at OUT2, so the gap of 0x400
// must stay wider than that fill.
constexpr u32 OUT = NET_TEST_MEM, OUT2 = NET_TEST_MEM + 0x400;

using NpCore = NetTest;

TEST_F(NpCore, InitialisedOnceAndEveryQueryNeedsIt) {
  const char* needs_init[] = {"sceNpGetNpId", "sceNpGetOnlineId", "sceNpGetOnlineName", "sceNpGetUserProfile",
                              "sceNpGetAccountRegion", "sceNpGetAccountAge", "sceNpManagerGetContentRatingFlag",
                              "sceNpManagerGetChatRestrictionFlag", "sceNpManagerRegisterCallback",
                              "sceNpManagerGetTicketParam", "sceNpManagerRequestTicket2"};
  // User id 0 comes first, then usable output addresses, so the refusal must come from the missing
  // sceNpInit (0x8002AA01) and not from a null output (0x8002AA03).
  for (const char* n : needs_init) EXPECT_EQ(lo32(np(n, {0, OUT, OUT2, OUT, 1})), 0x8002AA01u) << n;
  // These are called with an output address as the first argument, so there is no leading user id.
  for (const char* n : {"sceNpGetMyLanguages", "sceNpManagerGetStatus", "sceNpManagerGetNpId",
                        "sceNpManagerGetNetworkTime", "sceNpManagerGetAccountRegion", "sceNpManagerGetTicket"})
    EXPECT_EQ(lo32(np(n, {OUT, OUT2})), 0x8002AA01u) << n;
  // Ending what was never started gives the same code as a query before sceNpInit.
  EXPECT_EQ(lo32(np("sceNpTerm")), 0x8002AA01u);
  std::string out = output_of([] { EXPECT_EQ(np("sceNpInit", {0x20000, OUT}), 0u); });
  EXPECT_EQ(out, "[sceNp] Init(poolSize=131072, username=\"PS3Player\")\n");
  EXPECT_EQ(sceNp_initialised(), 1u);
  // A second sceNpInit is refused with a code of its own, even with the same arguments.
  EXPECT_EQ(lo32(np("sceNpInit", {0x20000, OUT})), 0x8002AA02u);
  // Null outputs after initialisation.
  for (const char* n : {"sceNpGetNpId", "sceNpGetOnlineId", "sceNpGetOnlineName", "sceNpGetUserProfile",
                        "sceNpGetAccountRegion", "sceNpGetAccountAge"})
    EXPECT_EQ(lo32(np(n, {0, 0})), 0x8002AA03u) << n;
  for (const char* n : {"sceNpGetMyLanguages", "sceNpManagerGetStatus", "sceNpManagerGetNpId",
                        "sceNpManagerGetNetworkTime", "sceNpManagerGetTicket"})
    EXPECT_EQ(lo32(np(n, {0})), 0x8002AA03u) << n;
  // One valid output is not enough here: the second being null already fails the call, before the
  // offline state matters.
  EXPECT_EQ(lo32(np("sceNpManagerGetAccountRegion", {OUT, 0})), 0x8002AA03u);
  // A record that would pass the top of the guest space counts as no record.
  EXPECT_EQ(lo32(np("sceNpGetNpId", {0, 0xFFFFFFF0u})), 0x8002AA03u);
  out = output_of([] { EXPECT_EQ(np("sceNpTerm"), 0u); });
  EXPECT_EQ(out, "[sceNp] Term()\n");
  EXPECT_EQ(sceNp_initialised(), 0u);
}

TEST_F(NpCore, IdentityRecordsAreClearedOverTheirLengthAndCarryTheId) {
  // Each row gives the bytes the call must clear and the printf pattern of its log line, whose %s
  // takes the expected name. with_user tells whether a user id goes before the output address.
  struct {
    const char* fn;
    bool with_user;
    u32 length;
    const char* line;
  } records[] = {
      {"sceNpGetNpId", true, 36, "[sceNp] GetNpId(user=7) -> \"%s\"\n"},
      {"sceNpGetOnlineId", true, 20, "[sceNp] GetOnlineId(user=7) -> \"%s\"\n"},
      {"sceNpGetOnlineName", true, 48, "[sceNp] GetOnlineName(user=7) -> \"%s\"\n"},
      {"sceNpGetUserProfile", true, 212, "[sceNp] GetUserProfile(user=7) -> \"%s\"\n"},
      {"sceNpManagerGetNpId", false, 36, "[sceNp] GetNpId(user=0) -> \"%s\"\n"},
      {"sceNpManagerGetOnlineId", false, 20, "[sceNp] GetOnlineId(user=0) -> \"%s\"\n"},
      {"sceNpManagerGetOnlineName", false, 48, "[sceNp] GetOnlineName(user=0) -> \"%s\"\n"},
  };
  // Without either setting the name is PS3Player. A fake name is cut to 16 characters, so the 20
  // of "TwentyCharacterName!" become "TwentyCharacterN". An online id from the environment wins
  // over the fake name.
  struct {
    const char* online_id;  // PS3_NP_ONLINE_ID, offline
    const char* fake;       // sceNpSetFakeUsername's text
    const char* expected;
  } who[] = {
      {nullptr, nullptr, "PS3Player"},
      {nullptr, "TwentyCharacterName!", "TwentyCharacterN"},
      {"velmora", "Ignored", "velmora"},
  };
  for (const auto& w : who) {
    if (w.online_id) host_env_set("PS3_NP_ONLINE_ID", w.online_id);
    else host_env_unset("PS3_NP_ONLINE_ID");
    // The identity is chosen once and then kept, so the environment must be in place before the
    // reset that allows a new choice.
    net_reset();
    if (w.fake) {
      kit_write_string(OUT2, w.fake);
      np("sceNpSetFakeUsername", {OUT2});
    }
    output_of([] { np("sceNpInit", {0, 0}); });
    for (const auto& r : records) {
      // 256 bytes of 0xEE reach beyond the longest record (212), so both a byte left uncleared and
      // a write past the end show up.
      for (u32 i = 0; i < 256; i++) kit_write8(OUT + i, 0xEE);
      std::string out = output_of([&] {
        // User 7 must turn up in the log line. The manager's variants take the output alone and
        // print user 0.
        EXPECT_EQ(r.with_user ? np(r.fn, {7, OUT}) : np(r.fn, {OUT}), 0u) << r.fn;
      });
      char line[128];
      std::snprintf(line, sizeof line, r.line, w.expected);
      EXPECT_EQ(out, line);
      const u32 n = static_cast<u32>(std::strlen(w.expected));
      EXPECT_EQ(kit_read_string(OUT, 64), w.expected) << r.fn;
      // Everything after the name must be zero up to the record's length: for "PS3Player" (9
      // characters) in a 36-byte record, bytes 9 to 35.
      for (u32 i = n; i < r.length; i++) {
        // The profile holds the name twice, at 0 and at 36. With "PS3Player" bytes 36 to 44 are
        // skipped here and compared below, while 45 to 211 must be zero again.
        if (r.length == 212 && i >= 36 && i < 36 + n) continue;  // the profile's online name
        ASSERT_EQ(kit_read8(OUT + i), 0u) << r.fn << " byte " << i;
      }
      // The first byte past the record keeps its 0xEE, so the clearing is no longer than the
      // record.
      EXPECT_EQ(kit_read8(OUT + r.length), 0xEEu) << r.fn;
      if (r.length == 212) {
        EXPECT_EQ(kit_read_string(OUT + 36, 64), w.expected);
      }
    }
  }
}

TEST_F(NpCore, AFakeNameRunningToTheTopOfTheGuestSpaceStopsThere) {
  // The three characters fill 0xFFFFFFFD to 0xFFFFFFFF, so the copy has to end at the last address
  // instead of looking for a NUL beyond it.
  kit_write_bytes(0xFFFFFFFDu, "xyz", 3);  // no NUL before the end of the space
  // Works without sceNpInit, unlike the queries, so a name can be set before the core is started.
  EXPECT_EQ(np("sceNpSetFakeUsername", {0xFFFFFFFDu}), 0u);
  EXPECT_STREQ(sceNp_fake_username(), "xyz");
  EXPECT_EQ(np("sceNpSetFakeUsername", {0}), 0u);  // null: nothing changes
  EXPECT_STREQ(sceNp_fake_username(), "xyz");
}

TEST_F(NpCore, StatusIsPrintedOncePerChange) {
  output_of([] { np("sceNpInit", {0, 0}); });
  std::string out = output_of([] {
    for (int i = 0; i < 3; i++) EXPECT_EQ(np("sceNpManagerGetStatus", {OUT}), 0u);
  });
  // Three calls print one line, yet each still returns 0; only the printing depends on a change.
  EXPECT_EQ(out, "[sceNp] ManagerGetStatus() -> OFFLINE\n");
  EXPECT_EQ(kit_read32(OUT), 0xFFFFFFFFu);
  go_online(true);
  output_of([] { np("sceNpInit", {0, 0}); });
  out = output_of([] {
    np("sceNpManagerGetStatus", {OUT});
    np("sceNpManagerGetStatus", {OUT});
  });
  EXPECT_EQ(out, "[sceNp] ManagerGetStatus() -> ONLINE\n");
  // The status word is 3 online, against 0xFFFFFFFF (-1 as a signed word) offline.
  EXPECT_EQ(kit_read32(OUT), 3u);
}

TEST_F(NpCore, FixedAccountValuesAndTheOfflineAnswers) {
  output_of([] { np("sceNpInit", {0, 0}); });
  std::string out = output_of([] {
    EXPECT_EQ(np("sceNpGetAccountRegion", {0, OUT}), 0u);
    EXPECT_EQ(np("sceNpGetAccountAge", {0, OUT + 4}), 0u);
    EXPECT_EQ(np("sceNpGetMyLanguages", {OUT + 8}), 0u);
  });
  EXPECT_EQ(out, "[sceNp] GetAccountRegion(user=0) -> US\n[sceNp] GetAccountAge(user=0) -> 25\n"
                 "[sceNp] GetMyLanguages() -> English\n");
  // The letters "US" sit in the low half of the word (0x55, 0x53). The manager's region, checked
  // in the online test, has lower-case letters in the high half instead.
  EXPECT_EQ(kit_read32(OUT), 0x00005553u);
  EXPECT_EQ(kit_read32(OUT + 4), 25u);
  // The 1 stands for the English of the printed line; the two words after it are zero.
  EXPECT_EQ(kit_read32(OUT + 8), 1u);
  EXPECT_EQ(kit_read32(OUT + 12), 0u);
  EXPECT_EQ(kit_read32(OUT + 16), 0u);
  EXPECT_EQ(np("sceNpManagerGetAccountAge", {OUT2}), 0u);
  EXPECT_EQ(kit_read32(OUT2), 25u);
  // The 9s make sure that the 0 and the 25 read back were really written by the call.
  kit_write32(OUT, 9);
  kit_write32(OUT + 4, 9);
  EXPECT_EQ(np("sceNpManagerGetContentRatingFlag", {OUT, OUT + 4}), 0u);
  EXPECT_EQ(kit_read32(OUT), 0u);
  EXPECT_EQ(kit_read32(OUT + 4), 25u);
  // Null outputs are accepted here, where the getters in the first test answer 0x8002AA03.
  EXPECT_EQ(np("sceNpManagerGetContentRatingFlag", {0, 0}), 0u);
  kit_write32(OUT, 9);
  EXPECT_EQ(np("sceNpManagerGetChatRestrictionFlag", {OUT}), 0u);
  EXPECT_EQ(kit_read32(OUT), 0u);
  // Offline, the manager's region and the network time are not available.
  EXPECT_EQ(lo32(np("sceNpManagerGetAccountRegion", {OUT, OUT2})), 0x8002AA0Cu);
  EXPECT_EQ(lo32(np("sceNpManagerGetNetworkTime", {OUT})), 0x8002AA0Cu);
  // Tickets are never issued.
  kit_write32(OUT, 77);
  // The call succeeds without a ticket: it turns the 77 at the second address into 0.
  EXPECT_EQ(np("sceNpManagerGetTicket", {OUT2, OUT}), 0u);
  EXPECT_EQ(kit_read32(OUT), 0u);
  // 11 is a valid parameter id and fails for want of a ticket, while 12 is already out of range. A
  // null output gives the same code as a bad id.
  EXPECT_EQ(lo32(np("sceNpManagerGetTicketParam", {11, OUT})), 0x8002AA0Au);
  EXPECT_EQ(lo32(np("sceNpManagerGetTicketParam", {12, OUT})), 0x8002AA03u);
  EXPECT_EQ(lo32(np("sceNpManagerGetTicketParam", {0, 0})), 0x8002AA03u);
  // A null id, a null service or a cookie over 1024 bytes is an argument error. A cookie of
  // exactly 1024 passes and meets the offline answer, which shows that the arguments are checked
  // before the connection.
  struct {
    u64 np_id, service, cookie_size;
    u32 answer;
  } tickets[] = {{0, OUT, 0, 0x8002A015}, {OUT, 0, 0, 0x8002A015}, {OUT, OUT, 1025, 0x8002A015},
                 {OUT, OUT, 1024, 0x8002AA0C}};
  for (const auto& t : tickets)
    output_of([&] { EXPECT_EQ(lo32(np("sceNpManagerRequestTicket2", {t.np_id, 0, t.service, 0, t.cookie_size})), t.answer); });
  EXPECT_TRUE(calls().empty());
}

TEST_F(NpCore, OnlineRegionTimeCallbackAndTicket) {
  go_online(true);
  output_of([] { np("sceNpInit", {0, 0}); });
  // The fill proves that the two zero bytes after the letters are written too.
  for (u32 i = 0; i < 4; i++) kit_write8(OUT + i, 0xEE);
  EXPECT_EQ(np("sceNpManagerGetAccountRegion", {OUT, OUT2}), 0u);
  EXPECT_EQ(kit_read32(OUT), 0x75730000u);  // "us", 0, 0
  EXPECT_EQ(kit_read32(OUT2), 1u);
  // Ticks are microseconds counted from the start of year 1, which lies 62135596800 seconds before
  // the Unix epoch. For 1767225600 the sum is 63902822400 seconds, times 1000000.
  struct {
    u64 unix_seconds, tick;
  } times[] = {{1, 62135596801000000ull}, {0, 62135596800000000ull}, {1767225600, 63902822400000000ull}};
  for (const auto& t : times) {
    get().seconds = t.unix_seconds;
    EXPECT_EQ(np("sceNpManagerGetNetworkTime", {OUT}), 0u);
    EXPECT_EQ(kit_read64(OUT), t.tick) << t.unix_seconds;
  }
  // Registering the callback online queues one event 3 at once.
  std::string out = output_of([] { EXPECT_EQ(np("sceNpManagerRegisterCallback", {NET_TEST_CB, 0x55}), 0u); });
  EXPECT_EQ(out, "[sceNp] ManagerRegisterCallback()\n");
  out = output_of([] {
    // The request itself returns 0; the failure reaches the game later, through the callback.
    EXPECT_EQ(np("sceNpManagerRequestTicket2", {OUT, 0, OUT, 0, 16}), 0u);
  });
  EXPECT_EQ(out, "[sceNp] ManagerRequestTicket2() -> GOT_TICKET failed (qrrl issues no tickets)\n");
  // Queued events are delivered in this call, in the order they were queued: first the one from
  // registering, then the ticket's.
  cellSysutilCheckCallback();
  const std::vector<net_call> c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].opd, NET_TEST_CB);
  EXPECT_EQ(c[0].a[0], 3u);
  EXPECT_EQ(c[0].a[1], 0u);
  // The callback's third argument is the value given when registering, handed back unchanged with
  // both events.
  EXPECT_EQ(c[0].a[2], 0x55u);
  // Event 255 carries the ticket's result, the same 0x8002AA0A that sceNpManagerGetTicketParam
  // answers without a ticket.
  EXPECT_EQ(c[1].a[0], 255u);
  EXPECT_EQ(c[1].a[1], 0x8002AA0Au);
  EXPECT_EQ(c[1].a[2], 0x55u);
  // Unregistered, nothing more is queued.
  EXPECT_EQ(np("sceNpManagerUnregisterCallback"), 0u);
  output_of([] { np("sceNpManagerRequestTicket2", {OUT, 0, OUT, 0, 16}); });
  cellSysutilCheckCallback();
  EXPECT_TRUE(calls().empty());
}

TEST_F(NpCore, OfflineRegisteringTheCallbackQueuesNothing) {
  output_of([] { np("sceNpInit", {0, 0}); });
  // Registering succeeds offline as well; what is missing is the event 3 that it queues online.
  output_of([] { EXPECT_EQ(np("sceNpManagerRegisterCallback", {NET_TEST_CB, 1}), 0u); });
  cellSysutilCheckCallback();
  EXPECT_TRUE(calls().empty());
  // PS3_NET_ONLINE alone is not the relay's online: still nothing.
  go_online(false);
  output_of([] { np("sceNpInit", {0, 0}); });
  output_of([] { np("sceNpManagerRegisterCallback", {NET_TEST_CB, 1}); });
  cellSysutilCheckCallback();
  EXPECT_TRUE(calls().empty());
}

}  // namespace
