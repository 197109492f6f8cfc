// Task runs: fake translated tasks registered under the fingerprints of the cross tools'
// ELF files, started by cellSpursCreateTask on threads of their own. What a task finds
// in its local store and registers, its exit and the start of the next task, WAIT_SIGNAL
// through the taskset system call (a signal before the wait, a long ping-pong, parking
// by object, a pending wake), the middleware image's two exits and an untranslated ELF.
#include "spurs_taskset_test_util.h"

namespace {

using SpursTaskRun = SpursTasksetTest;

// The count is zero before a thread starts as well as after the last one ends, so a test that
// polls this also checks what the task recorded or logged. Fields of g_task_seen that are not
// atomic are read only once this holds, when no task thread can still write them.
bool all_ended() { return spurs_task_threads_running() == 0; }

TEST_F(SpursTaskRun, TheTaskFindsItsTasksetContext) {
  const u32 elf = task_image("task_a.elf", 0, fake_task_exit);
  taskset(0);
  const u8 before[1] = {0};
  (void)before;
  // Four different argument words, so a swapped or shifted word shows up in both the row copy and
  // r3.
  ASSERT_EQ(create(t_ts(0), elf, {0xA1, 0xA2, 0xA3, 0xA4}), 0u);
  ASSERT_TRUE(eventually(all_ended));
  const task_seen& s = g_task_seen[0];
  ASSERT_EQ(s.runs.load(), 1u);
  EXPECT_EQ(std::string(s.mark, 6), "TKTKTK");
  EXPECT_EQ(s.syscall_word, 0xA70u);
  EXPECT_EQ(s.task_number, 0u);
  EXPECT_EQ(s.taskset, t_ts(0));
  // Bitmaps count from the top bit of the first word: task 0 is 0x80000000, task 2 would be
  // 0x20000000.
  EXPECT_EQ(be_load32(s.taskset_copy + 0x10), 0x80000000u) << "the copy at 0x2700: READY of task 0";
  EXPECT_EQ(be_load64(s.taskset_copy + 0x60), t_spurs(0));
  EXPECT_EQ(be_load64(s.taskset_copy + 0x68), 0x1234u);
  EXPECT_EQ(be_load32(s.row_copy), 0xA1u) << "the row at 0x2780";
  // The copied row keeps the guest layout: four argument words, then the ELF address as a 64-bit
  // value at +16.
  EXPECT_EQ(be_load64(s.row_copy + 16), elf);
  const u32 r3[4] = {0xA1, 0xA2, 0xA3, 0xA4};
  for (u32 k = 0; k < 4; k++) EXPECT_EQ(s.r3[k], r3[k]) << "r3 = the argument words, word " << k;
}

// The create passes no argument words but does pass a context, so r3 is filled from the four words
// at +16 of that context.
TEST_F(SpursTaskRun, AContextWithArgumentWordsGivesThemInR3) {
  const u32 elf = task_image("task_a.elf", 0, fake_task_exit);
  taskset(0);
  const u32 words[4] = {0x00400010, 0, 0x77, 0x88};  // word 1 of 0 becomes the context address
  for (u32 k = 0; k < 4; k++) kit_write32(T_CTX + 16 + 4 * k, words[k]);
  // The capture has to span the whole run: one expected line belongs to the dispatch, the other to
  // the return of the task's function.
  testing::internal::CaptureStderr();
  ASSERT_EQ(create(t_ts(0), elf, {}, T_CTX), 0u);
  ASSERT_TRUE(eventually(all_ended));
  const std::string err = testing::internal::GetCapturedStderr();
  const task_seen& s = g_task_seen[0];
  EXPECT_EQ(s.r3[0], 0x00400010u);
  // Only the zero word is replaced; words 0 and 3 arrive as the test wrote them.
  EXPECT_EQ(s.r3[1], T_CTX);
  EXPECT_EQ(s.r3[3], 0x88u);
  char hit[160];
  std::snprintf(hit, sizeof hit, "[spu_workload] dispatch HIT (async) fp=0x%016llX args=0x00400010 image=%d -> spawning thread",
                static_cast<unsigned long long>(task_fixture("task_a.elf").fingerprint), T_TASK_IMAGE);
  EXPECT_NE(err.find(hit), std::string::npos) << err;
  char returned[128];
  std::snprintf(returned, sizeof returned, "[spu_workload] async image=%d RETURNED rc=0", T_TASK_IMAGE);
  EXPECT_NE(err.find(returned), std::string::npos) << err;
}

// Task 0 is held in its wait while the test sets up task 1 by hand, without a create. The signal
// then lets task 0 run to its exit, and that exit must find the pending bit and start task 1.
TEST_F(SpursTaskRun, AnExitStartsAPendingReadyTaskOnANewThread) {
  const u32 waiter = task_image("task_a.elf", 0, fake_task_wait);
  const u32 next = task_image("task_b.elf", 1, fake_task_exit);
  taskset(0);
  ASSERT_EQ(create(t_ts(0), waiter), 0u);
  ASSERT_TRUE(eventually([] { return spurs_task_parked_count() == 1; }));
  // The game prepares task 1 itself: its row, ENABLED and pending ready.
  const u32 row = t_ts(0) + 0x80 + 48;
  // Rows are 48 bytes each from +0x80, so task 1's row is at +0xB0, with its ELF address at +16.
  kit_write64(row + 16, next);
  // The byte holds the bits of tasks 0 to 7, so the store must keep task 0's 0x80 beside task 1's
  // 0x40. The pending byte below gets task 1's bit alone.
  kit_write8(t_ts(0) + TASKSET_ENABLED, 0xC0);
  kit_write8(t_ts(0) + TASKSET_PENDING, 0x40);
  testing::internal::CaptureStderr();
  spurs_task_signal(t_ts(0), 0);
  // The run of task 1 is asked for as well, so that a zero thread count before it has begun cannot
  // pass for the end.
  ASSERT_TRUE(eventually([] { return g_task_seen[1].runs.load() == 1 && all_ended(); }));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[taskset] start task 1 of taskset 0x10200000 elf=0x10310000 (after task 0 exited)"), std::string::npos)
      << err;
  EXPECT_EQ(g_task_seen[0].woke.load(), 1u);
  EXPECT_EQ(kit_read8(t_ts(0) + TASKSET_PENDING), 0u) << "the start cleared its pending bit";
  EXPECT_EQ(kit_read8(t_ts(0) + TASKSET_ENABLED), 0u) << "both exits cleared their bits";
  EXPECT_EQ(g_task_seen[1].task_number, 1u);
}

TEST_F(SpursTaskRun, ASignalGivenBeforeTheWaitReturnsAtOnce) {
  const u32 elf = task_image("task_a.elf", 0, fake_task_wait);
  taskset(0);
  // This has to come after the taskset is created, because creation zeroes the bitmaps, and before
  // the task is created, because its thread starts at once.
  kit_write32(t_ts(0) + TASKSET_SIGNALLED, 0x80000000);
  ASSERT_EQ(create(t_ts(0), elf), 0u);
  ASSERT_TRUE(eventually(all_ended));
  EXPECT_EQ(g_task_seen[0].woke.load(), 1u);
  EXPECT_EQ(kit_read32(t_ts(0) + TASKSET_SIGNALLED), 0u) << "the wait took its bit";
}

// The test thread plays the partner: it signals task 0 and then waits on bit 127, which no created
// task owns here. Each side waits for the other in every round, so a bit is never set twice before
// it is taken, and a single lost wake-up would stall the exchange.
TEST_F(SpursTaskRun, TenThousandPingPongsLoseNoWakeUp) {
  const u32 elf = task_image("task_a.elf", 0, fake_task_pingpong);
  constexpr u32 rounds = 10000;
  // Set before the create, since the new thread may read it immediately.
  g_pingpong_rounds = rounds;
  taskset(0);
  testing::internal::CaptureStderr();
  ASSERT_EQ(create(t_ts(0), elf), 0u);
  for (u32 i = 0; i < rounds; i++) {
    spurs_task_signal(t_ts(0), 0);
    spurs_task_wait_signal(t_ts(0), 127);
  }
  ASSERT_TRUE(eventually(all_ended));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("sleeping 1s"), std::string::npos) << "a lost wake-up waits out a whole second";
  EXPECT_EQ(g_task_seen[0].done.load(), 1u);
}

TEST_F(SpursTaskRun, ParkedTasksWakeByObjectOrAll) {
  const u32 elf = task_image("task_a.elf", 0, fake_task_wait);
  taskset(0);
  // Task 0 has an object of its own while tasks 1 and 2 share one. The objects are indexed by task
  // number and must be in place before the threads start.
  g_task_object[0] = 0x10500000;
  g_task_object[1] = 0x10500100;
  g_task_object[2] = 0x10500100;
  for (u32 t = 0; t < 3; t++) ASSERT_EQ(create(t_ts(0), elf), t);
  // A wake reaches only tasks that are already parked, so the counts below hold only once all
  // three are.
  ASSERT_TRUE(eventually([] { return spurs_task_parked_count() == 3; }));
  u32 ts = 0, task = 99;
  EXPECT_EQ(spurs_taskset_signalled_task(&ts, &task), 0u) << "parked, not signalled: none busy";
  EXPECT_EQ(spurs_taskset_wake_parked(t_ts(0), 0x10500000), 1u);
  ASSERT_TRUE(eventually([] { return g_task_seen[0].woke.load() == 1; }));
  // Task 1 is parked on 0x10500100, so the wake for 0x10500000 must pass it by.
  EXPECT_EQ(g_task_seen[1].woke.load(), 0u);
  EXPECT_EQ(spurs_taskset_wake_parked(t_ts(1), 0), 0u) << "another taskset's tasks stay";
  EXPECT_EQ(spurs_taskset_wake_parked(0, 0), 0u);
  // Task 0 has to be gone from the parked ones first, so that the next wake counts tasks 1 and 2
  // alone.
  ASSERT_TRUE(eventually([] { return spurs_task_parked_count() == 2; }));
  EXPECT_EQ(spurs_taskset_wake_parked(t_ts(0), 0), 2u) << "object 0: every parked task of the taskset";
  ASSERT_TRUE(eventually(all_ended));
  EXPECT_EQ(g_task_seen[2].woke.load(), 1u);
  EXPECT_EQ(spurs_taskset_signalled_task(nullptr, nullptr), 0u) << "exited tasks are forgotten";
}

// Parks and unparks task 2 directly, with no thread behind it. A known task counts as busy unless
// it is parked and its signal bit is clear.
TEST_F(SpursTaskRun, BusyTasksAreTheKnownOnesNotParkedUnsignalled) {
  struct row {
    const char* what;
    bool park, signal;
    u32 busy;
  };
  const row rows[] = {
      {"parked, no signal", true, false, 0},
      {"parked, signalled", true, true, 1},
      {"known, running", false, false, 1},
  };
  for (const row& r : rows) {
    // Drops the record of the previous row, which would otherwise still be known and could be
    // reported as busy.
    spurs_task_park_reset();
    // Task 2's bit is 0x80000000 >> 2 = 0x20000000; the 0 clears what an earlier row left.
    kit_write32(t_ts(0) + TASKSET_SIGNALLED, r.signal ? 0x20000000 : 0);  // task 2
    spurs_task_park(t_ts(0), 2, 0x10500000);
    // Unparking does not forget the task: it stays known as running, and so is busy without a
    // signal.
    if (!r.park) spurs_task_unpark(t_ts(0), 2);
    u32 ts = 0, task = 0;
    EXPECT_EQ(spurs_taskset_signalled_task(&ts, &task), r.busy) << r.what;
    if (r.busy != 0) {
      EXPECT_EQ(ts, t_ts(0)) << r.what;
      EXPECT_EQ(task, 2u) << r.what;
    }
  }
  spurs_task_park_reset();
}

TEST_F(SpursTaskRun, APendingWakeSkipsTheWaitAndOwedBitsAreDelivered) {
  host_env_set("SPURS_EF_OBJ_DELIVER", "1");
  spurs_event_flag_reset_for_tests();
  const u32 elf = task_image("task_a.elf", 0, fake_task_wait);
  taskset(0);
  g_task_object[0] = 0x10500000;
  // The owed bits and the wake must both be there before the create, because the task reaches its
  // wait on its own thread and nobody signals it later.
  spurs_owed_bits_add(0x10500000, 0x0005);
  spurs_taskset_pending_wake_add(t_ts(0));
  ASSERT_EQ(create(t_ts(0), elf), 0u);
  ASSERT_TRUE(eventually(all_ended));
  // The switch stays on until the task has ended, since the bits are delivered during its run.
  host_env_unset("SPURS_EF_OBJ_DELIVER");
  spurs_event_flag_reset_for_tests();
  EXPECT_EQ(g_task_seen[0].woke.load(), 1u) << "no signal was needed";
  EXPECT_EQ(spurs_taskset_pending_wake_take(t_ts(0)), 0u) << "the wake was used";
  EXPECT_EQ(kit_read16(0x10500000), 0x0005u) << "the owed bits reached the object";
  EXPECT_EQ(kit_read16(0x10500000 + 0x4E), 0x0005u);
  EXPECT_EQ(spurs_owed_bits_take(0x10500000), 0u);
}

TEST_F(SpursTaskRun, OwedBitsAndPendingWakesKeepTheirTables) {
  // The full-table check below needs sixteen free slots, so nothing may be left over from an
  // earlier test.
  spurs_task_park_reset();
  spurs_owed_bits_add(0, 1);  // a null object: nothing
  EXPECT_EQ(spurs_owed_bits_take(0), 0u);
  spurs_owed_bits_add(0x100, 0x1);
  spurs_owed_bits_add(0x100, 0x8);
  EXPECT_EQ(spurs_owed_bits_take(0x100), 0x9u) << "bits of one object are ORed";
  EXPECT_EQ(spurs_owed_bits_take(0x100), 0u) << "and taken once";
  // Entries 0 to 15 fill the table and entry 16, at 0x1800, finds no room. The entry for 0x100 was
  // taken above, so it no longer holds a slot.
  for (u32 i = 0; i < 17; i++) spurs_owed_bits_add(0x1000 + 0x80 * i, 1);
  EXPECT_EQ(spurs_owed_bits_take(0x1000 + 0x80 * 15), 1u);
  EXPECT_EQ(spurs_owed_bits_take(0x1000 + 0x80 * 16), 0u) << "a full table drops the new entry";
  spurs_taskset_pending_wake_add(t_ts(0));
  // A second wake for the same taskset is merged with the first and not counted, so one take
  // empties it.
  spurs_taskset_pending_wake_add(t_ts(0));
  EXPECT_EQ(spurs_taskset_pending_wake_take(t_ts(0)), 1u);
  EXPECT_EQ(spurs_taskset_pending_wake_take(t_ts(0)), 0u) << "one entry per taskset";
  spurs_task_park_reset();
}

// The fake asks to exit twice. The first request comes back to it with 0 and it goes on to set
// woke; the second never comes back, so done stays 0.
TEST_F(SpursTaskRun, TheMiddlewareImagesFirstExitReturnsAndItsSecondHalts) {
  const u32 elf = task_image("task_c.elf", 2, fake_task_middleware, 22);
  taskset(0);
  testing::internal::CaptureStderr();
  ASSERT_EQ(create(t_ts(0), elf), 0u);
  ASSERT_TRUE(eventually(all_ended));
  const std::string err = testing::internal::GetCapturedStderr();
  const task_seen& s = g_task_seen[0];
  EXPECT_EQ(s.woke.load(), 1u) << "back from the first exit";
  EXPECT_EQ(s.first_exit_answer, 0u);
  EXPECT_EQ(s.done.load(), 0u) << "the second exit ended the run";
  EXPECT_EQ(std::string(s.mark, 6), "TKTKTK") << "the full context is planted";
  EXPECT_NE(err.find("[cri] REAL SpursTasksetContext built from taskset 0x10200000 task 0"), std::string::npos) << err;
  EXPECT_NE(err.find("[spu] cri task EXIT #2 -- halting (was spinning)"), std::string::npos) << err;
}

TEST_F(SpursTaskRun, AnElfWithoutATranslationStartsNoThread) {
  // The bytes are in guest memory, but no translated function is registered under their
  // fingerprint, so the dispatch can only log a miss.
  place_elf("task_b.elf", T_ELF);  // not registered
  taskset(0);
  testing::internal::CaptureStderr();
  ASSERT_EQ(create(t_ts(0), T_ELF), 0u) << "the create itself succeeds";
  const std::string err = testing::internal::GetCapturedStderr();
  char miss[128];
  std::snprintf(miss, sizeof miss, "[spu_workload] async dispatch MISS fp=0x%016llX size=%zu",
                static_cast<unsigned long long>(task_fixture("task_b.elf").fingerprint), task_fixture("task_b.elf").bytes.size());
  EXPECT_NE(err.find(miss), std::string::npos) << err;
  // Read without polling, as no thread was started that could still be ending.
  EXPECT_EQ(spurs_task_threads_running(), 0u);
  EXPECT_EQ(kit_read8(t_ts(0) + TASKSET_READY), 0x80u) << "its bits stay";
}

TEST_F(SpursTaskRun, TraceSwitchesShowTheArgumentsRegistersAndContexts) {
  const u32 elf = task_image("task_a.elf", 0, fake_task_exit);
  taskset(0);
  host_env_set("SPURS_TASKSET_TRACE", "1");
  host_env_set("SPU_CTX_LOG", "1");
  spurs_task_records_reset();  // the switches are read again
  // Argument word 0 is the address of this word, so the dump must show the value stored there.
  kit_write32(0x10500000, 0xFEEDF00D);
  testing::internal::CaptureStderr();
  ASSERT_EQ(create(t_ts(0), elf, {0x10500000, 0x22, 0x33, 0x44}), 0u);
  ASSERT_TRUE(eventually(all_ended));
  const std::string err = testing::internal::GetCapturedStderr();
  host_env_unset("SPURS_TASKSET_TRACE");
  host_env_unset("SPU_CTX_LOG");
  // A second reset, now with both switches unset, so that tracing does not stay on for later
  // tests.
  spurs_task_records_reset();
  EXPECT_NE(err.find("[argdump] arg[0]=0x10500000 -> FEEDF00D"), std::string::npos) << err;
  EXPECT_EQ(err.find("[argdump] arg[1]"), std::string::npos) << "0x22 is no guest address";
  EXPECT_NE(err.find("[spu-ctx] new job context"), std::string::npos) << err;
  char run[96];
  std::snprintf(run, sizeof run, "[taskset] run image=%d r3=10500000 00000022 00000033 00000044", T_TASK_IMAGE);
  EXPECT_NE(err.find(run), std::string::npos) << err;
}

TEST_F(SpursTaskRun, OtherCallNumbersAnswerZero) {
  auto ctx = spu_fake_context(7);
  for (u32 call : {1u, 3u, 5u, 0xFu}) {
    // Word 0 of r3 carries the call number in and the answer out. The 0x55 in word 1 shows that
    // the rest of the register is left alone.
    ctx->gpr[3] = {{call, 0x55, 0, 0}};
    spurs_taskset_syscall(ctx.get());
    EXPECT_EQ(ctx->gpr[3].w[0], 0u) << call;
    EXPECT_EQ(ctx->gpr[3].w[1], 0x55u) << call;
    // These calls must not stop the context, which keeps its run state of 1.
    EXPECT_EQ(ctx->run_state, 1u) << call;
  }
}

}  // namespace
