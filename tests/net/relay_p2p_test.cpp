// The relay client's peer-to-peer side against a scripted server on a thread
// (127.0.0.1 only) and an injected millisecond clock: the hello schedule, the peer
// table and its probes, the switch to relayed datagrams, the datagram filter, relayed
// sends and connects, pushes 0xA6 and 0xA7, and the stream handshake.
#include <algorithm>
#include <atomic>
#include <future>
#include <memory>

#include "net/qrrl_peer.h"
#include "relay_test_util.h"

namespace {

constexpr u32 OWN_USER = 1001;          // login_reply's user
constexpr u32 COOKIE = 0xC0FFEE01;      // login_reply's cookie
constexpr u32 PEER = 2002;
constexpr u8 PEER_IP[4] = {10, 0, 0, 2};
constexpr u16 PEER_PORT = 3658;
// Guest socket calls return this base combined with the error number: error 40 comes back as
// 0x80010228.
constexpr u32 ERR = 0x80010200u;
constexpr u32 ADDR = NET_TEST_MEM + 0x000;
constexpr u32 BUF = NET_TEST_MEM + 0x1000;

// The clock starts at 1000, so its times differ from the 0 that a peer entry holds in
// first_probe_ms and last_direct_ms before anything has happened. It is atomic because the client
// may read it from a thread other than the test's.
std::atomic<u64> g_now{1000};
u64 fake_tick() { return g_now.load(); }

struct sent_datagram {
  bytes data;
  u8 ipv4[4];
  u16 port;
};
std::mutex g_sent_lock;
std::vector<sent_datagram> g_sent;
// Takes the place of the UDP send: it keeps a copy of the datagram and its target and reports the
// full length as sent. Nothing reaches the network.
i32 record_send(const u8* data, u32 length, const u8* ipv4, u16 port) {
  std::lock_guard<std::mutex> hold(g_sent_lock);
  sent_datagram d{bytes(data, data + length), {}, port};
  std::memcpy(d.ipv4, ipv4, 4);
  g_sent.push_back(d);
  return static_cast<i32>(length);
}
// Swapping empties the record, so each call returns just the datagrams sent since the call before.
// Many checks below rely on this, and some call it only to discard.
std::vector<sent_datagram> take_sent() {
  std::lock_guard<std::mutex> hold(g_sent_lock);
  std::vector<sent_datagram> out;
  out.swap(g_sent);
  return out;
}

// Most significant byte first: 1001 becomes 00 00 03 E9.
bytes be32(u32 v) { return {static_cast<u8>(v >> 24), static_cast<u8>(v >> 16), static_cast<u8>(v >> 8), static_cast<u8>(v)}; }
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
bytes text(const char* s) { return bytes(s, s + std::strlen(s)); }
// A relayed datagram as the server delivers it: the magic, type 3, the sender's user number and
// the payload, so 9 bytes come before the data. The client's own form is longer, as it also
// carries the cookie and the target.
bytes relayed_in(u32 source, const bytes& payload) { return cat({text("QRRL"), {3}, be32(source), payload}); }
// The server's answer to a hello: type 0x81 and the address it saw, with the port's high byte
// first, so 41000 is A0 28.
bytes reflection(const u8 ip[4], u16 port) {
  return cat({text("QRRL"), {0x81}, bytes(ip, ip + 4), {static_cast<u8>(port >> 8), static_cast<u8>(port)}});
}

// A server on 127.0.0.1 that accepts the login and then runs `script` with the control
// socket and the listener (for the stream connections that follow), on a thread.
struct p2p_server {
  using script = std::function<void(i64 control, i64 listener)>;
  u16 port = 0;
  i64 listener = -1;
  std::thread worker;
  p2p_server(u32 login_bytes, script then) {
    // The listener is open before the thread starts, so the port is known when the constructor
    // returns and a client can connect at once.
    listener = relay_listen(&port);
    // The thread outlives the constructor, so the parameters are copied into it. It also keeps
    // `this`, so the object must stay where it was built.
    worker = std::thread([this, login_bytes, then] {
      const i64 s = accept_one(listener);
      if (s < 0) return;
      const client_frame login = relay_read_frame(s);
      relay_write(s, server_frame(QRRL_LOGIN_OK, login_reply(login_bytes), login.sequence));
      if (then) then(s, listener);
      // Holds the control connection open until the client closes it or a read fails. The
      // destructor joins this thread, so the client's side should be closed first.
      while (relay_read_frame(s).ok) {
      }
      host_socket_close(s);
    });
  }
  ~p2p_server() {
    // The join comes before the listener is closed because the worker may still be accepting on
    // it.
    if (worker.joinable()) worker.join();
    host_socket_close(listener);
  }
  static i64 accept_one(i64 listener) {
    // A bounded wait, so that a client that never connects costs 10 s and does not block the join
    // forever.
    if (!relay_readable(listener, 10000)) return -1;
    u8 ip[4];
    u16 peer = 0;
    return host_socket_accept(listener, false, ip, &peer);
  }
};

// A stream connection's request as the server reads it, and a reply to it.
void answer_stream(i64 listener, u8 reply_type, const bytes& then_send, client_frame* seen) {
  // When no client comes, `seen` stays as it was and its checks fail in the test.
  const i64 s = p2p_server::accept_one(listener);
  if (s < 0) return;
  *seen = relay_read_frame(s);
  // The reply and the first stream bytes go out in one write. The client has to stop reading
  // exactly at the end of the reply frame, five payload bytes included, and leave the rest to the
  // stream's user.
  relay_write(s, cat({server_frame(reply_type, {1, 2, 3, 4, 5}, 1), then_send}));
  relay_readable(s, 2000);  // until the client closes its side
  host_socket_close(s);
}

// Each case runs against its own scripted server and moves the clock by hand. The cases that loop
// over several logins call net_reset and then server_.reset() at the end of a round, in the same
// order as TearDown.
class RelayP2p : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    // The record is global, so datagrams left by the case before are dropped here.
    take_sent();
    g_now = 1000;
  }
  void TearDown() override {
    net_reset();  // closes the connection first, so the server thread's drain ends
    server_.reset();
    host_env_unset("PS3_NET_TRACE");
    NetTest::TearDown();
  }
  // Logs in at a scripted server (a 13-byte reply allows relaying, 12 bytes does not),
  // then switches to the injected clock and installs the recording UDP send hook.
  // The login's output.
  std::string connect(u32 login_bytes = 13, p2p_server::script then = nullptr, bool record = true) {
    server_ = std::make_unique<p2p_server>(login_bytes, then);
    host_env_set("PS3_NP_ONLINE_ID", "velmora");
    host_env_set("PS3_NET_ONLINE", "1");
    host_env_set("QRRL_SERVER", ("127.0.0.1:" + std::to_string(server_->port)).c_str());
    // Starts at a failure value, so the check below holds only if the connect really answered 0.
    u32 r = 1;
    const std::string out = output_of([&] { r = qrrl_connect("NPWR00000_00"); });
    EXPECT_EQ(r, 0u) << out;
    // From here the client's time moves only when a case changes g_now, which makes the schedules
    // exact to the millisecond.
    g_net_host_hooks.tick_ms = fake_tick;
    // With `record` false no hook is set here; the cases that bind a P2P socket then send through
    // the socket layer's own hook.
    if (record) qrrl_set_udp_send(record_send);
    return out;
  }
  static std::string pump_at(u64 now) {
    g_now = now;
    return output_of([] { qrrl_pump(); });
  }
  // Pumps until `done` holds (at most `rounds` pumps 10 ms apart): the server's pushes
  // arrive on their own time.
  static std::string pump_until(const std::function<bool()>& done, int rounds = 500) {
    std::string out;
    // `done` is tested before each pump. A condition that is never true gives a run of fixed
    // length: 30 rounds are about 300 ms, used to show that nothing more arrives.
    for (int i = 0; i < rounds && !done(); i++) {
      out += output_of([] { qrrl_pump(); });
      host_sleep_ms(10);
    }
    return out;
  }
  static qrrl_peer peer(u32 user) {
    qrrl_peer p{};
    EXPECT_TRUE(qrrl_peer_copy(user, &p)) << user;
    return p;
  }
  static void set_flags(u32 user, u32 datagrams, u32 streams) {
    // qrrl_peer_by_user gives the entry in the table itself and not a copy, so the relay lock is
    // held as long as the pointer is used.
    std::lock_guard<std::mutex> hold(qrrl_relay_lock());
    qrrl_peer* p = qrrl_peer_by_user(user);
    // A failed assertion leaves only this helper; the test that called it goes on.
    ASSERT_NE(p, nullptr);
    p->datagrams_via_relay = datagrams;
    p->streams_via_relay = streams;
  }
  u16 server_port() const { return server_->port; }
  std::unique_ptr<p2p_server> server_;
};

TEST_F(RelayP2p, HellosGoEvery500MsUntilTheReflectionThenEvery20s) {
  connect();
  EXPECT_EQ(pump_at(1000), "");
  std::vector<sent_datagram> sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  // A hello is the magic, type 1, the user number, the login cookie and four address bytes. The
  // user and cookie are those of the login reply.
  EXPECT_EQ(sent[0].data, cat({text("QRRL"), {1}, be32(OWN_USER), be32(COOKIE), {127, 0, 0, 1}}));
  EXPECT_EQ(std::memcmp(sent[0].ipv4, k_loopback, 4), 0);
  EXPECT_EQ(sent[0].port, server_port());
  // 499 ms after the first hello nothing is due; at 1500 the full 500 ms have passed.
  pump_at(1499);
  EXPECT_TRUE(take_sent().empty());
  pump_at(1500);
  EXPECT_EQ(take_sent().size(), 1u);

  // The reflection from the server: noted once, swallowed, and the period becomes 20 s.
  g_now = 1600;
  const u8 public_ip[4] = {192, 0, 2, 7};
  // The same reflection twice: both are swallowed, but only the first prints a line.
  for (int round = 0; round < 2; round++) {
    bytes d = reflection(public_ip, 41000);
    u32 len = static_cast<u32>(d.size());
    u8 ip[4] = {127, 0, 0, 1};
    u16 port = server_port();
    u32 r = 9;
    const std::string out = output_of([&] { r = qrrl_udp_filter(d.data(), &len, ip, &port); });
    EXPECT_EQ(r, 1u);
    EXPECT_EQ(out, round == 0 ? "[qrrl] P2P socket seen at 192.0.2.7:41000\n" : "");
  }
  pump_at(2000);
  // The long period counts from the reflection at 1600, not from the last hello at 1500: 21599 is
  // still too early and 21600 is due.
  pump_at(21599);
  EXPECT_TRUE(take_sent().empty());
  pump_at(21600);
  EXPECT_EQ(take_sent().size(), 1u);
  pump_at(41599);
  EXPECT_TRUE(take_sent().empty());
  pump_at(41600);
  EXPECT_EQ(take_sent().size(), 1u);

  // A new UDP send hook starts over: a hello at once, and the next reflection is news.
  qrrl_set_udp_send(record_send);
  // Only 1 ms after the last hello, so this one can come only from the new hook. The next follows
  // after 500 ms, which shows that the short period is back.
  pump_at(41601);
  EXPECT_EQ(take_sent().size(), 1u);
  pump_at(42101);
  EXPECT_EQ(take_sent().size(), 1u);
  bytes d = reflection(public_ip, 41000);
  u32 len = static_cast<u32>(d.size());
  u8 ip[4] = {127, 0, 0, 1};
  // Port 1 is not the server's port, yet the reflection is accepted: the filter goes by the source
  // address alone.
  u16 port = 1;
  EXPECT_HAS(output_of([&] { qrrl_udp_filter(d.data(), &len, ip, &port); }), "[qrrl] P2P socket seen at");
}

TEST_F(RelayP2p, WithoutAConnectionOrHookNoHelloGoes) {
  // A hello needs both a login and a send hook. This half has the hook without a connection; the
  // half after it has the connection without a hook.
  qrrl_set_udp_send(record_send);
  pump_at(1000);
  EXPECT_TRUE(take_sent().empty()) << "not connected";
  qrrl_set_udp_send(nullptr);
  connect(13, nullptr, false);
  pump_at(1000);
  EXPECT_TRUE(take_sent().empty());
}

TEST_F(RelayP2p, PeersEnterTheTableByTheAddRules) {
  connect();
  qrrl_peer_add(OWN_USER, PEER_IP, PEER_PORT);  // the player itself
  qrrl_peer_add(PEER, PEER_IP, 0);              // no port
  qrrl_peer p{};
  EXPECT_FALSE(qrrl_peer_copy(OWN_USER, &p));
  EXPECT_FALSE(qrrl_peer_copy(PEER, &p));

  qrrl_peer_add(PEER, PEER_IP, PEER_PORT);
  EXPECT_EQ(peer(PEER).probes_left, 5u);
  // Two pumps 200 ms apart send one probe each, which takes the count from 5 to 3.
  pump_at(1000);
  pump_at(1200);
  EXPECT_EQ(peer(PEER).probes_left, 3u);
  // The same address again keeps the count.
  qrrl_peer_add(PEER, PEER_IP, PEER_PORT);
  EXPECT_EQ(peer(PEER).probes_left, 3u);
  EXPECT_EQ(peer(PEER).first_probe_ms, 1000u);

  // A new port: 5 new probes, datagrams direct again, streams still through the relay.
  set_flags(PEER, 1, 1);
  // The flags were set by hand just before, so the checks show what a changed address resets and
  // what it keeps: the datagram route is given up, the stream route stays.
  qrrl_peer_add(PEER, PEER_IP, PEER_PORT + 1);
  p = peer(PEER);
  EXPECT_EQ(p.port, PEER_PORT + 1);
  EXPECT_EQ(p.probes_left, 5u);
  EXPECT_EQ(p.first_probe_ms, 0u);
  EXPECT_EQ(p.datagrams_via_relay, 0u);
  EXPECT_EQ(p.streams_via_relay, 1u);

  // Probes used up: the same address again gives 5 more, the next due at once.
  for (u64 t = 2000; t <= 2800; t += 200) pump_at(t);
  // The five pumps from 2000 to 2800 each used one probe.
  EXPECT_EQ(peer(PEER).probes_left, 0u);
  take_sent();
  qrrl_peer_add(PEER, PEER_IP, PEER_PORT + 1);
  EXPECT_EQ(peer(PEER).probes_left, 5u);
  // Only 1 ms after the probe at 2800: adding the peer again also cancels the wait of 200 ms
  // between probes.
  pump_at(2801);
  EXPECT_EQ(peer(PEER).probes_left, 4u);

  // Eight entries; a ninth user is ignored.
  for (u32 u = 1; u <= 7; u++) qrrl_peer_add(3000 + u, PEER_IP, static_cast<u16>(4000 + u));
  // PEER and users 3001 to 3007 fill the eight entries, so this add has no room and must not push
  // out an existing one.
  qrrl_peer_add(3008, PEER_IP, 4008);
  EXPECT_TRUE(qrrl_peer_copy(3007, &p));
  EXPECT_FALSE(qrrl_peer_copy(3008, &p));
  {
    // The lookup returns a pointer into the table, so the lock covers the checks as well. All
    // entries share one IP address, and the port alone picks the entry: 4003 belongs to user 3003.
    std::lock_guard<std::mutex> hold(qrrl_relay_lock());
    const qrrl_peer* found = qrrl_peer_by_addr(PEER_IP, 4003);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->user_id, 3003u);
    EXPECT_EQ(qrrl_peer_by_addr(PEER_IP, 4008), nullptr);
  }
}

TEST_F(RelayP2p, ASilentPeerSwitchesToTheRelayOnlyWhenTheLoginAllowsIt) {
  struct login_case {
    u32 reply_bytes;
    bool switches;
  };
  for (const login_case k : {login_case{13, true}, login_case{12, false}}) {
    SCOPED_TRACE(k.reply_bytes);
    connect(k.reply_bytes);
    const u8 dead[4] = {127, 0, 0, 200};
    qrrl_peer_add(PEER, dead, 5555);
    // Ten pumps 100 ms apart, but probes go only at 1000, 1200, 1400, 1600 and 1800.
    for (u64 t = 1000; t <= 1900; t += 100) pump_at(t);
    std::vector<sent_datagram> probes;
    // The hellos to the server are recorded too; the length separates the probes from them.
    for (const sent_datagram& d : take_sent())
      if (d.data.size() == QRRL_PROBE_BYTES) probes.push_back(d);
    ASSERT_EQ(probes.size(), 5u) << "five probes 200 ms apart";
    for (const sent_datagram& d : probes) {
      EXPECT_EQ(d.data, cat({text("QRRL"), {2}, be32(OWN_USER)}));
      EXPECT_EQ(std::memcmp(d.ipv4, dead, 4), 0);
      EXPECT_EQ(d.port, 5555u);
    }
    EXPECT_EQ(pump_at(4000), "") << "3000 ms after the first probe is not yet more than 3000";
    // The first probe went at 1000, so 4001 is the first millisecond more than 3000 ms later. With
    // the 12-byte login reply the same silence changes nothing.
    const std::string out = pump_at(4001);
    EXPECT_EQ(peer(PEER).datagrams_via_relay, k.switches ? 1u : 0u);
    if (k.switches)
      EXPECT_EQ(out, "[qrrl] nothing direct from 127.0.0.200:5555; its datagrams go through the relay\n");
    else
      EXPECT_EQ(out, "");
    EXPECT_EQ(pump_at(9000), "") << "the switch is made once";
    // Closing the client ends the server's read loop, so that server_.reset() can join the thread.
    // The next round then starts with a new login and without this peer.
    net_reset();
    server_.reset();
  }
}

TEST_F(RelayP2p, ADirectDatagramBeforeTheDeadlinePreventsTheSwitch) {
  struct direct_case {
    const char* what;
    bytes datagram;
    u32 swallowed;
  };
  // Both come from the peer's address and count as a sign of life. Only the first is meant for the
  // game and passes the filter; the probe is swallowed.
  const direct_case cases[] = {{"a game datagram", text("velmora p2p"), 0},
                               {"the peer's probe", cat({text("QRRL"), {2}, be32(PEER)}), 1}};
  for (const direct_case& k : cases) {
    SCOPED_TRACE(k.what);
    connect();
    qrrl_peer_add(PEER, PEER_IP, PEER_PORT);
    pump_at(1000);
    // The first probe went at 1000, so this is 500 ms before the switch becomes possible. One
    // datagram is enough: at 9000 the peer is still direct, although nothing else came.
    g_now = 3500;
    // The filter works on the caller's buffer and can change it, so it gets a copy.
    bytes d = k.datagram;
    u32 len = static_cast<u32>(d.size());
    u8 ip[4];
    std::memcpy(ip, PEER_IP, 4);
    u16 port = PEER_PORT;
    EXPECT_EQ(qrrl_udp_filter(d.data(), &len, ip, &port), k.swallowed);
    EXPECT_EQ(len, d.size());
    EXPECT_EQ(peer(PEER).last_direct_ms, 3500u);
    EXPECT_EQ(pump_at(9000), "");
    EXPECT_EQ(peer(PEER).datagrams_via_relay, 0u);
    net_reset();
    server_.reset();
  }
}

TEST_F(RelayP2p, RelayedDataAndReflectionsCountOnlyFromTheServer) {
  connect();
  qrrl_peer_add(PEER, PEER_IP, PEER_PORT);
  const u8 other[4] = {127, 0, 0, 9};
  const u8 public_ip[4] = {192, 0, 2, 7};
  struct filter_case {
    const char* what;
    bytes datagram;
    const u8* from;
    u32 swallowed;
    bytes delivered;  // when not swallowed
  };
  const filter_case cases[] = {
      {"relayed data from the server", relayed_in(PEER, text("velmora")), k_loopback, 0, text("velmora")},
      {"empty relayed data from the server", relayed_in(PEER, {}), k_loopback, 0, {}},
      {"relayed data from another address", relayed_in(PEER, text("velmora")), other, 1, {}},
      {"relayed data from a user not in the table", relayed_in(4004, text("velmora")), k_loopback, 1, {}},
      {"a reflection from another address", reflection(public_ip, 41000), other, 1, {}},
      {"relayed data cut short", cat({text("QRRL"), {3, 0, 0}}), k_loopback, 1, {}},
  };
  for (const filter_case& k : cases) {
    SCOPED_TRACE(k.what);
    bytes d = k.datagram;
    u32 len = static_cast<u32>(d.size());
    u8 ip[4];
    std::memcpy(ip, k.from, 4);
    // A port that is neither the server's nor the peer's. It shows that the source port does not
    // decide the case, and whether the filter rewrote it.
    u16 port = 777;
    // 9 is neither of the filter's two answers, so a call that did not happen would be noticed.
    u32 r = 9;
    const std::string out = output_of([&] { r = qrrl_udp_filter(d.data(), &len, ip, &port); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(r, k.swallowed);
    if (k.swallowed == 0) {
      // The 9 header bytes are gone and the payload has moved to the start of the buffer: 16 bytes
      // in, the 7 of "velmora" out. Address and port become the peer's from the table, as if the
      // datagram had come directly.
      ASSERT_EQ(len, k.delivered.size());
      EXPECT_TRUE(std::equal(k.delivered.begin(), k.delivered.end(), d.begin()));
      EXPECT_EQ(std::memcmp(ip, PEER_IP, 4), 0) << "the source is the peer's address";
      EXPECT_EQ(port, PEER_PORT);
    } else {
      // A swallowed datagram leaves length, address and port as they were.
      EXPECT_EQ(len, d.size());
      EXPECT_EQ(std::memcmp(ip, k.from, 4), 0);
      EXPECT_EQ(port, 777u);
    }
  }
  EXPECT_EQ(peer(PEER).last_direct_ms, 0u) << "nothing there came straight from the peer";
}

TEST_F(RelayP2p, DatagramsToARelayedPeerGoToTheServerWrapped) {
  connect();
  qrrl_peer_add(PEER, PEER_IP, PEER_PORT);
  // Lets the hello and the first probe go out now and discards them, so that the record holds only
  // what the relayed sends produce.
  pump_at(1000);
  take_sent();
  const bytes small = text("abc");
  // This answer means that the client sent nothing and the caller has to send the datagram itself.
  EXPECT_EQ(qrrl_relay_sendto(small.data(), 3, PEER_IP, PEER_PORT), QRRL_SEND_DIRECT) << "not relayed yet";
  set_flags(PEER, 1, 0);
  const u8 stranger[4] = {10, 0, 0, 3};
  // The peer is found by address and port together; one of them alone does not match.
  EXPECT_EQ(qrrl_relay_sendto(small.data(), 3, stranger, PEER_PORT), QRRL_SEND_DIRECT);
  EXPECT_EQ(qrrl_relay_sendto(small.data(), 3, PEER_IP, PEER_PORT + 1), QRRL_SEND_DIRECT);
  EXPECT_TRUE(take_sent().empty());

  // On the stack, allocated, the largest that fits, and one byte more.
  for (const u32 n : {3u, QRRL_RELAYED_STACK - 17, QRRL_RELAYED_STACK - 16, 4000u, QRRL_RELAYED_PAYLOAD_MAX}) {
    // The wrapper takes 17 bytes: magic 4, type 1, and user, cookie and target 4 each. A payload
    // of QRRL_RELAYED_STACK - 17 therefore fills the stack buffer exactly, and one byte more needs
    // an allocation.
    SCOPED_TRACE(n);
    bytes payload(n);
    for (u32 i = 0; i < n; i++) payload[i] = static_cast<u8>(i * 13);
    EXPECT_EQ(qrrl_relay_sendto(payload.data(), n, PEER_IP, PEER_PORT), QRRL_SEND_RELAYED);
    std::vector<sent_datagram> sent = take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, cat({text("QRRL"), {3}, be32(OWN_USER), be32(COOKIE), be32(PEER), payload}));
    EXPECT_EQ(std::memcmp(sent[0].ipv4, k_loopback, 4), 0);
    EXPECT_EQ(sent[0].port, server_port());
  }
  bytes too_long(QRRL_RELAYED_PAYLOAD_MAX + 1);
  EXPECT_EQ(qrrl_relay_sendto(too_long.data(), static_cast<u32>(too_long.size()), PEER_IP, PEER_PORT),
            QRRL_SEND_TOO_LONG);
  // The buffer is far shorter than this length, so the limit has to be checked before a byte is
  // read. Adding the 17 header bytes in 32 bits would wrap around to 16.
  EXPECT_EQ(qrrl_relay_sendto(too_long.data(), 0xFFFFFFFFu, PEER_IP, PEER_PORT), QRRL_SEND_TOO_LONG)
      << "a guest length never sizes an allocation";
  EXPECT_TRUE(take_sent().empty());
  // Without a UDP send hook the caller sends directly.
  qrrl_set_udp_send(nullptr);
  EXPECT_EQ(qrrl_relay_sendto(small.data(), 3, PEER_IP, PEER_PORT), QRRL_SEND_DIRECT);
}

// A P2P datagram socket through the guest calls, bound on a free P2P port.
i32 p2p_socket() {
  const i32 s = static_cast<i32>(lo32(hle_test_call(ppu_hle_nid_from_name("sys_net_bnet_socket"), {2, 6, 0})));
  // The guest address is cleared first, so port and IP are 0. Then come its length 16, family 2
  // and, at offset 8, virtual port 1.
  for (u32 i = 0; i < 16; i++) kit_write8(ADDR + i, 0);
  kit_write8(ADDR, 16);
  kit_write8(ADDR + 1, 2);
  kit_write16(ADDR + 8, 1);
  EXPECT_EQ(lo32(hle_test_call(ppu_hle_nid_from_name("sys_net_bnet_bind"), {static_cast<u64>(s), ADDR, 16})), 0u);
  return s;
}
// Sends `len` bytes of whatever the guest buffer holds, since callers look only at the result. It
// is the low 32 bits of the call: the length sent or an error code.
u32 guest_sendto(i32 s, u32 len, const u8 ip[4], u16 port) {
  for (u32 i = 0; i < 16; i++) kit_write8(ADDR + i, 0);
  kit_write8(ADDR, 16);
  kit_write8(ADDR + 1, 2);
  kit_write16(ADDR + 2, port);
  kit_write_bytes(ADDR + 4, ip, 4);
  return lo32(hle_test_call(ppu_hle_nid_from_name("sys_net_bnet_sendto"), {static_cast<u64>(s), BUF, len, 0, ADDR, 16}));
}

TEST_F(RelayP2p, AGuestDatagramTooLongForTheRelayFailsWithEmsgsize) {
  // Set before the bind, so that the socket takes a free port and does not depend on a fixed one.
  host_env_set("PS3_NET_P2P_PORT", "0");
  connect(13, nullptr, false);
  const i32 s = p2p_socket();
  qrrl_peer_add(PEER, PEER_IP, PEER_PORT);
  set_flags(PEER, 1, 0);
  EXPECT_EQ(guest_sendto(s, QRRL_RELAYED_PAYLOAD_MAX + 1, PEER_IP, PEER_PORT), ERR | 40);
  EXPECT_EQ(sys_net_errno(), 40u);
  // The guest gets back the 64 bytes it asked for, not the 81 that went to the server with the
  // wrapper.
  EXPECT_EQ(guest_sendto(s, 64, PEER_IP, PEER_PORT), 64u) << "relayed";
}

TEST_F(RelayP2p, TheLoginCookieNeverReachesTheLogEvenWithTracing) {
  host_env_set("PS3_NET_P2P_PORT", "0");
  // Tracing is on before the login, so the output of the login is searched as well.
  host_env_set("PS3_NET_TRACE", "1");
  std::string out = connect(13, nullptr, false);  // the socket layer's own send hook, installed by the bind
  out += output_of([&] {
    const i32 s = p2p_socket();
    qrrl_peer_add(PEER, PEER_IP, PEER_PORT);
    qrrl_pump();  // a hello and a probe
    set_flags(PEER, 1, 0);
    EXPECT_EQ(guest_sendto(s, 16, PEER_IP, PEER_PORT), 16u);  // a relayed datagram
    // No peer has this address, so the datagram goes directly and leaves a trace line. Without
    // such a line the search below would pass even with tracing off.
    EXPECT_EQ(guest_sendto(s, 16, k_loopback, 9), 16u);        // a direct one, traced
  });
  EXPECT_HAS(out, "sendto(");
  // The cookie in the forms a log could show it: decimal, plain hex in both cases and hex bytes
  // with colons.
  for (const char* secret : {"3237998081", "c0ffee01", "C0FFEE01", "c0:ff:ee:01"}) EXPECT_LACKS(out, secret);
}

TEST_F(RelayP2p, TheSocketLayersSendHookTakesNoLockOfTheRelayClient) {
  host_env_set("PS3_NET_P2P_PORT", "0");
  net_reset();
  // The bind is what installs the socket layer's send hook.
  p2p_socket();
  u16 rx_port = 0;
  const i64 rx = host_socket_open(false, 17);
  // Bound to port 0, so the system picks the port and host_socket_name reads it back.
  ASSERT_EQ(host_socket_bind(rx, k_loopback, 0), 0);
  u8 ip[4];
  host_socket_name(rx, false, ip, &rx_port);
  // Declared outside the locked block on purpose: the destructor of a future from std::async waits
  // for its thread. If the assertion below fails, the lock is released first and the thread can
  // finish.
  std::future<i32> sent;
  {
    // The pump holds the relay lock while it probes; the hook must send all the same.
    std::lock_guard<std::mutex> hold(qrrl_relay_lock());
    // The send runs on another thread while this one holds the relay lock. A hook that wanted the
    // lock would wait, and the 10 s limit would report it.
    sent = std::async(std::launch::async, [rx_port] {
      const u8 probe[3] = {'p', 'r', 'b'};
      return sys_net_relay_udp_send(probe, 3, k_loopback, rx_port);
    });
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  EXPECT_EQ(sent.get(), 3);
  host_socket_close(rx);
}

// ---- Relayed streams ---------------------------------------------------------------------------

TEST_F(RelayP2p, TheStreamHandshakeSendsOneFrameAndWaitsForReady) {
  struct reply_case {
    const char* what;
    u8 reply;           // 0: the server closes without a reply
    bool silent;        // the server says nothing
    bool opens;
  };
  const reply_case replies[] = {{"ready", QRRL_STREAM_READY, false, true},
                                {"refused", QRRL_REFUSED, false, false},
                                {"closed", 0, false, false},
                                {"silent", 0, true, false}};
  // Opening and accepting differ only in the request they send, so both go through the same four
  // server behaviours.
  for (const bool accept_side : {false, true}) {
    for (const reply_case& k : replies) {
      SCOPED_TRACE(std::string(k.what) + (accept_side ? " accept" : " open"));
      u16 port = 0;
      const i64 listener = relay_listen(&port);
      // Written by the server's thread and read only after the join below.
      client_frame seen;
      std::thread server([&] {
        const i64 s = p2p_server::accept_one(listener);
        if (s < 0) return;
        seen = relay_read_frame(s);
        if (k.reply != 0) relay_write(s, cat({server_frame(k.reply, {9, 9, 9, 9, 9}, 1), text("stream bytes")}));
        // A silent server keeps the connection open longer than the client's 300 ms, so the client
        // has to give up by itself. In the "closed" case the wait is skipped and the socket closes
        // at once.
        if (k.reply != 0 || k.silent) relay_readable(s, 3000);
        host_socket_close(s);
      });
      // Built by hand without a login: the handshake gets the server's address, the user and the
      // cookie from here.
      qrrl_connection c{};
      std::memcpy(c.server_ipv4, k_loopback, 4);
      c.server_port = port;
      c.user_id = OWN_USER;
      c.login_cookie = COOKIE;
      const i64 s = accept_side ? qrrl_stream_accept(&c, 77, 300) : qrrl_stream_open(&c, PEER, 5000, 300);
      EXPECT_EQ(s >= 0, k.opens);
      if (s >= 0) {
        EXPECT_EQ(relay_read(s, 12), text("stream bytes")) << "the ready frame's payload is not stream data";
        host_socket_close(s);
      }
      server.join();
      host_socket_close(listener);
      ASSERT_TRUE(seen.ok);
      EXPECT_EQ(seen.sequence, 1u);
      if (accept_side) {
        EXPECT_EQ(seen.type, QRRL_STREAM_ACCEPT);
        EXPECT_EQ(seen.payload, cat({be32(OWN_USER), be32(COOKIE), be32(77)}));
      } else {
        EXPECT_EQ(seen.type, QRRL_STREAM_OPEN);
        // The port follows the peer with its high byte first: 5000 is 13 88.
        EXPECT_EQ(seen.payload, cat({be32(OWN_USER), be32(COOKIE), be32(PEER), {0x13, 0x88}}));
      }
    }
  }
  // Nobody listening: -1 at once.
  u16 port = 0;
  // Opening a listener and closing it again yields a port on which nobody listens.
  host_socket_close(relay_listen(&port));
  qrrl_connection c{};
  std::memcpy(c.server_ipv4, k_loopback, 4);
  c.server_port = port;
  EXPECT_EQ(qrrl_stream_open(&c, PEER, 1, 300), -1);
}

std::mutex g_accepted_lock;
struct accepted_stream {
  i64 s = -1;
  u8 ipv4[4] = {};
  u16 port = 0;
};
std::vector<accepted_stream> g_accepted;
// Keeps the socket for the test, which then has to close it. The lock allows the hook to run on
// another thread than the one polling accepted_count.
void record_accept(i64 s, const u8* ipv4, u16 port) {
  std::lock_guard<std::mutex> hold(g_accepted_lock);
  accepted_stream a;
  a.s = s;
  std::memcpy(a.ipv4, ipv4, 4);
  a.port = port;
  g_accepted.push_back(a);
}
size_t accepted_count() {
  std::lock_guard<std::mutex> hold(g_accepted_lock);
  return g_accepted.size();
}

TEST_F(RelayP2p, PushesRouteStreamsAndOfferThem) {
  g_accepted.clear();
  // Shared with the server's thread, which may outlive a failed case.
  struct seen_streams {
    client_frame opened, refused, accepted;
    std::promise<void> connected;
  };
  auto seen = std::make_shared<seen_streams>();
  // A script has to be copyable to fit in a std::function; a shared_future can be copied, a plain
  // future cannot.
  std::shared_future<void> connected = seen->connected.get_future().share();
  connect(13, [seen, connected](i64 control, i64 listener) {
    // 0xA7 for a user the client does not know yet, then one with a short payload.
    relay_write(control, push_frame(QRRL_PUSH_ROUTE, cat({bytes(8, 0), be32(PEER), {1}})));
    // 12 bytes, one short of the 13 in the push before it. It must create no entry for user 2003.
    relay_write(control, push_frame(QRRL_PUSH_ROUTE, cat({bytes(8, 0), be32(PEER + 1)})));
    // The client's relayed connect, answered, then a second one refused.
    answer_stream(listener, QRRL_STREAM_READY, text("relayed!"), &seen->opened);
    answer_stream(listener, QRRL_REFUSED, {}, &seen->refused);
    // Holds the offer back until the test has finished both connects, or for 10 s at most, so that
    // the incoming stream does not mix with their output.
    connected.wait_for(std::chrono::seconds(10));
    // 0xA6: a stream offered by the peer, accepted through the relay.
    relay_write(control, push_frame(QRRL_PUSH_STREAM, cat({be32(77), be32(PEER), {0x13, 0x88}})));
    answer_stream(listener, QRRL_STREAM_READY, text("incoming"), &seen->accepted);
  });
  // answer_stream stores each request before it writes the reply, so the request can be checked as
  // soon as the client has its answer.
  const client_frame& opened = seen->opened;
  const client_frame& accepted = seen->accepted;
  qrrl_set_stream_accept(record_accept);
  qrrl_peer p{};
  std::string out = pump_until([&] { return qrrl_peer_copy(PEER, &p); });
  out += pump_until([] { return false; }, 30);  // nothing more: the short push changes nothing
  EXPECT_HAS(out, "[qrrl] streams to user 2002 go through the relay\n");
  EXPECT_LACKS(out, "user 2003");
  p = peer(PEER);
  EXPECT_EQ(p.port, 0u) << "a bare entry";
  EXPECT_EQ(p.streams_via_relay, 1u);
  EXPECT_FALSE(qrrl_peer_copy(PEER + 1, &p));
  // -2 says that no relayed connection was tried, unlike the -1 below for one that was refused.
  // The route is known by user only until the peer's address is added.
  EXPECT_EQ(qrrl_relay_connect(PEER_IP, PEER_PORT), -2) << "no peer at that address yet";
  qrrl_peer_add(PEER, PEER_IP, PEER_PORT);
  p = peer(PEER);
  EXPECT_EQ(p.port, PEER_PORT);
  EXPECT_EQ(p.probes_left, 5u);
  EXPECT_EQ(p.streams_via_relay, 1u) << "the route stays";

  i64 s = -2;
  out = output_of([&] { s = qrrl_relay_connect(PEER_IP, PEER_PORT); });
  EXPECT_EQ(out, "[qrrl] stream to 10.0.0.2:3658 through the relay: open\n");
  ASSERT_GE(s, 0);
  EXPECT_EQ(relay_read(s, 8), text("relayed!"));
  host_socket_close(s);
  EXPECT_EQ(opened.type, QRRL_STREAM_OPEN);
  // The last two bytes are the peer's port, 3658, as 0E 4A.
  EXPECT_EQ(opened.payload, cat({be32(OWN_USER), be32(COOKIE), be32(PEER), {0x0E, 0x4A}}));
  out = output_of([&] { s = qrrl_relay_connect(PEER_IP, PEER_PORT); });
  EXPECT_EQ(s, -1);
  EXPECT_EQ(out, "[qrrl] stream to 10.0.0.2:3658 through the relay: failed\n");
  // Lets the server's thread go on and offer its stream.
  seen->connected.set_value();

  out = pump_until([] { return accepted_count() > 0; });
  EXPECT_HAS(out, "[qrrl] stream from user 2002 through the relay: open\n");
  ASSERT_EQ(accepted_count(), 1u);
  EXPECT_EQ(accepted.type, QRRL_STREAM_ACCEPT);
  EXPECT_EQ(accepted.payload, cat({be32(OWN_USER), be32(COOKIE), be32(77)}));
  const accepted_stream a = g_accepted[0];
  EXPECT_EQ(std::memcmp(a.ipv4, PEER_IP, 4), 0) << "the peer's address from the table";
  EXPECT_EQ(a.port, PEER_PORT);
  EXPECT_EQ(relay_read(a.s, 8), text("incoming"));
  host_socket_close(a.s);
}

TEST_F(RelayP2p, AnOfferedStreamWithoutAnAcceptHookFails) {
  // The server's thread uses this local by reference, so the test ends the thread itself before it
  // returns.
  std::atomic<bool> stream_tried{false};
  connect(13, [&](i64 control, i64 listener) {
    relay_write(control, push_frame(QRRL_PUSH_STREAM, cat({be32(77), be32(PEER), {0, 0}})));
    // 9 bytes where a complete offer has 10: the port lacks its second byte. The output below has
    // no line for it.
    relay_write(control, push_frame(QRRL_PUSH_STREAM, cat({be32(78), be32(PEER), {0}})));  // too short: not read
    // Watches for 300 ms whether the client opens a stream connection; without an accept hook it
    // must not even try.
    if (relay_readable(listener, 300)) stream_tried = true;
  });
  std::string out = pump_until([&] { return false; }, 30);
  EXPECT_EQ(out, "[qrrl] stream from user 2002 through the relay: failed\n");
  net_reset();
  // Joins the server's thread, so that the flag below is final.
  server_.reset();
  EXPECT_FALSE(stream_tried.load());
}

}  // namespace
