// The socket layer against python3 peers on 127.0.0.1 (tools/fixtures/net_peer.py): a
// UDP echo, a TCP echo and a TCP listener that resets each connection. The peers run
// only under net_peers_e2e.sh, which starts them, passes their ports in
// VELMORA_NET_PEERS ("udp P tcp P close P") and stops them by process id; without it
// these cases skip.
#include <sstream>

#include "net_test_util.h"

namespace {

constexpr u32 ADDR = NET_TEST_MEM + 0x000;
constexpr u32 OUT = NET_TEST_MEM + 0x040;
constexpr u32 OUTLEN = NET_TEST_MEM + 0x060;
constexpr u32 POLL = NET_TEST_MEM + 0x080;
constexpr u32 DATA = NET_TEST_MEM + 0x10000;   // what is sent
constexpr u32 BACK = NET_TEST_MEM + 0x40000;   // what comes back
constexpr u32 ERR = 0x80010200u;

u32 net(const char* name, std::initializer_list<u64> args = {}) {
  return lo32(hle_test_call(ppu_hle_nid_from_name(name), args));
}

void put_addr(u32 at, u16 port) {
  const u8 a[16] = {16, 2, static_cast<u8>(port >> 8), static_cast<u8>(port), 127, 0, 0, 1};
  kit_write_bytes(at, a, 16);
}

class HostPeers : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    const char* peers = std::getenv("VELMORA_NET_PEERS");
    if (peers == nullptr) GTEST_SKIP() << "no peers: net_peers_e2e.sh runs these";
    std::istringstream in(peers);
    std::string name;
    u32 port = 0;
    while (in >> name >> port) ports_[name] = static_cast<u16>(port);
    ASSERT_EQ(ports_.size(), 3u) << peers;
  }
  std::map<std::string, u16> ports_;
};

TEST_F(HostPeers, DatagramsComeBackFromTheEchoPeer) {
  const i32 s = static_cast<i32>(net("sys_net_bnet_socket", {2, 2, 0}));
  ASSERT_GT(s, 0);
  for (const char* text : {"velmora 1", "velmora 2"}) {
    kit_write_string(DATA, text);
    put_addr(ADDR, ports_["udp"]);
    ASSERT_EQ(net("sys_net_bnet_sendto", {static_cast<u64>(s), DATA, 9, 0, ADDR, 16}), 9u);
    kit_write32(POLL, static_cast<u32>(s));
    kit_write32(POLL + 4, 0x00010000);
    ASSERT_EQ(net("sys_net_bnet_poll", {POLL, 1, 5000}), 1u);
    EXPECT_EQ(kit_read16(POLL + 6), 1u);
    ASSERT_EQ(net("sys_net_bnet_recvfrom", {static_cast<u64>(s), BACK, 64, 0, OUT, OUTLEN}), 9u);
    EXPECT_EQ(kit_read_string(BACK, 9), text);
    EXPECT_EQ(kit_read16(OUT + 2), ports_["udp"]);
    EXPECT_EQ(kit_read32(OUT + 4), 0x7F000001u);
  }
}

TEST_F(HostPeers, AStreamComesBackWholeAfterTheSendingSideShutsDown) {
  const i32 s = static_cast<i32>(net("sys_net_bnet_socket", {2, 1, 6}));
  put_addr(ADDR, ports_["tcp"]);
  ASSERT_EQ(net("sys_net_bnet_connect", {static_cast<u64>(s), ADDR, 16}), 0u);
  constexpr u32 TOTAL = 0x20000, PIECE = 4096;
  for (u32 i = 0; i < TOTAL; i++) kit_write8(DATA + i, static_cast<u8>(i * 7));
  for (u32 at = 0; at < TOTAL;) {
    const u32 n = net("sys_net_bnet_send", {static_cast<u64>(s), DATA + at, PIECE, 0});
    ASSERT_LT(n, 0x80000000u) << std::hex << n;
    at += n;
  }
  ASSERT_EQ(net("sys_net_bnet_shutdown", {static_cast<u64>(s), 1}), 0u);
  u32 got = 0;
  for (u32 round = 0; round < 100000; round++) {
    const u32 n = net("sys_net_bnet_recv", {static_cast<u64>(s), BACK + got, TOTAL + 1 - got, 0});
    ASSERT_LT(n, 0x80000000u) << std::hex << n;
    if (n == 0) break;
    got += n;
  }
  ASSERT_EQ(got, TOTAL);
  for (u32 i = 0; i < TOTAL; i++) ASSERT_EQ(kit_read8(BACK + i), static_cast<u8>(i * 7)) << i;
  EXPECT_EQ(net("sys_net_bnet_close", {static_cast<u64>(s)}), 0u);
}

// A send to a peer that reset the connection fails with ECONNRESET or EPIPE, and the
// process lives on (no signal).
TEST_F(HostPeers, SendingToAPeerThatClosedFailsAndThePipeSignalNeverComes) {
  const i32 s = static_cast<i32>(net("sys_net_bnet_socket", {2, 1, 6}));
  put_addr(ADDR, ports_["close"]);
  ASSERT_EQ(net("sys_net_bnet_connect", {static_cast<u64>(s), ADDR, 16}), 0u);
  // The reset arrives: the receive ends (0 or ECONNRESET).
  const u32 r = net("sys_net_bnet_recv", {static_cast<u64>(s), BACK, 16, 0});
  EXPECT_TRUE(r == 0 || r == (ERR | 54)) << std::hex << r;
  u32 failed = 0;
  for (u32 i = 0; i < 64 && failed == 0; i++) {
    const u32 n = net("sys_net_bnet_send", {static_cast<u64>(s), DATA, 4096, 0});
    if (n >= 0x80000000u) failed = n;
  }
  EXPECT_TRUE(failed == (ERR | 54) || failed == (ERR | 32)) << std::hex << failed;
  EXPECT_TRUE(sys_net_errno() == 54 || sys_net_errno() == 32) << sys_net_errno();
}

}  // namespace
