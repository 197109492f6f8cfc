// The matching library driven as the game drives it: firmware calls with guest
// parameters, callbacks through the system utility's queue, event data fetched by key
// into guest memory, and the room requests, replies and pushes against a scripted
// relay server on a thread (127.0.0.1) that records every client frame and answers
// with the bytes a case gives.
#include <atomic>
#include <functional>

#include "guest_endian.h"
#include "relay_test_util.h"
#include "net/np2_internal.h"
#include "net/sceNpMatching2.h"
#include "ppu/vm.h"

namespace {

constexpr u32 COMM_ID = NET_TEST_MEM;           // the guest communication id record
constexpr u32 CTX_OUT = NET_TEST_MEM + 0x40;
constexpr u32 ID_OUT = NET_TEST_MEM + 0x44;
constexpr u32 OPTION = NET_TEST_MEM + 0x48;
constexpr u32 PARAM = NET_TEST_MEM + 0x100;
constexpr u32 LISTS = NET_TEST_MEM + 0x400;
constexpr u32 BUFFER = NET_TEST_MEM + 0x10000;  // GetEventData's buffer
constexpr u32 CB_CONTEXT = NET_TEST_CB, CB_REQUEST = NET_TEST_CB + 8, CB_ROOM = NET_TEST_CB + 16,
              CB_MESSAGE = NET_TEST_CB + 24, CB_SIGNALING = NET_TEST_CB + 32;

u32 rd32(u32 ea) { return be_load32(vm_ptr(ea)); }
u16 rd16(u32 ea) { return be_load16(vm_ptr(ea)); }
void wr32(u32 ea, u32 v) { be_store32(vm_ptr(ea), v); }
void wr16(u32 ea, u16 v) { be_store16(vm_ptr(ea), v); }
void wr64(u32 ea, u64 v) { be_store64(vm_ptr(ea), v); }

void put_communication_id(const char* text, u8 number) {
  std::memset(vm_ptr(COMM_ID), 0, 16);
  std::memcpy(vm_ptr(COMM_ID), text, std::strlen(text));
  *vm_ptr(COMM_ID + 10) = number;
}

// Builders of server payloads.
void be(bytes& out, u64 v, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<u8>(v >> shift));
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
  b.insert(b.end(), attrs.begin(), attrs.end());
  return b;
}
bytes member_record(u16 member_id, u32 user, const char* online_id, const bytes& attrs = {}) {
  bytes b;
  be(b, member_id, 2);
  be(b, user, 4);
  bytes id(16, 0);
  std::memcpy(id.data(), online_id, std::strlen(online_id));
  b.insert(b.end(), id.begin(), id.end());
  b.insert(b.end(), {127, 0, 0, 1});
  be(b, 3658, 2);
  b.push_back(0);
  const bytes blk = block(attrs);
  b.insert(b.end(), blk.begin(), blk.end());
  return b;
}
constexpr u64 ROOM = 0x100000001ull;
// A joined-room payload: own member 1, owner 1, 4 members at most, the members given.
bytes joined_room(const std::vector<bytes>& members, u32 count_byte = 0xFFFFFFFF, u16 own = 1, u16 owner = 1) {
  bytes b;
  be(b, ROOM, 8);
  be(b, own, 2);
  be(b, owner, 2);
  b.push_back(4);
  be(b, 0, 4);
  const bytes ext = block(int_attr(0x4C, 7)), in = block(bin_attr(0x57, "inner"));
  b.insert(b.end(), ext.begin(), ext.end());
  b.insert(b.end(), in.begin(), in.end());
  b.push_back(static_cast<u8>(count_byte == 0xFFFFFFFF ? members.size() : count_byte));
  for (const bytes& m : members) b.insert(b.end(), m.begin(), m.end());
  return b;
}
bytes search_record(u64 room, const char* owner, u8 current, u8 max, u32 flags, const bytes& attrs) {
  bytes b;
  be(b, room, 8);
  bytes id(16, 0);
  std::memcpy(id.data(), owner, std::strlen(owner));
  b.insert(b.end(), id.begin(), id.end());
  b.push_back(current);
  b.push_back(max);
  be(b, flags, 4);
  const bytes blk = block(attrs);
  b.insert(b.end(), blk.begin(), blk.end());
  return b;
}
bytes search_reply(const std::vector<bytes>& records, u16 count = 0xFFFF) {
  bytes b = {0, 0};
  be(b, count == 0xFFFF ? records.size() : count, 2);
  for (const bytes& r : records) b.insert(b.end(), r.begin(), r.end());
  return b;
}
bytes with_room(const bytes& rest) {
  bytes b;
  be(b, ROOM, 8);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// A relay server on a thread: accepts the login, records every later client frame and
// writes what `answer` gives for it; `push` writes from the test's thread. It reads until
// the client closes (net_reset at a case's end), waiting up to 60 s between frames: on a
// loaded machine a case's steps can leave the connection quiet for longer than 5 s.
constexpr int ROOM_SERVER_SILENT_MS = 60000;
struct room_server {
  using answer_fn = std::function<bytes(const client_frame&)>;
  std::mutex lock;
  std::vector<client_frame> frames;
  answer_fn answer;
  std::atomic<i64> socket{-1};
  relay_login_server server;
  explicit room_server(answer_fn a)
      : answer(std::move(a)), server([this](i64 s, const client_frame& login) {
          {
            std::lock_guard<std::mutex> hold(lock);
            relay_write(s, server_frame(QRRL_LOGIN_OK, login_reply(13), login.sequence));
          }
          socket = s;
          for (client_frame f = relay_read_frame(s, ROOM_SERVER_SILENT_MS); f.ok;
               f = relay_read_frame(s, ROOM_SERVER_SILENT_MS)) {
            std::lock_guard<std::mutex> hold(lock);
            frames.push_back(f);
            const bytes out = answer ? answer(f) : bytes{};
            if (!out.empty()) relay_write(s, out);
          }
          socket = -1;
        }) {}
  void push(u8 type, const bytes& payload) {
    std::lock_guard<std::mutex> hold(lock);
    relay_write(socket.load(), push_frame(type, payload));
  }
  std::vector<client_frame> taken() {
    std::lock_guard<std::mutex> hold(lock);
    return frames;
  }
  size_t count() {
    std::lock_guard<std::mutex> hold(lock);
    return frames.size();
  }
};

class Matching : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    host_env_unset("PS3_NP_SIGNALING_DELAY_MS");
    std::memset(vm_ptr(NET_TEST_MEM), 0, 0x20000);
  }
  void TearDown() override {
    host_env_unset("PS3_NP_SIGNALING_DELAY_MS");
    NetTest::TearDown();
  }
  // Init2, context 1 for "DEMO00001" number 0 with its four callbacks.
  static u32 make_context() {
    EXPECT_EQ(sceNpMatching2Init_common(0, 0, 0), 0);
    put_communication_id("DEMO00001", 0);
    EXPECT_EQ(sceNpMatching2CreateContext(0, COMM_ID, 0, CTX_OUT), 0);
    const u32 id = rd16(CTX_OUT);
    sceNpMatching2RegisterContextCallback(id, CB_CONTEXT, 0xC0);
    sceNpMatching2RegisterRoomEventCallback(id, CB_ROOM, 0xE0);
    sceNpMatching2RegisterRoomMessageCallback(id, CB_MESSAGE, 0xF0);
    sceNpMatching2RegisterSignalingCallback(id, CB_SIGNALING, 0x50);
    wr32(OPTION, CB_REQUEST);
    wr32(OPTION + 4, 0xAB);
    sceNpMatching2SetDefaultRequestOptParam(id, OPTION);
    return id;
  }
  // Online against `server`, a started context.
  static u32 start_online(room_server& server) {
    host_env_set("PS3_NP_ONLINE_ID", "velmora");
    host_env_set("PS3_NET_ONLINE", "1");
    host_env_set("QRRL_SERVER", ("127.0.0.1:" + std::to_string(server.server.port)).c_str());
    net_reset();
    const u32 id = make_context();
    EXPECT_EQ(sceNpMatching2ContextStart_common(id), 0);
    EXPECT_TRUE(qrrl_connected());
    cellSysutilCheckCallback();
    const auto started = calls();
    EXPECT_EQ(started.size(), 1u);
    if (!started.empty()) {
      EXPECT_EQ(started[0].a[1], 0x6F02u);
    }
    return id;
  }
  // Callback checks until `done` holds on what was queued so far (at most 5 s).
  template <typename F>
  static std::vector<net_call> check_until(F done, std::string* out = nullptr, int checks = 500) {
    std::vector<net_call> seen;
    for (int i = 0; i < checks; i++) {
      const std::string text = output_of([] { cellSysutilCheckCallback(); });
      if (out != nullptr) *out += text;
      for (const net_call& c : calls()) seen.push_back(c);
      if (done(seen)) break;
      host_sleep_ms(10);
    }
    return seen;
  }
  static bool has_callback(const std::vector<net_call>& seen, u32 opd, u64 event, int event_arg) {
    for (const net_call& c : seen)
      if (c.opd == opd && c.a[event_arg] == event) return true;
    return false;
  }
  // The request completion of `event` (waits for it): its call.
  static net_call completion(u16 event, std::string* out = nullptr) {
    const auto seen = check_until([&](const std::vector<net_call>& s) { return has_callback(s, CB_REQUEST, event, 2); }, out);
    for (const net_call& c : seen)
      if (c.opd == CB_REQUEST && c.a[2] == event) return c;
    ADD_FAILURE() << "no completion of event " << event;
    return {};
  }
  // Fetches a callback's event data into BUFFER: its size.
  static i32 fetch(u64 key, u32 size = 0x8000) { return sceNpMatching2GetEventData(1, static_cast<u32>(key), BUFFER, size); }
  // Creates and joins room ROOM with the members the server gives.
  static void join(room_server& server, const std::vector<bytes>& members) {
    server.answer = [members](const client_frame& f) {
      return server_frame(0x90, joined_room(members), f.sequence);
    };
    wr32(PARAM + 16, 4);
    ASSERT_EQ(sceNpMatching2CreateJoinRoom(1, PARAM, 0, ID_OUT), 0);
    const net_call c = completion(0x0101);
    ASSERT_EQ(c.a[4], 0u);
  }
};

// ---- Library, contexts, requests and event data -------------------------------------------

TEST_F(Matching, InitTwiceRefusesAndTermThenInitClearsTheContexts) {
  EXPECT_EQ(sceNpMatching2Init_common(0, 0, 0), 0);
  EXPECT_EQ(code(sceNpMatching2Init_common(0, 0, 0)), 0x80022C02u);
  put_communication_id("DEMO00001", 0);
  EXPECT_EQ(sceNpMatching2CreateContext(0, COMM_ID, 0, CTX_OUT), 0);
  EXPECT_EQ(sceNpMatching2_context_check_stub(1), 0);
  EXPECT_EQ(sceNpMatching2Term_common(), 0);
  EXPECT_EQ(code(sceNpMatching2CreateContext(0, COMM_ID, 0, CTX_OUT)), 0x80022C01u);
  EXPECT_EQ(sceNpMatching2_context_check_stub(1), 0);  // Term leaves the contexts as they are
  EXPECT_EQ(sceNpMatching2Init_common(0, 0, 0), 0);
  EXPECT_EQ(code(sceNpMatching2DestroyContext(1)), 0x80022C07u);
  EXPECT_EQ(code(sceNpMatching2CreateContext(0, 0, 0, CTX_OUT)), 0x80022C03u);
  EXPECT_EQ(code(sceNpMatching2CreateContext(0, COMM_ID, 0, 0)), 0x80022C03u);
}

TEST_F(Matching, ContextsTakeTheLowestFreeIdAndANinthIsRefused) {
  ASSERT_EQ(sceNpMatching2Init_common(0, 0, 0), 0);
  put_communication_id("ABCD12345", 7);
  std::string out;
  for (u32 i = 1; i <= 8; i++) {
    out += output_of([] { EXPECT_EQ(sceNpMatching2CreateContext(0, COMM_ID, 0, CTX_OUT), 0); });
    EXPECT_EQ(rd16(CTX_OUT), i);
  }
  EXPECT_HAS(out, "[sceNpMatching2] CreateContext(ABCD12345_07) -> 1\n");
  EXPECT_EQ(code(sceNpMatching2CreateContext(0, COMM_ID, 0, CTX_OUT)), 0x80022C04u);
  EXPECT_EQ(sceNpMatching2DestroyContext(3), 0);
  EXPECT_EQ(sceNpMatching2DestroyContext(6), 0);
  EXPECT_EQ(sceNpMatching2CreateContext(0, COMM_ID, 0, CTX_OUT), 0);
  EXPECT_EQ(rd16(CTX_OUT), 3u);
  for (u32 bad : {0u, 6u, 9u, 0xFFFFu})
    EXPECT_EQ(code(sceNpMatching2RegisterRoomEventCallback(bad, CB_ROOM, 0)), 0x80022C07u) << bad;
}

TEST_F(Matching, ContextStartOfflineQueuesStartOverAndAnswersZero) {
  const u32 id = make_context();
  EXPECT_EQ(sceNpMatching2ContextStart_common(id), 0);
  cellSysutilCheckCallback();
  auto seen = calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].opd, CB_CONTEXT);
  const u64 want[8] = {1, 0x6F01, 10, 0x80022C05, 0xC0, 0, 0, 0};
  for (int i = 0; i < 8; i++) EXPECT_EQ(seen[0].a[i], want[i]) << i;
  // Not started: the requests are not served; the stop still reports.
  EXPECT_EQ(code(sceNpMatching2GetServerInfo(id, 0, 0, ID_OUT)), 0x80022C05u);
  EXPECT_EQ(code(sceNpMatching2SearchRoom(id, PARAM, 0, ID_OUT)), 0x80022C05u);
  EXPECT_EQ(sceNpMatching2ContextStop_common(id), 0);
  cellSysutilCheckCallback();
  seen = calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].a[1], 0x6F03u);
  EXPECT_EQ(seen[0].a[2], 11u);
}

TEST_F(Matching, RequestsThatCompleteAtOnceCountIdsAndKeepTheirData) {
  room_server server(nullptr);
  const u32 id = start_online(server);
  std::string out = output_of([&] {
    for (u32 want = 1; want <= 3; want++) {
      EXPECT_EQ(sceNpMatching2GetServerInfo(id, 0, 0, ID_OUT), 0);
      EXPECT_EQ(rd32(ID_OUT), want);
    }
  });
  EXPECT_HAS(out, "[sceNpMatching2] request 1: event 0x0001\n");
  EXPECT_HAS(out, "[sceNpMatching2] -> request 3 event 0x0001 err 0x00000000, 4 bytes\n");
  EXPECT_EQ(sceNpMatching2GetWorldInfoList(id, 0, 0, ID_OUT), 0);
  EXPECT_EQ(sceNpMatching2CreateServerContext(id, 0, 0, ID_OUT), 0);
  wr64(PARAM, 0x1234);
  EXPECT_EQ(sceNpMatching2SignalingGetPingInfo(id, PARAM, 0, ID_OUT), 0);
  EXPECT_EQ(rd32(ID_OUT), 6u);
  cellSysutilCheckCallback();
  const auto seen = calls();
  ASSERT_EQ(seen.size(), 6u);
  // Server info: 4 bytes, server id 1, status 1.
  EXPECT_EQ(seen[0].a[5], 4u);
  ASSERT_EQ(fetch(seen[0].a[3]), 4);
  EXPECT_EQ(rd32(BUFFER), 0x00010100u);
  // World list: 68 bytes, the pointer at 0 rebased to the world entry at buffer + 8.
  EXPECT_EQ(seen[3].a[2], 0x0002u);
  EXPECT_EQ(seen[3].a[5], 68u);
  ASSERT_EQ(fetch(seen[3].a[3]), 68);
  EXPECT_EQ(rd32(BUFFER), BUFFER + 8);
  EXPECT_EQ(rd32(BUFFER + 4), 1u);
  EXPECT_EQ(rd32(BUFFER + 8), 1u);
  // A server context: no data, key 0.
  EXPECT_EQ(seen[4].a[3], 0u);
  EXPECT_EQ(seen[4].a[5], 0u);
  EXPECT_EQ(code(fetch(0)), 0x80022C08u);
  // Ping info: the room id from the parameter, 30000 us.
  ASSERT_EQ(fetch(seen[5].a[3]), 24);
  EXPECT_EQ(be_load64(vm_ptr(BUFFER + 8)), 0x1234u);
  EXPECT_EQ(rd32(BUFFER + 16), 30000u);
  // Server id list: 1, written only when an array is given.
  wr16(BUFFER, 0xEEEE);
  EXPECT_EQ(sceNpMatching2GetServerIdListLocal(id, 0, 4), 1);
  EXPECT_EQ(rd16(BUFFER), 0xEEEEu);
  EXPECT_EQ(sceNpMatching2GetServerIdListLocal(id, BUFFER, 4), 1);
  EXPECT_EQ(rd16(BUFFER), 1u);
  net_reset();
}

TEST_F(Matching, EventDataCopiesWhatFitsAndRebasesOnlyWholePointers) {
  room_server server(nullptr);
  const u32 id = start_online(server);
  ASSERT_EQ(sceNpMatching2GetWorldInfoList(id, 0, 0, ID_OUT), 0);
  cellSysutilCheckCallback();
  const u64 key = calls().at(0).a[3];
  const struct {
    u32 size;
    i32 copied;
    u32 word0;  // the first word afterwards (0xEE where nothing was copied)
  } cases[] = {
      {10, 10, BUFFER + 8},  // the pointer at 0 fits
      {3, 3, 0x000000EE},    // it does not: the raw offset's first bytes, not rebased
      {68, 68, BUFFER + 8},
      {1000, 68, BUFFER + 8},
  };
  for (const auto& c : cases) {
    std::memset(vm_ptr(BUFFER), 0xEE, 128);
    EXPECT_EQ(fetch(key, c.size), c.copied) << c.size;
    EXPECT_EQ(rd32(BUFFER), c.word0) << c.size;
    EXPECT_EQ(*vm_ptr(BUFFER + c.copied), 0xEE) << c.size;  // nothing past the copy
  }
  // A null buffer, and a buffer range that would leave the guest space.
  EXPECT_EQ(code(sceNpMatching2GetEventData(id, static_cast<u32>(key), 0, 68)), 0x80022C03u);
  EXPECT_EQ(code(sceNpMatching2GetEventData(id, static_cast<u32>(key), 0xFFFFFFF0u, 68)), 0x80022C03u);
  // 64 newer event data overwrite the key; the newest is still there.
  for (int i = 0; i < 64; i++) ASSERT_EQ(sceNpMatching2GetServerInfo(id, 0, 0, ID_OUT), 0);
  cellSysutilCheckCallback();
  const auto seen = calls();
  EXPECT_EQ(code(fetch(key)), 0x80022C08u);
  EXPECT_EQ(fetch(seen.back().a[3]), 4);
  EXPECT_EQ(fetch(seen.front().a[3]), 4);  // 63 newer: still kept
  net_reset();
}

TEST_F(Matching, RequestWithoutAnyCallbackCompletesAndSaysSo) {
  room_server server(nullptr);
  const u32 id = start_online(server);
  wr32(OPTION, 0);
  wr32(OPTION + 4, 0);
  ASSERT_EQ(sceNpMatching2SetDefaultRequestOptParam(id, OPTION), 0);
  EXPECT_EQ(code(sceNpMatching2SetDefaultRequestOptParam(id, 0)), 0x80022C03u);
  const std::string out = output_of([&] { EXPECT_EQ(sceNpMatching2GetServerInfo(id, 0, 0, ID_OUT), 0); });
  EXPECT_HAS(out, "err 0x00000000, 4 bytes (no callback)\n");
  cellSysutilCheckCallback();
  EXPECT_TRUE(calls().empty());
  // An option's own callback wins over the (empty) default.
  wr32(OPTION + 0x10, CB_REQUEST);
  wr32(OPTION + 0x14, 0x77);
  ASSERT_EQ(sceNpMatching2GetServerInfo(id, 0, OPTION + 0x10, ID_OUT), 0);
  cellSysutilCheckCallback();
  const auto seen = calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].a[6], 0x77u);
  net_reset();
}

// ---- Room requests and their replies ----------------------------------------------------------

// The rooms a search response lists, following the guest pointers from the header.
std::vector<u64> listed_rooms(u32 buffer) {
  std::vector<u64> out;
  for (u32 at = rd32(buffer + 12); at != 0 && out.size() < 32; at = rd32(at)) out.push_back(be_load64(vm_ptr(at + 24)));
  return out;
}

TEST_F(Matching, SearchFiltersOnTheClientAndListsFromTheStartIndex) {
  room_server server(nullptr);
  const u32 id = start_online(server);
  std::vector<bytes> five;
  for (u64 r = 1; r <= 5; r++) five.push_back(search_record(r, "owner", 1, 4, 0, int_attr(0x4C, 10 * r)));
  struct filter {
    u8 op;
    u16 attr;
    u32 value;
  };
  const struct {
    const char* name;
    u32 start, max, flag_filter, flag_value;
    std::vector<filter> filters;
    std::vector<bytes> records;
    u32 matching;
    std::vector<u64> listed;
  } cases[] = {
      {"start 0 is 1", 0, 10, 0, 0, {}, five, 5, {1, 2, 3, 4, 5}},
      {"start 1", 1, 10, 0, 0, {}, five, 5, {1, 2, 3, 4, 5}},
      {"start 3 max 2", 3, 2, 0, 0, {}, five, 5, {3, 4}},
      {"full fails flag value 0; an attribute-less last room is read", 1, 10, NP2_ROOM_FULL_FLAG, 0, {},
       {search_record(7, "o", 4, 4, 0, {}), search_record(8, "o", 3, 4, 0, {})}, 1, {8}},
      {"full passes flag value full", 1, 10, NP2_ROOM_FULL_FLAG, NP2_ROOM_FULL_FLAG, {},
       {search_record(7, "o", 4, 4, 0, {}), search_record(8, "o", 3, 4, 0, {})}, 1, {7}},
      {"missing attribute rejects", 1, 10, 0, 0, {{1, 0x4D, 10}}, five, 0, {}},
      {"binary attribute rejects", 1, 10, 0, 0, {{7, 0x54, 0}},
       {search_record(9, "o", 1, 4, 0, bin_attr(0x54, "x"))}, 0, {}},
      {"operator 7 passes", 1, 10, 0, 0, {{7, 0x4C, 0}}, five, 5, {1, 2, 3, 4, 5}},
      {"equal", 1, 10, 0, 0, {{1, 0x4C, 30}}, five, 1, {3}},
      {"greater or equal then not equal", 1, 10, 0, 0, {{6, 0x4C, 30}, {2, 0x4C, 40}}, five, 2, {3, 5}},
      {"less than is unsigned", 1, 10, 0, 0, {{3, 0x4C, 10}},
       {search_record(10, "o", 1, 4, 0, int_attr(0x4C, 0xFFFFFFFF)), search_record(11, "o", 1, 4, 0, int_attr(0x4C, 9))},
       1, {11}},
  };
  for (const auto& c : cases) {
    const bytes reply = search_reply(c.records);
    server.answer = [reply](const client_frame& f) { return server_frame(0x91, reply, f.sequence); };
    std::memset(vm_ptr(PARAM), 0, 64);
    wr32(PARAM + 16, c.start);
    wr32(PARAM + 20, c.max);
    wr32(PARAM + 24, c.flag_filter);
    wr32(PARAM + 28, c.flag_value);
    for (size_t i = 0; i < c.filters.size(); i++) {
      *vm_ptr(LISTS + i * 12) = c.filters[i].op;
      wr16(LISTS + i * 12 + 4, c.filters[i].attr);
      wr32(LISTS + i * 12 + 8, c.filters[i].value);
    }
    wr32(PARAM + 32, c.filters.empty() ? 0 : LISTS);
    wr32(PARAM + 36, static_cast<u32>(c.filters.size()));
    ASSERT_EQ(sceNpMatching2SearchRoom(id, PARAM, 0, ID_OUT), 0) << c.name;
    const net_call done = completion(0x0106);
    EXPECT_EQ(done.a[4], 0u) << c.name;
    ASSERT_GT(fetch(done.a[3]), 0) << c.name;
    EXPECT_EQ(rd32(BUFFER), c.start == 0 ? 1 : c.start) << c.name;
    EXPECT_EQ(rd32(BUFFER + 4), c.matching) << c.name;
    EXPECT_EQ(rd32(BUFFER + 8), c.listed.size()) << c.name;
    EXPECT_EQ(listed_rooms(BUFFER), c.listed) << c.name;
  }
  // The request on the wire: type 17 with u32 100.
  const auto frames = server.taken();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].type, 17);
  EXPECT_EQ(frames[0].payload, (bytes{0, 0, 0, 100}));
  net_reset();
}

TEST_F(Matching, SearchRecordCarriesSlotsOwnerAndTheAttributesAskedBack) {
  room_server server(nullptr);
  const u32 id = start_online(server);
  bytes attrs = int_attr(0x4C, 7);
  for (const bytes& a : {bin_attr(0x54, "fifty-four"), bin_attr(0x55, "other"), int_attr(0x4D, 9)})
    attrs.insert(attrs.end(), a.begin(), a.end());
  const bytes reply = search_reply({search_record(42, "owner-id", 3, 4, 0x10, attrs)});
  server.answer = [reply](const client_frame& f) { return server_frame(0x91, reply, f.sequence); };
  wr32(PARAM + 20, 10);
  const u16 ids[] = {0x55, 0x4C, 0x54, 0x99};
  for (int i = 0; i < 4; i++) wr16(LISTS + i * 2, ids[i]);
  wr32(PARAM + 48, LISTS);
  wr32(PARAM + 52, 4);
  ASSERT_EQ(sceNpMatching2SearchRoom(id, PARAM, 0, ID_OUT), 0);
  const net_call done = completion(0x0106);
  ASSERT_GT(fetch(done.a[3]), 0);
  const u32 room = rd32(BUFFER + 12);
  ASSERT_NE(room, 0u);
  EXPECT_EQ(rd16(room + 12), 4u);  // public slots
  EXPECT_EQ(rd16(room + 32), 1u);  // open public slots
  EXPECT_EQ(rd16(room + 34), 4u);
  EXPECT_EQ(rd16(room + 38), 3u);
  EXPECT_EQ(rd32(room + 60), 0x10u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(vm_ptr(rd32(room + 48)))), "owner-id");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(vm_ptr(rd32(rd32(room + 48) + 36)))), "owner-id");
  ASSERT_EQ(rd32(room + 68), 1u);  // the integer 0x4C (0x4D was not asked)
  EXPECT_EQ(rd16(rd32(room + 64)), 0x4Cu);
  EXPECT_EQ(rd32(rd32(room + 64) + 4), 7u);
  ASSERT_EQ(rd32(room + 76), 1u);  // 0x54 in its own array
  const u32 b54 = rd32(room + 72);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(vm_ptr(rd32(b54 + 4))), rd32(b54 + 8)), "fifty-four");
  ASSERT_EQ(rd32(room + 84), 1u);
  EXPECT_EQ(rd16(rd32(room + 80)), 0x55u);
  net_reset();
}

TEST_F(Matching, ShortSearchReplyListsNothingAndRefusalsMapTheirCodes) {
  room_server server(nullptr);
  const u32 id = start_online(server);
  // 37 bytes: the header and one record whose attribute block is cut short.
  bytes reply = search_reply({search_record(1, "o", 1, 4, 0, int_attr(0x4C, 1))}, 3);
  reply.resize(37);
  server.answer = [reply](const client_frame& f) { return server_frame(0x91, reply, f.sequence); };
  wr32(PARAM + 20, 10);
  std::string out;
  ASSERT_EQ(sceNpMatching2SearchRoom(id, PARAM, 0, ID_OUT), 0);
  const net_call done = completion(0x0106, &out);
  EXPECT_HAS(out, "[sceNpMatching2] SearchRoom: 0 of 3 rooms match, 0 listed\n");
  ASSERT_EQ(fetch(done.a[3]), 16);
  EXPECT_EQ(rd32(BUFFER + 12), 0u);
  const struct {
    bytes frame_payload;
    u8 type;
    u32 error;
  } refusals[] = {{{0, 0, 0, 2}, 0x8F, 0x80022B13}, {{0, 0, 0, 3}, 0x8F, 0x80022B19}, {{0, 0, 0, 4}, 0x8F, 0x80022B07},
                  {{0, 0, 0, 9}, 0x8F, 0x80022B01}, {{0, 0}, 0x8F, 0x80022B01},       {{}, 0x93, 0x80022B01}};
  for (const auto& r : refusals) {
    server.answer = [r](const client_frame& f) { return server_frame(r.type, r.frame_payload, f.sequence); };
    ASSERT_EQ(sceNpMatching2SearchRoom(id, PARAM, 0, ID_OUT), 0);
    const net_call c = completion(0x0106);
    EXPECT_EQ(c.a[4], r.error);
    EXPECT_EQ(c.a[3], 0u);
    EXPECT_EQ(c.a[5], 0u);
  }
  net_reset();
}

TEST_F(Matching, JoinReplyReadsAtMostSixteenMembersAndACutOneFails) {
  room_server server(nullptr);
  const u32 id = start_online(server);
  std::vector<bytes> twenty;
  for (u16 m = 1; m <= 20; m++) twenty.push_back(member_record(m, 1000 + m, ("player" + std::to_string(m)).c_str()));
  server.answer = [twenty](const client_frame& f) { return server_frame(0x90, joined_room(twenty), f.sequence); };
  wr32(PARAM + 16, 300);
  wr32(PARAM + 20, 0x01020304);
  std::string out;
  ASSERT_EQ(sceNpMatching2CreateJoinRoom(id, PARAM, 0, ID_OUT), 0);
  net_call done = completion(0x0101, &out);
  EXPECT_EQ(done.a[4], 0u);
  EXPECT_HAS(out, "[sceNpMatching2] created room 4294967297 as member 1 (16/4)\n");
  // The request: maximum 300 sent as 255, the flags as given, three empty blocks.
  const auto frames = server.taken();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, 16);
  EXPECT_EQ(frames[0].payload, (bytes{255, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0}));
  // The room data: 16 members chained, the own and the owner's pointing at member 1.
  ASSERT_GT(fetch(done.a[3]), 0);
  const u32 room = rd32(BUFFER);
  EXPECT_EQ(be_load64(vm_ptr(room + 16)), ROOM);
  EXPECT_EQ(rd32(room + 40), 16u);
  u32 chained = 0;
  for (u32 m = rd32(room + 36); m != 0 && chained < 32; m = rd32(m)) chained++;
  EXPECT_EQ(chained, 16u);
  EXPECT_EQ(rd32(room + 44), rd32(room + 36));
  EXPECT_EQ(rd32(room + 48), rd32(room + 36));
  EXPECT_EQ(rd32(rd32(room + 36) + 60), NP2_OWNER_FLAG);
  ASSERT_EQ(rd32(room + 68), 1u);  // the internal binary attribute
  // A sixth member record cut short fails the whole reply.
  std::vector<bytes> cut(twenty.begin(), twenty.begin() + 6);
  bytes payload = joined_room(cut);
  payload.resize(payload.size() - 3);
  server.answer = [payload](const client_frame& f) { return server_frame(0x90, payload, f.sequence); };
  // JoinRoom reads its member attribute list at 16/20, where the create's maximum and
  // flags still stand: as a list of 0x01020304 entries it would take seconds to read,
  // long enough on a loaded machine for the server to give up on the connection.
  wr32(PARAM + 16, 0);
  wr32(PARAM + 20, 0);
  ASSERT_EQ(sceNpMatching2JoinRoom(id, PARAM, 0, ID_OUT), 0);
  done = completion(0x0102);
  EXPECT_EQ(done.a[4], 0x80022B01u);
  EXPECT_EQ(done.a[5], 0u);
  net_reset();
}

TEST_F(Matching, AttributeListsAreMergedAndBadGuestPointersRefused) {
  room_server server(nullptr);
  const u32 id = start_online(server);
  server.answer = [](const client_frame& f) { return server_frame(0x90, joined_room({member_record(1, 1001, "velmora")}), f.sequence); };
  // Searchable integers {0x4C=1, 0x4C=2}: one attribute with the later value; a binary
  // attribute of 300 bytes is cut to 256.
  wr16(LISTS, 0x4C);
  wr32(LISTS + 4, 1);
  wr16(LISTS + 8, 0x4C);
  wr32(LISTS + 12, 2);
  wr16(LISTS + 0x40, 0x57);
  wr32(LISTS + 0x44, LISTS + 0x100);
  wr32(LISTS + 0x48, 300);
  wr32(PARAM + 16, 4);
  wr32(PARAM + 32, LISTS);
  wr32(PARAM + 36, 2);
  wr32(PARAM + 24, LISTS + 0x40);
  wr32(PARAM + 28, 1);
  ASSERT_EQ(sceNpMatching2CreateJoinRoom(id, PARAM, 0, ID_OUT), 0);
  completion(0x0101);
  const client_frame sent = server.taken().at(0);
  // max, flags, external block (one 7-byte integer), internal block (5 + 256), own block.
  ASSERT_EQ(sent.payload.size(), 5u + 2 + 7 + 2 + 261 + 2);
  EXPECT_EQ(bytes(sent.payload.begin() + 5, sent.payload.begin() + 14), (bytes{0, 7, 0, 0x4C, 0, 0, 0, 0, 2}));
  EXPECT_EQ(qrrl_be16(sent.payload.data() + 14), 261u);
  EXPECT_EQ(qrrl_be16(sent.payload.data() + 19), 256u);
  // Attribute data or a list outside the guest space is refused before anything is sent.
  const size_t before = server.count();
  wr32(LISTS + 0x44, 0xFFFFFF80u);
  EXPECT_EQ(code(sceNpMatching2CreateJoinRoom(id, PARAM, 0, ID_OUT)), 0x80022C03u);
  wr32(LISTS + 0x44, LISTS + 0x100);
  wr32(PARAM + 32, 0xFFFFFFF8u);
  EXPECT_EQ(code(sceNpMatching2CreateJoinRoom(id, PARAM, 0, ID_OUT)), 0x80022C03u);
  EXPECT_EQ(code(sceNpMatching2CreateJoinRoom(id, 0, 0, ID_OUT)), 0x80022C03u);
  host_sleep_ms(50);
  EXPECT_EQ(server.count(), before);
  net_reset();
}

TEST_F(Matching, SetRoomDataInternalSendsTheFlagsFirstWhenAFilterIsGiven) {
  room_server server(nullptr);
  const u32 id = start_online(server);
  join(server, {member_record(1, 1001, "velmora")});
  server.answer = [](const client_frame& f) { return f.payload.size() == 15 ? bytes{} : server_frame(0x93, {}, f.sequence); };
  std::memset(vm_ptr(PARAM), 0, 64);
  EXPECT_EQ(code(sceNpMatching2SetRoomDataInternal(id, 0, 0, ID_OUT)), 0x80022C03u);
  const size_t before = server.count();
  // Filter 0: one request, kind 1.
  ASSERT_EQ(sceNpMatching2SetRoomDataInternal(id, PARAM, 0, ID_OUT), 0);
  completion(0x0109);
  auto frames = server.taken();
  ASSERT_EQ(frames.size(), before + 1);
  EXPECT_EQ(frames.back().payload[8], 1);
  // Filter 0xF0, value 0x30: the 15-byte flags request without a reply, then kind 1;
  // the room-data event reports new and previous flags.
  wr32(PARAM + 8, 0xF0);
  wr32(PARAM + 12, 0x30);
  ASSERT_EQ(sceNpMatching2SetRoomDataInternal(id, PARAM, 0, ID_OUT), 0);
  const auto seen = check_until([](const std::vector<net_call>& s) { return has_callback(s, CB_ROOM, 0x1106, 2); });
  frames = server.taken();
  ASSERT_EQ(frames.size(), before + 3);
  EXPECT_EQ(frames[before + 1].payload, (bytes{0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 4, 0, 0, 0, 0x30}));
  EXPECT_EQ(frames[before + 2].payload[8], 1);
  for (const net_call& c : seen)
    if (c.opd == CB_ROOM && c.a[2] == 0x1106) {
      ASSERT_GT(fetch(c.a[3]), 0);
      EXPECT_EQ(rd32(rd32(BUFFER + 4)), 0x30u);
      EXPECT_EQ(rd32(rd32(BUFFER + 8)), 0u);
      EXPECT_EQ(rd32(rd32(BUFFER) + 60), 0x30u);
    }
  net_reset();
}

TEST_F(Matching, SendRoomMessageSendsOneFrameEachAndOneRequest) {
  room_server server(nullptr);
  const u32 id = start_online(server);
  join(server, {member_record(1, 1001, "velmora")});
  server.answer = [](const client_frame& f) { return server_frame(0x93, {}, f.sequence); };
  std::memcpy(vm_ptr(LISTS + 0x100), "hello", 5);
  const u16 members[] = {2, 3, 4};
  for (int i = 0; i < 3; i++) wr16(LISTS + i * 2, members[i]);
  wr64(PARAM, ROOM);
  *vm_ptr(PARAM + 8) = 2;
  wr32(PARAM + 12, LISTS);
  wr32(PARAM + 16, 3);
  wr32(PARAM + 20, LISTS + 0x100);
  wr32(PARAM + 24, 5);
  const size_t before = server.count();
  std::string out = output_of([&] { ASSERT_EQ(sceNpMatching2SendRoomMessage(id, PARAM, 0, ID_OUT), 0); });
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);  // one request line
  completion(0x0108);
  auto frames = server.taken();
  ASSERT_EQ(frames.size(), before + 3);
  for (int i = 0; i < 3; i++) {
    const bytes& p = frames[before + i].payload;
    EXPECT_EQ(frames[before + i].type, 21);
    EXPECT_EQ(p, (bytes{0, 0, 0, 1, 0, 0, 0, 1, 0, static_cast<u8>(members[i]), 0, 5, 'h', 'e', 'l', 'l', 'o'}));
  }
  // An empty list: nothing sent, no request.
  wr32(PARAM + 16, 0);
  out = output_of([&] { EXPECT_EQ(sceNpMatching2SendRoomMessage(id, PARAM, 0, ID_OUT), 0); });
  EXPECT_EQ(out, "");
  // Too long, or a message outside the guest space.
  wr32(PARAM + 16, 3);
  wr32(PARAM + 24, 65281);
  EXPECT_EQ(code(sceNpMatching2SendRoomMessage(id, PARAM, 0, ID_OUT)), 0x80022C03u);
  wr32(PARAM + 20, 0xFFFFFFF0u);
  wr32(PARAM + 24, 100);
  EXPECT_EQ(code(sceNpMatching2SendRoomMessage(id, PARAM, 0, ID_OUT)), 0x80022C03u);
  host_sleep_ms(50);
  EXPECT_EQ(server.count(), before + 3);
  net_reset();
}

TEST_F(Matching, RefusedLeaveStillLeavesLocallyWithTheRoomIdAsData) {
  room_server server(nullptr);
  const u32 id = start_online(server);
  join(server, {member_record(1, 1001, "velmora"), member_record(2, 1002, "second")});
  server.answer = [](const client_frame& f) { return server_frame(0x8F, {0, 0, 0, 2}, f.sequence); };
  wr64(PARAM, ROOM);
  ASSERT_EQ(sceNpMatching2LeaveRoom(id, PARAM, 0, ID_OUT), 0);
  const auto seen = check_until([](const std::vector<net_call>& s) { return has_callback(s, CB_REQUEST, 0x0103, 2); });
  // The other member's 0x5101 comes before the completion.
  std::vector<u64> order;
  for (const net_call& c : seen) order.push_back(c.opd == CB_SIGNALING ? c.a[3] : c.a[2]);
  EXPECT_EQ(order, (std::vector<u64>{0x5101, 0x0103}));
  const net_call& done = seen.back();
  EXPECT_EQ(done.a[4], 0x80022B13u);
  EXPECT_EQ(done.a[5], 8u);
  ASSERT_EQ(fetch(done.a[3]), 8);
  EXPECT_EQ(be_load64(vm_ptr(BUFFER)), ROOM);
  EXPECT_EQ(code(sceNpMatching2SetRoomDataExternal(id, PARAM, 0, ID_OUT)), 0x80022C03u);  // not in a room
  net_reset();
}

// ---- Room pushes, members and signaling ----------------------------------------------------------

// The event a callback reports: signaling callbacks carry it at 3, room events at 2,
// messages at 3, request completions at 2.
u64 event_of(const net_call& c) { return c.opd == CB_SIGNALING || c.opd == CB_MESSAGE ? c.a[3] : c.a[2]; }
std::vector<u64> events_of(const std::vector<net_call>& seen, u32 opd = 0) {
  std::vector<u64> out;
  for (const net_call& c : seen)
    if (opd == 0 || c.opd == opd) out.push_back(event_of(c));
  return out;
}
bool has_event(const std::vector<net_call>& seen, u64 event) {
  for (const net_call& c : seen)
    if (event_of(c) == event) return true;
  return false;
}

TEST_F(Matching, OtherMembersAreConnectedAfterTheSignalingDelay) {
  room_server server(nullptr);
  const u32 id = start_online(server);
  const u64 joined_at = net_tick_ms();
  join(server, {member_record(1, 1001, "velmora"), member_record(2, 1002, "second")});
  auto seen = check_until([](const std::vector<net_call>& s) { return has_event(s, 0x5102); });
  const u64 connected_at = net_tick_ms();
  ASSERT_TRUE(has_event(seen, 0x5102));
  EXPECT_GE(connected_at - joined_at, 1000u);  // never before the delay
  for (const net_call& c : seen)
    if (c.opd == CB_SIGNALING) {
      const u64 want[8] = {1, ROOM, 2, 0x5102, 0, 0x50, 0, 0};
      for (int i = 0; i < 8; i++) EXPECT_EQ(c.a[i], want[i]) << i;
    }
  // The connection status of member 2, and of the same member id in another room.
  EXPECT_EQ(sceNpMatching2SignalingGetConnectionStatus(id, ROOM, 2, BUFFER, BUFFER + 4, BUFFER + 8), 0);
  EXPECT_EQ(rd32(BUFFER), 2u);
  EXPECT_EQ(rd32(BUFFER + 4), 0x7F000001u);
  EXPECT_EQ(rd16(BUFFER + 8), 3658u);
  std::memset(vm_ptr(BUFFER), 0xEE, 16);
  EXPECT_EQ(sceNpMatching2SignalingGetConnectionStatus(id, ROOM + 1, 2, BUFFER, BUFFER + 4, BUFFER + 8), 0);
  EXPECT_EQ(rd32(BUFFER), 0u);
  EXPECT_EQ(rd32(BUFFER + 4), 0u);
  EXPECT_EQ(rd16(BUFFER + 8), 0u);
  EXPECT_EQ(code(sceNpMatching2SignalingGetConnectionStatus(9, ROOM, 2, BUFFER, 0, 0)), 0x80022C07u);
  net_reset();
}

TEST_F(Matching, MemberPushesKeepTheRoomInStepInTheirOrder) {
  host_env_set("PS3_NP_SIGNALING_DELAY_MS", "0");
  room_server server(nullptr);
  start_online(server);
  join(server, {member_record(1, 1001, "velmora"), member_record(2, 1002, "second")});
  check_until([](const std::vector<net_call>& s) { return has_event(s, 0x5102); });
  // A joining member: 0x1101 with its member data, then 0x5102 at the next pump.
  server.push(0xA1, with_room(member_record(3, 1003, "third")));
  std::string out;
  auto seen = check_until([](const std::vector<net_call>& s) { return has_event(s, 0x5102); }, &out);
  EXPECT_EQ(events_of(seen), (std::vector<u64>{0x1101, 0x5102}));
  EXPECT_HAS(out, "[sceNpMatching2] room 4294967297: third joined as member 3\n");
  ASSERT_GT(fetch(seen[0].a[3]), 0);
  const u32 member = rd32(BUFFER);
  EXPECT_EQ(rd16(member + 56), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(vm_ptr(member + 4))), "third");
  EXPECT_EQ(*vm_ptr(BUFFER + 4), 0);
  // Leaving without an owner change: 0x5101, then 0x1102.
  server.push(0xA2, with_room({0, 3, 0, 1}));
  seen = check_until([](const std::vector<net_call>& s) { return has_event(s, 0x1102); });
  EXPECT_EQ(events_of(seen), (std::vector<u64>{0x5101, 0x1102}));
  // The owner leaving: 0x5101, 0x1102, then 0x1105 with the previous and new owner.
  server.push(0xA2, with_room({0, 1, 0, 2}));  // member 1 is this player; the server says so
  seen = check_until([](const std::vector<net_call>& s) { return has_event(s, 0x1105); });
  EXPECT_EQ(events_of(seen), (std::vector<u64>{0x5101, 0x1102, 0x1105}));
  ASSERT_GT(fetch(seen.back().a[3]), 0);
  EXPECT_EQ(rd16(BUFFER), 1u);
  EXPECT_EQ(rd16(BUFFER + 2), 2u);
  EXPECT_EQ(*vm_ptr(BUFFER + 4), 1);
  // Unknown members, other rooms and short pushes are dropped without a word.
  out.clear();
  server.push(0xA2, with_room({0, 9, 0, 2}));
  server.push(0xA2, bytes{0, 0, 0, 0, 0, 0, 0, 7, 0, 2, 0, 2});
  server.push(0xA2, with_room({0, 2}));
  server.push(0xA4, with_room({0, 2, 0}));
  seen = check_until([](const std::vector<net_call>&) { return false; }, &out, 20);
  EXPECT_TRUE(seen.empty());
  EXPECT_LACKS(out, "left");
  net_reset();
}

TEST_F(Matching, WithoutADelayAJoiningMemberIsConnectedAtTheNextPump) {
  host_env_set("PS3_NP_SIGNALING_DELAY_MS", "0");
  room_server server(nullptr);
  start_online(server);
  join(server, {member_record(1, 1001, "velmora")});
  server.push(0xA1, with_room(member_record(2, 1002, "second")));
  // The check that reads the push delivers 0x1101 alone; the very next one 0x5102.
  const auto seen = check_until([](const std::vector<net_call>& s) { return has_event(s, 0x1101); });
  EXPECT_EQ(events_of(seen), (std::vector<u64>{0x1101}));
  cellSysutilCheckCallback();
  const auto next = calls();
  EXPECT_EQ(events_of(next), (std::vector<u64>{0x5102}));
  if (!next.empty()) {
    EXPECT_EQ(next[0].a[2], 2u);
  }
  net_reset();
}

TEST_F(Matching, AMemberLeavingEarlyIsNeverConnectedAndASeventeenthIsDropped) {
  room_server server(nullptr);
  start_online(server);
  std::vector<bytes> fifteen;
  for (u16 m = 1; m <= 15; m++) fifteen.push_back(member_record(m, 1000 + m, ("player" + std::to_string(m)).c_str()));
  join(server, fifteen);
  server.push(0xA1, with_room(member_record(16, 1016, "sixteenth")));
  server.push(0xA1, with_room(member_record(17, 1017, "seventeenth")));
  server.push(0xA2, with_room({0, 2, 0, 1}));
  std::string out;
  auto seen = check_until([](const std::vector<net_call>& s) { return has_event(s, 0x1102); }, &out);
  EXPECT_HAS(out, "sixteenth joined as member 16");
  EXPECT_LACKS(out, "seventeenth");
  // Member 2 left before its notification was due: its 0x5101 and never a 0x5102.
  host_sleep_ms(1100);
  seen = check_until([](const std::vector<net_call>& s) { return events_of(s, CB_SIGNALING).size() >= 14; });
  for (const net_call& c : seen) {
    if (c.opd == CB_SIGNALING) {
      EXPECT_NE(c.a[2], 2u) << "member 2 connected after it left";
    }
  }
  EXPECT_EQ(events_of(seen, CB_SIGNALING).size(), 14u);  // 3-16
  net_reset();
}

TEST_F(Matching, RoomDataMessagesAndTheRoomsEnd) {
  host_env_set("PS3_NP_SIGNALING_DELAY_MS", "0");
  room_server server(nullptr);
  const u32 id = start_online(server);
  join(server, {member_record(1, 1001, "velmora"), member_record(2, 1002, "second"), member_record(3, 1003, "third")});
  check_until([](const std::vector<net_call>& s) { return events_of(s, CB_SIGNALING).size() >= 2; });
  // Kind 0 changes the external attributes silently; kind 2 reports new and previous flags.
  bytes kind0 = {0};
  const bytes blk = block(int_attr(0x4C, 99));
  kind0.insert(kind0.end(), blk.begin(), blk.end());
  server.push(0xA3, with_room(kind0));
  server.push(0xA3, with_room({2, 0, 4, 0, 0, 0, 0x40}));
  auto seen = check_until([](const std::vector<net_call>& s) { return has_event(s, 0x1106); });
  ASSERT_EQ(events_of(seen), (std::vector<u64>{0x1106}));
  ASSERT_GT(fetch(seen[0].a[3]), 0);
  EXPECT_EQ(rd32(rd32(BUFFER + 4)), 0x40u);
  EXPECT_EQ(rd32(rd32(BUFFER + 8)), 0u);
  EXPECT_EQ(rd32(BUFFER + 32), 0u);
  // A message from an unknown sender to member 1, then a broadcast from member 2.
  server.push(0xA4, with_room({0, 9, 0, 1, 0, 2, 'h', 'i'}));
  server.push(0xA4, with_room({0, 2, 0, 0, 0, 3, 'y', 'o', '!'}));
  seen = check_until([](const std::vector<net_call>& s) { return events_of(s, CB_MESSAGE).size() >= 2; });
  ASSERT_EQ(seen.size(), 2u);
  const struct {
    u64 sender;
    u8 cast;
    u16 destination;
    const char* from;
    const char* text;
  } want[] = {{9, 1, 1, "", "hi"}, {2, 4, 1, "second", "yo!"}};
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(seen[i].a[2], want[i].sender);
    EXPECT_EQ(seen[i].a[7], 0xF0u);
    ASSERT_EQ(fetch(seen[i].a[4]), static_cast<i32>(seen[i].a[6]));
    EXPECT_EQ(*vm_ptr(BUFFER + 1), want[i].cast);
    EXPECT_EQ(rd16(rd32(BUFFER + 4)), want[i].destination);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(vm_ptr(rd32(BUFFER + 8)))), want[i].from);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(vm_ptr(rd32(BUFFER + 12))), rd32(BUFFER + 16)), want[i].text);
  }
  // The room's end: 0x5101 for each other member, then 0x1103; the context is out of it.
  server.push(0xA5, with_room({}));
  seen = check_until([](const std::vector<net_call>& s) { return has_event(s, 0x1103); });
  EXPECT_EQ(events_of(seen), (std::vector<u64>{0x5101, 0x5101, 0x1103}));
  EXPECT_EQ(code(sceNpMatching2SetRoomDataInternal(id, PARAM, 0, ID_OUT)), 0x80022C03u);
  net_reset();
}

}  // namespace
