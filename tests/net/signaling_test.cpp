// The signalling library as the game and the matching library use it: contexts, the
// process-wide connection table, the events queued to the game's handlers.
#include <functional>

#include "net/sceNpSignaling.h"
#include "net_test_util.h"

namespace {

// Returns all 64 bits of the result. Error codes therefore need lo32 before comparing, while a
// plain comparison with 0 also checks the upper half.
u64 sig(const char* name, std::initializer_list<u64> args = {}) {
  return hle_test_call(ppu_hle_nid_from_name(name), args);
}

// STATUS, ADDR and PORT lie within 36 bytes of OUT, so a call that writes a whole NP id record to
// OUT overwrites them.
constexpr u32 OUT = NET_TEST_MEM, NPID = NET_TEST_MEM + 0x100, STATUS = OUT + 0x10, ADDR = OUT + 0x14,
              PORT = OUT + 0x18;
// Two different addresses, so a recorded call shows which of the handlers an event went to.
constexpr u32 HANDLER = NET_TEST_CB, EXT = NET_TEST_CB + 0x10;
constexpr u8 PEER_IP[4] = {10, 0, 0, 7};

// Clears all 36 bytes first, so a shorter id leaves no tail of the one before it. The id must stay
// under 36 characters to keep its terminator.
void put_np_id(const char* id) {
  for (u32 i = 0; i < 36; i++) kit_write8(NPID + i, 0);
  for (u32 i = 0; id[i] != '\0'; i++) kit_write8(NPID + i, static_cast<u8>(id[i]));
}

// One delivered handler call, reduced to what the cases compare: the function called and its first
// three arguments.
struct event {
  u32 fn, ctx, conn, ev;
  bool operator==(const event& o) const { return fn == o.fn && ctx == o.ctx && conn == o.conn && ev == o.ev; }
};
// Lets a failed comparison print the events readably. It has to stay in the namespace of event for
// the test library to find it.
std::ostream& operator<<(std::ostream& os, const event& e) {
  return os << "{fn 0x" << std::hex << e.fn << std::dec << " ctx " << e.ctx << " conn " << e.conn << " ev " << e.ev << "}";
}

// Events are queued by reports and activations and reach the handlers only at a callback check.
// The cases therefore act first and then call events(), which runs one check and returns what was
// delivered.
class Signaling : public NetTest {
 protected:
  // Init and one context with the plain handler (and the extended one when asked).
  u32 context(bool extended) {
    // Use once per case, since a second Init without a Term returns 0x80022A02.
    EXPECT_EQ(sig("sceNpSignalingInit"), 0u);
    EXPECT_EQ(sig("sceNpSignalingCreateCtx", {NPID, HANDLER, 0x11, OUT}), 0u);
    const u32 id = kit_read32(OUT);
    if (extended) {
      EXPECT_EQ(sig("sceNpSignalingAddExtendedHandler", {id, EXT, 0x22}), 0u);
    }
    return id;
  }
  // The events delivered by the next callback check, each checked for its argument.
  std::vector<event> events() {
    // Drops calls recorded earlier, so the loop below sees only those of this check.
    calls();
    hle_test_call(ppu_hle_nid_from_name("cellSysutilCheckCallback"));
    std::vector<event> out;
    for (const net_call& c : calls()) {
      EXPECT_EQ(c.a[3], 0u);
      // Each handler must get the argument it was registered with, 0x11 or 0x22, so events() fits
      // only handlers set up with the values context() uses.
      EXPECT_EQ(c.a[4], c.opd == HANDLER ? 0x11u : 0x22u);
      out.push_back({c.opd, static_cast<u32>(c.a[0]), static_cast<u32>(c.a[1]), static_cast<u32>(c.a[2])});
    }
    return out;
  }
  u32 activate(u32 ctx, const char* id) {
    put_np_id(id);
    // Zeroed first, so the returned id must come from the call; connection ids start at 1.
    kit_write32(OUT, 0);
    EXPECT_EQ(sig("sceNpSignalingActivateConnection", {ctx, NPID, OUT}), 0u);
    return kit_read32(OUT);
  }
};

TEST_F(Signaling, ContextsAndTheirChecks) {
  // Tried before Init on purpose: neither this library nor the NP core is up yet, and either would
  // let the call through.
  EXPECT_EQ(lo32(sig("sceNpSignalingCreateCtx", {NPID, HANDLER, 0, OUT})), 0x80022A01u);
  EXPECT_EQ(output_of([] { EXPECT_EQ(sig("sceNpSignalingInit"), 0u); }), "[sceNpSignaling] Init()\n");
  EXPECT_EQ(lo32(sig("sceNpSignalingInit")), 0x80022A02u);
  // A null output address is refused without using up an id, as the first context made below still
  // gets 1.
  EXPECT_EQ(lo32(sig("sceNpSignalingCreateCtx", {NPID, HANDLER, 0, 0})), 0x80022A03u);
  for (u32 want = 1; want <= 8; want++) {
    EXPECT_EQ(sig("sceNpSignalingCreateCtx", {NPID, HANDLER, 0, OUT}), 0u);
    EXPECT_EQ(kit_read32(OUT), want);
  }
  EXPECT_EQ(lo32(sig("sceNpSignalingCreateCtx", {NPID, HANDLER, 0, OUT})), 0x80022A04u);
  EXPECT_EQ(output_of([] { EXPECT_EQ(sig("sceNpSignalingDestroyCtx", {3}), 0u); }), "[sceNpSignaling] DestroyCtx(3)\n");
  // 0 is no id, 3 was freed just before, and 9 is past the last of the eight contexts.
  for (u64 bad : {0u, 3u, 9u}) EXPECT_EQ(lo32(sig("sceNpSignalingDestroyCtx", {bad})), 0x80022A06u) << bad;
  EXPECT_EQ(lo32(sig("sceNpSignalingAddExtendedHandler", {3, EXT, 0})), 0x80022A06u);
  EXPECT_EQ(sig("sceNpSignalingCreateCtx", {NPID, HANDLER, 0, OUT}), 0u);
  EXPECT_EQ(kit_read32(OUT), 3u);  // the freed id is the lowest free one
  // Term clears the flag; the NP core's flag alone also lets contexts be made.
  EXPECT_EQ(sig("sceNpSignalingTerm"), 0u);
  EXPECT_EQ(lo32(sig("sceNpSignalingAddExtendedHandler", {1, EXT, 0})), 0x80022A01u);
  EXPECT_EQ(hle_test_call(ppu_hle_nid_from_name("sceNpInit"), {0x20000, OUT + 0x40}), 0u);
  // Context 1 was made before Term and still takes a handler here, so Term leaves the contexts in
  // place.
  EXPECT_EQ(sig("sceNpSignalingAddExtendedHandler", {1, EXT, 0}), 0u);
}

// The matching library's reports and the game's activations, as one sequence of steps:
// each step, then the events the next callback check delivers.
TEST_F(Signaling, ConnectionEventsReachTheRightHandlers) {
  const u32 ctx = context(true);
  // The steps share one connection table and run in order, so each expected list depends on the
  // steps before it. An empty list means that the step must queue nothing.
  struct step {
    const char* what;
    std::function<void()> act;
    std::vector<event> want;
  };
  const u32 c1 = 1;
  // The lambdas capture ctx and c1 by reference, which is sound because both outlive the vector.
  // Events 10 and 12 come once per established period, so the second activation of alice does not
  // bring them back.
  std::vector<step> steps = {
      {"established before activation: event 1 to both handlers",
       [] { sceNpSignaling_update_connection("alice", PEER_IP, 3658, 1); },
       {{HANDLER, ctx, c1, 1}, {EXT, ctx, c1, 1}}},
      {"a repeated established report changes nothing",
       [] { sceNpSignaling_update_connection("alice", PEER_IP, 3658, 1); }, {}},
      {"activation of an active peer: 1 again, then 10 and 12 to the extended handler",
       [&] { EXPECT_EQ(activate(ctx, "alice"), c1); },
       {{HANDLER, ctx, c1, 1}, {EXT, ctx, c1, 1}, {EXT, ctx, c1, 10}, {EXT, ctx, c1, 12}}},
      {"a second activation re-queues event 1 only",
       [&] { EXPECT_EQ(activate(ctx, "alice"), c1); }, {{HANDLER, ctx, c1, 1}, {EXT, ctx, c1, 1}}},
      {"dead: event 0 to both",
       [] { sceNpSignaling_update_connection("alice", PEER_IP, 3658, 0); },
       {{HANDLER, ctx, c1, 0}, {EXT, ctx, c1, 0}}},
      {"a dead report for an unknown peer creates nothing",
       [] { sceNpSignaling_update_connection("nobody", PEER_IP, 1, 0); }, {}},
      {"activated pending, then established: 1, 10, 12",
       [&] {
         EXPECT_EQ(activate(ctx, "bob"), 2u);
         sceNpSignaling_update_connection("bob", PEER_IP, 4000, 1);
       },
       {{HANDLER, ctx, 2, 1}, {EXT, ctx, 2, 1}, {EXT, ctx, 2, 10}, {EXT, ctx, 2, 12}}},
  };
  for (const step& s : steps) {
    s.act();
    EXPECT_EQ(events(), s.want) << s.what;
  }
  // With false the search only looks; -1 confirms that the dead report added no entry.
  EXPECT_EQ(sceNpSignaling_find_connection("nobody", false), -1);
  // Status of a known connection: state, address as the guest sees it, port.
  EXPECT_EQ(sig("sceNpSignalingGetConnectionStatus", {ctx, 2, STATUS, ADDR, PORT}), 0u);
  // bob was reported established, which the guest reads as state 2.
  EXPECT_EQ(kit_read32(STATUS), 2u);
  // The address bytes stay in the order of PEER_IP, so 10 is at the lowest address.
  EXPECT_EQ(kit_read8(ADDR), 10u);
  EXPECT_EQ(kit_read8(ADDR + 3), 7u);
  EXPECT_EQ(kit_read16(PORT), 4000u);
  put_np_id("bob");
  EXPECT_EQ(sig("sceNpSignalingGetConnectionFromNpId", {ctx, NPID, OUT}), 0u);
  EXPECT_EQ(kit_read32(OUT), 2u);
  put_np_id("carol");
  EXPECT_EQ(lo32(sig("sceNpSignalingGetConnectionFromNpId", {ctx, NPID, OUT})), 0x80022A07u);
  // The failed lookup must not have added carol to the table either.
  EXPECT_EQ(sceNpSignaling_find_connection("carol", false), -1);
}

TEST_F(Signaling, WithoutAnExtendedHandlerActivationStillCountsAsReported) {
  const u32 ctx = context(false);
  sceNpSignaling_update_connection("dave", PEER_IP, 1, 1);
  EXPECT_EQ(events(), (std::vector<event>{{HANDLER, ctx, 1, 1}}));
  // No extended handler exists, so 10 and 12 have nowhere to go, but the activation still uses up
  // their one delivery for this period.
  activate(ctx, "dave");
  EXPECT_EQ(events(), (std::vector<event>{{HANDLER, ctx, 1, 1}}));
  // An extended handler added now still gets no 10 and 12 for this established period.
  EXPECT_EQ(sig("sceNpSignalingAddExtendedHandler", {ctx, EXT, 0x22}), 0u);
  activate(ctx, "dave");
  EXPECT_EQ(events(), (std::vector<event>{{HANDLER, ctx, 1, 1}, {EXT, ctx, 1, 1}}));
}

TEST_F(Signaling, TheTableHoldsSixteenPeersForTheProcess) {
  const u32 ctx = context(false);
  // Takes every slot, so that both ways of adding a peer can be tried on a full table: a report,
  // then an activation.
  for (int i = 0; i < 16; i++) sceNpSignaling_update_connection(("peer" + std::to_string(i)).c_str(), PEER_IP, 1, 1);
  const std::string out = output_of([] { sceNpSignaling_update_connection("peer16", PEER_IP, 1, 1); });
  EXPECT_EQ(out, "");  // the 17th is dropped silently
  EXPECT_EQ(sceNpSignaling_find_connection("peer16", false), -1);
  put_np_id("peer17");
  // Unlike the report, which is dropped without a word, the activation tells the game about the
  // full table.
  EXPECT_EQ(lo32(sig("sceNpSignalingActivateConnection", {ctx, NPID, OUT})), 0x80022A04u);
  // Term and Init keep the table.
  EXPECT_EQ(sig("sceNpSignalingTerm"), 0u);
  EXPECT_EQ(sig("sceNpSignalingInit"), 0u);
  // The search returns an index counted from 0, so the sixteenth peer is at 15; the connection ids
  // given to the game start at 1.
  EXPECT_EQ(sceNpSignaling_find_connection("peer15", false), 15);
}

TEST_F(Signaling, QueriesOfUnknownConnectionsAndInfoCodes) {
  const u32 ctx = context(false);
  output_of([] { sceNpSignaling_update_connection("erin", PEER_IP, 0x1234, 1); });
  // 0 is no id, 2 is an unused slot while only erin is known, and 17 is past the table.
  for (u64 conn : {0u, 2u, 17u}) {
    // The pattern shows that a failed status query still writes its outputs and sets them to zero.
    kit_write32(STATUS, 0xEEEEEEEE);
    kit_write32(ADDR, 0xEEEEEEEE);
    kit_write16(PORT, 0xEEEE);
    EXPECT_EQ(lo32(sig("sceNpSignalingGetConnectionStatus", {ctx, conn, STATUS, ADDR, PORT})), 0x80022A07u) << conn;
    EXPECT_EQ(kit_read32(STATUS), 0u);
    EXPECT_EQ(kit_read32(ADDR), 0u);
    EXPECT_EQ(kit_read16(PORT), 0u);
    EXPECT_EQ(lo32(sig("sceNpSignalingGetPeerNetInfo", {ctx, conn, 0, 0})), 0x80022A07u);
  }
  struct {
    u64 conn, code;
    u32 result;
    u32 word0;
  } cases[] = {
      {1, 1, 0, 1000},       {1, 2, 0, 10000000}, {1, 4, 0, 0x0A000007}, {1, 5, 0, 0x0A000007},
      {1, 6, 0, 0},          {1, 0, 0x80022A03, 0xEEEEEEEE}, {1, 7, 0x80022A03, 0xEEEEEEEE},
      {17, 1, 0x80022A07, 0xEEEEEEEE},
  };
  for (const auto& c : cases) {
    kit_write32(OUT, 0xEEEEEEEE);
    EXPECT_EQ(lo32(sig("sceNpSignalingGetConnectionInfo", {ctx, c.conn, c.code, OUT})), c.result) << c.code;
    EXPECT_EQ(kit_read32(OUT), c.word0) << c.code;
  }
  EXPECT_EQ(sig("sceNpSignalingGetConnectionInfo", {ctx, 1, 4, OUT}), 0u);
  // The port follows the 4-byte address.
  EXPECT_EQ(kit_read16(OUT + 4), 0x1234u);
  // Code 3 writes a whole 36-byte id record. With the pattern in place, a zero in byte 35 proves
  // that it was cleared to its end and not just up to the name.
  for (u32 i = 0; i < 36; i++) kit_write8(OUT + i, 0xEE);
  EXPECT_EQ(sig("sceNpSignalingGetConnectionInfo", {ctx, 1, 3, OUT}), 0u);
  EXPECT_EQ(kit_read_string(OUT), "erin");
  EXPECT_EQ(kit_read8(OUT + 35), 0u);
  EXPECT_EQ(lo32(sig("sceNpSignalingGetConnectionInfo", {ctx, 1, 1, 0})), 0x80022A03u);
  EXPECT_EQ(sig("sceNpSignalingGetLocalNetInfo", {ADDR, PORT}), 0u);
  // 0x7F000001 is 127.0.0.1.
  EXPECT_EQ(kit_read32(ADDR), 0x7F000001u);
  EXPECT_EQ(kit_read16(PORT), 0u);
  // Both outputs are optional: null addresses are accepted and the call still succeeds.
  EXPECT_EQ(sig("sceNpSignalingGetLocalNetInfo", {0, 0}), 0u);
}

TEST_F(Signaling, ReportLinesNameTheConnection) {
  context(false);
  const std::string up = output_of([] { sceNpSignaling_update_connection("frank", PEER_IP, 3658, 1); });
  EXPECT_EQ(up, "[sceNpSignaling] conn 1 (frank, 10.0.0.7:3658) established\n");
  // The dead report finds the entry by name and keeps its number, so both lines speak of conn 1.
  const std::string down = output_of([] { sceNpSignaling_update_connection("frank", PEER_IP, 3658, 0); });
  EXPECT_EQ(down, "[sceNpSignaling] conn 1 (frank, 10.0.0.7:3658) dead\n");
}

}  // namespace
