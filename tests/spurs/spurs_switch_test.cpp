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
#include "spurs/spurs_task.h"
#include "spurs_taskset_test_util.h"

namespace {

// Holds the wanted bits when a wait is called and the flag's events when it returns.
constexpr u32 PATTERN = T_OUT + 0x100;

// A switch left out of this list would stay set for the tests that follow.
const char* const k_switches[] = {"SPURS_EF_FORCE",   "SPURS_EF_STATS",  "SPURS_EF_OBJ_DELIVER", "SPURS_EF_WAKE_PARKED",
                                  "ZUK_PERSIST_LS",   "ZUK_NO_TASKSET",  "ZUK_SPU_SERIAL",       "ZUK_SYNC_ACK",
                                  "ZUK_WS_DRAIN",     "SPU_LS_DUMP",     "SPU_SYSCALL_IMG",      "QOPH_SYSCALL_ARG",
                                  "SPURS_EF_SPU_REPLY", "SPU_ATOM_EA"};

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
  // The variables are unset before the resets, so that whatever is read again finds them absent.
  // Tests with several rows call this between rows, which also drops tasks a row left parked.
  static void clear() {
    for (const char* s : k_switches) host_env_unset(s);
    spurs_event_flag_reset_for_tests();
    spurs_task_switches_reset_for_tests();
    spurs_task_park_reset();
  }
  // The variable must be set before the resets for the new value to be seen. Switches set earlier
  // stay on; clear() is what removes them.
  static void set_switch(const char* name, const char* value = "1") {
    host_env_set(name, value);
    spurs_event_flag_reset_for_tests();
    spurs_task_switches_reset_for_tests();
  }
  // Swallows the call lines the initialiser prints. It ends its own capture, so it must not be
  // called while standard output is being captured.
  static void init_flag(u32 flag, u32 direction) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(spurs_call("cellSpursEventFlagInitialize", {t_ts(0), flag, 1, direction}), 0u);
    testing::internal::GetCapturedStdout();
  }
};

// The MFC channels of an SPU's atomic command, as translated code writes them.
constexpr u32 CH_LSA = 16, CH_EAH = 17, CH_EAL = 18, CH_SIZE = 19, CH_TAG = 20, CH_CMD = 21;
// A channel takes its value from word 0 of the register; the others are zero.
void wr(spu_context* c, u32 ch, u32 v) {
  const spu_reg r{{v, 0, 0, 0}};
  spu_wrch(c, ch, &r);
}

// A GETLLAR of the line at ea into LS 0x1000.
void getllar(spu_context* c, u32 ea) {
  // The command channel comes last: writing it issues the command with the parameters already in
  // the other channels.
  wr(c, CH_LSA, 0x1000);
  wr(c, CH_EAH, 0);
  wr(c, CH_EAL, ea & ~0x7Fu);
  wr(c, CH_SIZE, 128);
  wr(c, CH_TAG, 0);
  wr(c, CH_CMD, 0xD0);
}

// No other thread sets the flag, so without the switch this wait would not end.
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
  // The polls add up to about 2 s; the bound of 1 s leaves room for sleeps that run short.
  EXPECT_GE(waited, 1.0) << "1000 polls of 2 ms first";
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(\n\[cellSpurs\] EventFlagWait: SPURS_EF_FORCE -- faking pattern 0x0003 \(NOT real; A/B only\)\n)")))
      << err;
  // 0x0100 was there before and 0x0003 was forced in: 0x0100 | 0x0003 = 0x0103.
  EXPECT_EQ(kit_read16(PATTERN), 0x0103u) << "the forced events satisfied the wait";
}

TEST_F(SpursSwitch, EfStatsReportEveryFiveSeconds) {
  const u64 f = host_perf_frequency();
  // The times are made up in counter ticks, f to the second, so the test covers ten seconds
  // without sleeping.
  const u64 t0 = 1000;
  testing::internal::CaptureStderr();
  spurs_ef_stats_sample(0x10390000, t0, t0 + f / 1000);  // 1 ms; the first sample starts the clock
  // The table has eight entries. The first flag and k = 1 to 7 fill it, and k = 8, flag
  // 0x10390400, finds no room.
  for (u32 k = 1; k <= 8; ++k) spurs_ef_stats_sample(0x10390000 + 0x80 * k, t0, t0 + f / 100);  // the ninth is dropped
  // The report needs more than 5 s between sample ends; here the difference is exactly 5 * f.
  spurs_ef_stats_sample(0x10390000, t0 + 5 * f, t0 + f / 1000 + 5 * f);  // 1 ms, exactly 5 s later: no report yet
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  // The first flag now has three waits of 1, 1 and 1001 ms: 1003 / 3 gives a mean of 334333 us,
  // and 3 waits in 10 s give 0.3/s. The others have one wait of 10 ms each, so 0.1/s.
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
  // The empty name stands for no switch. With the switch on, the single wait is recorded, but too
  // little time passes for a report.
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
  // The object lies one 128-byte line below its flag, here at T_FLAG itself.
  const u32 object = flag - 128;
  init_flag(flag, 0);
  testing::internal::CaptureStderr();
  ASSERT_EQ(spurs_call("cellSpursEventFlagSet", {flag, 0x0024}), 0u);
  EXPECT_EQ(kit_read16(object), 0x0024u) << "the set writes the object too";
  // The set has already written the bits, so they are cleared here; otherwise the checks below
  // would pass without a delivery.
  kit_write16(object, 0);
  kit_write16(object + 0x4E, 0);
  auto ctx = spu_fake_context(T_TASK_IMAGE);
  // The reservation is taken after the plain writes above and just before the delivery, and the
  // event status is cleared, so a lost line can only come from the delivery.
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
  // Done while the context still exists; it goes away at the end of the test.
  spu_resv_drop_ctx(&ctx->resv);
  // Taken once: a second delivery has nothing left.
  kit_write16(object, 0);
  spurs_event_flag_deliver_owed(object);
  EXPECT_EQ(kit_read16(object), 0u);
}

// No task holds a wait slot here, so the set completes no wait and only the parked-task path can
// wake one. It applies to direction 2 alone. A task parked on the flag's object is woken, failing
// that one parked elsewhere, and with none parked the wake is left pending on the taskset.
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
    // Also drops task 2 from the park list, where the rows that wake no one leave it.
    clear();
    if (r.on) set_switch("SPURS_EF_WAKE_PARKED");
    init_flag(flag, r.direction);
    if (r.parked_object != ~0u) spurs_task_park(t_ts(0), 2, flag - 128 + r.parked_object);
    // Empties the pending count, so the take at the end of the row sees only what this set left.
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

// ---- Task threads --------------------------------------------------------------------------

bool all_ended() { return spurs_task_threads_running() == 0; }

constexpr u32 LS_COUNTER = 0x3F000;
// Atomics, because task threads write them while the test's thread reads them. Only the first two
// runs are recorded.
std::atomic<u32> g_counter_seen[2];
std::atomic<u32> g_counter_runs{0};
std::atomic<int> g_inside{0}, g_most_inside{0};

// Records the LS counter it finds, bumps it, stays a moment (so two tasks overlap unless
// something keeps them apart) and exits.
void fake_task_counter(spu_context* ctx) {
  task_record(ctx);
  const int now = g_inside.fetch_add(1) + 1;
  // Raises the maximum to now. A failed exchange reloads m, so the loop ends once the value is
  // stored or another task has stored one at least as high.
  for (int m = g_most_inside.load(); now > m && !g_most_inside.compare_exchange_weak(m, now);) {
  }
  const u32 run = g_counter_runs.fetch_add(1);
  if (run < 2) g_counter_seen[run] = be_load32(ctx->ls_ptr + LS_COUNTER);
  // Written after the reading above: a later run finds 1 if the local store was kept and 0 if it
  // was loaded afresh.
  be_store32(ctx->ls_ptr + LS_COUNTER, be_load32(ctx->ls_ptr + LS_COUNTER) + 1);
  host_sleep_ms(20);
  // Must come before call 0, which ends the task and does not return.
  g_inside.fetch_sub(1);
  task_syscall(ctx, 0);
}

TEST_F(SpursSwitch, PersistLsKeepsATasksLocalStoreBetweenRuns) {
  struct row {
    bool on;
    u32 second_sees;
    const char* line;  // of the second run
  };
  const row rows[] = {{false, 0, nullptr}, {true, 1, "[persist-ls] taskset=0x10200000 task=0 image=1792 REUSE (state retained)"}};
  for (const row& r : rows) {
    clear();
    if (r.on) set_switch("ZUK_PERSIST_LS");
    // The task records only runs 0 and 1, so without this the second row would check the first
    // row's values.
    g_counter_runs = 0;
    const u32 elf = task_image("task_a.elf", 0, fake_task_counter);
    taskset(0);
    testing::internal::CaptureStderr();
    // The second task is created only after the first has ended, so it gets number 0 again. The
    // same taskset, task number and image are what the log names for the reuse.
    for (u32 run = 0; run < 2; ++run) {
      ASSERT_EQ(create(t_ts(0), elf), 0u) << "the exited task's number is free again";
      ASSERT_TRUE(eventually(all_ended));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(g_counter_runs.load(), 2u);
    EXPECT_EQ(g_counter_seen[0].load(), 0u);
    EXPECT_EQ(g_counter_seen[1].load(), r.second_sees) << r.on;
    if (r.line != nullptr) {
      EXPECT_NE(err.find("[persist-ls] taskset=0x10200000 task=0 image=1792 first load\n"), std::string::npos) << err;
      EXPECT_NE(err.find(r.line), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("[persist-ls]"), std::string::npos) << err;
    }
    // The taskset is shut down and joined because the next row builds another at the same address.
    ASSERT_EQ(spurs_call("cellSpursShutdownTaskset", {t_ts(0)}), 0u);
    ASSERT_EQ(spurs_call("cellSpursJoinTaskset", {t_ts(0)}), 0u);
  }
}

// The same task runs once per row: plain, without the taskset context, and with its local store
// written to a file. Without the context the word at LS 0x27C4 stays 0 instead of 0xA70, the entry
// a task calls for its system calls.
TEST_F(SpursSwitch, TaskRunSwitches) {
  const std::string prefix = kit_test_dir() + "/ls";
  struct row {
    const char* name;
    std::string value;
    u32 syscall_word;   // LS 0x27C4 as the task found it
    bool built_line;    // "[taskset] built SpursTasksetContext"
    bool dumped;        // the LS file
  };
  const row rows[] = {
      {nullptr, "", 0xA70, true, false},
      {"ZUK_NO_TASKSET", "1", 0, false, false},
      {"SPU_LS_DUMP", prefix, 0xA70, true, true},
  };
  for (const row& r : rows) {
    clear();
    if (r.name != nullptr) set_switch(r.name, r.value.c_str());
    // A file from an earlier run would otherwise be taken for this row's dump.
    std::remove((prefix + "_img1792.bin").c_str());
    g_counter_runs = 0;
    const u32 elf = task_image("task_a.elf", 0, fake_task_counter);
    taskset(0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(create(t_ts(0), elf), 0u);
    ASSERT_TRUE(eventually(all_ended));
    const std::string err = testing::internal::GetCapturedStderr();
    const char* what = r.name != nullptr ? r.name : "no switch";
    EXPECT_EQ(g_task_seen[0].syscall_word, r.syscall_word) << what;
    EXPECT_EQ(err.find("[taskset] built SpursTasksetContext image=1792") != std::string::npos, r.built_line) << what;
    const std::vector<u8> ls = kit_file_bytes(prefix + "_img1792.bin");
    if (r.dumped) {
      ASSERT_EQ(ls.size(), SPU_LS_SIZE) << what;
      // The fresh local store held 0 and the task added one, so a 1 shows that the dump was taken
      // after the task ran, not at load.
      EXPECT_EQ(be_load32(ls.data() + LS_COUNTER), 1u) << "the LS as the task left it";
      EXPECT_NE(err.find("[spu_workload] wrote local store -> " + prefix + "_img1792.bin\n"), std::string::npos) << err;
    } else {
      EXPECT_TRUE(ls.empty()) << what;
    }
    ASSERT_EQ(spurs_call("cellSpursShutdownTaskset", {t_ts(0)}), 0u);
    ASSERT_EQ(spurs_call("cellSpursJoinTaskset", {t_ts(0)}), 0u);
  }
}

// Each task stays inside for 20 ms, long enough for the two to overlap if nothing held the second
// back. A maximum of exactly 1 also shows that the counter ran at all.
TEST_F(SpursSwitch, SpuSerialRunsOneTaskThreadAtATime) {
  set_switch("ZUK_SPU_SERIAL");
  g_inside = 0;
  g_most_inside = 0;
  const u32 a = task_image("task_a.elf", 0, fake_task_counter);
  const u32 b = task_image("task_b.elf", 1, fake_task_counter);
  taskset(0);
  ASSERT_EQ(create(t_ts(0), a), 0u);
  ASSERT_EQ(create(t_ts(0), b), 1u);
  ASSERT_TRUE(eventually(all_ended));
  EXPECT_EQ(g_most_inside.load(), 1);
}

TEST_F(SpursSwitch, WsDrainGivesUpAnUnsignalledWait) {
  set_switch("ZUK_WS_DRAIN", "0");
  // Clears the word for tasks 0 to 31, so the wait can end only by giving up.
  kit_write32(t_ts(0) + TASKSET_SIGNALLED, 0);  // task 5 not signalled
  testing::internal::CaptureStderr();
  const u64 start = host_perf_counter();
  spurs_task_wait_signal(t_ts(0), 5);
  const double waited = static_cast<double>(host_perf_counter() - start) / static_cast<double>(host_perf_frequency());
  const std::string err = testing::internal::GetCapturedStderr();
  // Half the slice, to allow for a timer that runs short while still ruling out an immediate
  // return.
  EXPECT_GE(waited, 0.5) << "one slice of about a second";
  EXPECT_NE(err.find("[spu_workload] task 5 (taskset 0x10200000) WS_DRAIN resume after 1s (no signal)\n"), std::string::npos)
      << err;
}

// The ticket lanes are advanced through the store protocol: an SPU spinning on the line
// with a reservation loses it and sees the tickets.
TEST_F(SpursSwitch, SyncAckAdvancesTheTicketLanes) {
  constexpr u32 SYNC = 0x10398000;
  // Eight hexadecimal digits without a prefix. The log line below shows 0x10398000, the address
  // after its low bits are cleared.
  char ea[16];
  std::snprintf(ea, sizeof ea, "%X", SYNC + 0x12);  // the low bits are cleared
  host_env_set("SPU_ATOM_EA", ea);
  // Comes after SPU_ATOM_EA is set, because the resets inside make both values count.
  set_switch("ZUK_SYNC_ACK");
  // Word 0 is the lane's ticket, 0x0010. Words below it are raised to it, as 0x000F and 0x0000
  // are; equal or higher ones stay. The comparison is unsigned: 0xFFFF counts as higher, not as
  // -1.
  const u16 lane0[8] = {0x0010, 0x0001, 0xFFFF, 0x0010, 0x0011, 0x0000, 0x000F, 0x0002};
  const u16 want0[8] = {0x0010, 0x0010, 0xFFFF, 0x0010, 0x0011, 0x0010, 0x0010, 0x0010};
  for (u32 k = 0; k < 8; ++k) kit_write16(SYNC + 64 + 2 * k, lane0[k]);
  kit_write16(SYNC + 64 + 48, 0);  // lane 3: ticket 0 advances nothing
  kit_write16(SYNC + 64 + 50, 7);
  auto ctx = spu_fake_context(T_TASK_IMAGE);
  // SYNC + 64 rounds down to SYNC, so the reservation covers the 128-byte line that holds the
  // lanes.
  getllar(ctx.get(), SYNC + 64);
  ctx->resv.event_status = 0;
  spurs_task_signal(t_ts(0), 5);  // so the wait returns at once
  testing::internal::CaptureStderr();
  // The lanes are advanced on the way through the wait, even though its signal is already there.
  spurs_task_wait_signal(t_ts(0), 5);
  const std::string err = testing::internal::GetCapturedStderr();
  for (u32 k = 0; k < 8; ++k) EXPECT_EQ(kit_read16(SYNC + 64 + 2 * k), want0[k]) << "lane 0 word " << k;
  EXPECT_EQ(kit_read16(SYNC + 64 + 50), 7u);
  EXPECT_EQ(ctx->resv.resv_valid, 0u) << "the reservation on the lanes' line is lost";
  EXPECT_NE(ctx->resv.event_status & SPU_EVENT_LOCKLINE_LOST, 0u);
  EXPECT_NE(err.find("[sync-ack] lanes advanced to tickets (sync=0x10398000)\n"), std::string::npos) << err;
  spu_resv_drop_ctx(&ctx->resv);
}

TEST_F(SpursSwitch, SyscallLoggingSwitches) {
  set_switch("SPU_SYSCALL_IMG", "9");
  host_env_set("QOPH_SYSCALL_ARG", "1");
  // The second variable was set directly, after the resets in set_switch, so they are needed
  // again.
  spurs_task_switches_reset_for_tests();
  auto call = [](i32 image) {
    auto ctx = spu_fake_context(image);
    // The first and last words of the 16 bytes the argument dump prints; the two between stay
    // zero.
    be_store32(ctx->ls_ptr + 0x2FD0, 0x01020304);
    be_store32(ctx->ls_ptr + 0x2FDC, 0xA0B0C0D0);
    // The low four bits give the number, 0x31 & 0xF = 1, while the log also shows the raw word.
    ctx->gpr[3].w[0] = 0x31;  // number 1: answered at once
    spurs_taskset_syscall(ctx.get());
  };
  testing::internal::CaptureStderr();
  call(5);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[spu] syscall num=1 LS[0x2FD0]=01020304 00000000 00000000 A0B0C0D0 img=5\n"), std::string::npos) << err;
  testing::internal::CaptureStderr();
  for (u32 i = 0; i < 40; ++i) call(5);  // past the first 24 calls and the first 40 argument dumps
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  // Both limits are used up by now, so image 5 stays silent. Image 9 is still logged because the
  // switch names it.
  call(5);
  call(9);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("image=5"), std::string::npos) << err;
  EXPECT_NE(err.find("[spu] SPURS taskset syscall num=1 (raw=0x31 args=0x00000000) image=9 link/r0=0x00000 wobj@2FDC=0xA0B0C0D0\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("[spu] syscall num="), std::string::npos) << "only the first 40 dump their LS words: " << err;
}

// With value 1 the flag is set only when the same object is waited on a second time; with value 2
// the first wait already sets it. The flag lies 256 bytes above the object whose address the task
// left at LS 0x2FDC.
TEST_F(SpursSwitch, SpuReplySetsTheFlagAboveARepeatedWaitObject) {
  struct row {
    const char* value;
    u16 after_first, after_second;  // events of the flag 256 bytes above the object
  };
  const row rows[] = {{"1", 0x0000, 0x0002}, {"2", 0x0002, 0x0002}};
  const u32 object = T_FLAG + 0x200;
  for (const row& r : rows) {
    clear();
    set_switch("SPURS_EF_SPU_REPLY", r.value);
    init_flag(object + 0x100, 0);
    auto ctx = spu_fake_context(T_TASK_IMAGE);
    be_store32(ctx->ls_ptr + 0x2FDC, object | 0x3);  // the low 4 bits are not the object's
    testing::internal::CaptureStderr();
    for (u16 want : {r.after_first, r.after_second}) {
      // Set again for each call, because the answer of the one before comes back in the same word.
      ctx->gpr[3].w[0] = 2;  // WAIT_SIGNAL without a taskset: no wait
      spurs_taskset_syscall(ctx.get());
      EXPECT_EQ(kit_read16(object + 0x100 + EF_EVENTS), want) << r.value;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[spu] SPU-REPLY: set flag 0x10390300 for object 0x10390200 (cycle complete)\n"), std::string::npos)
        << err;
  }
}

}  // namespace
