// The relay client against a scripted login server on a thread (127.0.0.1): the server
// text, the one attempt per process, pending requests, routing replies and pushes, a
// lost connection and a server that floods.
#include <atomic>

#include "relay_test_util.h"

namespace {

// Reads client frames until the client closes (or stays silent for 5 s).
void drain(i64 s) {
  while (relay_read_frame(s).ok) {
  }
}

// The fixture keeps the client's settings in environment variables, so a case calls online_at with
// its server's address before the first qrrl_connect. The cases that start a server build it
// first, because its port is part of that text.
class RelayClient : public NetTest {
 protected:
  static void online_at(const std::string& server, const char* id = "velmora") {
    host_env_set("PS3_NP_ONLINE_ID", id);
    host_env_set("PS3_NET_ONLINE", "1");
    // The variables are set before net_reset, which also makes a connect possible again after an
    // earlier case has used up the one attempt.
    host_env_set("QRRL_SERVER", server.c_str());
    net_reset();
  }
  // Accepts the login, then runs `then` on the connection.
  static relay_login_server::script accepting(std::function<void(i64)> then = nullptr) {
    // `then` is captured by value because the script runs on the server's thread after accepting()
    // has returned. The reply repeats the login's sequence, and a script given as `then` has to
    // read or wait by itself, since drain runs only without one.
    return [then](i64 s, const client_frame& login) {
      relay_write(s, server_frame(QRRL_LOGIN_OK, login_reply(13), login.sequence));
      if (then) then(s);
      else drain(s);
    };
  }
};

std::mutex g_names_lock;
std::vector<std::string> g_names;
int record_and_give_loopback(const char* name, u8 (*out)[4], int) {
  std::lock_guard<std::mutex> hold(g_names_lock);
  g_names.emplace_back(name);
  std::memcpy(out[0], k_loopback, 4);
  return 1;
}

TEST_F(RelayClient, ServerTextSplitsAtTheLastColon) {
  g_net_host_hooks.lookup_ipv4_list = record_and_give_loopback;
  struct server_case {
    const char* before_port;  // the text before the port ("" : only ":P")
    const char* host;         // the name looked up
  };
  // Only the last colon separates the port: "a:b:5000" would look up "a:b" and connect to port
  // 5000. An empty host is still looked up, as an empty name.
  for (const server_case& k : {server_case{"", ""}, server_case{"relay", "relay"}, server_case{"a:b", "a:b"}}) {
    SCOPED_TRACE(k.before_port);
    relay_login_server server(accepting());
    online_at(std::string(k.before_port) + ":" + std::to_string(server.port));
    // Each round expects exactly one lookup, so the names of the round before must go first.
    g_names.clear();
    std::string out = output_of([] { EXPECT_EQ(qrrl_connect("DEMO00001_00"), 0u); });
    EXPECT_TRUE(qrrl_connected());
    ASSERT_EQ(g_names.size(), 1u);
    EXPECT_EQ(g_names[0], k.host);
    EXPECT_HAS(out, "[qrrl] connected to " + std::string(k.host) + ":" + std::to_string(server.port) +
                        " as \"velmora\" (DEMO00001_00), user 1001, seen from 127.0.0.1, p2p port 3658\n");
    EXPECT_EQ(qrrl_connect("DEMO00001_00"), 0u);  // connected earlier
    net_reset();                                   // closes the connection; the server's wait ends
  }
}

TEST_F(RelayClient, WithoutAPortTheDefaultIsUsedAndASecondAttemptIsSilent) {
  // A lookup that finds no address makes the connect fail without touching the network.
  g_net_host_hooks.lookup_ipv4_list = [](const char*, u8 (*)[4], int) { return 0; };
  online_at("relay.test");
  std::string out = output_of([] { EXPECT_EQ(qrrl_connect("DEMO00001_00"), 0xFFFFFFFFu); });
  EXPECT_HAS(out, "[qrrl] could not reach relay.test:36100 -- NP stays offline\n");
  // There is no net_reset between the two calls, so this one gets the same failure but prints
  // nothing.
  out = output_of([] { EXPECT_EQ(qrrl_connect("DEMO00001_00"), 0xFFFFFFFFu); });
  EXPECT_EQ(out, "");
  EXPECT_FALSE(qrrl_connected());
  // 0 is the answer for a request that was not sent; accepted requests get sequences from 2
  // upwards.
  EXPECT_EQ(qrrl_request(33, nullptr, 0, nullptr, 0), 0u);
}

TEST_F(RelayClient, TakenOnlineIdHasItsOwnMessage) {
  relay_login_server server([](i64 s, const client_frame& login) {
    // The payload is the refusal's reason as a big-endian 32-bit number, here 8, which selects the
    // message about the taken name.
    relay_write(s, server_frame(QRRL_REFUSED, {0, 0, 0, 8}, login.sequence));
    relay_readable(s);
  });
  online_at("127.0.0.1:" + std::to_string(server.port), "Taken_1");
  const std::string out = output_of([] { EXPECT_EQ(qrrl_connect("DEMO00001_00"), 0xFFFFFFFFu); });
  EXPECT_HAS(out, "[qrrl] 127.0.0.1:" + std::to_string(server.port) +
                      ": another player there is already \"Taken_1\" -- pick another with --username. NP stays "
                      "offline\n");
  EXPECT_LACKS(out, "could not reach");
}

// Collects what the reply callbacks receive. qrrl_request takes a plain function and a number, so
// the log is a single static object and the number tells the requests apart.
struct reply_log {
  std::mutex lock;
  std::vector<std::pair<u64, u8>> calls;  // argument, frame type
  std::vector<bytes> payloads;
  static reply_log& get() {
    static reply_log r;
    return r;
  }
  // The payload is copied out, so the log does not depend on the frame once the callback has
  // returned.
  static void fn(u64 argument, const qrrl_frame* f) {
    std::lock_guard<std::mutex> hold(get().lock);
    get().calls.emplace_back(argument, f->type);
    get().payloads.emplace_back(f->payload, f->payload + f->length);
  }
  void clear() {
    std::lock_guard<std::mutex> hold(lock);
    calls.clear();
    payloads.clear();
  }
};

TEST_F(RelayClient, SixtyFifthPendingRequestAnswersZeroAndSendsNothing) {
  std::atomic<u32> seen{0};
  relay_login_server server(accepting([&](i64 s) {
    // The server reads and counts but never replies, so no pending slot is freed while the client
    // fills them.
    while (true) {
      const client_frame f = relay_read_frame(s);
      if (!f.ok) break;
      seen++;
    }
  }));
  online_at("127.0.0.1:" + std::to_string(server.port));
  ASSERT_EQ(qrrl_connect("DEMO00001_00"), 0u);
  // Sequences rise by one from 2: i = 0 gives 2 and i = 63 gives 65.
  for (u32 i = 0; i < QRRL_PENDING_SLOTS; i++) EXPECT_EQ(qrrl_request(33, nullptr, 0, nullptr, i), i + 2) << i;
  EXPECT_EQ(qrrl_request(33, nullptr, 0, nullptr, 64), 0u);
  for (int i = 0; i < 500 && seen < QRRL_PENDING_SLOTS; i++) host_sleep_ms(10);
  // Closing the connection ends the server's read loop. The count is compared only after the join,
  // so a frame wrongly sent for the 65th request would be in it.
  net_reset();
  server.worker.join();
  EXPECT_EQ(seen.load(), QRRL_PENDING_SLOTS);
}

TEST_F(RelayClient, RepliesGoToTheirFunctionsAndPushesToTheRoomHook) {
  // Static because the room hook is a plain function pointer, and a lambda with captures would not
  // convert to one.
  static std::vector<u8> s_pushes;
  s_pushes.clear();
  reply_log::get().clear();
  relay_login_server server(accepting([](i64 s) {
    // All three requests are read before anything is written, so the replies can be sent in
    // another order than the requests.
    const client_frame a = relay_read_frame(s);
    const client_frame b = relay_read_frame(s);
    const client_frame c = relay_read_frame(s);
    // Eight frames go out in one write: b's reply first, pushes between the replies, and a reply
    // with sequence 999 that no request is waiting for. The client has to split them and match
    // replies by sequence, not by order.
    bytes out = server_frame(0x93, {0xB}, b.sequence);
    for (const bytes& f : {push_frame(0xA1, {1}), server_frame(0x93, {0xA}, a.sequence), push_frame(0xA6, {1, 2}),
                           push_frame(0xA7, {7}), server_frame(0x93, {0xC}, c.sequence), server_frame(0x93, {}, 999),
                           push_frame(0xA5, {5})})
      out.insert(out.end(), f.begin(), f.end());
    relay_write(s, out);
    drain(s);
  }));
  online_at("127.0.0.1:" + std::to_string(server.port));
  ASSERT_EQ(qrrl_connect("DEMO00001_00"), 0u);
  // Setting the hook after the login misses nothing, since the server sends its pushes only after
  // it has read the three requests below.
  qrrl_set_room_hook([](const qrrl_frame* f) { s_pushes.push_back(f->type); });
  EXPECT_NE(qrrl_request(19, nullptr, 0, reply_log::fn, 100), 0u);
  EXPECT_NE(qrrl_request(19, nullptr, 0, reply_log::fn, 200), 0u);
  EXPECT_NE(qrrl_request(19, nullptr, 0, nullptr, 300), 0u);  // its reply is dropped, its slot freed
  // 0xA5 is the last frame of the burst, so once two pushes are in, every frame before it has been
  // handled too. The wait ends after about 5 s if they never come.
  for (int i = 0; i < 500 && s_pushes.size() < 2; i++) {
    qrrl_pump();
    host_sleep_ms(10);
  }
  ASSERT_EQ(reply_log::get().calls.size(), 2u);
  EXPECT_EQ(reply_log::get().calls[0], (std::pair<u64, u8>{200, 0x93}));  // b's reply came first
  EXPECT_EQ(reply_log::get().payloads[0], bytes{0xB});
  EXPECT_EQ(reply_log::get().calls[1], (std::pair<u64, u8>{100, 0x93}));
  // Short 0xA6 and 0xA7 pushes are dropped, never handed to the room hook.
  EXPECT_EQ(s_pushes, (std::vector<u8>{0xA1, 0xA5}));
  // Every slot is free again: 64 more requests are accepted.
  for (u32 i = 0; i < QRRL_PENDING_SLOTS; i++) EXPECT_NE(qrrl_request(19, nullptr, 0, nullptr, i), 0u) << i;
  qrrl_set_room_hook(nullptr);
  net_reset();
}

TEST_F(RelayClient, LostConnectionCompletesEachPendingRequestOnceWithTheEmptyFrame) {
  reply_log::get().clear();
  relay_login_server server(accepting([](i64 s) {
    relay_read_frame(s);
    relay_read_frame(s);
  }));  // then closes
  online_at("127.0.0.1:" + std::to_string(server.port));
  ASSERT_EQ(qrrl_connect("DEMO00001_00"), 0u);
  EXPECT_NE(qrrl_request(33, nullptr, 0, reply_log::fn, 1), 0u);
  EXPECT_NE(qrrl_request(34, nullptr, 0, reply_log::fn, 2), 0u);
  // The server has finished before the first pump, and both requests are still unanswered when the
  // client notices the loss.
  server.worker.join();
  std::string out;
  for (int i = 0; i < 500 && qrrl_connected(); i++) {
    out += output_of([] { qrrl_pump(); });
    host_sleep_ms(10);
  }
  EXPECT_FALSE(qrrl_connected());
  EXPECT_HAS(out, "[qrrl] connection lost");
  ASSERT_EQ(reply_log::get().calls.size(), 2u);
  // Type 0 with no payload marks a request that ended without a reply. The callbacks come in the
  // order of the requests.
  EXPECT_EQ(reply_log::get().calls[0], (std::pair<u64, u8>{1, 0}));
  EXPECT_EQ(reply_log::get().calls[1], (std::pair<u64, u8>{2, 0}));
  EXPECT_TRUE(reply_log::get().payloads[0].empty());
  // A further pump must neither repeat the message nor call the functions again.
  out = output_of([] { qrrl_pump(); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(reply_log::get().calls.size(), 2u);
  EXPECT_EQ(qrrl_connect("DEMO00001_00"), 0xFFFFFFFFu);  // no second attempt
}

TEST_F(RelayClient, FloodingServerHoldsOnePumpForNoMoreThanOneBoundedRead) {
  static std::atomic<u32> s_count{0};
  s_count = 0;
  const bytes one = push_frame(0xA3, bytes(300, 3));
  constexpr u32 k_frames = 10000;  // about 3 MiB
  relay_login_server server(accepting([&](i64 s) {
    bytes burst;
    for (int i = 0; i < 100; i++) burst.insert(burst.end(), one.begin(), one.end());
    for (u32 i = 0; i < k_frames / 100; i++) relay_write(s, burst);
  }));
  online_at("127.0.0.1:" + std::to_string(server.port));
  ASSERT_EQ(qrrl_connect("DEMO00001_00"), 0u);
  qrrl_set_room_hook([](const qrrl_frame*) { s_count++; });
  u32 pumps = 0, most = 0;
  // Ends when all frames are in or the connection is gone; the cap on pumps turns a stall into a
  // failed check instead of an endless loop.
  while (s_count < k_frames && qrrl_connected() && pumps < 100000) {
    const u32 before = s_count;
    qrrl_pump();
    most = std::max(most, s_count - before);
    pumps++;
    if (s_count == before) host_sleep_ms(1);
  }
  EXPECT_EQ(s_count.load(), k_frames);
  // One read holds at most QRRL_RECEIVE_MAX / one.size() whole frames; the extra one is a frame
  // whose beginning was left over from the read before.
  EXPECT_LE(most, QRRL_RECEIVE_MAX / one.size() + 1);
  // All bytes divided by the largest read: fewer pumps would mean that some pump read more than
  // its bound.
  EXPECT_GT(pumps, k_frames * one.size() / QRRL_RECEIVE_MAX);
  qrrl_set_room_hook(nullptr);
  net_reset();
}

}  // namespace
