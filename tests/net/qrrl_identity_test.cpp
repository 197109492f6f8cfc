// The relay client's identity and offline side: the online id chosen once from the
// environment, the open PSID derived from it, and the one connection attempt.
#include "lv2/lv2.h"
#include "net_test_util.h"

namespace {

using RelayIdentity = NetTest;

// Characters that are not allowed are dropped and the rest is cut to 16; what remains needs three
// characters and a leading letter. So "ab!cd" gives "abcd", but "9lives" is refused.
TEST_F(RelayIdentity, TheOnlineIdComesFromTheEnvironmentFiltered) {
  // USERNAME counts only when online, and "Al" is too short, so PS3Player takes its place. Offline
  // without a usable PS3_NP_ONLINE_ID there is no identity at all.
  struct {
    const char* online_id;
    const char* username;
    bool online;
    const char* identity;  // null: none
    const char* printed;   // part of what the choice prints ("" for nothing)
  } cases[] = {
      {"ab!cd", nullptr, false, "abcd", "[qrrl] player \"abcd\" (offline)\n"},
      {"ab!cd", nullptr, true, "abcd", "[qrrl] player \"abcd\"\n"},
      {"9lives", "Alice", true, "Alice",
       "[qrrl] \"9lives\" is not a valid online ID (3-16 letters, digits, - or _, starting with a letter)\n"
       "[qrrl] player \"Alice\"\n"},
      {"9lives", "Alice", false, nullptr,
       "[qrrl] \"9lives\" is not a valid online ID (3-16 letters, digits, - or _, starting with a letter)\n"},
      {nullptr, "Al", true, "PS3Player", "[qrrl] player \"PS3Player\"\n"},
      {nullptr, nullptr, true, "PS3Player", "[qrrl] player \"PS3Player\"\n"},
      {nullptr, "bob smith-2", true, "bobsmith-2", "[qrrl] player \"bobsmith-2\"\n"},
      {"abcdefghijklmnopqrst", nullptr, false, "abcdefghijklmnop", "[qrrl] player \"abcdefghijklmnop\" (offline)\n"},
      {"x_-", nullptr, false, "x_-", "(offline)"},
      {nullptr, "Alice", false, nullptr, ""},
  };
  for (const auto& k : cases) {
    if (k.online_id) host_env_set("PS3_NP_ONLINE_ID", k.online_id);
    else host_env_unset("PS3_NP_ONLINE_ID");
    if (k.username) host_env_set("USERNAME", k.username);
    else host_env_unset("USERNAME");
    if (k.online) go_online(true);
    else {
      // Both variables have to go, or an earlier online row would leak into this one; the reset
      // then drops the identity that row had chosen.
      host_env_unset("PS3_NET_ONLINE");
      host_env_unset("QRRL_SERVER");
      net_reset();
    }
    EXPECT_EQ(qrrl_online(), k.online);
    const char* id = nullptr;
    // The choice and its printing happen in the first call, so the capture has to surround this
    // one.
    const std::string out = output_of([&] { id = qrrl_identity(); });
    const std::string tag = std::string(k.online_id ? k.online_id : "-") + (k.online ? " online" : " offline");
    if (k.identity) {
      ASSERT_NE(id, nullptr) << tag;
      EXPECT_STREQ(id, k.identity) << tag;
      EXPECT_STREQ(qrrl_identity_or_fake(), k.identity) << tag;
    } else {
      EXPECT_EQ(id, nullptr) << tag;
      // Without an identity the fake name is returned, which is PS3Player until the game sets
      // another.
      EXPECT_STREQ(qrrl_identity_or_fake(), "PS3Player") << tag;
    }
    // Nothing printed needs an exact comparison, because a search for an empty text would succeed
    // in any output.
    if (k.printed[0] == '\0') {
      EXPECT_EQ(out, "") << tag;
    } else {
      EXPECT_HAS(out, k.printed);
    }
  }
}

TEST_F(RelayIdentity, ChosenOnceAndTheFakeNameStandsInWithoutOne) {
  const std::string first = output_of([] { EXPECT_EQ(qrrl_identity(), nullptr); });
  EXPECT_EQ(first, "");
  host_env_set("PS3_NP_ONLINE_ID", "Latecomer");
  // There is no net_reset after the variable was set, so even the result "no identity" is kept.
  EXPECT_EQ(qrrl_identity(), nullptr);  // the choice is made once per process
  kit_write_string(NET_TEST_MEM, "Tester");
  EXPECT_EQ(hle_test_call(ppu_hle_nid_from_name("sceNpSetFakeUsername"), {NET_TEST_MEM}), 0u);
  // The fake name is not part of that choice, so setting it afterwards still takes effect.
  EXPECT_STREQ(qrrl_identity_or_fake(), "Tester");
}

TEST_F(RelayIdentity, OpenPsidIsZeroWithoutAnIdAndDerivedFromOne) {
  constexpr u32 OUT = NET_TEST_MEM + 0x100;
  // Returns the 16 bytes of the identifier as four words. They are filled with 0xEE first, so the
  // zeros expected without an id must have been written by the call.
  auto psid = [&] {
    for (u32 i = 0; i < 4; i++) kit_write32(OUT + 4 * i, 0xEEEEEEEE);
    ppu_context c = hle_test_context({OUT});
    EXPECT_EQ(ss_get_open_psid(&c), 0);  // system call 872
    std::vector<u32> w;
    for (u32 i = 0; i < 4; i++) w.push_back(kit_read32(OUT + 4 * i));
    return w;
  };
  EXPECT_EQ(psid(), (std::vector<u32>{0, 0, 0, 0}));
  host_env_set("PS3_NP_ONLINE_ID", "velmora");
  // Without the reset the earlier choice of no identity would stand and the identifier would stay
  // zero.
  net_reset();
  const std::vector<u32> chosen = psid();
  EXPECT_NE(chosen, (std::vector<u32>{0, 0, 0, 0}));
  EXPECT_EQ(psid(), chosen);  // the same id gives the same identifier
  host_env_set("PS3_NP_ONLINE_ID", "another");
  net_reset();
  EXPECT_NE(psid(), chosen);
}

TEST_F(RelayIdentity, ConnectFailsOfflineAndOnceOnlineUntilTheClientIsBuilt) {
  // Offline the attempt fails silently, with the same result as a failed attempt online.
  std::string out = output_of([] { EXPECT_EQ(qrrl_connect("NPWR00000_00"), 0xFFFFFFFFu); });
  EXPECT_EQ(out, "");
  // A missing port becomes 36100. The last colon separates the port, so "a:b:5" is host "a:b" with
  // port 5. Ports are kept to 16 bits: 70000 - 65536 = 4464.
  struct {
    const char* server;
    const char* line;
  } cases[] = {
      {"relay.test:40000", "[qrrl] could not reach relay.test:40000 -- NP stays offline\n"},
      {"relay.test", "[qrrl] could not reach relay.test:36100 -- NP stays offline\n"},
      {"a:b:5", "[qrrl] could not reach a:b:5 -- NP stays offline\n"},
      {"relay.test:70000", "[qrrl] could not reach relay.test:4464 -- NP stays offline\n"},
  };
  for (const auto& k : cases) {
    host_env_set("PS3_NET_ONLINE", "1");
    host_env_set("QRRL_SERVER", k.server);
    net_reset();
    // Choosing the identity here prints its player line before the capture starts, so only the
    // connection's own line is compared.
    qrrl_identity();
    out = output_of([] { EXPECT_EQ(qrrl_connect("NPWR00000_00"), 0xFFFFFFFFu); });
    EXPECT_EQ(out, k.line);
    EXPECT_FALSE(qrrl_connected());
    out = output_of([] { EXPECT_EQ(qrrl_connect("NPWR00000_00"), 0xFFFFFFFFu); });
    EXPECT_EQ(out, "") << "a second attempt is not made";
  }
}

TEST_F(RelayIdentity, OfflineSocketSideAndPump) {
  EXPECT_EQ(qrrl_p2p_port(), 3658u);
  host_env_set("PS3_NET_P2P_PORT", "9100");
  // The port is taken from the environment again only after a reset.
  net_reset();
  EXPECT_EQ(qrrl_p2p_port(), 9100u);
  // A datagram is swallowed when it starts with "QRRL" and has at least one byte more; the four
  // letters alone are passed on.
  struct {
    std::string bytes;
    u32 swallowed;
  } datagrams[] = {{"QRRL\x01", 1}, {"QRRL\x05payload", 1}, {"QRRL", 0}, {"QRR", 0}, {"hello", 0}, {"", 0}};
  for (const auto& d : datagrams) {
    std::vector<u8> buf(d.bytes.begin(), d.bytes.end());
    // The extra byte gives even the empty datagram a real buffer address, while len still holds
    // the true size.
    buf.resize(buf.size() + 1);
    u32 len = static_cast<u32>(d.bytes.size());
    u8 ip[4] = {127, 0, 0, 1};
    u16 port = 9;
    EXPECT_EQ(qrrl_udp_filter(buf.data(), &len, ip, &port), d.swallowed) << d.bytes;
    // Swallowed or not, the length and the sender's port come back unchanged.
    EXPECT_EQ(len, d.bytes.size());
    EXPECT_EQ(port, 9u);
  }
  const u8 ip[4] = {10, 0, 0, 2};
  EXPECT_EQ(qrrl_relay_sendto(reinterpret_cast<const u8*>("x"), 1, ip, 3658), 0u);
  EXPECT_EQ(qrrl_relay_connect(ip, 3658), -2);
  // Static because the hook is a lambda without captures; it is set to 0 separately so that a
  // repeated run in one process starts afresh.
  static int ticks = 0;
  ticks = 0;
  // With no hook set the pump has nothing to call and must simply return.
  qrrl_pump();
  qrrl_set_tick_hook([] { ticks++; });
  qrrl_pump();
  cellSysutilCheckCallback();  // the wired pump
  // One tick comes from the direct pump and one from cellSysutilCheckCallback.
  EXPECT_EQ(ticks, 2);
  // Null removes the hook, so the next pump leaves the count at 2.
  qrrl_set_tick_hook(nullptr);
  qrrl_pump();
  EXPECT_EQ(ticks, 2);
}

}  // namespace
