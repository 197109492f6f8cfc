// Job chains against a real kernel event queue: passes, kicks, the command kinds,
// guards, completion events and their data, the chain's id and the snapshot read; the
// hand-over of a chain between Run and Shutdown, and guard notifications from many
// threads.
#include <thread>

#include "spu/spu_thread_events.h"
#include "spurs_job_test_util.h"

namespace {

using JobChainTest = JobTest;

u32 jc(u32 k) { return t_jc(k); }
// An ASSERT that fails in this helper returns from the helper only, so the calling test goes on
// after a refused Run; its later event checks then fail as well.
void run(u32 k) { ASSERT_EQ(spurs_call("cellSpursRunJobChain", {jc(k)}), 0u); }
void kick(u32 k) { ASSERT_EQ(spurs_call("cellSpursKickJobChain", {jc(k)}), 0u); }

// Receives n events and answers their data2 values, checking source and data1.
std::vector<u64> events(u32 q, u32 n, u32 chain, std::vector<u64>* data3 = nullptr) {
  std::vector<u64> d2;
  for (u32 i = 0; i < n; i++) {
    lv2_event ev{};
    // A missing event ends the loop, so the answer is shorter than n and a comparison in the
    // caller fails too, instead of each remaining event being waited for in turn.
    if (!receive_event(q, &ev)) {
      ADD_FAILURE() << "event " << i << " of " << n << " missing";
      break;
    }
    EXPECT_EQ(ev.source, 0u);
    EXPECT_EQ(ev.data1, chain);
    d2.push_back(ev.data2);
    // Values are appended to what the caller's vector already holds, so a caller that uses one
    // vector for several passes clears it in between.
    if (data3) data3->push_back(ev.data3);
  }
  return d2;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search goes on one character after each hit, so overlapping hits would count separately;
  // the log phrases searched for here cannot overlap themselves.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST_F(JobChainTest, OneJobAndAnEndRunsOncePerKickWithThreeEvents) {
  const u32 q = completion_queue();
  create(0, fx("list_one"));
  for (u32 frame = 0; frame < 3; frame++) {
    run(0);
    EXPECT_EQ(events(q, 3, jc(0)), (std::vector<u64>{0, 0, 0})) << frame;
    // The records are not cleared between frames, so the count grows by one per Run: 1, 2, 3. With
    // the end command unchanged, a new Run after a finished pass runs the job again.
    EXPECT_EQ(g_jobs.order().size(), frame + 1);
  }
  settle(0);
  EXPECT_TRUE(take_events(q).empty());
  EXPECT_EQ(g_jobs.order(), (std::vector<u32>{fx("chain_d0"), fx("chain_d0"), fx("chain_d0")}));
}

TEST_F(JobChainTest, EndOverwrittenWithAJumpCarriesOn) {
  const u32 q = completion_queue();
  create(0, fx("list_one"));
  run(0);
  // The third event is the thread's end, so the first pass has already stopped at the end command
  // before that command is overwritten below.
  events(q, 3, jc(0));
  threads_end();  // no Join: that would make the next pass begin at the entry
  load_blocks("jobs_patches.bin");  // the end becomes a jump to list_more
  testing::internal::CaptureStdout();
  run(0);
  events(q, 3, jc(0));
  threads_end();
  const std::string out = testing::internal::GetCapturedStdout();
  char line[96];
  // The end is the second command of list_one. Commands are 8 bytes long, so the pass must resume
  // at the entry plus 8, where the jump now stands, and not at the entry, which would run chain_d0
  // a second time.
  std::snprintf(line, sizeof line, "chain 0x%08X: carries on at 0x%08X", jc(0), fx("list_one") + 8);
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(g_jobs.order(), (std::vector<u32>{fx("chain_d0"), fx("chain_d1")}));
}

TEST_F(JobChainTest, KicksDuringAPassGiveExactlyOneMorePass) {
  const u32 q = completion_queue();
  create(0, fx("list_one"));
  // The blocked job holds the first pass open until g_job_release is set, which makes it certain
  // that the kicks below arrive during that pass.
  g_job_mode = static_cast<int>(job_mode::block);
  testing::internal::CaptureStdout();
  run(0);
  while (g_job_entered.load() == 0) host_sleep_ms(1);
  // Three kicks during one pass leave a single request behind: the log must show two passes in
  // all, not four.
  for (int i = 0; i < 3; i++) kick(0);
  g_job_release = true;
  // Pass 1: the job and the end; pass 2 carries on at the unchanged end and stops there
  // at once (no job, no event); then the thread's end.
  EXPECT_EQ(events(q, 3, jc(0)), (std::vector<u64>{0, 0, 0}));
  // The second pass posts no event of its own, so its log line is only sure to be in the captured
  // text once the thread has ended.
  threads_end();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(out, "END after 1 job(s)"), 1u) << out;
  EXPECT_EQ(count(out, "END after 0 job(s)"), 1u) << out;
  EXPECT_EQ(g_jobs.order(), (std::vector<u32>{fx("chain_d0")}));
  EXPECT_TRUE(take_events(q).empty());
}

TEST_F(JobChainTest, NestedCallsShareTheSingleReturnSlot) {
  const u32 q = completion_queue();
  create(0, fx("list_calls"));
  testing::internal::CaptureStdout();
  run(0);
  // Three jobs, no END (the outer return found the slot empty), the thread's end.
  EXPECT_EQ(events(q, 4, jc(0)), (std::vector<u64>{0, 1, 2, 0}));
  settle(0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(out, "END after"), 0u) << out;
  // The inner call's return address takes the place of the outer one in the slot. The inner return
  // uses it up, and the pass stops at the outer return, after chain_d1.
  EXPECT_EQ(g_jobs.order(), (std::vector<u32>{fx("chain_d0"), fx("chain_d3"), fx("chain_d1")}));
}

TEST_F(JobChainTest, GuardsOpenAfterTheirNotificationsWithAndWithoutAutoReset) {
  // Both rows start with a count of 2. With auto reset the word is back at 2 after the pass, so a
  // further pass would wait again; without it the word stays at 0 and the guard stays open.
  struct row {
    u32 auto_reset, word_after, blocks_again;
  } rows[] = {{1, 2, 1}, {0, 0, 0}};
  const u32 q = completion_queue();
  const u32 g = fx("guard0");
  for (const row& r : rows) {
    SCOPED_TRACE(r.auto_reset);
    // Both rows run within one test, so the records and the entry counter of the first row have to
    // go before the second row checks for exactly one job.
    g_jobs.clear();
    g_job_entered = 0;
    create(0, fx("list_guard"));
    ASSERT_EQ(spurs_call("cellSpursJobGuardInitialize", {jc(0), g, 2, 1, r.auto_reset}), 0u);
    EXPECT_EQ(kit_read32(g), 2u);
    run(0);
    ASSERT_EQ(spurs_call("cellSpursJobGuardNotify", {g}), 0u);
    // The guard word in memory shows how many notifications are still needed, 2 and then 1, while
    // the record's notified field counts those that have come in.
    EXPECT_EQ(kit_read32(g), 1u);
    EXPECT_EQ(g_job_entered.load(), 0u);  // one notification is missing
    ASSERT_EQ(spurs_call("cellSpursJobGuardNotify", {g}), 0u);
    events(q, 3, jc(0));
    settle(0);
    EXPECT_EQ(g_job_entered.load(), 1u);
    EXPECT_EQ(kit_read32(g), r.word_after);
    const spurs_guard& rec = g_spurs_guards[spurs_jobchain_find_guard(g)];
    // In both rows the pass uses up the notifications it waited for; only the word tells a guard
    // that closed again from one that stays open.
    EXPECT_EQ(rec.notified.load(), 0u);
    // Only the row without auto reset is run again, with no new notification. A second Run in the
    // other row would wait at the closed guard and the events would not come.
    if (r.blocks_again == 0) {
      run(0);  // never blocks again
      events(q, 3, jc(0));
      settle(0);
      EXPECT_EQ(g_job_entered.load(), 2u);
    }
  }
}

TEST_F(JobChainTest, ReachableCommandsOfEveryKind) {
  // In data2 a job's event carries its number in the pass, the END event repeats the last job's
  // number and the thread's end gives 0. So {0, 1, 2, 3, 3, 0} is four jobs, an END and the
  // thread's end, although only chain_d0 was really run. The abort and malformed rows reach no END
  // and get two events.
  struct row {
    const char* list;
    std::vector<const char*> jobs;
    std::vector<u64> data2;
    const char* log;  // a line the pass prints
  } rows[] = {
      {"list_unknown_guard", {"chain_d0"}, {0, 0, 0}, "END after 1 job(s)"},
      {"list_skips", {"chain_d0"}, {0, 0, 0}, "END after 1 job(s)"},
      {"list_implausible", {"chain_d0"}, {0, 1, 2, 3, 3, 0}, "implausible binary (ea=0x00000000 size=256)"},
      {"list_abort", {"chain_d0"}, {0, 0}, ": ABORT"},
      {"list_malformed", {"chain_d0"}, {0, 0}, "4096 commands with no job run after 1 job(s) -- malformed?"},
  };
  const u32 q = completion_queue();
  // Each row gets a chain of its own, so no row can resume at a position that an earlier list left
  // behind.
  u32 k = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.list);
    g_jobs.clear();
    create(k, fx(r.list));
    testing::internal::CaptureStdout();
    run(k);
    // The expected vector also sets how many events to wait for; the empty queue checked after
    // settle shows that the pass posted no more than these.
    EXPECT_EQ(events(q, static_cast<u32>(r.data2.size()), jc(k)), r.data2);
    settle(k);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(r.log), std::string::npos) << out;
    std::vector<u32> want;
    for (const char* j : r.jobs) want.push_back(fx(j));
    EXPECT_EQ(g_jobs.order(), want);
    EXPECT_TRUE(take_events(q).empty());
    k++;
  }
}

TEST_F(JobChainTest, MalformedPassResumesAfterItsLastJob) {
  const u32 q = completion_queue();
  create(0, fx("list_malformed"));
  run(0);
  events(q, 2, jc(0));
  // threads_end and not settle, because the chain has to keep its position: a Join would send the
  // next pass back to the entry, where it would run the job again.
  threads_end();
  testing::internal::CaptureStdout();
  run(0);
  events(q, 1, jc(0));  // no job: only the thread's end
  threads_end();
  // From the command after the job: 4,096 skipped commands, then the end (the 4,097th).
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("END after 0 job(s)"), std::string::npos) << out;
  // Still the one job of the first pass, which shows that the second did not start over at the
  // entry.
  EXPECT_EQ(g_jobs.order().size(), 1u);
}

TEST_F(JobChainTest, JobOfKind0x105PutsItsMailboxWordInData3) {
  const u32 q = completion_queue();
  create(0, fx("list_kind"));
  g_job_mode = static_cast<int>(job_mode::mailbox);
  g_job_mailbox = 0x1234;
  run(0);
  std::vector<u64> d3;
  events(q, 3, jc(0), &d3);
  // The word goes with the job's own event only; the END and the thread's end carry 0.
  EXPECT_EQ(d3, (std::vector<u64>{0x1234, 0, 0}));
  settle(0);
  // A plain job's mailbox word is not passed on.
  create(1, fx("list_two"));
  d3.clear();
  run(1);
  events(q, 3, jc(1), &d3);
  EXPECT_EQ(d3, (std::vector<u64>{0, 0, 0}));
  settle(1);
  // SPURS_EVENT_D3 names the data3 of every event.
  host_env_set("SPURS_EVENT_D3", "77");
  spurs_jobchain_reset_for_tests();
  create(0, fx("list_kind"));
  d3.clear();
  // The mailbox mode and its word 0x1234 are still set, so 77 in the first event shows that the
  // variable wins over a job's own word.
  run(0);
  events(q, 3, jc(0), &d3);
  EXPECT_EQ(d3, (std::vector<u64>{77, 77, 77}));
  settle(0);
  host_env_unset("SPURS_EVENT_D3");
}

TEST_F(JobChainTest, ChainIdsAreSlotsAndTheSnapshotAnswersTheLsRead) {
  create(0, fx("list_one"));
  create(1, fx("list_two"));
  create(2, fx("list_three"));
  const u32 out = T_JC_OUT;
  ASSERT_EQ(spurs_call("cellSpursGetJobChainId", {jc(2), out}), 0u);
  EXPECT_EQ(kit_read32(out), 2u);
  // The word is filled with ones first because an unknown chain also answers success: the 0 read
  // back was really written. That id is the same as the one of slot 0, so neither the result nor
  // the id tells the two apart.
  kit_write32(out, 0xFFFFFFFF);
  ASSERT_EQ(spurs_call("cellSpursGetJobChainId", {jc(9), out}), 0u);
  EXPECT_EQ(kit_read32(out), 0u);
  EXPECT_EQ(spurs_call("cellSpursGetJobChainId", {0, out}), SPURS_JC_ERR_NULL);
  EXPECT_EQ(spurs_call("cellSpursGetJobChainId", {jc(2), 0}), SPURS_JC_ERR_NULL);
  // After a job of chain 2, reading that chain's "SPU thread" LS reads the snapshot.
  const u32 q = completion_queue();
  run(2);
  events(q, 3, jc(2));
  settle(2);
  ppu_context c{};
  c.gpr[3] = jc(2);
  // The job context holds the address of the job's descriptor at 0x2C, so this read tells which
  // job the snapshot came from.
  c.gpr[4] = SPURS_JOB_LS_CONTEXT + 0x2C;
  c.gpr[5] = out + 8;
  c.gpr[6] = 4;
  ASSERT_EQ(sys_spu_thread_read_ls(&c), 0);
  // The 4 bytes read are stored as a 64-bit value with a zero upper half, hence the 64-bit
  // compare.
  EXPECT_EQ(kit_read64(out + 8), fx("chain_d2"));
  // LS address 0 is where the job binary was loaded, so 8 bytes from there equal the start of the
  // binary in main memory.
  c.gpr[4] = 0;
  c.gpr[6] = 8;
  ASSERT_EQ(sys_spu_thread_read_ls(&c), 0);
  EXPECT_EQ(kit_read64(out + 8), kit_read64(fx("bin")));
}

TEST_F(JobChainTest, HandlerArgumentsAndTables) {
  const u32 a = T_ATTR, name = T_TABLE;
  kit_write_string(name, "chainy");
  // Entries 2 and 4 are not zero. The array goes to offset 16 of the attribute, so the 5 is found
  // at 16 + 2 = 18, and the chain's mask becomes 1 << 2 | 1 << 4 = 0x14.
  const u8 prio[8] = {0, 0, 5, 0, 1, 0, 0, 0};
  kit_write_bytes(T_TABLE + 0x40, prio, 8);
  ASSERT_EQ(spurs_call("_cellSpursJobChainAttributeInitialize",
                       {1, 2, a, fx("list_one"), 256, 4, T_TABLE + 0x40, 3}), 0u);
  EXPECT_EQ(kit_read32(a + 8), fx("list_one"));
  EXPECT_EQ(kit_read16(a + 12), 256u);
  EXPECT_EQ(kit_read16(a + 14), 4u);
  EXPECT_EQ(kit_read8(a + 18), 5u);
  EXPECT_EQ(kit_read32(a + 24), 3u);
  ASSERT_EQ(spurs_call("cellSpursJobChainAttributeSetName", {a, name}), 0u);
  EXPECT_EQ(kit_read32(a + 52), name);
  ASSERT_EQ(spurs_call("cellSpursCreateJobChainWithAttribute", {t_spurs(0), jc(0), a}), 0u);
  const i32 slot = spurs_jobchain_slot(jc(0));
  ASSERT_EQ(slot, 0);
  EXPECT_EQ(g_spurs_jobchains[slot].entry, fx("list_one"));
  EXPECT_EQ(g_spurs_jobchains[slot].priority_mask.load(), 0x14u);
  // The chain thread reports the lowest set priority bit as the SPU index.
  const u32 q = completion_queue();
  g_jobs.clear();
  ASSERT_EQ(spurs_call("cellSpursCreateJobChain", {t_spurs(0), jc(1), fx("list_one_b"), 256, 1, 0, 1, 0}), 0u);
  run(0);
  events(q, 3, jc(0));
  settle(0);
  EXPECT_EQ(g_jobs.order().size(), 1u);

  // Not every bad argument is an error: Run, Shutdown and Join on a chain never created, and Kick
  // with 0, all answer 0. Only the null and unknown-guard rows expect an error code.
  struct call {
    const char* name;
    std::vector<u64> args;
    u32 result;
  } calls[] = {
      {"_cellSpursJobChainAttributeInitialize", {1, 2, 0, 0, 0, 0, 0, 0}, SPURS_JC_ERR_NULL},
      {"cellSpursJobChainAttributeSetName", {0, name}, SPURS_JC_ERR_NULL},
      {"cellSpursCreateJobChainWithAttribute", {0, jc(3), a}, SPURS_JC_ERR_NULL},
      {"cellSpursCreateJobChainWithAttribute", {t_spurs(0), 0, a}, SPURS_JC_ERR_NULL},
      {"cellSpursCreateJobChainWithAttribute", {t_spurs(0), jc(3), 0}, SPURS_JC_ERR_NULL},
      {"cellSpursCreateJobChain", {t_spurs(0), 0, fx("list_one"), 256, 1, 0, 1, 0}, SPURS_JC_ERR_NULL},
      {"cellSpursJobGuardInitialize", {jc(0), 0, 1, 1, 0}, SPURS_JC_ERR_NULL},
      {"cellSpursJobGuardNotify", {fx("guard_unknown")}, SPURS_JC_ERR_UNKNOWN_GUARD},
      {"cellSpursJobGuardReset", {fx("guard_unknown")}, SPURS_JC_ERR_UNKNOWN_GUARD},
      {"cellSpursRunJobChain", {jc(30)}, 0},
      {"cellSpursKickJobChain", {0}, 0},
      {"cellSpursShutdownJobChain", {jc(30)}, 0},
      {"cellSpursJoinJobChain", {jc(30)}, 0},
      {"cellSpursJobChainGetError", {jc(0), T_JC_OUT}, 0},
  };
  // A value other than 0 beforehand, so that the 0 checked after the loop must come from GetError.
  kit_write32(T_JC_OUT, 0xFFFFFFFF);
  for (const call& c : calls) {
    ppu_context ctx = kit_stack_context(SPURS_TEST_STACK, {});
    for (size_t i = 0; i < c.args.size(); i++) ctx.gpr[3 + i] = c.args[i];
    ppu_hle_call(ppu_hle_nid_from_name(c.name), &ctx);
    EXPECT_EQ(static_cast<u32>(ctx.gpr[3]), c.result) << c.name;
  }
  EXPECT_EQ(kit_read32(T_JC_OUT), 0u);  // GetError's cause word
}

TEST_F(JobChainTest, GuardTableFullAndReset) {
  for (u32 i = 0; i < SPURS_JOB_GUARDS; i++)
    ASSERT_EQ(spurs_call("cellSpursJobGuardInitialize", {jc(0), fx("guard0") + 0x80 * (i + 2), 3, 1, 1}), 0u) << i;
  // The loop began at guard0 + 0x100, which leaves guard0 itself as a guard without a record, and
  // there is no free one for it.
  EXPECT_EQ(spurs_call("cellSpursJobGuardInitialize", {jc(0), fx("guard0"), 3, 1, 1}), SPURS_JC_ERR_NO_GUARD);
  // An initialised guard takes its own record again.
  const u32 g = fx("guard0") + 0x100;
  EXPECT_EQ(spurs_call("cellSpursJobGuardInitialize", {jc(0), g, 5, 1, 1}), 0u);
  EXPECT_EQ(spurs_call("cellSpursJobGuardNotify", {g}), 0u);
  // The second initialisation replaced the count of 3 with 5, and one notification leaves 4.
  EXPECT_EQ(kit_read32(g), 4u);
  EXPECT_EQ(spurs_call("cellSpursJobGuardReset", {g}), 0u);
  EXPECT_EQ(kit_read32(g), 5u);
  EXPECT_EQ(g_spurs_guards[spurs_jobchain_find_guard(g)].notified.load(), 1u);  // kept by Reset
  // Notifications past the count show 0 remaining.
  for (int i = 0; i < 6; i++) spurs_call("cellSpursJobGuardNotify", {g});
  // One notification kept by Reset and six more make seven against a count of 5; the word stops at
  // 0 instead of wrapping below it.
  EXPECT_EQ(kit_read32(g), 0u);
}

TEST_F(JobChainTest, RegistryFullAndChainsDisabled) {
  for (u32 k = 0; k < SPURS_JOBCHAINS; k++) create(k, fx("list_one"));
  testing::internal::CaptureStdout();
  create(SPURS_JOBCHAINS, fx("list_one"));
  // run asserts a result of 0, so Run on the chain that found no slot still answers success; the
  // log line is the only sign.
  run(SPURS_JOBCHAINS);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("CreateJobChain: registry full"), std::string::npos) << out;
  EXPECT_NE(out.find("UNKNOWN chain (no Create seen)"), std::string::npos) << out;
  // With PS3_NO_JOBCHAIN Run counts and logs but starts nothing.
  host_env_set("PS3_NO_JOBCHAIN", "1");
  spurs_jobchain_reset_for_tests();
  create(0, fx("list_one"));
  testing::internal::CaptureStdout();
  run(0);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("run#1"), std::string::npos) << out;
  EXPECT_EQ(spurs_jobchain_threads_alive(), 0u);
  EXPECT_EQ(g_spurs_jobchains[0].running.load(), 0);
  host_env_unset("PS3_NO_JOBCHAIN");
}

// Shutdown leaves the running flag to the chain's own thread: however Run and Shutdown
// interleave, at most one thread walks the chain.
TEST_F(JobChainTest, ShutdownAndRunNeverLetTwoThreadsWalkOneChain) {
  completion_queue();
  create(0, fx("list_one"));
  // Slow jobs keep a walk going for longer, which gives a Shutdown and the next Run more chances
  // to meet inside it.
  g_job_mode = static_cast<int>(job_mode::slow);
  std::atomic<bool> stop{false};
  std::thread shutter([&] {
    while (!stop.load()) spurs_call("cellSpursShutdownJobChain", {jc(0)});
  });
  for (int i = 0; i < 300; i++) {
    spurs_call("cellSpursRunJobChain", {jc(0)});
    if (i % 8 == 0) host_thread_yield();
  }
  stop = true;
  // The shutter ends first, so that no further Shutdown can arrive while the chain is brought to
  // rest.
  shutter.join();
  settle(0);
  // Runs that meet a walk in progress or a Shutdown need not give a job each, so 300 Runs promise
  // only a lower bound.
  EXPECT_GE(g_job_entered.load(), 1u);
  EXPECT_EQ(g_walkers_max.load(), 1);
}

TEST_F(JobChainTest, NotificationsFromEightThreadsAreNotLost) {
  const u32 g = fx("guard0");
  constexpr u32 threads = 8, each = 500;
  // The count equals the total of 8 * 500 = 4,000 notifications, so the word reaches 0 only with
  // the last one, and a single lost update would show in both checks below.
  ASSERT_EQ(spurs_call("cellSpursJobGuardInitialize", {jc(0), g, threads * each, 1, 1}), 0u);
  std::vector<std::thread> notifiers;
  for (u32 t = 0; t < threads; t++)
    notifiers.emplace_back([&] {
      for (u32 i = 0; i < each; i++) cellSpursJobGuardNotify(g);
    });
  for (std::thread& t : notifiers) t.join();
  const spurs_guard& rec = g_spurs_guards[spurs_jobchain_find_guard(g)];
  EXPECT_EQ(rec.notified.load(), threads * each);
  EXPECT_EQ(kit_read32(g), 0u);
  // The chain takes them all at once and the guard closes again.
  const u32 q = completion_queue();
  create(0, fx("list_guard"));
  // No notification follows this Run: the 4,000 that came in before the chain was created are
  // enough to open the guard.
  run(0);
  events(q, 3, jc(0));
  settle(0);
  EXPECT_EQ(rec.notified.load(), 0u);
  // Initialised with auto reset, the guard gets its full count of 4,000 back once the pass is
  // through.
  EXPECT_EQ(kit_read32(g), threads * each);
}

}  // namespace
