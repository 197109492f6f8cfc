// The relay wire protocol over loopback socket pairs and a scripted login server on a
// thread: sequence numbers, the payload limit, splitting frames, the keep-alive, the
// login, calls, a broken connection, the bounded receive, datagrams and the records.
#include "relay_test_util.h"

namespace {

class RelayWire : public NetTest {};

// qrrl_send returns the number it put on the frame, and 0 when it sent nothing. That is why 0
// can't be used as a sequence number.
TEST_F(RelayWire, SequenceNumbersCountFromOneAndSkipZeroOnWrap) {
  relay_pair pair;
  // The record takes over the pair's client socket. relay_pair's destructor closes only the server
  // side, so a case has to end with qrrl_close or both the record and the socket leak.
  qrrl_connection* c = pair.connection();
  EXPECT_EQ(qrrl_send(c, 7, nullptr, 0), 1u);
  EXPECT_EQ(qrrl_send(c, 7, nullptr, 0), 2u);
  // Two short of the wrap: the next send gets 0xFFFFFFFF, and the one after would get 0 and takes
  // 1 instead.
  c->last_sequence = 0xFFFFFFFEu;
  EXPECT_EQ(qrrl_send(c, 7, nullptr, 0), 0xFFFFFFFFu);
  EXPECT_EQ(qrrl_send(c, 7, nullptr, 0), 1u);
  // Reads the four frames back on the server side, to show that the number returned is also the
  // one written to the wire.
  for (u32 want : {1u, 2u, 0xFFFFFFFFu, 1u}) {
    const client_frame f = relay_read_frame(pair.server);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.type, 7);
    EXPECT_EQ(f.sequence, want);
  }
  qrrl_close(c);
}

TEST_F(RelayWire, PayloadLimitIsSentAndOneMoreIsRefusedWithNothingSent) {
  relay_pair pair;
  qrrl_connection* c = pair.connection();
  bytes big(QRRL_PAYLOAD_MAX + 1, 0x5A);
  EXPECT_EQ(qrrl_send(c, 9, big.data(), QRRL_PAYLOAD_MAX + 1), 0u);
  // A refused send uses up no number and does not mark the connection broken, so the send at the
  // exact limit below still gets sequence 1.
  EXPECT_EQ(c->last_sequence, 0u);
  EXPECT_EQ(c->broken, 0u);
  // Silence for 50 ms shows that not even a frame header left before the size was rejected.
  EXPECT_FALSE(relay_readable(pair.server, 50));
  // The reader runs beside the send because a frame this large may not fit the socket buffers; on
  // one thread, a send waiting for room would have nobody to make it.
  std::thread reader([&] {
    const client_frame f = relay_read_frame(pair.server);
    EXPECT_TRUE(f.ok);
    EXPECT_EQ(f.sequence, 1u);
    EXPECT_EQ(f.payload.size(), QRRL_PAYLOAD_MAX);
  });
  EXPECT_EQ(qrrl_send(c, 9, big.data(), QRRL_PAYLOAD_MAX), 1u);
  reader.join();
  qrrl_close(c);
}

// One row of the splitting table. pieces and queued run in parallel: queued[i] is the total
// waiting after piece i has been received, so 0 means the frame is still incomplete.
struct split_case {
  const char* what;
  std::vector<bytes> pieces;  // written and received one after another
  std::vector<u32> queued;    // frames queued after each receive
  u8 type;                    // the first frame's
  // 0 for a frame that carries no sequence.
  u32 sequence;
  bytes payload;
};

// Length and type together decide whether the first four bytes are a sequence. 0x90 with 3 bytes
// is too short to hold one, 0xA4 keeps all 12 bytes although one would fit, and 0x93 gives up
// four.
TEST_F(RelayWire, FramesAreSplitBySequenceRule) {
  const bytes twelve = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // On the wire this is 93 00 05 00 00 00 05 AB: length 5 is four sequence bytes plus one of
  // payload. A cut at 4 leaves the header and one sequence byte; a cut at 2 leaves the type and
  // half of the length.
  const bytes reply = server_frame(0x93, {0xAB}, 5);
  const split_case cases[] = {
      {"a frame of length 3 carries no sequence", {push_frame(0x90, {1, 2, 3})}, {1}, 0x90, 0, {1, 2, 3}},
      {"a push keeps all its bytes", {push_frame(0xA4, twelve)}, {1}, 0xA4, 0, twelve},
      {"an empty payload", {server_frame(0x93, {}, 9)}, {1}, 0x93, 9, {}},
      {"split across receives", {bytes(reply.begin(), reply.begin() + 4), bytes(reply.begin() + 4, reply.end())},
       {0, 1}, 0x93, 5, {0xAB}},
      {"a header cut after two bytes", {bytes(reply.begin(), reply.begin() + 2), bytes(reply.begin() + 2, reply.end())},
       {0, 1}, 0x93, 5, {0xAB}},
  };
  for (const split_case& k : cases) {
    SCOPED_TRACE(k.what);
    relay_pair pair;
    qrrl_connection* c = pair.connection();
    std::vector<qrrl_frame> frames;
    for (std::size_t i = 0; i < k.pieces.size(); i++) {
      relay_write(pair.server, k.pieces[i]);
      // The client side is non-blocking, so a receive that ran before the piece arrived would find
      // nothing and the count below would be wrong.
      ASSERT_TRUE(relay_readable(c->socket));
      qrrl_receive(c);
      EXPECT_EQ(c->queued, k.queued[i]);
    }
    frames = relay_drain(c);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, k.type);
    EXPECT_EQ(frames[0].sequence, k.sequence);
    EXPECT_EQ(frame_bytes(frames[0]), k.payload);
    EXPECT_NE(frames[0].payload, nullptr);  // at least one byte even when empty
    // Frames taken off the queue are the caller's to free, so this is done apart from closing the
    // connection.
    free_frames(frames);
    qrrl_close(c);
  }
}

TEST_F(RelayWire, TwoFramesInOneReceiveQueueInOrder) {
  relay_pair pair;
  qrrl_connection* c = pair.connection();
  // Both frames have a length field of 8, so only the type tells them apart: 0xB0 spends four
  // bytes on sequence 3 and has four of payload, while 0xA5 keeps all eight.
  bytes both = server_frame(0xB0, {0, 0, 0, 7}, 3);
  const bytes push = push_frame(0xA5, {1, 2, 3, 4, 5, 6, 7, 8});
  both.insert(both.end(), push.begin(), push.end());
  relay_write(pair.server, both);
  ASSERT_TRUE(relay_readable(c->socket));
  qrrl_receive(c);
  std::vector<qrrl_frame> frames = relay_drain(c);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, 0xB0);
  EXPECT_EQ(frames[0].sequence, 3u);
  EXPECT_EQ(frames[1].type, 0xA5);
  EXPECT_EQ(frames[1].length, 8u);
  free_frames(frames);
  qrrl_close(c);
}

TEST_F(RelayWire, KeepAliveGoesOutAfterTwentySecondsWithoutASend) {
  relay_pair pair;
  get().seconds = 1000;
  // connection() stamps last_send_seconds from net_unix_seconds(), so the test clock must already
  // read 1000 here; the 20 seconds are counted from that stamp.
  qrrl_connection* c = pair.connection();
  qrrl_frame f{};
  get().seconds = 1019;
  // 1019 - 1000 = 19 seconds, one short of the limit. The 0 means that no frame was waiting.
  EXPECT_EQ(qrrl_poll_frame(c, &f), 0);
  EXPECT_FALSE(relay_readable(pair.server, 50));
  get().seconds = 1020;
  // Exactly 20 seconds is enough. The poll itself sends the keep-alive, so a connection that
  // nobody polls sends none.
  EXPECT_EQ(qrrl_poll_frame(c, &f), 0);
  const client_frame k = relay_read_frame(pair.server);
  ASSERT_TRUE(k.ok);
  EXPECT_EQ(k.type, QRRL_KEEPALIVE);
  // The keep-alive draws its number from the same counter as other sends.
  EXPECT_EQ(k.sequence, 1u);
  EXPECT_TRUE(k.payload.empty());
  EXPECT_EQ(c->last_send_seconds, 1020u);
  EXPECT_EQ(qrrl_poll_frame(c, &f), 0);  // the keep-alive counts as a send
  EXPECT_FALSE(relay_readable(pair.server, 50));
  qrrl_close(c);
}

TEST_F(RelayWire, BrokenConnectionHandsOutWhatItQueuedThenMinusOne) {
  relay_pair pair;
  qrrl_connection* c = pair.connection();
  bytes three;
  // Each payload holds its own index, so the loop below can check the order as well as the count.
  for (u8 i = 0; i < 3; i++) {
    const bytes f = push_frame(0xA3, {i});
    three.insert(three.end(), f.begin(), f.end());
  }
  relay_write(pair.server, three);
  // Closing right after the write puts the end of the stream behind the three frames, so the
  // client may meet data and close in the same receive.
  host_socket_close(pair.server);
  // Keeps relay_pair's destructor from closing the same socket a second time.
  pair.server = -1;
  ASSERT_TRUE(relay_readable(c->socket));
  qrrl_frame f{};
  for (u8 i = 0; i < 3; i++) {
    // The poll does its own receiving. It must hand out queued frames before it reports the break,
    // or the last pushes before a disconnect would be lost.
    ASSERT_EQ(qrrl_poll_frame(c, &f), 1);
    EXPECT_EQ(f.payload[0], i);
    qrrl_frame_free(&f);
  }
  EXPECT_EQ(c->broken, 1u);
  EXPECT_EQ(qrrl_poll_frame(c, &f), -1);
  // A broken connection refuses a send with 0, the same result as an oversized payload; c->broken
  // tells the two apart.
  EXPECT_EQ(qrrl_send(c, 2, nullptr, 0), 0u);
  qrrl_close(c);
}

TEST_F(RelayWire, OneReceiveTakesAtMostItsBoundAndAFloodBreaksTheConnection) {
  {
    relay_pair pair;
    qrrl_connection* c = pair.connection();
    // 3 header bytes and 65000 of payload make 65003 per frame, and eight of them the 520,024
    // bytes below.
    const bytes one = push_frame(0xA4, bytes(65000, 1));
    // The server side is blocking and the total may exceed the socket buffers, so the writes need
    // a thread of their own while this one receives.
    std::thread writer([&] {
      for (int i = 0; i < 8; i++) relay_write(pair.server, one);  // 520,024 bytes
    });
    while (c->queued < 4) {
      ASSERT_TRUE(relay_readable(c->socket));
      const u32 before = c->queued;
      qrrl_receive(c);
      // A receive brings at most the bound's worth of frames (and a partly read one).
      EXPECT_LE((c->queued - before) * one.size(), QRRL_RECEIVE_MAX + one.size());
    }
    while (c->queued < 8 && relay_readable(c->socket)) qrrl_receive(c);
    // Joined only after the reading loop, since a writer stuck on full buffers could not finish
    // until the client had read more.
    writer.join();
    EXPECT_EQ(c->queued, 8u);
    EXPECT_EQ(c->broken, 0u);
    qrrl_close(c);
  }
  relay_pair pair;
  qrrl_connection* c = pair.connection();
  bytes flood;
  // Ten frames over the queue's limit. An empty push is just its 3-byte header, so the whole flood
  // is about 3 KB and can be written from this thread before anything reads it.
  for (u32 i = 0; i < QRRL_QUEUE_MAX + 10; i++) {
    const bytes f = push_frame(0xA0, {});
    flood.insert(flood.end(), f.begin(), f.end());
  }
  relay_write(pair.server, flood);
  const std::string out = output_of([&] {
    while (!c->broken && relay_readable(c->socket, 1000)) qrrl_receive(c);
  });
  EXPECT_EQ(c->broken, 1u);
  // The frame that finds the queue full is not added, and those already queued are kept.
  EXPECT_EQ(c->queued, QRRL_QUEUE_MAX);
  EXPECT_HAS(out, "[qrrl] the server sent more than 1024 frames at once; connection dropped");
  qrrl_close(c);
}

TEST_F(RelayWire, CallReturnsItsReplyAndLeavesAPushForTheNextPoll) {
  relay_pair pair;
  qrrl_connection* c = pair.connection();
  std::thread server([&] {
    // The client picks the sequence, so the server has to read the request before it can write a
    // matching reply.
    const client_frame req = relay_read_frame(pair.server);
    relay_write(pair.server, push_frame(0xA4, {4, 4}));
    relay_write(pair.server, server_frame(0x7E, {}, req.sequence + 1));  // not the answer
    relay_write(pair.server, server_frame(0x93, {0x42}, req.sequence));
  });
  qrrl_frame reply{};
  // The call waits for the frame whose sequence equals its request's. The two that arrive earlier
  // do not match and stay queued in order, which the polls below check.
  ASSERT_EQ(qrrl_call(c, 19, nullptr, 0, &reply, 5000), 1);
  server.join();
  EXPECT_EQ(reply.type, 0x93);
  EXPECT_EQ(frame_bytes(reply), bytes{0x42});
  qrrl_frame_free(&reply);
  EXPECT_EQ(reply.payload, nullptr);
  qrrl_frame f{};
  ASSERT_EQ(qrrl_poll_frame(c, &f), 1);
  EXPECT_EQ(f.type, 0xA4);
  qrrl_frame_free(&f);
  ASSERT_EQ(qrrl_poll_frame(c, &f), 1);
  EXPECT_EQ(f.type, 0x7E);
  qrrl_frame_free(&f);
  // The server thread has ended, so the request goes unanswered and the call gives up after 30 ms
  // with 0, which is a timeout and not a broken connection.
  EXPECT_EQ(qrrl_call(c, 19, nullptr, 0, &reply, 30), 0);  // nobody answers
  qrrl_close(c);
}

// One login reply and what qrrl_open should make of it. cookie and relay are 0 where the reply is
// too short to carry them, and they are checked only when opens is true.
struct login_case {
  const char* what;
  bytes reply;        // the server's frame (sequence filled in)
  u8 type;
  bool opens;
  u32 cookie, relay, last_error;
};

TEST_F(RelayWire, LoginRepliesAndRefusals) {
  // A login reply grows in steps: 4 bytes of user id and 4 of address are required, the cookie
  // ends at byte 12, and the flags are byte 13. A refusal needs its full 4-byte code, so {0, 0, 8}
  // counts as no code.
  const login_case cases[] = {
      {"8 bytes: no cookie, no relaying", login_reply(8), QRRL_LOGIN_OK, true, 0, 0, 0},
      {"12 bytes: the cookie, no relaying", login_reply(12), QRRL_LOGIN_OK, true, 0xC0FFEE01, 0, 0},
      {"13 bytes: the flags", login_reply(13), QRRL_LOGIN_OK, true, 0xC0FFEE01, 1, 0},
      {"7 bytes are too short", login_reply(7), QRRL_LOGIN_OK, false, 0, 0, 0},
      {"refused: the id is taken", {0, 0, 0, 8}, QRRL_REFUSED, false, 0, 0, 8},
      {"refused without a code", {0, 0, 8}, QRRL_REFUSED, false, 0, 0, 0},
      {"another type", login_reply(13), 0x90, false, 0, 0, 0},
  };
  for (const login_case& k : cases) {
    SCOPED_TRACE(k.what);
    relay_login_server server([&](i64 s, const client_frame& login) {
      relay_write(s, server_frame(k.type, k.reply, login.sequence));
      relay_readable(s);  // until the client closes
    });
    u32 user = 0;
    u8 seen[4] = {};
    qrrl_connection* c = qrrl_open("127.0.0.1", server.port, "NPWR00001_01", "velmora", 3658, &user, seen);
    EXPECT_EQ(c != nullptr, k.opens);
    // The row after the one refused with 8 expects 0, so a code from an earlier open must not
    // linger into the next.
    EXPECT_EQ(qrrl_last_error(), k.last_error);
    if (c != nullptr) {
      EXPECT_EQ(user, 1001u);
      EXPECT_EQ(bytes(seen, seen + 4), bytes(k_loopback, k_loopback + 4));
      EXPECT_EQ(c->login_cookie, k.cookie);
      EXPECT_EQ(qrrl_relay_allowed(c), k.relay);
      u8 ip[4];
      u16 port = 0;
      qrrl_server_addr(c, ip, &port);
      EXPECT_EQ(port, server.port);
      EXPECT_EQ(bytes(c->local_ipv4, c->local_ipv4 + 4), bytes(k_loopback, k_loopback + 4));
    }
    // This comes before the join because the server thread waits for the client to close and would
    // otherwise hold the join for up to 5 s. For the refused rows c is null here.
    qrrl_close(c);
    // The thread fills in server.login, so it may be read only after the join.
    server.worker.join();
    ASSERT_TRUE(server.login.ok);
    EXPECT_EQ(server.login.type, QRRL_LOGIN);
    EXPECT_EQ(server.login.sequence, 1u);
    // The login payload has fixed fields: 12 bytes of title id, 16 of online id padded with zeros,
    // then the port high byte first, 3658 being 0x0E 0x4A.
    bytes want(30, 0);
    std::memcpy(want.data(), "NPWR00001_01", 12);  // 12 characters: no terminator
    std::memcpy(want.data() + 12, "velmora", 7);
    want[28] = 3658 >> 8;
    want[29] = 3658 & 0xFF;
    EXPECT_EQ(server.login.payload, want);
  }
}

// Both waits that the host would otherwise stretch to its own connect time: a server
// that accepts and never answers, and a listener whose accept queue is full, so the
// kernel drops the SYNs. They run side by side; each fails at the login's bound.
TEST_F(RelayWire, SilentServerAndFullAcceptQueueFailAtTheLoginBound) {
  // The wait of 8 s outlasts the 5 s login bound, so the client has to give up by itself; a server
  // that closed first would end the login for another reason.
  relay_login_server silent([](i64 s, const client_frame&) { relay_readable(s, 8000); });
  u16 full_port = 0;
  const i64 full = relay_listen(&full_port, 0);
  // This connection is never accepted and takes the only place in the queue. It is non-blocking so
  // that the setup can't hang, and the sleep below gives it time to settle.
  const i64 waiting = host_socket_open(true, 6);
  host_socket_set_nonblocking(waiting, true);
  host_socket_connect(waiting, k_loopback, full_port);
  host_sleep_ms(100);
  const auto start = std::chrono::steady_clock::now();
  // Starts as a non-null value that is never dereferenced, so the null check at the end proves
  // that qrrl_open returned and stored its result.
  qrrl_connection* full_result = reinterpret_cast<qrrl_connection*>(1);
  std::thread other([&] {
    u32 user = 0;
    u8 seen[4];
    full_result = qrrl_open("127.0.0.1", full_port, "DEMO00001_00", "velmora", 3658, &user, seen);
  });
  u32 user = 0;
  u8 seen[4];
  EXPECT_EQ(qrrl_open("127.0.0.1", silent.port, "DEMO00001_00", "velmora", 3658, &user, seen), nullptr);
  other.join();
  EXPECT_EQ(full_result, nullptr);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LT(seconds.count(), 20) << "far past the 5 s login bound: a blocking connect";
  host_socket_close(waiting);
  host_socket_close(full);
}

TEST_F(RelayWire, OpenFailsWhenTheNameDoesNotResolveOrNothingListens) {
  // Replaces the host's name lookup; a count of 0 means that the name has no address.
  g_net_host_hooks.lookup_ipv4_list = [](const char*, u8 (*)[4], int) { return 0; };
  u32 user = 0;
  u8 seen[4];
  EXPECT_EQ(qrrl_open("relay.invalid", 1, "DEMO00001_00", "velmora", 3658, &user, seen), nullptr);
  // Several addresses are tried in turn: the first refuses, the second is the server.
  relay_login_server server([](i64 s, const client_frame& login) {
    relay_write(s, server_frame(QRRL_LOGIN_OK, login_reply(13), login.sequence));
    relay_readable(s);
  });
  g_net_host_hooks.lookup_ipv4_list = [](const char*, u8 (*out)[4], int max) {
    // The hook copies two addresses, so the caller's array must have room for both.
    EXPECT_GE(max, 2);
    const u8 a[2][4] = {{127, 0, 0, 2}, {127, 0, 0, 1}};
    std::memcpy(out, a, sizeof a);
    return 2;
  };
  qrrl_connection* c = qrrl_open("relay", server.port, "DEMO00001_00", "velmora", 3658, &user, seen);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->server_ipv4[3], 1);
  qrrl_close(c);
}

TEST_F(RelayWire, DatagramSizeRules) {
  qrrl_connection c{};
  c.user_id = 0x01020304;
  c.login_cookie = 0xA1B2C3D4;
  std::memcpy(c.local_ipv4, k_loopback, 4);
  u8 hello[QRRL_HELLO_BYTES];
  qrrl_make_hello(&c, hello);
  // After the four-letter tag and the kind byte 1 come the user id, the login cookie and the local
  // address, with the numbers high byte first.
  EXPECT_EQ(bytes(hello, hello + 17),
            (bytes{'Q', 'R', 'R', 'L', 1, 1, 2, 3, 4, 0xA1, 0xB2, 0xC3, 0xD4, 127, 0, 0, 1}));
  u8 probe[QRRL_PROBE_BYTES];
  qrrl_make_probe(&c, probe);
  EXPECT_EQ(bytes(probe, probe + 9), (bytes{'Q', 'R', 'R', 'L', 2, 1, 2, 3, 4}));
  const u8 data[3] = {7, 8, 9};
  u8 out[32] = {};
  // 17 bytes of header and 3 of data need 20, so a buffer of 19 gets nothing and the result is 0.
  EXPECT_EQ(qrrl_make_relayed(&c, 77, data, 3, out, 19), 0u);
  EXPECT_EQ(qrrl_make_relayed(&c, 77, data, 3, out, 20), 20u);
  EXPECT_EQ(bytes(out + 13, out + 20), (bytes{0, 0, 0, 77, 7, 8, 9}));

  const u8 reflection[11] = {'Q', 'R', 'R', 'L', 0x81, 10, 0, 0, 5, 0x0E, 0x4A};
  u8 ip[4];
  u16 port = 0;
  // The check needs the tag and the kind byte, so four bytes are not enough even when the tag
  // matches.
  EXPECT_FALSE(qrrl_is_relay_datagram(reflection, 4));
  EXPECT_TRUE(qrrl_is_relay_datagram(reflection, 5));
  EXPECT_FALSE(qrrl_parse_reflection(reflection, 10, ip, &port));
  ASSERT_TRUE(qrrl_parse_reflection(reflection, 11, ip, &port));
  // The last two bytes are the port, high byte first: 0x0E4A is 3658.
  EXPECT_EQ(port, 3658);
  EXPECT_EQ(ip[0], 10);
  const u8 relayed[10] = {'Q', 'R', 'R', 'L', 3, 0, 0, 0, 42, 0x55};
  u32 source = 0, n = 0;
  const u8* payload = nullptr;
  // The header is 9 bytes: tag, kind and a 4-byte source. 8 bytes cut the source short, while
  // exactly 9 is a valid datagram with an empty payload.
  EXPECT_FALSE(qrrl_parse_relayed(relayed, 8, &source, &payload, &n));
  ASSERT_TRUE(qrrl_parse_relayed(relayed, 9, &source, &payload, &n));
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(qrrl_parse_relayed(relayed, 10, &source, &payload, &n));
  EXPECT_EQ(source, 42u);
  EXPECT_EQ(n, 1u);
  // The payload points into the datagram and is not a copy, so it lasts only as long as that
  // buffer.
  EXPECT_EQ(payload, relayed + 9);
  // Long enough, but its kind is 0x81 and not 3.
  EXPECT_FALSE(qrrl_parse_relayed(reflection, 11, &source, &payload, &n));
}

// ---- Records ---------------------------------------------------------------------------------

bytes int_attr(u16 id, u32 v) { return {static_cast<u8>(id >> 8), static_cast<u8>(id), 0, 0, 0, 0, static_cast<u8>(v)}; }
// A binary attribute is 5 + n bytes: id, kind 1, a 16-bit length, then the data. An integer one is
// 7: id, kind 0 and a 4-byte value. n is not limited here, so that a case can declare 257.
bytes bin_attr(u16 id, u16 n, u8 fill = 0xEE) {
  bytes b = {static_cast<u8>(id >> 8), static_cast<u8>(id), 1, static_cast<u8>(n >> 8), static_cast<u8>(n)};
  b.insert(b.end(), n, fill);
  return b;
}
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct attr_case {
  const char* what;
  bytes block;
  u32 count;
};

// A bad or cut attribute ends the reading without an error: those before it are kept and counted.
// In the row {0, 2, 1, 0, 9, 1, 2} the binary declares 9 bytes but only 2 follow, so just the
// integer before it counts.
TEST_F(RelayWire, AttributeBlocksStopByTheirRules) {
  bytes seventeen;
  for (u16 i = 0; i < 17; i++) seventeen = cat({seventeen, int_attr(i, i)});
  const attr_case cases[] = {
      {"shorter than 3 bytes", {0, 1}, 0},
      {"an integer and a binary", cat({int_attr(1, 5), bin_attr(2, 3)}), 2},
      {"after 16 attributes", seventeen, 16},
      {"a binary length over 256", cat({int_attr(1, 5), bin_attr(2, 257)}), 1},
      {"a binary of 256 is read", bin_attr(2, 256), 1},
      {"an integer running past the end", cat({int_attr(1, 5), bytes{0, 2, 0, 0, 0}}), 1},
      {"a binary running past the end", cat({int_attr(1, 5), bytes{0, 2, 1, 0, 9, 1, 2}}), 1},
      {"fewer than 3 bytes left", cat({int_attr(1, 5), bytes{0, 2}}), 1},
  };
  for (const attr_case& k : cases) {
    SCOPED_TRACE(k.what);
    qrrl_attr_list list{};
    EXPECT_EQ(qrrl_read_attrs(k.block.data(), static_cast<u32>(k.block.size()), &list), k.count);
    EXPECT_EQ(list.count, k.count);
  }
  qrrl_attr_list list{};
  const bytes two = cat({int_attr(1, 5), bin_attr(2, 3, 0x61)});
  qrrl_read_attrs(two.data(), static_cast<u32>(two.size()), &list);
  EXPECT_EQ(list.attrs[0].value, 5u);
  EXPECT_EQ(list.attrs[1].length, 3u);
  EXPECT_EQ(list.attrs[1].data[2], 0x61);
  u8 out[64];
  // The writer puts a 16-bit length in front, which the reader above does not expect. The block is
  // 7 + 8 = 15 bytes, so 17 are written, and a buffer of 16 is refused below.
  ASSERT_EQ(qrrl_write_attrs(&list, out, sizeof out), two.size() + 2);
  EXPECT_EQ(bytes(out + 2, out + 2 + two.size()), two);
  EXPECT_EQ(qrrl_be16(out), two.size());
  EXPECT_EQ(qrrl_write_attrs(&list, out, static_cast<u32>(two.size() + 1)), 0u);
}

// Each member's user id, last address byte and attribute value derive from its id, so a record
// read from the wrong offset shows up as a wrong value.
qrrl_member member(u16 id, const char* online_id) {
  qrrl_member m{};
  m.member_id = id;
  m.user_id = 1000u + id;
  std::snprintf(m.online_id, sizeof m.online_id, "%s", online_id);
  m.ipv4[0] = 127;
  m.ipv4[3] = static_cast<u8>(id);
  m.port = 3658;
  m.attrs.count = 1;
  m.attrs.attrs[0] = {};
  m.attrs.attrs[0].id = 0x54;
  m.attrs.attrs[0].value = id;
  return m;
}

TEST_F(RelayWire, JoinedRoomReadsSixteenMembersAndFailsOnACutRecord) {
  static qrrl_joined_room room{}, back{};
  // Static storage keeps its contents if the case runs again in the same process, so the room is
  // cleared before it is filled.
  room = {};
  room.room_id = 0x1122334455667788ull;
  room.own_member_id = 2;
  room.owner_member_id = 1;
  room.max_members = 20;
  room.flags = 0x20000000;
  room.external.count = 1;
  room.external.attrs[0].id = 0x4C;
  room.external.attrs[0].kind = 1;
  room.external.attrs[0].length = 4;
  std::memcpy(room.external.attrs[0].data, "ABCD", 4);
  room.member_count = QRRL_ROOM_MEMBERS_READ;
  for (u16 i = 0; i < QRRL_ROOM_MEMBERS_READ; i++) room.members[i] = member(i + 1, "player_with_16ch");
  bytes payload(8192);
  const u32 n = qrrl_write_joined_room(&room, payload.data(), static_cast<u32>(payload.size()));
  ASSERT_GT(n, 0u);
  payload.resize(n);
  // Four more members than are read: the count byte says 20, records follow.
  const u32 count_at = QRRL_JOINED_HEAD + 9 + 2;  // the external block (one 4-byte binary), the empty internal one
  // Checks the computed offset before the byte there is overwritten; a wrong offset would damage
  // some other field.
  ASSERT_EQ(payload[count_at], 16);
  payload[count_at] = 20;
  u8 extra[64];
  const qrrl_member m17 = member(17, "late");
  const u32 m_bytes = qrrl_write_member(&m17, extra, sizeof extra);
  for (int i = 0; i < 4; i++) payload.insert(payload.end(), extra, extra + m_bytes);
  ASSERT_TRUE(qrrl_read_joined_room(payload.data(), static_cast<u32>(payload.size()), &back));
  EXPECT_EQ(back.room_id, room.room_id);
  // member_count keeps the 20 that the server declared, while members_read says how many entries
  // of members are filled. Loops over the array must use the second.
  EXPECT_EQ(back.member_count, 20u);
  EXPECT_EQ(back.members_read, 16u);
  EXPECT_EQ(back.flags, 0x20000000u);
  EXPECT_EQ(back.external.count, 1u);
  EXPECT_EQ(std::string(back.members[15].online_id), "player_with_16ch");
  EXPECT_EQ(back.members[15].attrs.attrs[0].value, 16u);
  // The sixth member record cut in its attributes.
  const u32 member_bytes = QRRL_MEMBER_HEAD + 7;  // each with one integer attribute
  // One byte short of the end of the sixth record, so its attribute loses its last value byte.
  const u32 sixth_end = count_at + 1 + 6 * member_bytes - 1;
  // A bare attribute block keeps what came before a cut, but a room with a cut member is refused
  // as a whole.
  EXPECT_FALSE(qrrl_read_joined_room(payload.data(), sixth_end, &back));
  // The count still says 20 but the data ends after the sixteenth record. That is accepted,
  // because later members are not read.
  EXPECT_TRUE(qrrl_read_joined_room(payload.data(), count_at + 1 + 16 * member_bytes, &back));
  // Required parts missing.
  for (u32 cut : {0u, 18u, count_at - 1, count_at})
    EXPECT_FALSE(qrrl_read_joined_room(payload.data(), cut, &back)) << cut;
}

TEST_F(RelayWire, SearchRecordsMustFitWithTheirAttributes) {
  qrrl_search_record r{}, back{};
  r.room_id = 42;
  std::snprintf(r.owner_online_id, sizeof r.owner_online_id, "%s", "owner");
  r.current_members = 1;
  r.max_members = 4;
  r.flags = 0x20000000;
  r.attrs.count = 1;
  r.attrs.attrs[0].id = 0x4C;
  r.attrs.attrs[0].value = 9;
  u8 out[64];
  const u32 n = qrrl_write_search_record(&r, out, sizeof out);
  ASSERT_EQ(n, QRRL_SEARCH_HEAD + 7);
  u32 used = 0;
  // One byte less cuts the attribute, and the record is refused instead of being returned without
  // it.
  EXPECT_FALSE(qrrl_read_search_record(out, n - 1, &back, &used));
  ASSERT_TRUE(qrrl_read_search_record(out, n, &back, &used));
  // used is the size of the whole record, attributes included, which is where a following record
  // would start.
  EXPECT_EQ(used, n);
  EXPECT_EQ(back.room_id, 42u);
  EXPECT_EQ(std::string(back.owner_online_id), "owner");
  EXPECT_EQ(back.max_members, 4);
  EXPECT_EQ(back.attrs.attrs[0].value, 9u);
}

}  // namespace
