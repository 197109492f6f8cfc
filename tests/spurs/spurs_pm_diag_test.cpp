// Diagnostics of policy-module runs, each switch as a row over a run of a fake module:
// the RUN/END trace, the pipeline report, the flow recorder's arming and its dump, and
// the watchdog's report of a run still armed.
#include <regex>

#include "spu/spu_flow.h"
#include "spu/spu_registry.h"
#include "spu/spu_run_reset.h"
#include "spurs/spurs_switch.h"
#include "spurs_pm_test_util.h"

namespace {

constexpr u32 SPURS = T_SPURS;
// The flow rows pass this as the workload argument and put the same number in SPU_ATOM_EA as hex
// text. The expected ARM line repeats it, so all three change together.
constexpr u32 WATCH = 0x10398000;
constexpr u32 JOB_LIST = 0x10399000;

// clear() unsets exactly these; a switch used by a row but absent here would leak into the rows
// after it.
const char* const k_switches[] = {"SPURS_PM_TRACE", "SPURS_PM_FLOW", "SPURS_PM_FLOW_ALL", "SPURS_PM_PIPE", "SPU_ATOM_EA"};

// A module that leaves job-manager state in its LS and passes 20 PCs through the
// recorder (three equal ones first, then 17 apart), then returns to the kernel.
void flow_pm(spu_context* ctx) {
  // Each value comes back in a report: the 3 as loadState 0->3, 0x11 as nextLoad, 0x22 as
  // jobIndex, 0xABCD0005 as jobHeader with cmd=5, and JOB_LIST as eaWL.
  be_store32(ctx->ls_ptr + 0xC00, 0xC0DE0001);
  be_store16(ctx->ls_ptr + 0x12A2, 3);
  be_store32(ctx->ls_ptr + 0x12C0, 0x11);
  be_store32(ctx->ls_ptr + 0x1410, 0x22);
  be_store32(ctx->ls_ptr + 0x1420, 0xABCD0005);
  be_store32(ctx->ls_ptr + 0x13F0, JOB_LIST);
  // Gives 0x100 three times, then 0x200 to 0x240 in steps of 4: 3 + 17 = 20 notes.
  for (u32 i = 0; i < 20; ++i) spu_flow_note(ctx, i < 3 ? 0x100 : 0x200 + (i - 3) * 4);
  // The flag and the pc of 0x9C0 together make this an exit to the kernel; the trace row expects
  // them as exited=1 and pc=0x009C0.
  host_thread()->spu_pm_exited = 1;
  ctx->pc = 0x9C0;
}

class SpursPmDiag : public SpursTest {
 protected:
  void SetUp() override {
    SpursTest::SetUp();
    spu_workload_reset_for_tests();
    spu_registry_reset();
    spu_run_reset_for_tests();
    register_fake_pm();
    clear();
    // The pipe report prints ten lines of four words, jl+00 to jl+90, which is exactly these 40;
    // the last is A0000027.
    for (u32 k = 0; k < 40; ++k) kit_write32(JOB_LIST + 4 * k, 0xA0000000 + k);
  }
  void TearDown() override {
    clear();
    SpursTest::TearDown();
    spu_workload_reset_for_tests();
  }
  // Unsets the switches before the reset. Run and dump numbers also start over, which is why rows
  // can expect RUN#1 and dump#0 whatever ran before them.
  static void clear() {
    for (const char* s : k_switches) host_env_unset(s);
    spurs_pm_diag_reset_for_tests();
  }
  static std::string run(u64 data, u32 spu = 0) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(spurs_pm_run(flow_pm, T_PM_IMAGE, spurs_ptr(T_PM), T_PM_SIZE, data, 3, SPURS, spu), 0);
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(SpursPmDiag, EachSwitchGivesItsLines) {
  // Equal neighbours are folded into one entry, but a line still breaks after 16 PCs: 00100*3 and
  // 13 more fill the first line, leaving 4 for the second.
  const char* const flow_dump =
      R"(\[pm-flow\] ARM wid=3 spu=0 \(watch=0x10398000\)\n)"
      R"(\[pm-flow\] dump#0 wid=3 20 transfers \(sync-PUTLLC delta 0\):\n  00100\*3 00200 00204 00208 0020C 00210 00214 00218 0021C 00220 00224 00228 0022C 00230\n  00234 00238 0023C 00240\n)";
  struct row {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;
    u64 data;
    u32 spu;
    const char* lines;  // regular expression over standard error; null: no diagnostic line
  };
  const row rows[] = {
      {"off", {}, WATCH, 0, nullptr},
      {"trace", {{"SPURS_PM_TRACE", "1"}}, 0x55, 1,
       R"(\[spurs-pm\] RUN#1 wid=3 data=0x55 spurs=0x[0-9A-F]{8} image=1536 entry=0xA00 size=256\n\[spurs-pm\] END wid=3 status=0x1 pc=0x009C0 polls=0 exited=1\n$)"},
      {"pipe", {{"SPURS_PM_PIPE", "1"}}, 0x55, 0,
       R"(\[pm-pipe\] wid=3 run#1 first=1 halt_pc=0x009C0 loadState=0->3 nextLoad=0x11 loadJob=0x0 runJob=0x0 storeJob=0x0 lastStore=0x0\n)"
       R"(         jobIndex=0x22 jobHeader=0xABCD0005\(cmd=5\) eaWL=0x10399000\n)"
       R"(         jl\+00: A0000000 A0000001 A0000002 A0000003\n(         jl\+[0-9A-F]{2}:( [0-9A-F]{8}){4}\n){8}         jl\+90: A0000024 A0000025 A0000026 A0000027\n$)"},
      {"flow, the watched argument", {{"SPURS_PM_FLOW", "1"}, {"SPU_ATOM_EA", "10398000"}}, WATCH, 0, flow_dump},
      {"flow, another argument", {{"SPURS_PM_FLOW", "1"}, {"SPU_ATOM_EA", "10398000"}}, 0x55, 0, nullptr},
      {"flow, another SPU", {{"SPURS_PM_FLOW", "1"}, {"SPU_ATOM_EA", "10398000"}}, WATCH, 1, nullptr},
      {"flow all", {{"SPURS_PM_FLOW", "1"}, {"SPURS_PM_FLOW_ALL", "1"}, {"SPU_ATOM_EA", "10398000"}}, 0x55, 0,
       R"(\[pm-flow\] ARM wid=3 spu=0 \(watch=0x10398000\)\n\[pm-flow\] dump#0 wid=3 20 transfers)"},
  };
  for (const row& r : rows) {
    clear();
    // Comes after clear(), so the switches have to be picked up by the run itself and not by the
    // reset.
    for (const auto& [name, value] : r.env) host_env_set(name, value);
    const std::string err = run(r.data, r.spu);
    if (r.lines == nullptr) {
      // A null row rules out only these three prefixes, so other output on standard error does not
      // fail it.
      for (const char* l : {"[spurs-pm] RUN", "[pm-pipe]", "[pm-flow]"}) EXPECT_EQ(err.find(l), std::string::npos) << r.what << "\n" << err;
    } else {
      EXPECT_TRUE(std::regex_search(err, std::regex(r.lines))) << r.what << "\n" << err;
    }
    // The recorder is shared by all runs, so one left armed would carry over into the next row.
    EXPECT_EQ(spu_flow_recorder.armed.load(), nullptr) << r.what << ": disarmed after the run";
  }
  // The dump's LS regions, " |" between 16-byte groups.
  clear();
  host_env_set("SPURS_PM_FLOW", "1");
  host_env_set("SPU_ATOM_EA", "10398000");
  const std::string err = run(WATCH);
  EXPECT_NE(err.find("\n[pm-ls] cmds   0x0C00: C0DE0001 00000000 00000000 00000000 | 00000000"), std::string::npos) << err;
  // The module stored a halfword 3 at 0x12A2; in the big-endian word at 0x12A0 that reads
  // 00000003.
  EXPECT_NE(err.find("\n[pm-ls] st12A0 0x12A0: 00000003 00000000 00000000 00000000\n"), std::string::npos) << err;
}

// Arms the recorder by hand, because a finished run has already disarmed it. The first report,
// with nothing armed, gives only the line that the run returned.
TEST_F(SpursPmDiag, WatchdogReportsARunStillArmed) {
  testing::internal::CaptureStderr();
  spurs_pm_watchdog_report();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[pm-flow] watchdog: run returned (no hang)\n");
  auto ctx = spu_fake_context(T_PM_IMAGE);
  ASSERT_TRUE(spu_flow_arm(ctx.get()));
  ctx->pc = 0x12344;
  // LS12A0 and LS1300 are printed as big-endian halfwords, so a single byte here shows as AB00 and
  // CD00.
  ctx->ls[0x12A0] = 0xAB;
  ctx->ls[0x1300] = 0xCD;
  for (u32 i = 0; i < 20; ++i) spu_flow_note(ctx.get(), i < 3 ? 0x100 : 0x200 + (i - 3) * 4);
  testing::internal::CaptureStderr();
  spurs_pm_watchdog_report();
  const std::string err = testing::internal::GetCapturedStderr();
  // Done before the match, as the recorder is global and must not keep pointing at ctx, which is
  // freed when the test ends.
  spu_flow_disarm(ctx.get());
  // Unlike the dump after a run, this one breaks lines after 16 printed entries: 00100*3 and 15
  // more reach 00238, leaving two for the last line.
  const std::regex want(
      R"(^\[pm-flow\] HUNG-RUN PARTIAL: 20 transfers, live pc=0x12344 LS12A0=AB00 LS12C0=0000 LS12F0=00000000 LS1300=CD00:)"
      R"(\n\[pm-ls\] cmds     0x0C00:( 00000000){24})"
      R"((\n\[pm-ls\] [a-z ]{8} 0x[0-9A-F]{4}:( [0-9A-F]{8})+){7})"
      R"(\n\[pm-ls\] batchrec 0x1440:( 00000000){16}\n)"
      // Printed PCs, 16 to a line: the run of three counts as one.
      R"(\n  00100\*3 00200 00204 00208 0020C 00210 00214 00218 0021C 00220 00224 00228 0022C 00230 00234 00238)"
      R"(\n  0023C 00240\n$)");
  EXPECT_TRUE(std::regex_search(err, want)) << err;
}

}  // namespace
