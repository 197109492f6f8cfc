// SSL, reliable UDP, voice chat and the network terms as the game calls them.
#include <set>

#include "net_test_util.h"

namespace {

// Error codes are compared through lo32, so just the low word counts there; a success that comes
// back through here is compared over all 64 bits.
u64 lib(const char* name, std::initializer_list<u64> args = {}) {
  return hle_test_call(ppu_hle_nid_from_name(name), args);
}

constexpr u32 OUT = NET_TEST_MEM;
constexpr u32 MIB = 1u << 20;
constexpr u32 BUF_A = 0x01000000, BUF_B = BUF_A + MIB;

using SmallLibs = NetTest;

TEST_F(SmallLibs, SslRandomNumbersAreUnpredictableOrRefused) {
  for (u32 b : {BUF_A, BUF_B}) {
    // Cleared first, so a call that reports success and writes nothing leaves two equal zero
    // buffers and fails the comparison below.
    for (u32 i = 0; i < MIB; i += 4) kit_write32(b + i, 0);
    EXPECT_EQ(lib("cellSslGetRandomNumber", {b, MIB}), 0u);
  }
  std::vector<u8> a(MIB), b(MIB);
  kit_read_bytes(BUF_A, a.data(), MIB);
  kit_read_bytes(BUF_B, b.data(), MIB);
  EXPECT_NE(a, b);
  // In 1048576 bytes each value is expected about 4096 times, so a missing one points to a poor
  // generator and not to chance.
  for (const std::vector<u8>* v : {&a, &b}) {
    std::set<u8> values(v->begin(), v->end());
    EXPECT_EQ(values.size(), 256u);
  }
  // Refusals: null, empty, a range past the guest space, a failing generator; nothing written.
  kit_write32(OUT, 0x5A5A5A5A);
  // The last two rows test the end of the range: 0xFFFFFFF0 + 17 ends one byte past 4 GiB, and
  // 0xFFFFFFFF + 0xFFFFFFFF wraps to 0xFFFFFFFE in 32 bits, so a check that adds in 32 bits would
  // let it through.
  struct {
    u64 buffer, size;
  } refused[] = {{0, 16}, {OUT, 0}, {0xFFFFFFF0u, 17}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (const auto& r : refused) EXPECT_EQ(lo32(lib("cellSslGetRandomNumber", {r.buffer, r.size})), 0x80720103u);
  EXPECT_EQ(lib("cellSslGetRandomNumber", {0xFFFFFFF0u, 16}), 0u);  // up to the very top is fine
  get().random_fails = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(lo32(lib("cellSslGetRandomNumber", {OUT, 16})), 0x80720103u);
  EXPECT_HAS(::testing::internal::GetCapturedStderr(), "[cellSsl] GetRandomNumber: the host's random generator failed");
  // The marker was set before the refusals, so this covers the zero-size call as well as the
  // failing generator.
  EXPECT_EQ(kit_read32(OUT), 0x5A5A5A5Au);
}

// Init and End switch one state: End before Init answers 0x80720101, a second Init 0x80720102. The
// certificate calls come after the successful End, so they are expected to work while the library
// is down.
TEST_F(SmallLibs, SslFlagAndCertificates) {
  EXPECT_EQ(lo32(lib("cellSslEnd")), 0x80720101u);
  EXPECT_EQ(output_of([] { EXPECT_EQ(lib("cellSslInit", {OUT, 0x8000}), 0u); }), "[cellSsl] Init(poolSize=32768)\n");
  EXPECT_EQ(lo32(lib("cellSslInit", {OUT, 0x8000})), 0x80720102u);
  EXPECT_EQ(output_of([] { EXPECT_EQ(lib("cellSslEnd"), 0u); }), "[cellSsl] End()\n");
  kit_write32(OUT, 7);
  EXPECT_EQ(output_of([] { EXPECT_EQ(lib("cellSslCertificateLoader", {0x1F, 0, 0, OUT}), 0u); }),
            "[cellSsl] CertificateLoader(flags=0x1F)\n");
  EXPECT_EQ(kit_read32(OUT), 0u);
  constexpr u32 SERIAL = OUT + 0x10, LEN = OUT + 0x20;
  output_of([] {
    EXPECT_EQ(lo32(lib("cellSslCertGetSerialNumber", {1, 0, LEN})), 0x80720103u);
    EXPECT_EQ(lo32(lib("cellSslCertGetSerialNumber", {1, SERIAL, 0})), 0x80720103u);
  });
  // The length is the room on entry and the bytes written on return. Three bytes cannot hold the
  // four-byte serial, so the call answers 0 but changes neither word; with 64 the serial is
  // written and the length becomes 4.
  kit_write32(SERIAL, 0xEEEEEEEE);
  kit_write32(LEN, 3);
  output_of([] { EXPECT_EQ(lib("cellSslCertGetSerialNumber", {1, SERIAL, LEN}), 0u); });
  EXPECT_EQ(kit_read32(SERIAL), 0xEEEEEEEEu);  // too short: nothing written
  EXPECT_EQ(kit_read32(LEN), 3u);
  kit_write32(LEN, 64);
  output_of([] { EXPECT_EQ(lib("cellSslCertGetSerialNumber", {1, SERIAL, LEN}), 0u); });
  EXPECT_EQ(kit_read32(SERIAL), 0x01000001u);
  EXPECT_EQ(kit_read32(LEN), 4u);
  // Unlike the serial number, the public key accepts a null buffer: it answers 0 and sets the
  // length from 64 to 0.
  kit_write32(LEN, 64);
  output_of([] { EXPECT_EQ(lib("cellSslCertGetPublicKey", {1, 0, LEN}), 0u); });
  EXPECT_EQ(kit_read32(LEN), 0u);
  EXPECT_EQ(lo32(lib("cellSslCertGetNotBefore", {1, 0})), 0x80720103u);
  EXPECT_EQ(lo32(lib("cellSslCertGetNotAfter", {1, 0})), 0x80720103u);
  // The validity runs from 0 to the largest unsigned 64-bit value. Both results use one address,
  // so the planted 5 proves the first write and the 0 it leaves proves the second.
  kit_write64(OUT, 5);
  EXPECT_EQ(lib("cellSslCertGetNotBefore", {1, OUT}), 0u);
  EXPECT_EQ(kit_read64(OUT), 0u);
  EXPECT_EQ(lib("cellSslCertGetNotAfter", {1, OUT}), 0u);
  EXPECT_EQ(kit_read64(OUT), ~0ull);
}

TEST_F(SmallLibs, RudpContextsNeverConnect) {
  EXPECT_EQ(lo32(lib("cellRudpCreateContext", {0, NET_TEST_CB, 1, OUT})), 0x80770001u);
  output_of([] {
    EXPECT_EQ(lib("cellRudpInit"), 0u);
    EXPECT_EQ(lo32(lib("cellRudpInit")), 0x80770002u);
    EXPECT_EQ(lo32(lib("cellRudpCreateContext", {0, NET_TEST_CB, 1, 0})), 0x80770003u);
    // The table has eight places and ids count up from 0, so the ninth create answers 0x80770004.
    for (u32 i = 0; i < 8; i++) {
      EXPECT_EQ(lib("cellRudpCreateContext", {0, NET_TEST_CB, 1, OUT}), 0u);
      EXPECT_EQ(kit_read32(OUT), i);
    }
    EXPECT_EQ(lo32(lib("cellRudpCreateContext", {0, NET_TEST_CB, 1, OUT})), 0x80770004u);
    // Freeing 6 leaves an id that is in range but unused, while 8 below is the first id past the
    // table; both must be refused alike.
    EXPECT_EQ(lib("cellRudpDestroyContext", {6}), 0u);
  });
  // {call, arguments with the context first, answer for context 2 (in use), for 6 (freed) and 8}
  struct {
    const char* fn;
    std::initializer_list<u64> rest;
    u32 in_use;
  } calls_[] = {
      {"cellRudpBind", {}, 0},
      {"cellRudpFlush", {}, 0},
      {"cellRudpConnect", {}, 0x80770005},
      {"cellRudpSend", {OUT, 16, 0}, 0x80770005},
      {"cellRudpRecv", {0, 0, OUT + 8}, 0x80770005},
      {"cellRudpRecv", {0, 0, 0}, 0x80770005},
      {"cellRudpClose", {}, 0},
      {"cellRudpGetState", {OUT + 8}, 0},
      {"cellRudpPoll", {0, OUT + 8}, 0},
      {"cellRudpPoll", {0, 0}, 0},
      {"cellRudpDestroyContext", {}, 0},
  };
  // The destroy row has to stay last, because it frees context 2 and the rows before it expect
  // that context in use. Closing does not free it: the state and poll rows after the close still
  // answer 0.
  for (const auto& c : calls_) {
    for (u64 id : {6ull, 8ull}) {
      std::vector<u64> args{id};
      args.insert(args.end(), c.rest.begin(), c.rest.end());
      ppu_context ctx = hle_test_context();
      // The argument count is known only at run time, so the registers are filled by hand from
      // gpr[3] up. The send row with context 6 gives 6, OUT, 16 and 0 in gpr[3] to gpr[6]; the
      // answer then replaces gpr[3].
      for (std::size_t i = 0; i < args.size(); i++) ctx.gpr[3 + i] = args[i];
      output_of([&] { ppu_hle_call(ppu_hle_nid_from_name(c.fn), &ctx); });
      EXPECT_EQ(lo32(ctx.gpr[3]), 0x80770006u) << c.fn << " " << id;
    }
    std::vector<u64> args{2};
    args.insert(args.end(), c.rest.begin(), c.rest.end());
    ppu_context ctx = hle_test_context();
    for (std::size_t i = 0; i < args.size(); i++) ctx.gpr[3 + i] = args[i];
    kit_write32(OUT + 8, 0xEEEEEEEE);
    output_of([&] { ppu_hle_call(ppu_hle_nid_from_name(c.fn), &ctx); });
    EXPECT_EQ(lo32(ctx.gpr[3]), c.in_use) << c.fn;
    // A row that ends in OUT + 8 passes it as a result address, which must be zeroed even when the
    // call fails, as the receive does with 0x80770005. The size test comes first since an empty
    // list has no last element.
    if (c.rest.size() > 0 && *(c.rest.end() - 1) == OUT + 8) {
      EXPECT_EQ(kit_read32(OUT + 8), 0u) << c.fn;
    }
  }
  EXPECT_EQ(lo32(lib("cellRudpGetState", {3, 0})), 0x80770003u);
  EXPECT_TRUE(calls().empty());  // the handler is never called
  EXPECT_EQ(output_of([] { lib("cellRudpEnd"); }), "[cellRudp] End()\n");
}

TEST_F(SmallLibs, VoiceChatReportsEveryRequestDone) {
  lib("cellSysutilAvc2JoinChatRequest");  // nothing registered: nothing queued
  std::string out = output_of([] { EXPECT_EQ(lib("cellSysutilAvc2Load", {0, 0, NET_TEST_CB, 0x42}), 0u); });
  EXPECT_EQ(out, "[cellSysutilAvc2] Load: voice chat up, silent\n");
  EXPECT_EQ(lib("cellSysutilAvc2JoinChatRequest"), 0u);
  EXPECT_EQ(lib("cellSysutilAvc2LeaveChatRequest"), 0u);
  EXPECT_EQ(lib("cellSysutilAvc2UnloadAsync"), 0u);
  EXPECT_EQ(lib("cellSysutilAvc2Unload"), 0u);
  out = output_of([] { EXPECT_EQ(lib("cellSysutilAvc2LoadAsync", {0, 0, NET_TEST_CB + 16, 0x43}), 0u); });
  EXPECT_EQ(out, "[cellSysutilAvc2] LoadAsync: voice chat up, silent\n");
  // One check delivers the whole queue in the order of the requests: load 1, join 5, leave 7, both
  // unloads 3, second load 1.
  cellSysutilCheckCallback();
  const std::vector<net_call> c = calls();
  const u32 events[] = {1, 5, 7, 3, 3, 1};
  ASSERT_EQ(c.size(), 6u);
  for (u32 i = 0; i < 6; i++) {
    // An event keeps the callback and argument that were registered when it was queued. The second
    // load has replaced both before delivery, yet the first five events still go to the first
    // pair.
    EXPECT_EQ(c[i].opd, i < 5 ? NET_TEST_CB : NET_TEST_CB + 16) << i;
    EXPECT_EQ(c[i].a[0], events[i]) << i;
    EXPECT_EQ(c[i].a[1], 0u);
    EXPECT_EQ(c[i].a[2], i < 5 ? 0x42u : 0x43u);
  }
  kit_write8(OUT, 9);
  EXPECT_EQ(lib("cellSysutilAvc2IsMicAttached", {0, OUT}), 0u);
  EXPECT_EQ(kit_read8(OUT), 0u);
  EXPECT_EQ(lib("cellSysutilAvc2IsMicAttached", {0, 0}), 0u);
}

TEST_F(SmallLibs, NetworkTermsAreDeliveredByTheNextCallbackCheck) {
  struct {
    bool online;
    u32 status, error, accepted;
    const char* said;
  } modes[] = {
      {false, 5, 0x8002E500, 0, "-> error (offline: the terms cannot be fetched)\n"},
      {true, 2, 0, 1, "-> already accepted\n"},
  };
  // Offline must come first, since go_online is called for the second row and nothing here goes
  // back.
  for (const auto& m : modes) {
    if (m.online) go_online(false);
    std::string out = output_of([] { EXPECT_EQ(lib("sceNpEulaCheckEulaStatus", {OUT, 7, 8, NET_TEST_CB, 0x99}), 0u); });
    EXPECT_EQ(out, std::string("[cellSysutilNpEula] CheckEulaStatus(arg2=0x7, arg3=0x8, cb=0x00310000) ") + m.said);
    // One request may be pending at a time: until delivery, both a new check and a showing answer
    // 0x8002E503.
    EXPECT_EQ(lo32(lib("sceNpEulaCheckEulaStatus", {OUT, 7, 8, NET_TEST_CB, 0x99})), 0x8002E503u);
    EXPECT_EQ(lo32(lib("sceNpEulaShowCurrentEula", {OUT, 0, NET_TEST_CB, 0x99})), 0x8002E503u);
    out = output_of([] { cellSysutilCheckCallback(); });
    EXPECT_HAS(out, "[cellSysutilNpEula] callback status=" + std::to_string(m.status) + " delivered\n");
    const std::vector<net_call> c = calls();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opd, NET_TEST_CB);
    EXPECT_EQ(c[0].a[0], m.status);
    EXPECT_EQ(c[0].a[1], m.error);
    EXPECT_EQ(c[0].a[2], m.accepted);
    EXPECT_EQ(c[0].a[3], 0x99u);
    cellSysutilCheckCallback();
    EXPECT_TRUE(calls().empty());  // delivered once
  }
  // Abort turns a pending check's status into 4; with nothing pending it answers E502.
  EXPECT_EQ(lo32(lib("sceNpEulaAbort")), 0x8002E502u);
  // This check runs online and would deliver status 2, so the 4 read below comes from the abort.
  output_of([] { lib("sceNpEulaCheckEulaStatus", {OUT, 0, 0, NET_TEST_CB, 1}); });
  EXPECT_EQ(output_of([] { EXPECT_EQ(lib("sceNpEulaAbort"), 0u); }), "[cellSysutilNpEula] Abort()\n");
  output_of([] { cellSysutilCheckCallback(); });
  std::vector<net_call> c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].a[0], 4u);
  // Shown terms deliver (0, 0, argument); bad arguments answer E501.
  std::string out = output_of([] { EXPECT_EQ(lib("sceNpEulaShowCurrentEula", {OUT, 0x12, NET_TEST_CB, 0x77}), 0u); });
  EXPECT_EQ(out, "[cellSysutilNpEula] ShowCurrentEula(arg2=0x12, cb=0x00310000) -> closed (nothing to show)\n");
  EXPECT_EQ(lib("sceNpEulaAbort"), 0u);  // a shown request keeps its answer
  out = output_of([] { cellSysutilCheckCallback(); });
  EXPECT_LACKS(out, "delivered");
  c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].a[0], 0u);
  EXPECT_EQ(c[0].a[1], 0u);
  EXPECT_EQ(c[0].a[2], 0x77u);
  for (const auto& bad : {std::vector<u64>{0, 0, 0, NET_TEST_CB, 0}, std::vector<u64>{OUT, 0, 0, 0, 0}}) {
    ppu_context ctx = hle_test_context();
    for (std::size_t i = 0; i < bad.size(); i++) ctx.gpr[3 + i] = bad[i];
    ppu_hle_call(ppu_hle_nid_from_name("sceNpEulaCheckEulaStatus"), &ctx);
    EXPECT_EQ(lo32(ctx.gpr[3]), 0x8002E501u);
  }
  EXPECT_EQ(lo32(lib("sceNpEulaShowCurrentEula", {0, 0, NET_TEST_CB, 0})), 0x8002E501u);
  EXPECT_EQ(lo32(lib("sceNpEulaShowCurrentEula", {OUT, 0, 0, 0})), 0x8002E501u);
  EXPECT_EQ(output_of([] { EXPECT_EQ(lib("cellSysutilNpEulaCheck"), 1u); }),
            "[cellSysutilNpEula] cellSysutilNpEulaCheck (compat stub) -> accepted\n");
}

TEST_F(SmallLibs, StartUpWiresThePumpTheTermsAndTheIdentity) {
  // The body sets no hook and calls none; it compares the stored pointers with the functions
  // themselves, so a hook left unset or taken over by another function fails here.
  EXPECT_EQ(g_sysutil_hooks.qrrl_pump, qrrl_pump);
  EXPECT_EQ(g_sysutil_hooks.sceNpEula_deliver_pending, sceNpEula_deliver_pending);
  EXPECT_EQ(g_lv2_process_hooks.relay_identity, qrrl_identity);
  EXPECT_EQ(g_core_override_hooks.net_socket, sys_net_offline_socket);
}

}  // namespace
