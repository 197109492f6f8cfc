// The relay client against tools/relay_server.py on 127.0.0.1, whose treatment of a
// connection follows the online id of the login: refused, never answered, replies split
// in two pieces or held back, a flood of pushes, a closed connection, and the score table.
// The server runs only under relay_server_e2e.sh, which starts it, passes its port in
// VELMORA_RELAY ("port P") and stops it by process id; without it these cases skip.
#include <sstream>

#include "relay_test_util.h"

namespace {

class RelayServer : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    const char* relay = std::getenv("VELMORA_RELAY");
    if (relay == nullptr) GTEST_SKIP() << "no relay server: relay_server_e2e.sh runs these";
    std::istringstream in(relay);
    std::string word;
    in >> word >> port_;
    ASSERT_EQ(word, "port");
  }
  std::string connect_as(const char* id, u32* result) {
    host_env_set("PS3_NP_ONLINE_ID", id);
    host_env_set("PS3_NET_ONLINE", "1");
    host_env_set("QRRL_SERVER", ("127.0.0.1:" + std::to_string(port_)).c_str());
    net_reset();
    return output_of([&] { *result = qrrl_connect("DEMO00001_00"); });
  }
  // Pumps until the connection is gone or `done` holds (at most 5 s).
  template <typename F>
  std::string pump_until(F done) {
    std::string out;
    for (int i = 0; i < 500 && qrrl_connected() && !done(); i++) {
      out += output_of([] { qrrl_pump(); });
      host_sleep_ms(10);
    }
    return out;
  }
  u32 port_ = 0;
};

TEST_F(RelayServer, LoginOutcomesFollowTheOnlineId) {
  u32 r = 0;
  std::string out = connect_as("velmora", &r);
  EXPECT_EQ(r, 0u);
  EXPECT_HAS(out, "[qrrl] connected to 127.0.0.1:" + std::to_string(port_) + " as \"velmora\" (DEMO00001_00)");
  out = connect_as("refuse-8", &r);
  EXPECT_EQ(r, 0xFFFFFFFFu);
  EXPECT_HAS(out, "another player there is already \"refuse-8\"");
  out = connect_as("refuse-3", &r);
  EXPECT_HAS(out, "[qrrl] could not reach 127.0.0.1:" + std::to_string(port_) + " -- NP stays offline");
  out = connect_as("closer", &r);
  EXPECT_EQ(r, 0u);
  out = pump_until([] { return false; });
  EXPECT_HAS(out, "[qrrl] connection lost");
  EXPECT_FALSE(qrrl_connected());
  net_reset();
}

struct reply_seen {
  static u8& type() {
    static u8 t = 0;
    return t;
  }
  static std::vector<u8>& payload() {
    static std::vector<u8> p;
    return p;
  }
  static void fn(u64, const qrrl_frame* f) {
    type() = f->type;
    payload().assign(f->payload, f->payload + f->length);
  }
};

TEST_F(RelayServer, SplitAndHeldRepliesArriveWholeAndDroppedOnesNever) {
  for (const char* id : {"split", "slow-300", "drop-34"}) {
    SCOPED_TRACE(id);
    u32 r = 0;
    connect_as(id, &r);
    ASSERT_EQ(r, 0u);
    reply_seen::type() = 0;
    // Request 33 for board 9 (empty): a 6-byte page; request 34 for one player.
    const u8 range[10] = {0, 0, 0, 9, 0, 0, 0, 1, 0, 5};
    ASSERT_NE(qrrl_request(QRRL_SCORE_RANGE, range, sizeof range, reply_seen::fn, 0), 0u);
    pump_until([] { return reply_seen::type() != 0; });
    EXPECT_EQ(reply_seen::type(), QRRL_SCORE_PAGE);
    EXPECT_EQ(reply_seen::payload(), (bytes{0, 0, 0, 0, 0, 0}));
    reply_seen::type() = 0;
    u8 players[22] = {0, 0, 0, 9, 0, 1};
    std::memcpy(players + 6, "nobody", 6);
    ASSERT_NE(qrrl_request(QRRL_SCORE_PLAYERS, players, sizeof players, reply_seen::fn, 0), 0u);
    for (int i = 0; i < 50 && reply_seen::type() == 0; i++) {
      qrrl_pump();
      host_sleep_ms(10);
    }
    EXPECT_EQ(reply_seen::type(), std::string(id) == "drop-34" ? 0 : QRRL_SCORE_PAGE);
    net_reset();
  }
}

TEST_F(RelayServer, AFloodOfSmallPushesDropsTheConnectionWithItsLine) {
  u32 r = 0;
  // The flood may already arrive with the login's reply, so the line can come from the
  // login call's receive as well as from a pump.
  std::string out = connect_as("flood-50000", &r);
  ASSERT_EQ(r, 0u);
  out += pump_until([] { return false; });
  EXPECT_HAS(out, "frames at once; connection dropped");
  EXPECT_HAS(out, "[qrrl] connection lost");
  net_reset();
}

}  // namespace
