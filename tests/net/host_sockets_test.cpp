// The socket layer over host sockets, driven as the game drives it: through the
// dispatcher by the main-registry names and, online, by the game's export NIDs, with
// guest memory for buffers and addresses. Every socket is on 127.0.0.1; the peers are
// the cases' own guest sockets (the python3 peers are in host_peers_test.cpp).
#include <climits>
#include <set>
#include <thread>

#include "net/net_internal.h"
#include "net_test_util.h"

namespace {

// Drives the guest socket calls end to end and checks return values, errno and the bytes left in
// guest memory. The cases reach the layer through net(), which keeps the low 32 bits of the
// answer, or through OnlineSockets::game(), which keeps all 64. They share fixed scratch areas:
// addresses go in at ADDR and come out at OUT, options and records pass through VALUE, and data
// through BUF. bound() rewrites ADDR and port_of() rewrites OUT, so a case fills ADDR after its
// last bound() and reads OUT before its next port_of(). Cases that depend on an environment
// variable set it first and then call net_reset().
constexpr u32 ADDR = NET_TEST_MEM + 0x000;   // a sockaddr_in the case fills
constexpr u32 OUT = NET_TEST_MEM + 0x040;    // an address out
constexpr u32 OUTLEN = NET_TEST_MEM + 0x060; // its length word
constexpr u32 VALUE = NET_TEST_MEM + 0x080;  // option values, time values
constexpr u32 TEXT = NET_TEST_MEM + 0x100;   // guest texts
constexpr u32 BUF = NET_TEST_MEM + 0x1000;   // data
// An error answer is this base with the BSD errno in its low byte: errno 9 gives 0x80010209, and
// errno 35 (0x23) gives the 0x80010223 that some cases spell out.
constexpr u32 ERR = 0x80010200u;

// A main-registry socket call by its firmware name; the low word of r3.
u32 net(const char* name, std::initializer_list<u64> args = {}) {
  // Cutting to 32 bits drops the sign extension of error answers, so they compare equal to ERR |
  // n; the online cases check the upper half.
  return lo32(hle_test_call(ppu_hle_nid_from_name(name), args));
}
// The cast to i32 makes an error answer negative (0x8001020C is below zero), so a positive value
// means a usable id.
i32 sock(u32 type = 2, u32 protocol = 0) { return static_cast<i32>(net("sys_net_bnet_socket", {2, type, protocol})); }

// Writes the 16-byte BSD form: a length byte of 16, family 2, the port in big-endian order at 2,
// the IPv4 address at 4 and the virtual port at 8. The virtual port matters only to the P2P socket
// types; plain sockets leave it 0.
void put_addr(u32 at, const u8 ip[4], u16 port, u16 virtual_port = 0) {
  for (u32 i = 0; i < 16; i++) kit_write8(at + i, 0);
  kit_write8(at, 16);
  kit_write8(at + 1, 2);
  kit_write16(at + 2, port);
  kit_write_bytes(at + 4, ip, 4);
  kit_write16(at + 8, virtual_port);
}
constexpr u8 LOOPBACK[4] = {127, 0, 0, 1};

// The port a socket is bound to, through getsockname.
u16 port_of(i32 s) {
  // Overwrites OUT and OUTLEN, so an address that an earlier call left there has to be read before
  // this runs.
  EXPECT_EQ(net("sys_net_bnet_getsockname", {static_cast<u64>(s), OUT, OUTLEN}), 0u);
  return kit_read16(OUT + 2);
}
// A socket bound to 127.0.0.1 on a free port.
i32 bound(u32 type) {
  // Streams (type 1) are opened with protocol 6, TCP; other types pass 0.
  const i32 s = sock(type, type == 1 ? 6 : 0);
  // Port 0 lets the host pick a free port, and port_of() then finds out which. ADDR still holds
  // port 0 afterwards, so it has to be filled again before it can serve as a destination.
  put_addr(ADDR, LOOPBACK, 0);
  EXPECT_EQ(net("sys_net_bnet_bind", {static_cast<u64>(s), ADDR, 16}), 0u);
  return s;
}
// A loopback port nobody listens on (bound once, then closed).
u16 free_port(u32 type) {
  // UDP and TCP have separate port spaces, so the caller passes the type it is going to use the
  // port with.
  const i32 s = bound(type);
  const u16 p = port_of(s);
  net("sys_net_bnet_close", {static_cast<u64>(s)});
  return p;
}

class HostSockets : public NetTest {
 protected:
  void TearDown() override {
    // The environment belongs to the whole process, so a trace switch left on would add lines to
    // the output that later cases compare.
    host_env_unset("PS3_NET_TRACE");
    NetTest::TearDown();
  }
};

TEST_F(HostSockets, IdsRunFromOneTo127ThenTheTableIsFull) {
  std::vector<i32> ids;
  const std::string out = output_of([&] {
    for (int i = 0; i < 127; i++) ids.push_back(sock());
  });
  // Ids start at 1, so id 0 is not a socket; other cases use it as a bad id.
  for (int i = 0; i < 127; i++) ASSERT_EQ(ids[i], i + 1);
  EXPECT_HAS(out, "[sys_net] socket(2, 2, 0) -> 1\n");
  // The table is full at 127 sockets, and the 128th gets 12, ENOMEM.
  EXPECT_EQ(static_cast<u32>(sock()), ERR | 12);
  EXPECT_EQ(sys_net_errno(), 12u);
  // A closed id is free again, and the lowest free one is given out next.
  EXPECT_EQ(net("sys_net_bnet_close", {40}), 0u);
  // 40 is released before 7, so handing ids back in order of release would give 40 first; getting
  // 7 shows that the lowest one wins.
  EXPECT_EQ(net("sys_net_bnet_close", {7}), 0u);
  EXPECT_EQ(sock(), 7);
  EXPECT_EQ(sock(), 40);
  // Bad families and types.
  EXPECT_EQ(net("sys_net_bnet_close", {1}), 0u);
  // The two sockets above filled the table again. With one slot now free, the 22 below can only
  // come from the argument check, not from a lack of room.
  EXPECT_EQ(net("sys_net_bnet_socket", {10, 2, 0}), ERR | 22);
  EXPECT_EQ(net("sys_net_bnet_socket", {2, 3, 0}), ERR | 22);
}

TEST_F(HostSockets, EveryCallChecksItsIdFirst) {
  // An id that was valid once: it lies inside the range but its slot is empty, unlike 0 and 128,
  // which lie just outside either end.
  const i32 closed = sock();
  net("sys_net_bnet_close", {static_cast<u64>(closed)});
  const char* calls[] = {"sys_net_bnet_close",      "sys_net_bnet_bind",        "sys_net_bnet_listen",
                         "sys_net_bnet_accept",     "sys_net_bnet_connect",     "sys_net_bnet_shutdown",
                         "sys_net_bnet_send",       "sys_net_bnet_sendto",      "sys_net_bnet_recv",
                         "sys_net_bnet_recvfrom",   "sys_net_bnet_setsockopt",  "sys_net_bnet_getsockopt",
                         "sys_net_bnet_getsockname", "sys_net_bnet_getpeername"};
  // The 14 calls get the same argument list although it doesn't suit them all (listen would get an
  // address as its backlog). That is harmless only because the id is looked at before anything
  // else.
  for (const char* c : calls)
    for (const u64 id : std::initializer_list<u64>{0, 128, static_cast<u64>(closed), 0xFFFFFFFF}) {
      // Cleared before each call, or the 9 left by the previous call would satisfy the check
      // below.
      sys_net_set_errno(0);
      EXPECT_EQ(net(c, {id, ADDR, 16, 0, ADDR, 16}), ERR | 9) << c << " " << id;
      EXPECT_EQ(sys_net_errno(), 9u);
    }
}

TEST_F(HostSockets, TwoThreadsCreatingAtOnceNeverShareAnId) {
  // Each thread fills its own vector, so only the socket table is contended, and the join comes
  // before either result is read.
  std::vector<i32> a, b;
  {
    std::thread t([&] {
      for (int i = 0; i < 63; i++) a.push_back(sock());
    });
    for (int i = 0; i < 63; i++) b.push_back(sock());
    t.join();
  }
  // 63 + 63 = 126 stays under the limit of 127, so no call fails for lack of room. A set of 126
  // members means no id was given twice, and a range of 1 to 126 means none was skipped.
  std::set<i32> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), 126u);
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), 126);
}

TEST_F(HostSockets, DatagramsCarryTheirSourceAddress) {
  {
    const i32 rx = bound(2), tx = bound(2);
    const u16 rx_port = port_of(rx), tx_port = port_of(tx);
    kit_write_string(BUF, "velmora");
    put_addr(ADDR, LOOPBACK, rx_port);
    EXPECT_EQ(net("sys_net_bnet_sendto", {static_cast<u64>(tx), BUF, 7, 0, ADDR, 16}), 7u);
    // Filled with 0xEE so that the eight zero bytes at the end of the expected address prove that
    // the call wrote all 16 bytes.
    for (u32 i = 0; i < 16; i++) kit_write8(OUT + i, 0xEE);
    // The length word goes in as 0, yet the full address is still written and the word becomes 16:
    // it is an output here, not a limit on the copy.
    kit_write32(OUTLEN, 0);
    EXPECT_EQ(net("sys_net_bnet_recvfrom", {static_cast<u64>(rx), BUF + 0x100, 64, 0, OUT, OUTLEN}), 7u);
    EXPECT_EQ(kit_read_string(BUF + 0x100, 7), "velmora");
    const u8 want[16] = {16, 2, static_cast<u8>(tx_port >> 8), static_cast<u8>(tx_port), 127, 0, 0, 1};
    u8 got[16];
    kit_read_bytes(OUT, got, 16);
    EXPECT_EQ(std::vector<u8>(got, got + 16), std::vector<u8>(want, want + 16));
    EXPECT_EQ(kit_read32(OUTLEN), 16u);
  }
}

TEST_F(HostSockets, GuestRangesPastTheTopOfTheSpaceAnswerEfaultAndLoseNothing) {
  {
    const i32 rx = bound(2), tx = bound(2);
    put_addr(ADDR, LOOPBACK, port_of(rx));
    // 0xFFFFFF00 + 0x200 runs 0x100 bytes past the 32-bit space; in the next call the address at
    // 0xFFFFFFF8 runs 8 bytes past it.
    EXPECT_EQ(net("sys_net_bnet_sendto", {static_cast<u64>(tx), 0xFFFFFF00u, 0x200, 0, ADDR, 16}), ERR | 14);
    EXPECT_EQ(net("sys_net_bnet_sendto", {static_cast<u64>(tx), BUF, 4, 0, 0xFFFFFFF8u, 16}), ERR | 14);
    // This valid datagram stays queued through the four failing receives. The 4 returned by the
    // last recvfrom shows that none of them consumed it; without it that blocking call would hang.
    EXPECT_EQ(net("sys_net_bnet_sendto", {static_cast<u64>(tx), BUF, 4, 0, ADDR, 16}), 4u);
    // The receive's buffer, address and length word are checked before the datagram is taken.
    EXPECT_EQ(net("sys_net_bnet_recvfrom", {static_cast<u64>(rx), 0xFFFFFFF0u, 64, 0, 0, 0}), ERR | 14);
    EXPECT_EQ(net("sys_net_bnet_recvfrom", {static_cast<u64>(rx), BUF, 64, 0, 0xFFFFFFF8u, 0}), ERR | 14);
    // The four-byte length word at 0xFFFFFFFE would end 2 bytes past the top, so it is
    // range-checked like the larger buffers.
    EXPECT_EQ(net("sys_net_bnet_recvfrom", {static_cast<u64>(rx), BUF, 64, 0, OUT, 0xFFFFFFFEu}), ERR | 14);
    EXPECT_EQ(net("sys_net_bnet_recv", {static_cast<u64>(rx), 0xFFFFFFFFu, 2, 0}), ERR | 14);
    EXPECT_EQ(sys_net_errno(), 14u);
    EXPECT_EQ(net("sys_net_bnet_recvfrom", {static_cast<u64>(rx), BUF, 64, 0, OUT, OUTLEN}), 4u);
    EXPECT_EQ(net("sys_net_bnet_bind", {static_cast<u64>(tx), 0xFFFFFFF4u, 16}), ERR | 14);
    // A null address is a bad argument (22, EINVAL), not a bad range (14, EFAULT).
    EXPECT_EQ(net("sys_net_bnet_bind", {static_cast<u64>(tx), 0, 16}), ERR | 22);
    EXPECT_EQ(net("sys_net_bnet_connect", {static_cast<u64>(tx), 0, 16}), ERR | 22);
  }
}

TEST_F(HostSockets, ConnectionErrorsCarryTheirBsdNumbers) {
  {
    // A closed port refuses.
    const u16 closed = free_port(1);
    // The socket is blocking, so the refusal (61, ECONNREFUSED) comes back from connect itself
    // rather than from a later call.
    const i32 c = sock(1, 6);
    put_addr(ADDR, LOOPBACK, closed);
    EXPECT_EQ(net("sys_net_bnet_connect", {static_cast<u64>(c), ADDR, 16}), ERR | 61);
    EXPECT_EQ(sys_net_errno(), 61u);
    // A non-blocking connect is under way.
    const i32 listener = bound(1);
    EXPECT_EQ(net("sys_net_bnet_listen", {static_cast<u64>(listener), 4}), 0u);
    const i32 nb = sock(1, 6);
    kit_write32(VALUE, 1);
    // Option 0x1100 at level 0xFFFF is the non-blocking switch; a word of 1 turns it on.
    EXPECT_EQ(net("sys_net_bnet_setsockopt", {static_cast<u64>(nb), 0xFFFF, 0x1100, VALUE, 4}), 0u);
    put_addr(ADDR, LOOPBACK, port_of(listener));
    // 36 is EINPROGRESS: a non-blocking connect answers this even though the listener is on the
    // same machine.
    EXPECT_EQ(net("sys_net_bnet_connect", {static_cast<u64>(nb), ADDR, 16}), ERR | 36);
    EXPECT_EQ(sys_net_errno(), 36u);
    // MSG_DONTWAIT on an empty blocking socket would block.
    const i32 empty = bound(2);
    EXPECT_EQ(net("sys_net_bnet_recv", {static_cast<u64>(empty), BUF, 64, 0x80}), 0x80010223u);
    EXPECT_EQ(net("sys_net_bnet_recvfrom", {static_cast<u64>(empty), BUF, 64, 0x80, OUT, OUTLEN}), 0x80010223u);
    EXPECT_EQ(sys_net_errno(), 35u);
  }
}

TEST_F(HostSockets, AcceptGivesTheListenersModeToTheHostSocketAndTheSlot) {
  {
    for (const u32 nonblocking : {1u, 0u}) {
      const i32 listener = bound(1);
      // Set on the listener before the accept, since the accepted socket takes over the mode the
      // listener has at that moment.
      kit_write32(VALUE, nonblocking);
      net("sys_net_bnet_setsockopt", {static_cast<u64>(listener), 0xFFFF, 0x1100, VALUE, 4});
      ASSERT_EQ(net("sys_net_bnet_listen", {static_cast<u64>(listener), 4}), 0u);
      const i32 client = sock(1, 6);
      put_addr(ADDR, LOOPBACK, port_of(listener));
      // A blocking connect returns once the handshake is done, with the connection waiting in the
      // backlog. That is why the accept below finds it even when the listener is non-blocking.
      ASSERT_EQ(net("sys_net_bnet_connect", {static_cast<u64>(client), ADDR, 16}), 0u);
      const i32 conn = static_cast<i32>(net("sys_net_bnet_accept", {static_cast<u64>(listener), OUT, OUTLEN}));
      ASSERT_GT(conn, 0) << nonblocking;
      // Read first, because port_of() on the next line writes its own answer over OUT.
      const u16 peer = kit_read16(OUT + 2);
      EXPECT_EQ(peer, port_of(client));
      kit_write32(VALUE, 0xEE);
      // Reads the mode kept in the guest slot. The receives below test the host socket behind it,
      // which could differ if only one of the two were set.
      EXPECT_EQ(net("sys_net_bnet_getsockopt", {static_cast<u64>(conn), 0xFFFF, 0x1100, VALUE, OUTLEN}), 0u);
      EXPECT_EQ(kit_read32(VALUE), nonblocking);
      if (nonblocking != 0) {
        // A plain receive on it answers at once: the host socket is non-blocking too.
        EXPECT_EQ(net("sys_net_bnet_recv", {static_cast<u64>(conn), BUF, 16, 0}), 0x80010223u);
      } else {
        // On the blocking connection a plain receive with nothing queued would wait forever, so
        // data is sent before it.
        kit_write_string(BUF, "abc");
        EXPECT_EQ(net("sys_net_bnet_send", {static_cast<u64>(client), BUF, 3, 0}), 3u);
        EXPECT_EQ(net("sys_net_bnet_recv", {static_cast<u64>(conn), BUF + 16, 3, 0x40}), 3u);
      }
      // An empty non-blocking listener would block.
      if (nonblocking != 0) {
        EXPECT_EQ(net("sys_net_bnet_accept", {static_cast<u64>(listener), 0, 0}), 0x80010223u);
      }
    }
  }
}

TEST_F(HostSockets, P2pDatagramsUseTheP2pPortAndReportTheVirtualPort) {
  // Picked before the variable is set; the net_reset() that follows makes the layer start over
  // with the new port and an empty table, which is why the log below shows id 1.
  const u16 p2p = free_port(2);
  host_env_set("PS3_NET_P2P_PORT", std::to_string(p2p).c_str());
  net_reset();
  const std::string out = output_of([&] {
    const i32 s = sock(6);
    // Port 9000 and the loopback address are not what gets bound: the host socket takes the P2P
    // port on any address. Only the virtual port, 3, is kept from this request.
    put_addr(ADDR, LOOPBACK, 9000, 3);
    EXPECT_EQ(net("sys_net_bnet_bind", {static_cast<u64>(s), ADDR, 16}), 0u);
    EXPECT_EQ(port_of(s), p2p);
    EXPECT_EQ(kit_read32(OUT + 4), 0u);  // INADDR_ANY
    // The first P2P datagram socket to bind becomes the one the relay client sends through.
    EXPECT_EQ(sys_net_relay_udp_id(), s);
    const i32 tx = bound(2);
    put_addr(ADDR, LOOPBACK, p2p);
    // A relay datagram is the relay client's: without a connection it is swallowed.
    kit_write_bytes(BUF, "QRRL\x01", 5);
    EXPECT_EQ(net("sys_net_bnet_sendto", {static_cast<u64>(tx), BUF, 5, 0, ADDR, 16}), 5u);
    kit_write_string(BUF, "game");
    EXPECT_EQ(net("sys_net_bnet_sendto", {static_cast<u64>(tx), BUF, 4, 0, ADDR, 16}), 4u);
    // Had the relay datagram been passed on, this would return its 5 bytes. The 4 shows that the
    // receive skipped it and went on to the next one.
    EXPECT_EQ(net("sys_net_bnet_recvfrom", {static_cast<u64>(s), BUF + 0x100, 64, 0, OUT, OUTLEN}), 4u);
    EXPECT_EQ(kit_read_string(BUF + 0x100, 4), "game");
    // The sender is a plain socket and gave no virtual port; the 3 is the one the receiving socket
    // was bound with.
    EXPECT_EQ(kit_read16(OUT + 8), 3u);
  });
  EXPECT_HAS(out, "[sys_net] bind(1, 0.0.0.0:" + std::to_string(p2p) + ", p2p)\n");
  // The sender's ordinary bind must not be logged, or treated, as a P2P one.
  EXPECT_LACKS(out, "bind(2, 127.0.0.1:0, p2p)");
}

TEST_F(HostSockets, RecvfromOnAP2pSocketReportsItsOwnVirtualPort) {
  const u16 p2p = free_port(2);
  host_env_set("PS3_NET_P2P_PORT", std::to_string(p2p).c_str());
  net_reset();
  {
    const i32 s = sock(6);
    put_addr(ADDR, LOOPBACK, 9000, 3);
    ASSERT_EQ(net("sys_net_bnet_bind", {static_cast<u64>(s), ADDR, 16}), 0u);
    const i32 tx = bound(2);
    const u16 tx_port = port_of(tx);
    put_addr(ADDR, LOOPBACK, p2p);
    EXPECT_EQ(net("sys_net_bnet_sendto", {static_cast<u64>(tx), BUF, 8, 0, ADDR, 16}), 8u);
    EXPECT_EQ(net("sys_net_bnet_recvfrom", {static_cast<u64>(s), BUF, 64, 0, OUT, OUTLEN}), 8u);
    // The real source address and port stay intact; only the field at 8 is filled from the
    // receiving socket's own binding.
    EXPECT_EQ(kit_read16(OUT + 2), tx_port);
    EXPECT_EQ(kit_read32(OUT + 4), 0x7F000001u);
    EXPECT_EQ(kit_read16(OUT + 8), 3u);
  }
}

TEST_F(HostSockets, ClosingTheRelaySocketHandsTheRoleToTheNextP2pBind) {
  const u16 p2p = free_port(2);
  host_env_set("PS3_NET_P2P_PORT", std::to_string(p2p).c_str());
  net_reset();
  {
    const i32 rx = bound(2);
    const u16 rx_port = port_of(rx);
    const i32 first = sock(6);
    put_addr(ADDR, LOOPBACK, 1, 1);
    ASSERT_EQ(net("sys_net_bnet_bind", {static_cast<u64>(first), ADDR, 16}), 0u);
    EXPECT_EQ(sys_net_relay_udp_id(), first);
    const u8 hello[3] = {'h', 'i', '!'};
    // Goes out through the P2P socket without naming it. The answer is the byte count, or -1 when
    // no socket holds the role.
    EXPECT_EQ(sys_net_relay_udp_send(hello, 3, LOOPBACK, rx_port), 3);
    EXPECT_EQ(net("sys_net_bnet_recv", {static_cast<u64>(rx), BUF, 16, 0}), 3u);
    EXPECT_EQ(net("sys_net_bnet_close", {static_cast<u64>(first)}), 0u);
    // Closing leaves the role empty rather than looking for an heir; it is filled again by the
    // next P2P bind.
    EXPECT_EQ(sys_net_relay_udp_id(), -1);
    EXPECT_EQ(sys_net_relay_udp_send(hello, 3, LOOPBACK, rx_port), -1);
    const i32 second = sock(6);
    // ADDR still holds the address written for the first socket. The bind also needs the P2P port,
    // which the close above has released.
    ASSERT_EQ(net("sys_net_bnet_bind", {static_cast<u64>(second), ADDR, 16}), 0u);
    EXPECT_EQ(sys_net_relay_udp_id(), second);
    EXPECT_EQ(sys_net_relay_udp_send(hello, 3, LOOPBACK, rx_port), 3);
    // Finalizing closes every socket and drops the relay socket with its hook.
    EXPECT_EQ(sys_net_finalize_network(), 0);
    EXPECT_EQ(sys_net_relay_udp_id(), -1);
    EXPECT_EQ(sys_net_relay_udp_send(hello, 3, LOOPBACK, rx_port), -1);
    // The id was open until the finalize, so 9 here shows that its slot was emptied; the next
    // socket then starts again at 1.
    EXPECT_EQ(net("sys_net_bnet_close", {static_cast<u64>(rx)}), ERR | 9);
    EXPECT_EQ(sock(), 1);
  }
}

TEST_F(HostSockets, OptionsMapByNameAndUnknownOnesAreIgnored) {
  // Created in this order, d is id 1 and st is id 2, and the expected log lines below name 2.
  const i32 d = sock(2), st = sock(1, 6);
  struct {
    i32 s;
    u32 option;
    u32 want;
  } types[] = {{d, 0x1008, 2}, {st, 0x1008, 1}, {d, 0x1007, 0}, {d, 0x1234, 0}};
  for (const auto& k : types) {
    // The filler value shows that a 0 was really written by the call.
    kit_write32(VALUE, 0xEEEEEEEE);
    kit_write32(OUTLEN, 0);
    EXPECT_EQ(net("sys_net_bnet_getsockopt", {static_cast<u64>(k.s), 0xFFFF, k.option, VALUE, OUTLEN}), 0u);
    EXPECT_EQ(kit_read32(VALUE), k.want) << std::hex << k.option;
    EXPECT_EQ(kit_read32(OUTLEN), 4u);
  }
  kit_write32(VALUE, 65536);
  EXPECT_EQ(net("sys_net_bnet_setsockopt", {static_cast<u64>(d), 0xFFFF, 0x1002, VALUE, 4}), 0u);
  EXPECT_EQ(net("sys_net_bnet_getsockopt", {static_cast<u64>(d), 0xFFFF, 0x1002, VALUE, 0}), 0u);
  // At least, not equal: a host may grant more than was asked, and Linux reports twice the
  // requested buffer size. The read above also shows that a null length pointer is accepted.
  EXPECT_GE(kit_read32(VALUE), 65536u);
  struct {
    i32 level;
    u32 option;
    // The expected output: null means the option is accepted silently, otherwise the option is
    // skipped with this exact line. Both kinds answer 0, so a guest can't tell them apart.
    const char* line;
  } quiet[] = {{0xFFFF, 0x1101, nullptr},
               {0xFFFF, 0x1102, nullptr},
               {0xFFFF, 0x0004, nullptr},
               {6, 1, nullptr},
               {0xFFFF, 0x1003, "[sys_net] setsockopt(2, SOL_SOCKET, 0x1003) ignored\n"},
               {6, 2, "[sys_net] setsockopt(2, level 6, 0x2) ignored\n"},
               {0, 7, "[sys_net] setsockopt(2, level 0, 0x7) ignored\n"}};
  for (const auto& k : quiet) {
    kit_write32(VALUE, 1);
    const std::string out = output_of([&] {
      EXPECT_EQ(net("sys_net_bnet_setsockopt", {static_cast<u64>(st), static_cast<u32>(k.level), k.option, VALUE, 4}), 0u);
    });
    EXPECT_EQ(out, k.line ? k.line : "") << std::hex << k.option;
  }
  // Time-outs and linger from their guest records; seconds that would overflow saturate.
  for (const i64 seconds : {0ll, 10ll, LLONG_MAX, LLONG_MIN}) {
    // The record is 16 bytes: 64-bit seconds, then 64-bit microseconds. With LLONG_MAX seconds,
    // turning them into smaller units or adding the fraction would overflow without a clamp, and
    // LLONG_MIN tests the other end.
    kit_write64(VALUE, static_cast<u64>(seconds));
    kit_write64(VALUE + 8, 999999);
    EXPECT_EQ(net("sys_net_bnet_setsockopt", {static_cast<u64>(st), 0xFFFF, 0x1006, VALUE, 16}), 0u) << seconds;
    EXPECT_EQ(net("sys_net_bnet_setsockopt", {static_cast<u64>(st), 0xFFFF, 0x1005, VALUE, 16}), 0u) << seconds;
  }
  kit_write32(VALUE, 1);
  // Two 32-bit words, the switch and the seconds. 0x10005 is 65541, too large for a 16-bit field,
  // where plain truncation would leave 5; the call has to accept it.
  kit_write32(VALUE + 4, 0x10005);
  EXPECT_EQ(net("sys_net_bnet_setsockopt", {static_cast<u64>(st), 0xFFFF, 0x80, VALUE, 8}), 0u);
}

TEST_F(HostSockets, PollMarksBadIdsInvalidWithoutWaitingAndFindsReadySockets) {
  {
    const i32 rx = bound(2), tx = bound(2);
    put_addr(ADDR, LOOPBACK, port_of(rx));
    net("sys_net_bnet_sendto", {static_cast<u64>(tx), BUF, 1, 0, ADDR, 16});
    const u32 P = BUF + 0x800;
    // One entry of each kind: the reserved id 0, a socket with a datagram waiting, a writable
    // socket, and an id above the table's 127.
    const i32 ids[4] = {0, rx, tx, 200};
    for (u32 i = 0; i < 4; i++) {
      kit_write32(P + 8 * i, static_cast<u32>(ids[i]));
      // The high half holds the events asked for (1 read, 4 write) and the low half the result.
      // The result starts as 0xFFFF so that bits left over from before the call would show.
      kit_write32(P + 8 * i + 4, i == 2 ? 0x0004FFFF : 0x0001FFFF);
    }
    // Id 0 makes the wait zero; a blocking wait would last the whole 30 s.
    EXPECT_EQ(net("sys_net_bnet_poll", {P, 4, 30000}), 4u);
    EXPECT_EQ(kit_read32(P + 4), 0x00010020u);
    EXPECT_EQ(kit_read32(P + 12), 0x00010001u);
    EXPECT_EQ(kit_read32(P + 20), 0x00040004u);
    EXPECT_EQ(kit_read32(P + 28), 0x00010020u);
    // Nothing ready and a zero wait: nothing returned.
    net("sys_net_bnet_recv", {static_cast<u64>(rx), BUF, 16, 0});
    // The datagram was taken just above. The entry still held result 1 from the previous poll, so
    // the 0 below shows that results are cleared even when nothing is ready.
    EXPECT_EQ(net("sys_net_bnet_poll", {P + 8, 1, 0}), 0u);
    EXPECT_EQ(kit_read32(P + 12), 0x00010000u);
    // 64 entries is the limit. Count and null pointer are argument errors (22), while two 8-byte
    // entries at 0xFFFFFFF8 run past the top of the space (14).
    EXPECT_EQ(net("sys_net_bnet_poll", {P, 65, 0}), ERR | 22);
    EXPECT_EQ(net("sys_net_bnet_poll", {0, 1, 0}), ERR | 22);
    EXPECT_EQ(net("sys_net_bnet_poll", {0xFFFFFFF8u, 2, 0}), ERR | 14);
  }
}

TEST_F(HostSockets, SelectAsksForEachIdInItsSetsAndWaitsItsTimeValue) {
  constexpr u32 TV = BUF + 0x900, R = BUF + 0xA00, W = BUF + 0xB00, X = BUF + 0xC00;
  {
    const i32 rx = bound(2), tx = bound(2);
    put_addr(ADDR, LOOPBACK, port_of(rx));
    net("sys_net_bnet_sendto", {static_cast<u64>(tx), BUF, 1, 0, ADDR, 16});
    // The exception set starts with bits 0 to 7 on, which include ids that are not open. They have
    // to come back cleared without failing the call.
    for (u32 w = 0; w < 32; w++) kit_write32(R + 4 * w, 0), kit_write32(W + 4 * w, 0), kit_write32(X + 4 * w, 0xFF);
    // Bits are numbered by guest id: with rx 1 and tx 2 this word is 2 | 4 = 6, and the read set
    // should return as 2.
    kit_write32(R, 1u << rx | 1u << tx);
    kit_write32(W, 1u << tx);
    kit_write64(TV, 5);
    kit_write64(TV + 8, 0);
    // rx readable, tx writable (and not readable).
    EXPECT_EQ(net("sys_net_bnet_select", {64, R, W, X, TV}), 2u);
    EXPECT_EQ(kit_read32(R), 1u << rx);
    EXPECT_EQ(kit_read32(W), 1u << tx);
    EXPECT_EQ(kit_read32(X), 0u);
    // Both are closed so that the check at the end, which asks for ids 0 to 63, finds none in use.
    net("sys_net_bnet_close", {static_cast<u64>(rx)});
    net("sys_net_bnet_close", {static_cast<u64>(tx)});
  }
  // No socket asked: select sleeps its time value, 1 us as 1 ms; saturated when huge.
  struct {
    i64 seconds, micros;
    u32 ms;
  } waits[] = {{0, 1, 1}, {0, 1000, 1}, {0, 1001, 2}, {2, 0, 2000}, {LLONG_MAX, 0, INT_MAX}};
  for (const auto& k : waits) {
    kit_write64(TV, static_cast<u64>(k.seconds));
    kit_write64(TV + 8, static_cast<u64>(k.micros));
    EXPECT_EQ(net("sys_net_bnet_select", {0, 0, 0, 0, TV}), 0u);
    // The wait is recorded, not slept: INT_MAX ms would be almost 25 days. Exactly one entry is
    // expected per pass.
    EXPECT_EQ(sleeps(), std::vector<u32>{k.ms}) << k.seconds << " s " << k.micros << " us";
  }
  // 65 ids asked fail; 64 are polled (none in use: no bit set, and no wait although
  // there is no time value).
  for (u32 w = 0; w < 32; w++) kit_write32(R + 4 * w, 0xFFFFFFFF);
  EXPECT_EQ(net("sys_net_bnet_select", {65, R, 0, 0, TV}), ERR | 22);
  EXPECT_EQ(net("sys_net_bnet_select", {64, R, 0, 0, 0}), 0u);
  EXPECT_EQ(kit_read32(R), 0u);
}

TEST_F(HostSockets, AddressTextsConvertTheSameWayInBothBuilds) {
  struct {
    const char* text;
    u32 addr;   // inet_addr's answer
    i32 pton;   // inet_pton's answer
  } cases[] = {
      {"10.0.0.1", 0x0A000001, 1},        {"127.0.0.1", 0x7F000001, 1},   {"255.255.255.255", 0xFFFFFFFF, 1},
      {"0.0.0.0", 0, 1},                  {"10.1", 0x0A000001, 0},        {"0x7f.1", 0x7F000001, 0},
      {"010.0.0.1", 0x08000001, 0},       {"1.2.3.256", 0xFFFFFFFF, 0},   {"1.2.3.4.5", 0xFFFFFFFF, 0},
      {"", 0xFFFFFFFF, 0},                {"a.b.c.d", 0xFFFFFFFF, 0},     {"1.2.3.", 0xFFFFFFFF, 0},
      {"4294967295", 0xFFFFFFFF, 0},      {"4294967296", 0xFFFFFFFF, 0},
  };
  for (const auto& k : cases) {
    kit_write_string(TEXT, k.text);
    EXPECT_EQ(net("sys_net_bnet_inet_addr", {TEXT}), k.addr) << k.text;
    kit_write32(VALUE, 0xEEEEEEEE);
    EXPECT_EQ(static_cast<i32>(net("sys_net_bnet_inet_pton", {2, TEXT, VALUE})), k.pton) << k.text;
    // On a refused text the output word must keep its filler; it is written only when the answer
    // is 1.
    EXPECT_EQ(kit_read32(VALUE), k.pton == 1 ? k.addr : 0xEEEEEEEEu) << k.text;
  }
  kit_write_string(TEXT, "10.1");
  EXPECT_EQ(net("sys_net_bnet_inet_aton", {TEXT, VALUE}), 1u);
  EXPECT_EQ(kit_read32(VALUE), 0x0A000001u);
  EXPECT_EQ(net("sys_net_bnet_inet_aton", {0, VALUE}), 0u);
  EXPECT_EQ(net("sys_net_bnet_inet_addr", {0}), 0xFFFFFFFFu);
  // A malformed text is 0 without an errno check, but an unsupported family (47, EAFNOSUPPORT) and
  // a null text (14, EFAULT) are -1 with errno set.
  EXPECT_EQ(static_cast<i32>(net("sys_net_bnet_inet_pton", {10, TEXT, VALUE})), -1);
  EXPECT_EQ(sys_net_errno(), 47u);
  EXPECT_EQ(static_cast<i32>(net("sys_net_bnet_inet_pton", {2, 0, VALUE})), -1);
  EXPECT_EQ(sys_net_errno(), 14u);
  // A text running to the top of the guest space is read no further.
  kit_write_bytes(0xFFFFFFFCu, "1.2.", 4);
  // The four bytes fill the space to its last byte with no terminating zero. The text therefore
  // ends as "1.2.", and a trailing dot is refused just as in "1.2.3." above.
  EXPECT_EQ(net("sys_net_bnet_inet_addr", {0xFFFFFFFCu}), 0xFFFFFFFFu);
}

// ---- Online: the game's exports reach the host sockets ----------------------------------

class OnlineSockets : public HostSockets {
 protected:
  void SetUp() override {
    HostSockets::SetUp();
    // Has to come before wire(), which registers the exports and prints the line kept in
    // registration_ for the first case to check.
    go_online(false);
    registration_ = output_of([] { wire(); });
  }
  static u64 game(const char* export_name, std::initializer_list<u64> args = {}) {
    // Returns the full 64-bit r3, so these cases can see whether an error was sign-extended.
    return hle_test_call(ppu_hle_nid_from_name(export_name), args);
  }
  std::string registration_;
};

TEST_F(OnlineSockets, TheTwentyEightExportsCarryTheHashlibNidsAndShadowTheOfflineRows) {
  EXPECT_HAS(registration_, "[sys_net] PS3_NET_ONLINE: host sockets registered (28 exports)\n");
  const std::map<std::string, u32> py = oracle("net_host_export_nids.txt");
  ASSERT_EQ(py.size(), 28u) << "the build did not write net_host_export_nids.txt";
  // Paired by index with the names below. These five are compared by handler; the other exports
  // need only the right NID and an override row.
  const hle_ctx_fn want[] = {sys_net_ctx_socket, sys_net_ctx_socketclose, sys_net_ctx_recvfrom,
                             sys_net_ctx_socketpoll, sys_net_ctx_errno_loc};
  const char* names[] = {"socket", "socketclose", "recvfrom", "socketpoll", "_sys_net_errno_loc"};
  for (const auto& [name, nid] : py) {
    EXPECT_EQ(ppu_hle_nid_from_name(name.c_str()), nid) << name;
    // The first override row of the NID (the one that answers) is the online one.
    bool found = false;
    for (u32 row = 0; row < ppu_hle_override_count() && !found; row++) {
      const hle_override_row& o = ppu_hle_override_row(row);
      // The search stops at the first row with this NID, so an offline row placed ahead of the
      // online one would fail the handler check.
      if (o.nid != nid) continue;
      found = true;
      for (u32 i = 0; i < 5; i++) {
        if (name == names[i]) {
          EXPECT_EQ(o.handler, want[i]) << name;
        }
      }
    }
    EXPECT_TRUE(found) << name;
  }
}

TEST_F(OnlineSockets, ErrorsArriveSignExtendedAndTheErrnoWordFollows) {
  EXPECT_EQ(game("socketclose", {0}), 0xFFFFFFFF80010209ull);
  EXPECT_EQ(game("socketclose", {0xFFFFFFFF00000001ull}), 0xFFFFFFFF80010209ull);  // the low word is the id
  // The address is asked for once and read again after later errors, as a guest that keeps the
  // pointer would do; the word has to stay in place and follow each failure.
  const u32 word = lo32(game("_sys_net_errno_loc"));
  ASSERT_NE(word, 0u);
  EXPECT_EQ(word % 16, 0u);
  EXPECT_EQ(kit_read32(word), 9u);
  {
    const u64 s = game("socket", {2, 2, 0});
    EXPECT_EQ(s, 1u);
    put_addr(ADDR, LOOPBACK, 0);
    EXPECT_EQ(game("bind", {s, ADDR, 16}), 0u);
    // Null address and length pointers are allowed when the caller doesn't want the source.
    EXPECT_EQ(game("recvfrom", {s, BUF, 64, 0x80, 0, 0}), 0xFFFFFFFF80010223ull);
    EXPECT_EQ(kit_read32(word), 35u);
    // The failure value 0xFFFFFFFF is sign-extended as well, so all 64 bits are set.
    EXPECT_EQ(game("inet_addr", {0}), ~0ull);
    EXPECT_EQ(game("socketclose", {s}), 0u);
    EXPECT_EQ(game("sys_net_free_thread_context", {1}), 0u);
    EXPECT_EQ(game("sys_net_abort_resolver", {1}), 0u);
  }
  // The relay client stays offline without QRRL_SERVER.
  EXPECT_FALSE(qrrl_online());
  EXPECT_FALSE(qrrl_connected());
}

TEST_F(OnlineSockets, NtoaAndTheHostEntryLiveInGuestWords) {
  const u32 text = lo32(game("inet_ntoa", {0x0A000001}));
  ASSERT_NE(text, 0u);
  EXPECT_EQ(kit_read_string(text, 16), "10.0.0.1");
  // Both calls use one guest buffer, so the second text replaces the first and a caller has to
  // copy the result before converting another address.
  EXPECT_EQ(lo32(game("inet_ntoa", {0xFFFFFFFF})), text);
  EXPECT_EQ(kit_read_string(text, 16), "255.255.255.255");

  kit_write_string(TEXT, "localhost");
  u32 entry = 0;
  const std::string out = output_of([&] { entry = lo32(game("gethostbyname", {TEXT})); });
  ASSERT_NE(entry, 0u) << out;
  EXPECT_EQ(out, "[sys_net] gethostbyname('localhost') -> 127.0.0.1\n");
  // The entry is one block with 4-byte guest pointers into itself: the name at 64, an empty alias
  // list at 32, and the address list at 40, whose first word points to the address at 48 and whose
  // second is the null end.
  EXPECT_EQ(kit_read32(entry + 0), entry + 64);
  EXPECT_EQ(kit_read32(entry + 4), entry + 32);
  EXPECT_EQ(kit_read32(entry + 32), 0u);
  EXPECT_EQ(kit_read32(entry + 8), 2u);
  EXPECT_EQ(kit_read32(entry + 12), 4u);
  EXPECT_EQ(kit_read32(entry + 16), entry + 40);
  EXPECT_EQ(kit_read32(entry + 40), entry + 48);
  EXPECT_EQ(kit_read32(entry + 44), 0u);
  EXPECT_EQ(kit_read32(entry + 48), 0x7F000001u);
  EXPECT_EQ(kit_read_string(entry + 64, 256), "localhost");

  // A failed lookup answers 0 and sets h_errno to 1: a name the lookup refuses, and a
  // 64-character label, which fails before any query.
  const u32 h = lo32(game("_sys_net_h_errno_loc"));
  ASSERT_NE(h, 0u);
  for (int way = 0; way < 2; way++) {
    // Cleared on each pass, or the 1 from the first failure would satisfy the second check.
    kit_write32(h, 0);
    get().lookup_fails = way == 0;
    // The first pass reuses the name that resolved above, so only the forced lookup failure can
    // explain the 0. The second turns that off again and relies on DNS allowing at most 63
    // characters in a label.
    const std::string label = way == 0 ? "localhost" : std::string(64, 'a') + ".invalid";
    kit_write_string(TEXT, label.c_str());
    const std::string fail = output_of([&] { EXPECT_EQ(game("gethostbyname", {TEXT}), 0u); });
    EXPECT_EQ(fail, "[sys_net] gethostbyname('" + label + "') failed\n");
    EXPECT_EQ(kit_read32(h), 1u);
  }
}

TEST_F(OnlineSockets, TheTraceSwitchPrintsEachTransfer) {
  host_env_set("PS3_NET_TRACE", "1");
  // SetUp has already wired the layer without the trace, so after the variable is set the layer is
  // reset and its exports are wired once more.
  net_reset();
  wire();
  const std::string out = output_of([&] {
    const u64 rx = game("socket", {2, 2, 0}), tx = game("socket", {2, 2, 0});
    put_addr(ADDR, LOOPBACK, 0);
    game("bind", {rx, ADDR, 16});
    put_addr(ADDR, LOOPBACK, port_of(static_cast<i32>(rx)));
    EXPECT_EQ(game("sendto", {tx, BUF, 3, 0, ADDR, 16}), 3u);
    EXPECT_EQ(game("recv", {rx, BUF, 16, 0}), 3u);
    EXPECT_EQ(game("recv", {rx, BUF, 16, 0x80}), 0xFFFFFFFF80010223ull);
  });
  // The patterns start at the closing bracket and stop before the port, leaving out the parts that
  // vary from run to run.
  EXPECT_HAS(out, "] sendto(2) 127.0.0.1:");
  EXPECT_HAS(out, " -> 3 (host error 0)\n");
  // A recv has no address to show, so "-:0" stands in its place.
  EXPECT_HAS(out, "] recv(1) -:0 -> 3 (host error 0)\n");
  EXPECT_HAS(out, "[sys_net ");
}

}  // namespace

namespace {

// A connected loopback stream as the relay client would hand it over: the host socket
// of a connection to `port`.
i64 relayed_stream(u16 port) {
  // Opened directly on the host, so it takes no guest id. An id appears only when the guest
  // accepts the stream; until then the handle belongs to whoever it was passed to.
  const i64 h = host_socket_open(true, 6);
  EXPECT_GE(h, 0);
  EXPECT_EQ(host_socket_connect(h, LOOPBACK, port), 0);
  return h;
}

TEST_F(HostSockets, RelayedStreamsWaitInAnEightEntryQueueForAcceptAndPoll) {
  const u16 p2p = free_port(1);
  host_env_set("PS3_NET_P2P_PORT", std::to_string(p2p).c_str());
  net_reset();
  // A plain listener the relayed streams connect to, so each has a live peer.
  const i32 target = bound(1);
  // Nothing is ever accepted on the target. Its backlog of 16 is larger than the nine streams, so
  // each blocking connect can complete.
  ASSERT_EQ(net("sys_net_bnet_listen", {static_cast<u64>(target), 16}), 0u);
  const u16 target_port = port_of(target);
  const i32 l = sock(10);
  put_addr(ADDR, LOOPBACK, 5000, 7);
  ASSERT_EQ(net("sys_net_bnet_bind", {static_cast<u64>(l), ADDR, 16}), 0u);
  // The backlog of 4 given here doesn't bound the relayed streams: their queue holds eight
  // whatever the guest asks for.
  ASSERT_EQ(net("sys_net_bnet_listen", {static_cast<u64>(l), 4}), 0u);
  // Nine streams: the ninth finds the queue full and is closed.
  const u8 peer[4] = {10, 0, 0, 9};
  // The hook takes over the host handle, whether it queues the stream or closes it. The peer ports
  // 4000 to 4008 mark the order of arrival.
  for (u16 i = 0; i < 9; i++) sys_net_relay_accept_hook(relayed_stream(target_port), peer, static_cast<u16>(4000 + i));
  EXPECT_EQ(sys_net_accept_queue_count(), 8u);
  // Poll sees the queue as readable without waiting (a blocking wait would last 30 s).
  const u32 P = BUF + 0x800;
  kit_write32(P, static_cast<u32>(l));
  kit_write32(P + 4, 0x00010000);
  EXPECT_EQ(net("sys_net_bnet_poll", {P, 1, 30000}), 1u);
  EXPECT_EQ(kit_read16(P + 6), 1u);
  // Accept takes them oldest first, with the peer's address and port as the virtual port.
  for (u16 i = 0; i < 8; i++) {
    const i32 c = static_cast<i32>(net("sys_net_bnet_accept", {static_cast<u64>(l), OUT, OUTLEN}));
    ASSERT_GT(c, 0) << i;
    EXPECT_EQ(kit_read32(OUT + 4), 0x0A000009u);
    // The ports come back as 4000 to 4007, which shows both the order and that the stream dropped
    // was the newest, 4008, not the oldest.
    EXPECT_EQ(kit_read16(OUT + 2), 4000 + i);
    EXPECT_EQ(kit_read16(OUT + 8), 4000 + i);
    kit_write32(VALUE, 0xEE);
    net("sys_net_bnet_getsockopt", {static_cast<u64>(c), 0xFFFF, 0x1100, VALUE, 0});
    // The listener was never made non-blocking, so the sockets accepted from the queue are
    // blocking too.
    EXPECT_EQ(kit_read32(VALUE), 0u);
  }
  EXPECT_EQ(sys_net_accept_queue_count(), 0u);
}

}  // namespace
