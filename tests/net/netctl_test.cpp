// Network control and the resolver as the game calls them: state, information codes,
// handlers, the connection dialog's events, and host-name lookups (loopback names only;
// a failing lookup comes through the host seam).
#include <set>

#include "net_test_util.h"

namespace {

// Every call goes through the NID of its name, so a case needs the registrations that wire() makes
// in the fixture. The full 64-bit result comes back: success is compared on all 64 bits, error
// codes through lo32.
u64 nc(const char* name, std::initializer_list<u64> args = {}) {
  return hle_test_call(ppu_hle_nid_from_name(name), args);
}

// OUT and INFO lie 0x1000 bytes apart, so the 260 bytes that InformationCodes fills from INFO
// never reach the words and names kept at OUT.
constexpr u32 OUT = NET_TEST_MEM, INFO = NET_TEST_MEM + 0x1000;

using NetCtl = NetTest;

TEST_F(NetCtl, StateOfflineAndOnline) {
  EXPECT_EQ(lo32(nc("cellNetCtlGetState", {OUT})), 0x80130101u);  // not initialised
  EXPECT_EQ(output_of([] { EXPECT_EQ(nc("cellNetCtlInit"), 0u); }), "[cellNetCtl] Init()\n");
  EXPECT_EQ(lo32(nc("cellNetCtlInit")), 0x80130102u);
  EXPECT_EQ(lo32(nc("cellNetCtlGetState", {0})), 0x80130107u);
  // The 9 makes the zero read below meaningful: the call writes the state word even though it
  // returns an error.
  kit_write32(OUT, 9);
  // After Init the offline answer is the same code as before Init, so only the printed line and
  // the written word tell the two apart.
  std::string out = output_of([] { EXPECT_EQ(lo32(nc("cellNetCtlGetState", {OUT})), 0x80130101u); });
  EXPECT_EQ(out, "[cellNetCtl] GetState() -> error NOT_INITIALIZED (offline mode)\n");
  EXPECT_EQ(kit_read32(OUT), 0u);
  EXPECT_EQ(cellNetCtl_online_mode(), 0);
  // PS3_NET_ONLINE=0 still counts as online: only its presence is looked at.
  go_online(false);
  EXPECT_EQ(cellNetCtl_online_mode(), 1);
  // go_online ends in net_reset, so the library has to be initialised again before its state can
  // be read.
  output_of([] { nc("cellNetCtlInit"); });
  out = output_of([] { EXPECT_EQ(nc("cellNetCtlGetState", {OUT}), 0u); });
  EXPECT_EQ(out, "[cellNetCtl] GetState() -> IPObtained\n");
  EXPECT_EQ(kit_read32(OUT), 3u);
  EXPECT_EQ(output_of([] { EXPECT_EQ(nc("cellNetCtlTerm"), 0u); }), "[cellNetCtl] Term()\n");
  // The mode is still online here, so this error comes from Term and not from the offline answer.
  EXPECT_EQ(lo32(nc("cellNetCtlGetState", {OUT})), 0x80130101u);
}

TEST_F(NetCtl, InformationCodes) {
  output_of([] { nc("cellNetCtlInit"); });
  // Each row is run against the same offline library. The address expected for code 16 is the one
  // net_recorder::lookup gives for the name "velmora-host", so it does not depend on the machine
  // running the test.
  struct {
    i32 code;
    u32 word;          // the big-endian word at 0 (words and texts both checked)
    const char* text;  // the text at 0, or null for a word
  } cases[] = {
      {1, 0, nullptr},   {13, 0, nullptr},         {21, 0, nullptr},        {3, 1500, nullptr},
      {4, 0, nullptr},   {5, 5, nullptr},          {24, 1, nullptr},        {16, 0, "10.1.2.3"},
      {17, 0, "255.255.255.0"}, {18, 0, "192.168.1.1"}, {19, 0, "8.8.8.8"}, {20, 0, "8.8.4.4"},
  };
  for (const auto& k : cases) {
    // The filler covers 256 bytes of record and 4 bytes past it. The record must come back fully
    // overwritten or zeroed, while byte 256 must still hold 0xEE.
    for (u32 i = 0; i < 260; i++) kit_write8(INFO + i, 0xEE);
    // The cast to u32 is needed because a non-constant i32 would be a narrowing conversion inside
    // the u64 initializer list.
    const std::string out = output_of([&] { EXPECT_EQ(nc("cellNetCtlGetInfo", {static_cast<u32>(k.code), INFO}), 0u); });
    EXPECT_EQ(out, "[cellNetCtl] GetInfo(code=" + std::to_string(k.code) + ") -> OK\n");
    if (k.text) {
      EXPECT_EQ(kit_read_string(INFO, 64), k.text) << k.code;
    } else {
      EXPECT_EQ(kit_read32(INFO), k.word) << k.code;
    }
    const u32 used = k.text ? static_cast<u32>(std::strlen(k.text)) : 4;
    for (u32 i = used; i < 256; i++) ASSERT_EQ(kit_read8(INFO + i), 0u) << k.code << " byte " << i;
    EXPECT_EQ(kit_read8(INFO + 256), 0xEEu);
  }
  std::string out = output_of([] { EXPECT_EQ(lo32(nc("cellNetCtlGetInfo", {99, INFO})), 0x80130106u); });
  EXPECT_EQ(out, "[cellNetCtl] GetInfo(code=99) - unknown code\n");
  EXPECT_EQ(lo32(nc("cellNetCtlGetInfo", {3, 0})), 0x80130107u);
  // From 0xFFFFFF80 only 128 bytes remain below the 4 GiB end, so the address is refused although
  // it is not null.
  EXPECT_EQ(lo32(nc("cellNetCtlGetInfo", {3, 0xFFFFFF80u})), 0x80130107u);  // 256 bytes do not fit
  // Without the host's name or address, code 16 gives the fallback address.
  get().host_name_fails = true;
  // Finding the address takes two steps, the host's name and then its lookup. This call fails the
  // first; the next one restores the name and fails the second, so each path to the fallback is
  // tested by itself.
  output_of([] { nc("cellNetCtlGetInfo", {16, INFO}); });
  EXPECT_EQ(kit_read_string(INFO, 64), "192.168.1.100");
  get().host_name_fails = false;
  get().lookup_fails = true;
  output_of([] { nc("cellNetCtlGetInfo", {16, INFO}); });
  EXPECT_EQ(kit_read_string(INFO, 64), "192.168.1.100");
  go_online(false);
  output_of([] { nc("cellNetCtlInit"); });
  output_of([] { nc("cellNetCtlGetInfo", {4, INFO}); });
  // The same code gave 0 in the table above, where the library was offline.
  EXPECT_EQ(kit_read32(INFO), 1u);
}

// The last three bytes are the low 24 bits of the id's 32-bit hash, behind the fixed bytes 00 04
// 1F. A hash of 0x12345678 would give 00 04 1F 34 56 78.
TEST_F(NetCtl, TheHardwareAddressIsAnFnvHashOfTheOnlineId) {
  const std::map<std::string, u32> fnv = oracle("net_fnv1a.txt");
  // An empty map would let the loop below pass without checking one id, so a missing data file has
  // to stop the case here.
  ASSERT_FALSE(fnv.empty()) << "the build did not write net_fnv1a.txt";
  // The result of Init is left unchecked on purpose of reuse: when mac() runs twice without a
  // reset, the second Init answers "already initialised" and the address can still be read.
  auto mac = [] {
    output_of([] {
      nc("cellNetCtlInit");
      nc("cellNetCtlGetInfo", {2, INFO});
    });
    std::vector<u8> m(6);
    kit_read_bytes(INFO, m.data(), 6);
    return m;
  };
  EXPECT_EQ(mac(), (std::vector<u8>{0x00, 0x04, 0x1F, 0xAB, 0xCD, 0xEF}));  // no online id
  std::set<std::vector<u8>> seen;
  for (const auto& [id, hash] : fnv) {
    host_env_set("PS3_NP_ONLINE_ID", id.c_str());
    // The reset makes the library read the new online id; the environment change alone is not
    // relied on.
    net_reset();
    const std::vector<u8> m = mac();
    EXPECT_EQ(m, (std::vector<u8>{0x00, 0x04, 0x1F, static_cast<u8>(hash >> 16), static_cast<u8>(hash >> 8),
                                  static_cast<u8>(hash)}))
        << id;
    EXPECT_EQ(mac(), m) << id;  // the same every time
    seen.insert(m);
  }
  // The map's keys are distinct, so equal sizes mean that no two ids in the data file share an
  // address.
  EXPECT_EQ(seen.size(), fnv.size());
}

TEST_F(NetCtl, NatAndHandlers) {
  EXPECT_EQ(lo32(nc("cellNetCtlAddHandler", {NET_TEST_CB, 1, OUT})), 0x80130101u);
  output_of([] { nc("cellNetCtlInit"); });
  EXPECT_EQ(output_of([] { EXPECT_EQ(nc("cellNetCtlGetNatInfo", {INFO}), 0u); }),
            "[cellNetCtl] GetNatInfo() -> NAT Type 2\n");
  const u32 nat[5] = {20, 0, 0, 2, 0};
  for (u32 i = 0; i < 5; i++) EXPECT_EQ(kit_read32(INFO + 4 * i), nat[i]);
  // Neither refused call may use up a slot: the loop below still gets ids 0, 1 and 2, which are
  // all there are.
  EXPECT_EQ(lo32(nc("cellNetCtlAddHandler", {0, 1, OUT})), 0x80130107u);
  EXPECT_EQ(lo32(nc("cellNetCtlAddHandler", {NET_TEST_CB, 1, 0})), 0x80130107u);
  for (u32 i = 0; i < 3; i++) {
    const std::string out = output_of([] { EXPECT_EQ(nc("cellNetCtlAddHandler", {NET_TEST_CB, 1, OUT}), 0u); });
    EXPECT_EQ(out, "[cellNetCtl] AddHandler(hid=" + std::to_string(i) + ")\n");
    EXPECT_EQ(kit_read32(OUT), i);
  }
  EXPECT_EQ(lo32(nc("cellNetCtlAddHandler", {NET_TEST_CB, 1, OUT})), 0x80130103u);
  // Id 3 lies past the three slots, while id 1 after its removal is in range but free. The two
  // cases have different error codes.
  EXPECT_EQ(lo32(nc("cellNetCtlDelHandler", {3})), 0x80130105u);
  EXPECT_EQ(output_of([] { EXPECT_EQ(nc("cellNetCtlDelHandler", {1}), 0u); }), "[cellNetCtl] DelHandler(hid=1)\n");
  EXPECT_EQ(lo32(nc("cellNetCtlDelHandler", {1})), 0x80130104u);
  output_of([] { EXPECT_EQ(nc("cellNetCtlAddHandler", {NET_TEST_CB, 1, OUT}), 0u); });
  EXPECT_EQ(kit_read32(OUT), 1u);  // the lowest free slot
  EXPECT_TRUE(calls().empty());   // handlers are kept, never called
}

TEST_F(NetCtl, TheStartDialogsEventsReachEverySlot) {
  // Each slot gets its own OPD and user value, so a call can be traced to its slot: slot 2 has
  // NET_TEST_CB + 32 and 0x72.
  for (u32 slot = 0; slot < 4; slot++) cellSysutilRegisterCallback(slot, NET_TEST_CB + 16 * slot, 0x70 + slot);
  std::string out = output_of([] { EXPECT_EQ(nc("cellNetCtlNetStartDialogLoadAsync", {OUT}), 0u); });
  EXPECT_EQ(out, "[cellNetCtl] NetStartDialogLoadAsync() -> auto-connect\n");
  cellSysutilCheckCallback();
  std::vector<net_call> c = calls();
  ASSERT_EQ(c.size(), 8u);
  // The first event goes to all four slots before the second goes to any. Call 5, for example, is
  // slot 1 with 0x802.
  for (u32 i = 0; i < 8; i++) {
    EXPECT_EQ(c[i].opd, NET_TEST_CB + 16 * (i % 4)) << i;
    EXPECT_EQ(c[i].a[0], i < 4 ? 0x801u : 0x802u) << i;
    EXPECT_EQ(c[i].a[1], 0u);
    EXPECT_EQ(c[i].a[2], 0x70u + i % 4);
  }
  // Abort must queue no event: the first unload below expects exactly four calls, all of them
  // 0x803.
  EXPECT_EQ(output_of([] { EXPECT_EQ(nc("cellNetCtlNetStartDialogAbortAsync"), 0u); }),
            "[cellNetCtl] NetStartDialogAbortAsync()\n");
  struct {
    bool online;
    u32 result;
    const char* line;
  } unloads[] = {
      {false, 0x80130190u, "[cellNetCtl] NetStartDialogUnloadAsync() -> result=0x80130190 (cancelled: offline)\n"},
      {true, 0, "[cellNetCtl] NetStartDialogUnloadAsync() -> result=0x00000000 (connected)\n"},
  };
  for (const auto& u : unloads) {
    // Going online resets the network library but not sysutil, so the four callbacks registered at
    // the top stay in place for the second row.
    if (u.online) go_online(false);
    // The connected result is 0, so the word is filled first to show that the call really wrote
    // it.
    kit_write32(OUT + 4, 0xEEEEEEEE);
    out = output_of([] { EXPECT_EQ(nc("cellNetCtlNetStartDialogUnloadAsync", {OUT}), 0u); });
    EXPECT_EQ(out, u.line);
    EXPECT_EQ(kit_read32(OUT + 4), u.result);
    cellSysutilCheckCallback();
    c = calls();
    ASSERT_EQ(c.size(), 4u);
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(c[i].a[0], 0x803u);
  }
  output_of([] { EXPECT_EQ(nc("cellNetCtlNetStartDialogUnloadAsync", {0}), 0u); });  // no record: events only
}

TEST_F(NetCtl, ResolverLooksNamesUpAtOnce) {
  EXPECT_EQ(output_of([] { EXPECT_EQ(nc("cellNetInitialize"), 0u); }), "[cellNet] Initialize()\n");
  EXPECT_EQ(lo32(nc("cellNetInitialize")), 0x80130102u);
  EXPECT_EQ(output_of([] { EXPECT_EQ(lo32(nc("cellNetResolverCreate", {0})), 0x80130103u); }),
            "[cellNet] ResolverCreate()\n");
  output_of([] { EXPECT_EQ(nc("cellNetResolverCreate", {OUT}), 0u); });
  const u32 id = kit_read32(OUT);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(nc("cellNetResolverPollDNS", {id, OUT + 4}), 0u);
  // Poll writes 1 while the slot has no finished lookup and 0 once it has one.
  EXPECT_EQ(kit_read32(OUT + 4), 1u);  // no lookup yet
  kit_write_string(OUT + 0x100, "localhost");
  std::string out = output_of([&] { EXPECT_EQ(nc("cellNetResolverStartAsynDNS", {id, OUT + 0x100, OUT + 8}), 0u); });
  // The log shows the four address bytes read as a little-endian word. Guest memory keeps them in
  // network order, so the big-endian read below gives 0x7F000001.
  EXPECT_EQ(out, "[cellNet] ResolverStartAsynDNS(id=0, host=localhost)\n[cellNet] Resolved localhost -> 0x0100007F\n");
  EXPECT_EQ(kit_read32(OUT + 8), 0x7F000001u);  // the bytes 127, 0, 0, 1
  EXPECT_EQ(nc("cellNetResolverPollDNS", {id, OUT + 4}), 0u);
  EXPECT_EQ(kit_read32(OUT + 4), 0u);
  // A failed lookup (through the host seam: no name is sent to a resolver) is done too.
  output_of([] { nc("cellNetResolverCreate", {OUT}); });
  const u32 second = kit_read32(OUT);
  EXPECT_EQ(second, 1u);
  get().lookup_fails = true;
  kit_write_string(OUT + 0x100, "nowhere.invalid");
  // The lookup runs inside the start call, so its failure is returned right here. The poll
  // afterwards says only that the lookup is over, not that it succeeded.
  out = output_of([&] { EXPECT_EQ(lo32(nc("cellNetResolverStartAsynDNS", {second, OUT + 0x100, OUT + 8})), 0x80130103u); });
  EXPECT_EQ(out, "[cellNet] ResolverStartAsynDNS(id=1, host=nowhere.invalid)\n[cellNet] DNS lookup failed for nowhere.invalid\n");
  nc("cellNetResolverPollDNS", {second, OUT + 4});
  EXPECT_EQ(kit_read32(OUT + 4), 0u);
  // Bad arguments answer before any lookup and leave the slot not done.
  output_of([] { nc("cellNetResolverCreate", {OUT}); });
  const u32 third = kit_read32(OUT);
  out = output_of([&] { EXPECT_EQ(lo32(nc("cellNetResolverStartAsynDNS", {third, 0, OUT + 8})), 0x80130103u); });
  EXPECT_EQ(out, "[cellNet] ResolverStartAsynDNS(id=2, host=(null))\n");
  output_of([&] {
    EXPECT_EQ(lo32(nc("cellNetResolverStartAsynDNS", {third, OUT + 0x100, 0})), 0x80130103u);
    EXPECT_EQ(lo32(nc("cellNetResolverStartAsynDNS", {8, OUT + 0x100, OUT + 8})), 0x80130103u);
    EXPECT_EQ(lo32(nc("cellNetResolverStartAsynDNS", {7, OUT + 0x100, OUT + 8})), 0x80130103u);  // free slot
  });
  nc("cellNetResolverPollDNS", {third, OUT + 4});
  EXPECT_EQ(kit_read32(OUT + 4), 1u);
  // A host name at the top of the guest space is read up to there.
  get().lookup_fails = false;
  // The nine letters fill 0xFFFFFFF7 to 0xFFFFFFFF, which leaves no room for a terminating zero.
  kit_write_bytes(0xFFFFFFF7u, "localhost", 9);
  out = output_of([&] { EXPECT_EQ(nc("cellNetResolverStartAsynDNS", {third, 0xFFFFFFF7u, OUT + 8}), 0u); });
  EXPECT_HAS(out, "host=localhost)\n");
  // Eight slots, then none; destroy frees one; bad ids.
  output_of([] {
    // Slots 0 to 2 are still held from above, so five more creates fill slots 3 to 7.
    for (int i = 3; i < 8; i++) EXPECT_EQ(nc("cellNetResolverCreate", {OUT}), 0u);
    EXPECT_EQ(lo32(nc("cellNetResolverCreate", {OUT})), 0x80130104u);
    EXPECT_EQ(nc("cellNetResolverDestroy", {5}), 0u);
    EXPECT_EQ(lo32(nc("cellNetResolverDestroy", {5})), 0x80130103u);
    EXPECT_EQ(lo32(nc("cellNetResolverDestroy", {8})), 0x80130103u);
    EXPECT_EQ(lo32(nc("cellNetResolverPollDNS", {5, OUT})), 0x80130103u);
    EXPECT_EQ(nc("cellNetResolverCreate", {OUT}), 0u);
  });
  // Slot 5 was the only free one, so the last create had to reuse it.
  EXPECT_EQ(kit_read32(OUT), 5u);
  EXPECT_EQ(output_of([] { EXPECT_EQ(nc("cellNetFinalize"), 0u); }), "[cellNet] Finalize()\n");
  EXPECT_EQ(lo32(nc("cellNetFinalize")), 0x80130101u);
}

}  // namespace
