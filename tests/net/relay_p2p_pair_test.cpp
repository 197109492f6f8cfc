// One side of two runtimes playing peer-to-peer through tools/relay_server.py
// (relay_p2p_e2e.sh starts the server and two of these processes). The side meets the
// other in a room by the raw room requests, adding members to the peer table as the
// room library does, then, through the guest socket calls: a P2P datagram socket
// exchanging "velmora p2p <id> <n>" every 250 ms for up to 8 s while it pumps, and a
// 1 MiB stream from the creator to the joiner over P2P stream sockets. Without
// VELMORA_P2P_ROLE the case is skipped.
//   VELMORA_P2P_ROLE  create | join
//   VELMORA_RELAY     "port P" of the server on 127.0.0.1
//   VELMORA_P2P_PORT  the P2P port of this side (PS3_NET_P2P_PORT)
//   VELMORA_P2P_OUT   (join) the file that gets the stream's bytes
#include <cinttypes>
#include <fstream>

#include "net/qrrl_p2p.h"
#include "net/qrrl_peer.h"
#include "relay_test_util.h"

namespace {

constexpr u32 ADDR = NET_TEST_MEM + 0x000;   // a sockaddr_in
constexpr u32 FROM = NET_TEST_MEM + 0x040;   // an address out
constexpr u32 FROMLEN = NET_TEST_MEM + 0x060;
constexpr u32 POLL = NET_TEST_MEM + 0x080;   // one pollfd
constexpr u32 BUF = NET_TEST_MEM + 0x1000;   // datagrams and stream pieces (64 KiB)
constexpr u32 ERR = 0x80010200u;
constexpr u32 STREAM_BYTES = 1u << 20;
constexpr u32 MSG_DONTWAIT = 0x80;

void put_addr(const u8 ip[4], u16 port, u16 virtual_port) {
  for (u32 i = 0; i < 16; i++) kit_write8(ADDR + i, 0);
  kit_write8(ADDR, 16);
  kit_write8(ADDR + 1, 2);
  kit_write16(ADDR + 2, port);
  kit_write_bytes(ADDR + 4, ip, 4);
  kit_write16(ADDR + 8, virtual_port);
}

i32 p2p_socket(i32 type) {
  const i32 s = sys_net_bnet_socket(2, type, 0);
  const u8 any[4] = {};
  put_addr(any, 0, 1);
  EXPECT_EQ(sys_net_bnet_bind(s, ADDR, 16), 0);
  return s;
}

// The other member as the room gave it.
struct other_member {
  std::mutex lock;
  u32 user = 0;
  u8 ipv4[4] = {};
  u16 port = 0;
};
other_member g_other;

void note_member(const qrrl_member& m) {
  qrrl_peer_add(m.user_id, m.ipv4, m.port);  // what the room library does for every member
  std::lock_guard<std::mutex> hold(g_other.lock);
  if (m.user_id == g_other.user || g_other.user != 0) return;
  g_other.user = m.user_id;
  std::memcpy(g_other.ipv4, m.ipv4, 4);
  g_other.port = m.port;
}
bool other_known(u8 ip[4], u16* port) {
  std::lock_guard<std::mutex> hold(g_other.lock);
  std::memcpy(ip, g_other.ipv4, 4);
  *port = g_other.port;
  return g_other.user != 0;
}

// Replies of the room requests, kept for the test's thread.
std::mutex g_reply_lock;
std::vector<std::pair<u8, bytes>> g_replies;
void keep_reply(u64, const qrrl_frame* f) {
  std::lock_guard<std::mutex> hold(g_reply_lock);
  g_replies.emplace_back(f->type, bytes(f->payload, f->payload + f->length));
}
u32 g_own_user = 0;
void room_push(const qrrl_frame* f) {
  qrrl_member m;
  u32 used = 0;
  if (f->type == 0xA1 && f->length > 8 && qrrl_read_member(f->payload + 8, f->length - 8, &m, &used) &&
      m.user_id != g_own_user)
    note_member(m);
}

class RelayP2pPair : public NetTest {
 protected:
  i32 dgram_ = -1, listener_ = -1;
  bool join_ = false;
  std::string id_;

  // One round of the game's loop: the callback check (the pump), every datagram waiting
  // (MSG_DONTWAIT), and on the joiner the listening socket's poll of 0 ms. The first
  // datagram received is printed; true once the listener is readable.
  bool step(bool* got_datagram) {
    qrrl_pump();
    for (;;) {
      kit_write32(FROMLEN, 16);
      const i32 n = sys_net_bnet_recvfrom(dgram_, BUF, 1024, MSG_DONTWAIT, FROM, FROMLEN);
      if (n < 0) break;
      if (*got_datagram) continue;
      *got_datagram = true;
      std::string text(static_cast<std::size_t>(n), '\0');
      kit_read_bytes(BUF, text.data(), static_cast<u32>(n));
      std::printf("[p2p-pair] datagram from %u.%u.%u.%u:%u \"%s\"\n", kit_read8(FROM + 4), kit_read8(FROM + 5),
                  kit_read8(FROM + 6), kit_read8(FROM + 7), kit_read16(FROM + 2), text.c_str());
    }
    if (listener_ < 0) return false;
    kit_write32(POLL, static_cast<u32>(listener_));
    kit_write16(POLL + 4, 1);  // POLLIN
    kit_write16(POLL + 6, 0);
    return sys_net_bnet_poll(POLL, 1, 0) > 0 && (kit_read16(POLL + 6) & 1) != 0;
  }

  // Pumps until the reply of `sequence` came (at most 10 s): its type and payload.
  static std::pair<u8, bytes> wait_reply(u32 sequence) {
    EXPECT_NE(sequence, 0u);
    for (int i = 0; i < 1000; i++) {
      qrrl_pump();
      {
        std::lock_guard<std::mutex> hold(g_reply_lock);
        if (!g_replies.empty()) {
          auto r = g_replies.front();
          g_replies.erase(g_replies.begin());
          return r;
        }
      }
      host_sleep_ms(10);
    }
    return {0, {}};
  }

  void meet_in_a_room() {
    qrrl_set_room_hook(room_push);
    qrrl_joined_room room{};
    if (!join_) {
      const u8 create[] = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // 2 members, flags 0, three empty blocks
      auto r = wait_reply(qrrl_request(16, create, sizeof create, keep_reply, 0));
      ASSERT_EQ(r.first, 0x90);
      ASSERT_TRUE(qrrl_read_joined_room(r.second.data(), static_cast<u32>(r.second.size()), &room));
    } else {
      u64 room_id = 0;
      for (int tries = 0; tries < 100 && room_id == 0; tries++) {
        const u8 search[4] = {0, 0, 0, 100};
        auto r = wait_reply(qrrl_request(17, search, sizeof search, keep_reply, 0));
        qrrl_search_record rec;
        u32 used = 0;
        if (r.first == 0x91 && r.second.size() > QRRL_SEARCH_FIRST &&
            qrrl_read_search_record(r.second.data() + QRRL_SEARCH_FIRST,
                                    static_cast<u32>(r.second.size()) - QRRL_SEARCH_FIRST, &rec, &used))
          room_id = rec.room_id;
        else
          host_sleep_ms(100);
      }
      ASSERT_NE(room_id, 0u) << "the creator's room never appeared";
      u8 join[10] = {};
      qrrl_put64(join, room_id);
      auto r = wait_reply(qrrl_request(18, join, sizeof join, keep_reply, 0));
      ASSERT_EQ(r.first, 0x90);
      ASSERT_TRUE(qrrl_read_joined_room(r.second.data(), static_cast<u32>(r.second.size()), &room));
    }
    for (u32 i = 0; i < room.members_read; i++)
      if (room.members[i].user_id != g_own_user) note_member(room.members[i]);
  }
};

TEST_F(RelayP2pPair, OneSide) {
  // Copies: setting a variable may move the environment (msvcrt), and what getenv gave
  // with it.
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  const std::string role = env("VELMORA_P2P_ROLE"), relay = env("VELMORA_RELAY"), p2p_port = env("VELMORA_P2P_PORT");
  const std::string stream_out = env("VELMORA_P2P_OUT");
  if (role.empty() || relay.size() <= 5) GTEST_SKIP() << "run by relay_p2p_e2e.sh";
  join_ = role == "join";
  id_ = join_ ? "joiner" : "creator";
  host_env_set("PS3_NP_ONLINE_ID", id_.c_str());
  host_env_set("PS3_NET_ONLINE", "1");
  host_env_set("QRRL_SERVER", ("127.0.0.1:" + relay.substr(5)).c_str());
  if (!p2p_port.empty()) host_env_set("PS3_NET_P2P_PORT", p2p_port.c_str());
  net_reset();
  get().sleep_for_real = true;

  dgram_ = p2p_socket(6);
  if (join_) {
    listener_ = p2p_socket(10);
    ASSERT_EQ(sys_net_bnet_listen(listener_, 4), 0);
  }
  ASSERT_EQ(qrrl_connect("NPWR00000_00"), 0u);
  {
    std::lock_guard<std::mutex> hold(qrrl_relay_lock());
    g_own_user = qrrl_connection_held()->user_id;
  }
  // A second of pumping, so that the server has seen the P2P socket before the room
  // gives its address out.
  bool got = false;
  for (int i = 0; i < 100; i++) {
    step(&got);
    host_sleep_ms(10);
  }
  meet_in_a_room();
  u8 other[4];
  u16 other_port = 0;
  for (int i = 0; i < 1000 && !other_known(other, &other_port); i++) {
    step(&got);
    host_sleep_ms(10);
  }
  ASSERT_TRUE(other_known(other, &other_port)) << "the other member never came";

  // The exchange: a datagram every 250 ms for up to 8 s (two seconds more once one came).
  bool readable = false;
  u32 sent = 0, after = 0;
  for (u64 start = net_tick_ms(), next = start; net_tick_ms() < start + 8000 && after < 8;) {
    if (net_tick_ms() >= next) {
      const std::string text = "velmora p2p " + id_ + " " + std::to_string(sent++);
      kit_write_bytes(BUF, text.data(), static_cast<u32>(text.size()));
      put_addr(other, other_port, 1);
      EXPECT_EQ(sys_net_bnet_sendto(dgram_, BUF, static_cast<u32>(text.size()), 0, ADDR, 16),
                static_cast<i32>(text.size()));
      next += 250;
      if (got) after++;
    }
    readable = step(&got) || readable;
    host_sleep_ms(10);
  }
  EXPECT_TRUE(got) << "no datagram from the other side";

  if (!join_) {
    const i32 s = sys_net_bnet_socket(2, 10, 0);
    put_addr(other, other_port, 0);
    ASSERT_EQ(sys_net_bnet_connect(s, ADDR, 16), 0);
    for (u32 at = 0; at < STREAM_BYTES;) {
      const u32 n = std::min<u32>(STREAM_BYTES - at, 0x10000);
      for (u32 i = 0; i < n; i++) kit_write8(BUF + i, static_cast<u8>((at + i) * 13));
      const i32 r = sys_net_bnet_send(s, BUF, n, 0);
      ASSERT_GT(r, 0);
      at += static_cast<u32>(r);  // a short send: the rest goes next round
    }
    EXPECT_EQ(sys_net_bnet_close(s), 0);
  } else {
    for (u64 start = net_tick_ms(); !readable && net_tick_ms() < start + 20000; host_sleep_ms(10))
      readable = step(&got);
    ASSERT_TRUE(readable) << "no stream offered";
    const i32 s = sys_net_bnet_accept(listener_, FROM, FROMLEN);
    ASSERT_GT(s, 0);
    std::ofstream out(stream_out, std::ios::binary);
    u32 total = 0, fnv = 0x811C9DC5u;
    for (u64 start = net_tick_ms(); net_tick_ms() < start + 20000;) {
      const i32 n = sys_net_bnet_recv(s, BUF, 0x10000, 0);
      if (n <= 0 || static_cast<u32>(n) >= ERR) break;
      std::vector<char> piece(static_cast<std::size_t>(n));
      kit_read_bytes(BUF, piece.data(), static_cast<u32>(n));
      for (char c : piece) fnv = (fnv ^ static_cast<u8>(c)) * 16777619u;
      out.write(piece.data(), n);
      total += static_cast<u32>(n);
    }
    std::printf("[p2p-pair] stream %u bytes fnv 0x%08X\n", total, fnv);
    EXPECT_EQ(total, STREAM_BYTES);
    sys_net_bnet_close(s);
  }
  std::printf("[p2p-pair] done\n");
  // The other side may still be receiving the last datagrams.
  for (int i = 0; i < 50; i++) {
    step(&got);
    host_sleep_ms(10);
  }
}

}  // namespace
