// The dispatcher's switches and the reports it prints without one: each changes only
// what it is for, and each line reads as documented.
#include <gtest/gtest.h>

#include "host/host.h"

#include <string>

#include "hle/hle.h"
#include "hle_test_util.h"

namespace {

constexpr u32 NID_A = 0x11111111;
constexpr u32 NID_PRX_MODULE_ID = 0xE0998DBF;
constexpr u32 NID_NET_OFFLINE = 0x05893E7C;
constexpr u32 NID_GCM_SET_TILE = 0xD0B1D189;

u64 answer_1(u64, u64, u64, u64, u64, u64, u64, u64) { return 1; }
// The value the PS3_HLE_PTRCHECK case expects to see reported as outside guest RAM. The report
// changes nothing: r3 still comes back as 0x30000000.
u64 answer_pointer(u64, u64, u64, u64, u64, u64, u64, u64) { return 0x30000000; }
// Answers the TOC save slot as the handler finds it.
u64 answer_toc_slot(u64, u64, u64, u64, u64, u64, u64, u64) { return kit_read64(TEST_STACK + HLE_TOC_SLOT); }

// Each case runs one call with one variable set and checks r3, standard error and the TOC slot.
// TEST_STACK is the frame of the first thread that asks for one, so the direct slot accesses here
// rely on this thread having been that one.
TEST(HleSwitches, EachSwitchChangesItsOwnThing) {
  struct {
    const char* name;
    const char* value;
    u32 nid;
    hle_fn handler;  // null: the NID stays unregistered
    u64 r3;
    const char* report;  // expected in standard error (null: none at all)
  } cases[] = {
      {"QOPH_TUNERFIX", "1", NID_PRX_MODULE_ID, answer_1, 0x8001112E,
       "[TUNERFIX] sysPrxForUser 0xE0998DBF -> 0x8001112E (profiler not loaded)\n"},
      {"QOPH_NETOFFLINE", "1", NID_NET_OFFLINE, nullptr, 0x80010002, nullptr},
      {"PS3_HLE_TRACE", "1", NID_A, answer_1, 1,
       "[HLETRACE] nid=0x11111111 r3=0x00000005 r4=0x00000006 r5=0x00000000 lr=0x00012340\n"},
      {"PS3_HLE_ARGS", "11111111", NID_A, answer_1, 1,
       "[hle-args] nid=0x11111111 r3=0x00000005 r4=0x00000006 r5=0x00000000 r6=0x00000000 r7=0x00000000 "
       "r8=0x00000000 r9=0x00000000 r10=0x00000000 lr=0x00012340\n"},
      {"PS3_HLE_PTRCHECK", "1", NID_A, answer_pointer, 0x30000000,
       "[PTRLEAK] NID 0x11111111 a returned 0x30000000 (out-of-guest-RAM host ptr?)\n"},
      {"FLOW_NOSPILL", "1", NID_A, answer_toc_slot, 0x1111, nullptr},   // the slot keeps its old value
      {"PS3_HLE_NONE", "1", NID_A, answer_toc_slot, 0x00870000, nullptr},  // no switch: spilled first
  };
  for (const auto& k : cases) {
    host_env_set(k.name, k.value);
    // The variable has to be set before the reset, since switches are read once and then kept.
    ppu_hle_reset();
    if (k.handler) ppu_hle_register(k.nid, "a", k.handler);
    ppu_context c = hle_test_context();
    // Written after hle_test_context, which zeroes the slot. The old value 0x1111 differs from the
    // TOC in r2, so answer_toc_slot shows whether the dispatcher spilled before the handler ran:
    // 0x00870000 if it did, 0x1111 under FLOW_NOSPILL.
    kit_write64(TEST_STACK + HLE_TOC_SLOT, 0x1111);
    c.gpr[2] = 0x00870000;
    c.gpr[3] = 5;
    c.gpr[4] = 6;
    c.lr = 0x12340;
    testing::internal::CaptureStderr();
    ppu_hle_call(k.nid, &c);
    std::string err = testing::internal::GetCapturedStderr();
    // Unset before the next case, or a trace switch left on would add output to the cases that
    // expect none.
    host_env_unset(k.name);
    EXPECT_EQ(c.gpr[3], k.r3) << k.name;
    // A wanted report may have other text around it, but a null one demands silence. For
    // QOPH_NETOFFLINE that also shows the unregistered NID was answered without an unresolved
    // report.
    if (k.report) EXPECT_NE(err.find(k.report), std::string::npos) << k.name << ": " << err;
    else EXPECT_EQ(err, "") << k.name;
    // This covers FLOW_NOSPILL too: its handler read 0x1111, yet the slot holds the TOC once the
    // call returns.
    EXPECT_EQ(kit_read64(TEST_STACK + HLE_TOC_SLOT), 0x00870000u) << k.name << ": the TOC is always restored";
  }
  ppu_hle_reset();
}

TEST(HleSwitches, TraceCountsDown) {
  host_env_set("PS3_HLE_TRACE", "2");
  ppu_hle_reset();
  ppu_hle_register(NID_A, "a", answer_1);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 4; i++) hle_test_call(NID_A);
  std::string err = testing::internal::GetCapturedStderr();
  host_env_unset("PS3_HLE_TRACE");
  ppu_hle_reset();
  // Looks for a third line after the second. A failed find gives npos, and npos + 1 wraps to 0, so
  // with a single line the outer search finds it again and the check fails.
  EXPECT_EQ(err.find("[HLETRACE]", err.find("[HLETRACE]", err.find("[HLETRACE]") + 1) + 1), std::string::npos);
  EXPECT_NE(err.find("[HLETRACE]", err.find("[HLETRACE]") + 1), std::string::npos);
}

TEST(HleSwitches, GcmTileAndFlipCallsAreTracedEightTimesTogether) {
  ppu_hle_reset();
  testing::internal::CaptureStderr();
  // Five calls go to each NID. A separate budget of eight per NID would let all ten print, so a
  // total of eight shows that the two share one.
  for (int i = 0; i < 10; i++) hle_test_call(i % 2 ? NID_GCM_SET_TILE : 0xDC09357E, {1, 2, 3, 4, 5, 6});
  std::string err = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = err.find("[hle-trace]"); at != std::string::npos; at = err.find("[hle-trace]", at + 1)) lines++;
  EXPECT_EQ(lines, HLE_GCM_TRACE_REPORTS);
  EXPECT_NE(err.find("[hle-trace] cellGcmSetTile lr=0x00000000 cia=0x00000000 r3..r8=00000001 00000002 00000003 "
                     "00000004 00000005 00000006\n"),
            std::string::npos)
      << err;
}

TEST(HleSwitches, ExitChainAndSaveDataReportsPrintWithoutASwitch) {
  ppu_hle_reset();
  ppu_context c = hle_test_context();
  kit_write32(TEST_STACK + 8, 0x00012345);   // a code pointer on the guest stack
  kit_write32(TEST_STACK + 12, 0x00012345);  // repeated: listed once
  kit_write32(TEST_STACK + 16, 0x008969A8);  // never listed
  c.gpr[3] = 5;  // a non-zero exit code reports the chain
  c.lr = 0x4444;
  testing::internal::CaptureStderr();
  ppu_hle_call(0xE6F2C1E7, &c);
  std::string err = testing::internal::GetCapturedStderr();
  // The newline right after 0x00012345 is part of the match, so a repeated entry or 0x008969A8
  // behind it would fail the test.
  EXPECT_NE(err.find("[exit-chain] code=0x5 lr=0x00004444 sp=0x0FE80000\n[exit-chain] codeptrs: 0x00012345\n"),
            std::string::npos)
      << err;
  // Only the prefix is compared, because host code addresses differ between builds.
  EXPECT_NE(err.find("[exit-chain] HOST-bt rva:"), std::string::npos);

  const u32 dir = 0x00F02000, stat_opd = 0x10002100;
  kit_write_string(dir, "SAVE0001");
  // The report follows the descriptor in r7 to its first word, so 0x10002100 is printed with
  // func_00456780. The null descriptor in r8 prints as func_00000000.
  kit_write32(stat_opd, 0x00456780);
  testing::internal::CaptureStderr();
  hle_test_call(0x27CB8BC2, {1, dir, 0, 0, stat_opd, 0});
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[SAVEDATA] nid=0x27CB8BC2 r3=0x00000001 r4=0x00F02000 r5=0x00000000 r6=0x00000000 "
                     "r7(statCb OPD)=0x10002100->code=func_00456780 r8(fileCb OPD)=0x00000000->code=func_00000000 "
                     "r9=0x00000000 r10=0x00000000\n[SAVEDATA]   r4 dirName='SAVE0001'\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("UNRESOLVED NID 0x27CB8BC2"), std::string::npos);  // then the policy runs
}

}  // namespace
