// Policy-module runs as a worker makes them, with a fake translated module registered
// under a fingerprint: the local-store layout and entry registers, the results and the
// end report, context reuse and renewal, signals kept for a context not yet made, the
// lookup of another SPU's context, and the release rules.
#include <thread>

#include "spu/spu_hooks.h"
#include "spu/spu_registry.h"
#include "spu/spu_run_reset.h"
#include "spurs_pm_test_util.h"

namespace {

constexpr u32 SPURS = T_SPURS;
// The two halves differ, so the register test can tell which word of r4 holds the high part and
// which the low.
constexpr u64 DATA = 0x0123456789ABCDEFull;

// Each test calls spurs_pm_run on its own threads and reads what the fake module recorded in
// g_pm_seen. That record holds the latest run only, so a check on it must come before the next
// run.
class SpursPmRun : public SpursTest {
 protected:
  void SetUp() override {
    SpursTest::SetUp();
    spu_workload_reset_for_tests();
    spu_registry_reset();
    spu_run_reset_for_tests();
    register_fake_pm();
    reset_fake_pm();
    // A different value in each of the 128 bytes, 0x40 up to 0xBF, so that a shifted or short copy
    // into local store shows.
    for (u32 i = 0; i < 128; i++) kit_write8(SPURS + i, static_cast<u8>(0x40 + i));
  }
  void TearDown() override {
    // Unset here and not in the test that sets it, because a failed ASSERT leaves a test early
    // while TearDown still runs.
    host_env_unset("SPURS_PM_FRESH");
    SpursTest::TearDown();
    spu_workload_reset_for_tests();
  }
  // Static, so that the captureless lambdas of the thread tests can call it.
  static i32 run(u32 wid, u32 spu, u64 data = DATA, u32 size = T_PM_SIZE, spu_fn entry = fake_pm) {
    return spurs_pm_run(entry, T_PM_IMAGE, spurs_ptr(T_PM), size, data, wid, SPURS, spu);
  }
};

TEST_F(SpursPmRun, LocalStoreLayoutAndEntryRegisters) {
  ASSERT_EQ(run(5, 2), 0);
  const pm_seen& s = g_pm_seen;
  // Ten words from LS 0x1C0 on. Wid 5 and SPU 2 are deliberately unequal: the SPU number is
  // expected at 0x1C8 and the wid at 0x1D8 and 0x1DC, so swapped arguments would fail.
  const u32 kernel_context[10] = {0, SPURS, 2, 8, 0, 0xA00, 5, 5, 0x9C0, 0x9D0};
  for (u32 i = 0; i < 10; i++) EXPECT_EQ(s.kernel_context[i], kernel_context[i]) << "LS 0x" << std::hex << 0x1C0 + 4 * i;
  for (u32 i = 0; i < 16; i++) EXPECT_EQ(s.pm_head[i], static_cast<u8>(i * 3 + 1)) << "the module at 0xA00";
  EXPECT_EQ(s.r0, 0x9C0u);
  EXPECT_EQ(s.r1, 0x3FFB0u);
  EXPECT_EQ(s.r3, 0x100u);
  EXPECT_EQ(s.r4[0], 0x01234567u);
  EXPECT_EQ(s.r4[1], 0x89ABCDEFu);
  EXPECT_EQ(s.r4[2], 0u);
  EXPECT_EQ(s.r4[3], 0u);
  EXPECT_EQ(s.r5, 0u);
  // Reads the context after its run has returned, which works because a context is kept for the
  // next run of the same wid and SPU.
  for (u32 i = 0; i < 128; i++) ASSERT_EQ(s.ctx->ls[0x100 + i], static_cast<u8>(0x40 + i)) << "instance copy";
  EXPECT_EQ(s.ctx->pm_flag, 1u);
  EXPECT_EQ(s.ctx->resv.image_id, T_PM_IMAGE);
}

// Tells the three results apart: 0 when the module returns to the kernel, -1 when the arguments
// are refused, -2 when the module stops anywhere else. Only the last one prints an end report.
TEST_F(SpursPmRun, ResultsRefusalsAndTheEndReport) {
  struct row {
    const char* what;
    pm_mode mode;
    u32 wid, spu, size;
    bool null_entry;
    i32 result;
    bool end_report;
  };
  // The refused rows sit just past each limit. The module is loaded at 0xA00 and 0xA00 + 0x3F600 =
  // 0x40000, the end of local store, so 0x3F601 is one byte too many.
  const row rows[] = {
      {"exit through r0", pm_mode::exit, 1, 0, T_PM_SIZE, false, 0, false},
      {"poll then exit", pm_mode::poll_exit, 1, 0, T_PM_SIZE, false, 0, false},
      {"stop elsewhere", pm_mode::stop, 2, 1, T_PM_SIZE, false, -2, true},
      {"size 0", pm_mode::exit, 1, 0, 0, false, -1, false},
      {"size above 0x3F600", pm_mode::exit, 1, 0, 0x3F601, false, -1, false},
      {"wid 32", pm_mode::exit, 32, 0, T_PM_SIZE, false, -1, false},
      {"SPU 6", pm_mode::exit, 1, 6, T_PM_SIZE, false, -1, false},
      {"no entry", pm_mode::exit, 1, 0, T_PM_SIZE, true, -1, false},
  };
  for (const row& r : rows) {
    g_pm_mode = static_cast<int>(r.mode);
    testing::internal::CaptureStderr();
    const i32 got = run(r.wid, r.spu, DATA, r.size, r.null_entry ? nullptr : fake_pm);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, r.result) << r.what;
    EXPECT_EQ(err.find("[pm-end] lane ") != std::string::npos, r.end_report) << r.what << ": " << err;
    if (r.end_report) {
  EXPECT_NE(err.find("pc=0x00A00"), std::string::npos) << err;
    }
  }
}

// A context belongs to a wid and an SPU and is reused while the 64-bit argument stays the same.
// The value the module left in its local store (kept) and the mark over its own first bytes tell a
// reused context from a renewed one.
TEST_F(SpursPmRun, SameArgumentReusesTheContextAndAChangedOneRenewsIt) {
  ASSERT_EQ(run(3, 1), 0);
  spu_context* first = g_pm_seen.ctx;
  EXPECT_EQ(g_pm_seen.kept, 0u) << "a new context is zeroed";
  ASSERT_EQ(run(3, 1), 0);
  EXPECT_EQ(g_pm_seen.ctx, first);
  EXPECT_EQ(g_pm_seen.kept, 0x1234u) << "the module's own LS value survives";
  EXPECT_EQ(be_load32(g_pm_seen.pm_head), T_PM_MARK) << "the module is not copied again";

  testing::internal::CaptureStderr();
  ASSERT_EQ(run(3, 1, DATA + 1), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[spurs-pm] wid=3 spu=1 workload data changed 0x123456789ABCDEF -> 0x123456789ABCDF0: fresh PM "
                     "context"),
            std::string::npos)
      << err;
  EXPECT_EQ(g_pm_seen.kept, 0u) << "a changed argument gives a zeroed context";
  EXPECT_EQ(g_pm_seen.pm_head[0], 1u) << "and the module reloaded";

  host_env_set("SPURS_PM_FRESH", "1");
  // The reset has to follow the host_env_set, since the switch is not looked up again for each
  // run.
  spurs_reset_for_tests();  // re-reads the switches (and frees the contexts)
  ASSERT_EQ(run(3, 1), 0);
  // This second run is the one that proves the switch: the first follows a reset and would find a
  // zeroed context anyway, while this one would otherwise see 0x1234.
  ASSERT_EQ(run(3, 1), 0);
  EXPECT_EQ(g_pm_seen.kept, 0u) << "SPURS_PM_FRESH: every run starts fresh";
}

TEST_F(SpursPmRun, SignalsReachTheContextsOfTheirSpu) {
  // Before any context of SPU 3: kept, and handed to the first one made there.
  ASSERT_EQ(spurs_pm_post_signal(SPURS, 3, 0, 0x77), 0);
  ASSERT_EQ(spurs_pm_post_signal(SPURS, 3, 0, 0x78), 0) << "the newer value replaces the kept one";
  // SPU 2 runs first, with the same wid, to show that the kept signal waits for its own SPU and
  // not for the next context made.
  ASSERT_EQ(run(4, 2), 0);
  EXPECT_EQ(g_pm_seen.snr1_count, 0u) << "SPU 2 gets nothing";
  ASSERT_EQ(run(4, 3), 0);
  EXPECT_EQ(g_pm_seen.snr1_count, 1u);
  EXPECT_EQ(g_pm_seen.snr1_front, 0x78u);
  u32 v = 0;
  // Handing the value over also removes it, so a later context cannot receive it twice.
  EXPECT_FALSE(spurs_pm_pending_signal(SPURS, 3, 0, &v));
  // With a context: straight into its ring (register 2 here).
  ASSERT_EQ(spurs_pm_post_signal(SPURS, 3, 1, 0x99), 0);
  spu_context* ctx = spurs_pm_context_of(SPURS, 4, 3);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->snr2.count, 1u);
  EXPECT_EQ(ctx->snr2.front, 0x99u);
  // SPU numbers end at 5 and the register index is 0 or 1; both calls are one past the limit.
  EXPECT_EQ(spurs_pm_post_signal(SPURS, 6, 0, 1), -1);
  EXPECT_EQ(spurs_pm_post_signal(SPURS, 3, 2, 1), -1);
}

// The lookup goes from one context to another SPU's context of the same instance. The two runs use
// different wids, 1 and 2, so the SPU number alone decides the match.
TEST_F(SpursPmRun, ContextOfAnotherSpuForTheDmaCode) {
  ASSERT_EQ(run(1, 0), 0);
  spu_context* spu0 = g_pm_seen.ctx;
  EXPECT_EQ(spurs_pm_context_find(spu0, 0), spu0);
  EXPECT_EQ(spurs_pm_context_find(spu0, 2), nullptr) << "nothing has run on SPU 2";
  ASSERT_EQ(run(2, 2), 0);
  spu_context* spu2 = g_pm_seen.ctx;
  EXPECT_EQ(spurs_pm_context_find(spu0, 2), spu2);
  EXPECT_EQ(spurs_pm_context_find(spu2, 0), spu0);
  EXPECT_EQ(spurs_pm_context_find(spu0, 6), nullptr);
  auto other = spu_fake_context(1);
  EXPECT_EQ(spurs_pm_context_find(other.get(), 0), nullptr) << "not a policy-module context";
  other->pm_flag = 1;
  EXPECT_EQ(spurs_pm_context_find(other.get(), 0), nullptr) << "a policy-module flag alone is not enough";
}

TEST_F(SpursPmRun, ReleasesRespectARunningWid) {
  g_pm_mode = static_cast<int>(pm_mode::block_exit);
  // In this mode the module stays inside its run until g_pm_release is set, so the checks below
  // see a run in progress. The flag must be set before the join, or the join never returns.
  std::thread worker([] { EXPECT_EQ(run(7, 0), 0); });
  while (g_pm_seen.runs.load() == 0) host_sleep_ms(1);
  EXPECT_EQ(spurs_pm_release_wid(SPURS, 7), -1) << "a run of the wid is in progress";
  EXPECT_NE(spurs_pm_context_of(SPURS, 7, 0), nullptr) << "nothing freed";
  EXPECT_EQ(spurs_pm_release_wid(SPURS, 8), 0) << "another wid is free to go";
  g_pm_release = true;
  worker.join();
  EXPECT_EQ(spurs_pm_release_wid(SPURS, 7), 0);
  EXPECT_EQ(spurs_pm_context_of(SPURS, 7, 0), nullptr);
  EXPECT_EQ(spurs_pm_release_wid(SPURS, 32), -1);
  EXPECT_EQ(spurs_pm_release_wid(SPURS + 0x1000, 1), 0) << "an instance without contexts";

  // The instance release waits for a run in progress, then frees every context.
  g_pm_release = false;
  // Without this the wait below would see the first run's count and go on before the second run
  // has begun. The release flag is lowered first for the same reason: the new run must block.
  g_pm_seen.runs = 0;
  std::thread again([] { EXPECT_EQ(run(9, 1), 0); });
  while (g_pm_seen.runs.load() == 0) host_sleep_ms(1);
  std::thread release([] { spurs_pm_slot_release(SPURS); });
  // Gives the release thread time to reach its wait while the run is still blocked. The final
  // check holds in either order.
  host_sleep_ms(20);
  g_pm_release = true;
  again.join();
  release.join();
  EXPECT_EQ(spurs_pm_context_of(SPURS, 9, 1), nullptr);
}

TEST_F(SpursPmRun, AFifthInstanceCannotRunAndTheComparisonRunAnswersNone) {
  // Each new instance address takes one of the SPURS_PM_SLOTS slots and keeps it after its run.
  // The address at 0x8000 stays distinct from these as long as there are at most 8 slots.
  for (u32 k = 0; k < SPURS_PM_SLOTS; k++)
    ASSERT_EQ(spurs_pm_run(fake_pm, T_PM_IMAGE, spurs_ptr(T_PM), T_PM_SIZE, DATA, 0, SPURS + k * 0x1000, 0), 0);
  EXPECT_EQ(spurs_pm_run(fake_pm, T_PM_IMAGE, spurs_ptr(T_PM), T_PM_SIZE, DATA, 0, SPURS + 0x8000, 0), -1);
  EXPECT_EQ(spurs_pm_post_signal(SPURS + 0x8000, 0, 0, 1), -1);
  u8 out[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(spurs_taskset_real_policy_run(0x20000, 1, SPURS, DATA, 0, out, sizeof out), 0xFFFFFFFFu);
  EXPECT_EQ(out[0], 1u) << "the out buffer is left as it is";
}

}  // namespace
