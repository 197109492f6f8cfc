// The matching library's event data for the python3 decoder (tools/np2_event_data.py,
// written from the record layouts alone): each buffer GetEventData fills is written to
// VELMORA_NP2_DUMP with its guest address in front, and matching_oracle_e2e.sh checks
// what the decoder reads from it by following the rebased pointers as the game would.
// Without VELMORA_NP2_DUMP the case skips.
#include <cstdlib>
#include <fstream>

#include "guest_endian.h"
#include "relay_test_util.h"
#include "net/sceNpMatching2.h"
#include "ppu/vm.h"

namespace {

constexpr u32 COMM_ID = NET_TEST_MEM, CTX_OUT = NET_TEST_MEM + 0x40, ID_OUT = NET_TEST_MEM + 0x44;
constexpr u32 OPTION = NET_TEST_MEM + 0x48, PARAM = NET_TEST_MEM + 0x100, LISTS = NET_TEST_MEM + 0x400;
constexpr u32 BUFFER = NET_TEST_MEM + 0x10000;
constexpr u32 CB_REQUEST = NET_TEST_CB + 8, CB_ROOM = NET_TEST_CB + 16, CB_MESSAGE = NET_TEST_CB + 24;
constexpr u64 ROOM = 0x100000001ull;

void be(bytes& out, u64 v, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<u8>(v >> shift));
}
void add(bytes& out, const bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
bytes text16(const char* s) {
  bytes b(16, 0);
  std::memcpy(b.data(), s, std::strlen(s));
  return b;
}
bytes int_attr(u16 id, u32 value) {
  bytes b;
  be(b, id, 2);
  b.push_back(0);
  be(b, value, 4);
  return b;
}
bytes bin_attr(u16 id, const std::string& data) {
  bytes b;
  be(b, id, 2);
  b.push_back(1);
  be(b, data.size(), 2);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
bytes block(const bytes& attrs) {
  bytes b;
  be(b, attrs.size(), 2);
  add(b, attrs);
  return b;
}
bytes member_record(u16 id, u32 user, const char* online_id, const bytes& attrs) {
  bytes b;
  be(b, id, 2);
  be(b, user, 4);
  add(b, text16(online_id));
  add(b, {127, 0, 0, 1});
  be(b, 3658, 2);
  b.push_back(0);
  add(b, block(attrs));
  return b;
}

struct oracle_server {
  std::mutex lock;
  bytes reply_payload;
  u8 reply_type = 0;
  std::atomic<i64> socket{-1};
  relay_login_server server{[this](i64 s, const client_frame& login) {
    {
      std::lock_guard<std::mutex> hold(lock);
      relay_write(s, server_frame(QRRL_LOGIN_OK, login_reply(13), login.sequence));
    }
    socket = s;
    for (client_frame f = relay_read_frame(s); f.ok; f = relay_read_frame(s)) {
      std::lock_guard<std::mutex> hold(lock);
      if (reply_type != 0) relay_write(s, server_frame(reply_type, reply_payload, f.sequence));
    }
  }};
  void answer(u8 type, const bytes& payload) {
    std::lock_guard<std::mutex> hold(lock);
    reply_type = type;
    reply_payload = payload;
  }
  void push(u8 type, const bytes& payload) {
    std::lock_guard<std::mutex> hold(lock);
    relay_write(socket.load(), push_frame(type, payload));
  }
};

class MatchingOracle : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    const char* dir = std::getenv("VELMORA_NP2_DUMP");
    if (dir == nullptr) GTEST_SKIP() << "no dump folder: matching_oracle_e2e.sh runs this";
    dir_ = dir;
    host_env_set("PS3_NP_SIGNALING_DELAY_MS", "0");
  }
  void TearDown() override {
    host_env_unset("PS3_NP_SIGNALING_DELAY_MS");
    NetTest::TearDown();
  }
  // Waits for the callback of `opd` with `event` at argument `at`; its call.
  static net_call wait_for(u32 opd, u64 event, int at) {
    for (int i = 0; i < 500; i++) {
      cellSysutilCheckCallback();
      for (const net_call& c : calls())
        if (c.opd == opd && c.a[at] == event) return c;
      host_sleep_ms(10);
    }
    ADD_FAILURE() << "no callback for event " << event;
    return {};
  }
  // Fetches the key's data into BUFFER and writes it to NAME.bin with the address in front.
  void dump(const char* name, u64 key) {
    const i32 n = sceNpMatching2GetEventData(1, static_cast<u32>(key), BUFFER, 0x8000);
    ASSERT_GT(n, 0) << name;
    std::ofstream f(dir_ + "/" + name + ".bin", std::ios::binary);
    bytes head;
    be(head, BUFFER, 4);
    f.write(reinterpret_cast<const char*>(head.data()), 4);
    f.write(reinterpret_cast<const char*>(vm_ptr(BUFFER)), n);
  }
  std::string dir_;
};

TEST_F(MatchingOracle, EventDataAsTheGameReadsIt) {
  oracle_server server;
  host_env_set("PS3_NP_ONLINE_ID", "velmora");
  host_env_set("PS3_NET_ONLINE", "1");
  host_env_set("QRRL_SERVER", ("127.0.0.1:" + std::to_string(server.server.port)).c_str());
  net_reset();
  get().seconds = 1700000000;  // the members' join time comes from the host clock's seconds
  std::memset(vm_ptr(NET_TEST_MEM), 0, 0x20000);
  ASSERT_EQ(sceNpMatching2Init_common(0, 0, 0), 0);
  std::memcpy(vm_ptr(COMM_ID), "DEMO00001", 9);
  ASSERT_EQ(sceNpMatching2CreateContext(0, COMM_ID, 0, CTX_OUT), 0);
  sceNpMatching2RegisterRoomEventCallback(1, CB_ROOM, 0);
  sceNpMatching2RegisterRoomMessageCallback(1, CB_MESSAGE, 0);
  be_store32(vm_ptr(OPTION), CB_REQUEST);
  sceNpMatching2SetDefaultRequestOptParam(1, OPTION);
  ASSERT_EQ(sceNpMatching2ContextStart_common(1), 0);
  ASSERT_TRUE(qrrl_connected());

  // A search listing one room with the attributes asked back.
  bytes record;
  be(record, 42, 8);
  add(record, text16("owner-id"));
  add(record, {3, 4, 0, 0, 0, 0x10});
  bytes attrs = int_attr(0x4C, 7);
  add(attrs, bin_attr(0x54, "fifty-four"));
  add(attrs, bin_attr(0x55, "other"));
  add(record, block(attrs));
  bytes search = {0, 0, 0, 1};
  add(search, record);
  server.answer(0x91, search);
  be_store32(vm_ptr(PARAM + 20), 10);
  const u16 ids[] = {0x4C, 0x54, 0x55};
  for (int i = 0; i < 3; i++) be_store16(vm_ptr(LISTS + 2 * i), ids[i]);
  be_store32(vm_ptr(PARAM + 48), LISTS);
  be_store32(vm_ptr(PARAM + 52), 3);
  ASSERT_EQ(sceNpMatching2SearchRoom(1, PARAM, 0, ID_OUT), 0);
  dump("search", wait_for(CB_REQUEST, 0x0106, 2).a[3]);

  // A join: this player (member 2, with an attribute) and the owner, member 1.
  bytes joined;
  be(joined, ROOM, 8);
  add(joined, {0, 2, 0, 1, 4, 0, 0, 0, 5});
  add(joined, block(int_attr(0x4C, 7)));
  add(joined, block(bin_attr(0x57, "inner")));
  joined.push_back(2);
  add(joined, member_record(1, 1001, "owner-id", {}));
  add(joined, member_record(2, 1002, "velmora", bin_attr(0x5A, "mine")));
  server.answer(0x90, joined);
  std::memset(vm_ptr(PARAM), 0, 64);
  ASSERT_EQ(sceNpMatching2JoinRoom(1, PARAM, 0, ID_OUT), 0);
  dump("join", wait_for(CB_REQUEST, 0x0102, 2).a[3]);

  // A member joining, a change of the internal attributes, a message, the owner leaving.
  server.push(0xA1, [] {
    bytes p;
    be(p, ROOM, 8);
    add(p, member_record(3, 1003, "third", bin_attr(0x5B, "hers")));
    return p;
  }());
  dump("member", wait_for(CB_ROOM, 0x1101, 2).a[3]);
  server.push(0xA3, [] {
    bytes p;
    be(p, ROOM, 8);
    p.push_back(1);
    add(p, block(bin_attr(0x57, "changed")));
    return p;
  }());
  dump("room_data", wait_for(CB_ROOM, 0x1106, 2).a[3]);
  server.push(0xA4, [] {
    bytes p;
    be(p, ROOM, 8);
    add(p, {0, 3, 0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'});
    return p;
  }());
  dump("message", wait_for(CB_MESSAGE, 0x2102, 3).a[4]);
  server.push(0xA2, [] {
    bytes p;
    be(p, ROOM, 8);
    add(p, {0, 1, 0, 2});
    return p;
  }());
  dump("owner", wait_for(CB_ROOM, 0x1105, 2).a[3]);
  net_reset();
}

}  // namespace
