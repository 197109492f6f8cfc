// The SPURS diagnostic switches: each one off changes nothing, and on gives its Part's
// lines, files and effects. Event flags: a forced pattern after about 2 s, the wait
// statistics, the owed-bit delivery through the store protocol, and the wake of parked
// tasks by a set that completes no wait slot.
#include <algorithm>
#include <regex>
#include <thread>

#include "host/host.h"
#include "spu/spu_channels.h"
#include "spurs/spurs_switch.h"
#include "spurs_taskset_test_util.h"

namespace {

constexpr u32 PATTERN = T_OUT + 0x100;

const char* const k_switches[] = {"SPURS_EF_FORCE", "SPURS_EF_STATS", "SPURS_EF_OBJ_DELIVER", "SPURS_EF_WAKE_PARKED"};

class SpursSwitch : public SpursTasksetTest {
 protected:
  void SetUp() override {
    SpursTasksetTest::SetUp();
    clear();
  }
  void TearDown() override {
    clear();
    SpursTasksetTest::TearDown();
  }
  static void clear() {
    for (const char* s : k_switches) host_env_unset(s);
    spurs_event_flag_reset_for_tests();
    spurs_task_park_reset();
  }
  static void set_switch(const char* name) {
    host_env_set(name, "1");
    spurs_event_flag_reset_for_tests();
  }
  static void init_flag(u32 flag, u32 direction) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(spurs_call("cellSpursEventFlagInitialize", {t_ts(0), flag, 1, direction}), 0u);
    testing::internal::GetCapturedStdout();
  }
};

// The MFC channels of an SPU's atomic command, as translated code writes them.
constexpr u32 CH_LSA = 16, CH_EAH = 17, CH_EAL = 18, CH_SIZE = 19, CH_TAG = 20, CH_CMD = 21;
void wr(spu_context* c, u32 ch, u32 v) {
  const spu_reg r{{v, 0, 0, 0}};
  spu_wrch(c, ch, &r);
}

// A GETLLAR of the line at ea into LS 0x1000.
void getllar(spu_context* c, u32 ea) {
  wr(c, CH_LSA, 0x1000);
  wr(c, CH_EAH, 0);
  wr(c, CH_EAL, ea & ~0x7Fu);
  wr(c, CH_SIZE, 128);
  wr(c, CH_TAG, 0);
  wr(c, CH_CMD, 0xD0);
}

TEST_F(SpursSwitch, EfForceSatisfiesAWaitAfterAboutTwoSeconds) {
  set_switch("SPURS_EF_FORCE");
  const u32 flag = T_FLAG;
  init_flag(flag, 0);
  kit_write16(flag + EF_EVENTS, 0x0100);
  kit_write16(PATTERN, 0x0003);
  testing::internal::CaptureStderr();
  const u64 start = host_perf_counter();
  EXPECT_EQ(spurs_call("cellSpursEventFlagWait", {flag, PATTERN, 1}), 0u);
  const double waited = static_cast<double>(host_perf_counter() - start) / static_cast<double>(host_perf_frequency());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_GE(waited, 1.0) << "1000 polls of 2 ms first";
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(\n\[cellSpurs\] EventFlagWait: SPURS_EF_FORCE -- faking pattern 0x0003 \(NOT real; A/B only\)\n)")))
      << err;
  EXPECT_EQ(kit_read16(PATTERN), 0x0103u) << "the forced events satisfied the wait";
}

TEST_F(SpursSwitch, EfStatsReportEveryFiveSeconds) {
  const u64 f = host_perf_frequency();
  const u64 t0 = 1000;
  testing::internal::CaptureStderr();
  spurs_ef_stats_sample(0x10390000, t0, t0 + f / 1000);  // 1 ms; the first sample starts the clock
  for (u32 k = 1; k <= 8; ++k) spurs_ef_stats_sample(0x10390000 + 0x80 * k, t0, t0 + f / 100);  // the ninth is dropped
  spurs_ef_stats_sample(0x10390000, t0 + 5 * f, t0 + f / 1000 + 5 * f);  // 1 ms, exactly 5 s later: no report yet
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  spurs_ef_stats_sample(0x10390000, t0 + 9 * f, t0 + f / 1000 + 10 * f);  // 1.001 s, 10 s after the first
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string want =
      "[ef-stats] flag=0x10390000 waits=0.3/s mean=334333us max=1001000us\n"
      "[ef-stats] flag=0x10390080 waits=0.1/s mean=10000us max=10000us\n";
  EXPECT_EQ(err.substr(0, want.size()), want) << err;
  EXPECT_EQ(err.find("0x10390400"), std::string::npos) << "the ninth flag has no entry";
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 8) << "one line per entry in use: " << err;
}

TEST_F(SpursSwitch, EfStatsOffRecordsNothing) {
  const u32 flag = T_FLAG;
  init_flag(flag, 0);
  kit_write16(flag + EF_EVENTS, 0x0001);
  kit_write16(PATTERN, 0x0001);
  for (const char* sw : {"", "SPURS_EF_STATS"}) {
    if (sw[0] != 0) set_switch(sw);
    testing::internal::CaptureStderr();
    EXPECT_EQ(spurs_call("cellSpursEventFlagWait", {flag, PATTERN, 0}), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[ef-stats]"), std::string::npos) << "no report within 5 s: " << err;
  }
}

// The owed bits reach the object through the store protocol: an SPU holding a
// reservation on the object's line loses it and is told so.
TEST_F(SpursSwitch, EfObjDeliverStoresThroughTheProtocol) {
  set_switch("SPURS_EF_OBJ_DELIVER");
  const u32 flag = T_FLAG + 0x80;
  const u32 object = flag - 128;
  init_flag(flag, 0);
  testing::internal::CaptureStderr();
  ASSERT_EQ(spurs_call("cellSpursEventFlagSet", {flag, 0x0024}), 0u);
  EXPECT_EQ(kit_read16(object), 0x0024u) << "the set writes the object too";
  kit_write16(object, 0);
  kit_write16(object + 0x4E, 0);
  auto ctx = spu_fake_context(T_TASK_IMAGE);
  getllar(ctx.get(), object);
  ASSERT_EQ(ctx->resv.resv_valid, 1u);
  ctx->resv.event_status = 0;
  spurs_event_flag_deliver_owed(object);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(kit_read16(object), 0x0024u);
  EXPECT_EQ(kit_read16(object + 0x30), 0x0024u);
  EXPECT_EQ(kit_read16(object + 0x4E), 0x0024u);
  EXPECT_EQ(ctx->resv.resv_valid, 0u) << "the reservation on the object's line is lost";
  EXPECT_NE(ctx->resv.event_status & SPU_EVENT_LOCKLINE_LOST, 0u);
  EXPECT_NE(err.find("[spu] delivered owed bits=0x0024 to object 0x10390000 \n"), std::string::npos) << err;
  spu_resv_drop_ctx(&ctx->resv);
  // Taken once: a second delivery has nothing left.
  kit_write16(object, 0);
  spurs_event_flag_deliver_owed(object);
  EXPECT_EQ(kit_read16(object), 0u);
}

TEST_F(SpursSwitch, EfWakeParkedWakesTasksOfADirectionTwoFlag) {
  struct row {
    const char* what;
    bool on;
    u32 direction;
    u32 parked_object;  // ~0u: none parked; else the object task 2 waits on (relative to the flag's)
    const char* line;   // "" for none
    u32 pending;        // pending wakes left on the taskset
  };
  const u32 flag = T_FLAG + 0x100;
  const row rows[] = {
      {"off", false, 2, 0, "", 0},
      {"direction 0", true, 0, 0, "", 0},
      {"parked on the object", true, 2, 0, "woke 1 parked task(s) on taskset 0x10200000 (no wait slot)", 0},
      {"parked elsewhere: any parked task", true, 2, 0x40, "woke 1 parked task(s)", 0},
      {"none parked: a pending wake", true, 2, ~0u, "", 1},
  };
  for (const row& r : rows) {
    clear();
    if (r.on) set_switch("SPURS_EF_WAKE_PARKED");
    init_flag(flag, r.direction);
    if (r.parked_object != ~0u) spurs_task_park(t_ts(0), 2, flag - 128 + r.parked_object);
    spurs_taskset_pending_wake_take(t_ts(0));
    testing::internal::CaptureStderr();
    ASSERT_EQ(spurs_call("cellSpursEventFlagSet", {flag, 0x0001}), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    if (r.line[0] == 0) {
      EXPECT_EQ(err.find("parked task(s)"), std::string::npos) << r.what << ": " << err;
    } else {
      EXPECT_NE(err.find(r.line), std::string::npos) << r.what << ": " << err;
    }
    EXPECT_EQ(spurs_taskset_pending_wake_take(t_ts(0)), r.pending) << r.what;
  }
}

}  // namespace
