// The offline socket rows as the game reaches them: through the dispatcher, by the
// NIDs of its socket exports, after start-up's registrations with the product's wiring.
#include <climits>

#include "net_test_util.h"

namespace {

// The game's export names and the NIDs the override and stub rows carry for them.
struct export_row {
  const char* name;
  u32 nid;
};
constexpr export_row k_exports[] = {
    {"_sys_net_errno_loc", 0x6005CDE1}, {"recvfrom", 0x1F953B9F},     {"recv", 0xFBA04F37},
    {"recvmsg", 0xC9D09C34},            {"socketpoll", 0x051EE3EE},   {"socketselect", 0x3F09E20A},
    {"sys_net_initialize_network_ex", 0x139A9E9B}, {"socket", 0x9C056962}, {"bind", 0xB0A59804},
    {"setsockopt", 0x88F03575},         {"sendto", 0x9647570B},       {"socketclose", 0x6DB6E8CD},
    {"gethostbyname", 0x71F4C717},      {"sys_net_finalize_network", 0xB68D5625},
    {"sys_net_free_thread_context", 0xFDB8F926},
    {"listen", 0x28E208BB},             {"accept", 0xC94F6939},       {"connect", 0x64F66D35},
    {"send", 0xDC751B40},               {"sys_net_abort_socket", 0x8D1B77FB},
};

u32 nid(const char* name) {
  for (const export_row& r : k_exports)
    if (std::string(r.name) == name) return r.nid;
  ADD_FAILURE() << name;
  return 0;
}

u64 call(const char* name, std::initializer_list<u64> args = {}) { return hle_test_call(nid(name), args); }

using OfflineSockets = NetTest;

TEST_F(OfflineSockets, TheRowsCarryTheHashlibNidsOfTheGamesExports) {
  const std::map<std::string, u32> py = oracle("net_export_nids.txt");
  ASSERT_EQ(py.size(), sizeof k_exports / sizeof k_exports[0]) << "the build did not write net_export_nids.txt";
  for (const export_row& r : k_exports) {
    EXPECT_EQ(py.at(r.name), r.nid) << r.name;
    EXPECT_EQ(ppu_hle_nid_from_name(r.name), r.nid) << r.name;
  }
  // The first 15 are override rows whose handlers are no longer the transitional one.
  for (u32 i = 0; i < 15; i++) {
    bool found = false;
    for (u32 row = 0; row < ppu_hle_override_count(); row++) {
      const hle_override_row& o = ppu_hle_override_row(row);
      if (o.nid != k_exports[i].nid) continue;
      found = true;
      EXPECT_NE(o.handler, hle_transitional_ctx) << k_exports[i].name;
      break;
    }
    EXPECT_TRUE(found) << k_exports[i].name;
  }
}

TEST_F(OfflineSockets, IdsCountFromThreeAndSendsSucceed) {
  EXPECT_EQ(call("socket", {2, 2, 0}), 3u);
  EXPECT_EQ(call("socket", {2, 1, 6}), 4u);
  for (const char* zero : {"bind", "socketclose", "setsockopt", "sys_net_initialize_network_ex", "gethostbyname",
                           "sys_net_finalize_network", "sys_net_free_thread_context"})
    EXPECT_EQ(call(zero, {3, NET_TEST_MEM, 16}), 0u) << zero;
  EXPECT_EQ(call("socket", {2, 2, 0}), 5u);  // closing gave nothing back
  // sendto answers the length, the low word of r5 zero-extended.
  EXPECT_EQ(call("sendto", {3, NET_TEST_MEM, 100, 0, NET_TEST_MEM, 16}), 100u);
  EXPECT_EQ(call("sendto", {3, NET_TEST_MEM, 0xFFFFFFFF00000064ull, 0, 0, 0}), 100u);
  EXPECT_EQ(call("sendto", {3, NET_TEST_MEM, 0xFFFFFFFFu, 0, 0, 0}), 0xFFFFFFFFu);
}

TEST_F(OfflineSockets, ReceivesWouldBlockAndTheErrnoWordSaysSo) {
  // Before the game asked for the errno word nothing is stored anywhere.
  for (const char* r : {"recvfrom", "recv", "recvmsg"}) EXPECT_EQ(call(r, {3, NET_TEST_MEM, 64, 0x80}), ~0ull) << r;
  const u32 word = static_cast<u32>(call("_sys_net_errno_loc"));
  ASSERT_NE(word, 0u);
  EXPECT_EQ(word % 16, 0u);
  EXPECT_EQ(kit_read32(word), 35u);
  EXPECT_EQ(call("_sys_net_errno_loc"), word);  // one word, every call
  for (const char* r : {"recvfrom", "recv", "recvmsg"}) {
    kit_write32(word, 0);
    EXPECT_EQ(call(r, {3, NET_TEST_MEM, 64, 0}), ~0ull) << r;
    EXPECT_EQ(kit_read32(word), 35u) << r;
  }
  // The word came from the bump allocator: the next allocation lies past its 16 bytes.
  EXPECT_GE(guest_bump_alloc(4, 4), word + 16);
}

TEST_F(OfflineSockets, PollSleepsBrieflyAndClearsOnlyTheReturnedEvents) {
  struct {
    i32 timeout;
    std::vector<u32> sleeps;
  } cases[] = {{1000, {100}}, {50, {50}}, {-1, {10}}, {INT_MIN, {10}}, {0, {}}};
  for (const auto& k : cases) {
    for (u32 i = 0; i < 3; i++) {
      kit_write32(NET_TEST_MEM + 8 * i, 3 + i);
      kit_write32(NET_TEST_MEM + 8 * i + 4, 0x00050004);  // asks POLLIN|POLLOUT, claims POLLOUT
    }
    EXPECT_EQ(call("socketpoll", {NET_TEST_MEM, 3, static_cast<u32>(k.timeout)}), 0u);
    EXPECT_EQ(sleeps(), k.sleeps) << k.timeout;
    for (u32 i = 0; i < 3; i++) {
      EXPECT_EQ(kit_read32(NET_TEST_MEM + 8 * i), 3 + i);
      EXPECT_EQ(kit_read32(NET_TEST_MEM + 8 * i + 4), 0x00050000u) << k.timeout << " entry " << i;
    }
  }
  // At most 64 entries are touched; a null array or a count of 0 touches none.
  for (u32 i = 0; i < 65; i++) kit_write32(NET_TEST_MEM + 8 * i + 4, 0x00010001);
  call("socketpoll", {NET_TEST_MEM, 65, 0});
  EXPECT_EQ(kit_read32(NET_TEST_MEM + 8 * 63 + 4), 0x00010000u);
  EXPECT_EQ(kit_read32(NET_TEST_MEM + 8 * 64 + 4), 0x00010001u);
  call("socketpoll", {NET_TEST_MEM + 8 * 64, 0, 0});
  call("socketpoll", {0, 5, 0});
  EXPECT_EQ(kit_read32(NET_TEST_MEM + 8 * 64 + 4), 0x00010001u);
  // An array that runs to the top of the guest space stops there, never wrapping to 0.
  kit_write32(0xFFFFFFF8u + 4, 0x00010001);
  kit_write32(0x4, 0x00070007);
  call("socketpoll", {0xFFFFFFF8u, 2, 0});
  EXPECT_EQ(kit_read32(0xFFFFFFFCu), 0x00010000u);
  EXPECT_EQ(kit_read32(0x4), 0x00070007u);
}

TEST_F(OfflineSockets, SelectSleepsItsTimeValueAtMostAHundredMsAndClearsTheSets) {
  constexpr u32 TV = NET_TEST_MEM + 0x1000;
  constexpr u32 SETS[3] = {NET_TEST_MEM + 0x2000, NET_TEST_MEM + 0x2100, NET_TEST_MEM + 0x2200};
  struct {
    bool given;
    i64 seconds, micros;
    std::vector<u32> sleeps;
  } cases[] = {
      {false, 0, 0, {10}},          {true, 0, 0, {}},          {true, 3, 0, {100}},
      {true, 0, 1, {1}},            {true, 0, 1500, {2}},      {true, 0, 100000, {100}},
      {true, -5, 0, {}},            {true, 0, -1, {}},
      // Guest seconds that would overflow the product saturate instead.
      {true, LLONG_MAX, LLONG_MAX, {100}}, {true, LLONG_MIN, 0, {}}, {true, LLONG_MAX / 1000000 + 1, -1, {100}},
  };
  for (const auto& k : cases) {
    kit_write64(TV, static_cast<u64>(k.seconds));
    kit_write64(TV + 8, static_cast<u64>(k.micros));
    for (u32 s : SETS)
      for (u32 w = 0; w < 33; w++) kit_write32(s + 4 * w, 0xFFFFFFFF);
    EXPECT_EQ(call("socketselect", {64, SETS[0], SETS[1], SETS[2], k.given ? TV : 0}), 0u);
    EXPECT_EQ(sleeps(), k.sleeps) << k.seconds << " s " << k.micros << " us";
    for (u32 s : SETS) {
      for (u32 w = 0; w < 32; w++) ASSERT_EQ(kit_read32(s + 4 * w), 0u) << w;
      EXPECT_EQ(kit_read32(s + 128), 0xFFFFFFFFu);  // the 33rd word is not the set's
    }
  }
  // Sets not given are left alone.
  kit_write32(SETS[1], 0x12345678);
  call("socketselect", {64, SETS[0], 0, 0, 0});
  EXPECT_EQ(kit_read32(SETS[1]), 0x12345678u);
}

TEST_F(OfflineSockets, ListenAcceptConnectAndSendFindNoSocket) {
  for (const char* name : {"listen", "accept", "connect", "send"}) {
    for (u64 id : {3ull, 0ull, 128ull, 0xFFFFFFFFull}) {
      EXPECT_EQ(lo32(call(name, {id, NET_TEST_MEM, 16, 0})), 0x80010209u) << name << " " << id;
      EXPECT_EQ(sys_net_errno(), 9u);
    }
  }
  // Once the errno word exists, the failure is stored there too.
  const u32 word = static_cast<u32>(call("_sys_net_errno_loc"));
  ASSERT_NE(word, 0u);
  for (const char* name : {"listen", "accept", "connect", "send"}) {
    kit_write32(word, 0);
    call(name, {3, 0, 0, 0});
    EXPECT_EQ(kit_read32(word), 9u) << name;
  }
  EXPECT_EQ(call("sys_net_abort_socket", {3}), 0u);
}

}  // namespace
