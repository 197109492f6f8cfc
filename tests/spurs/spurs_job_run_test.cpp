// The job runner and dispatcher: the local-store layout a job sees (regions, the job
// context, the descriptor copy, the runtime block, the entry registers), the buffers
// that do not fit, binaries that are not run, the snapshot, and the runner's own
// environment cache.
#include <thread>

#include "spurs_job_test_util.h"

namespace {

using JobRunTest = JobTest;

int run(const char* desc, u32 desc_size = 256, spurs_job_layout* l = nullptr) {
  // fake_job is handed over directly, so these tests skip the fingerprint lookup that
  // spurs_job_dispatch does before a job runs.
  return spurs_job_run(fake_job, T_JOB_IMAGE, fx(desc), desc_size, l);
}

// Words in the LS are big-endian. The context read is that of the last job that ran, so each run
// replaces what this answers.
u32 ctx_word(u32 offset) { return be_load32(g_jobs.last.context + offset); }

TEST_F(JobRunTest, LayoutOfASmallJobAndItsEntryRegisters) {
  spurs_job_layout l{};
  ASSERT_EQ(run("job_layout", 256, &l), 0);
  EXPECT_EQ(l.io, 0x400u);
  EXPECT_EQ(l.out, 0x800u);
  EXPECT_EQ(l.scratch, 0xC00u);
  // The stack starts where the scratch region does, at 0xC00: 0xC00 + 0x2000 = 0x2C00.
  EXPECT_EQ(l.stack_top, 0x2C00u);  // an 8 KiB stack when the descriptor says 0
  const job_seen& s = g_jobs.last;
  EXPECT_EQ(s.r0, SPURS_JOB_LS_RETURN);
  // The stack pointer starts 0x20 below the top, 0x2C00 - 0x20 = 0x2BE0. The second word is the
  // room left below it: 0x2BE0 - 0xC00 = 0x1FE0.
  EXPECT_EQ(s.r1[0], 0x2BE0u);
  EXPECT_EQ(s.r1[1], 0x1FE0u);
  EXPECT_EQ(s.r3, SPURS_JOB_LS_CONTEXT);
  EXPECT_EQ(s.r4, SPURS_JOB_LS_DESC);
  // The job context words.
  EXPECT_EQ(ctx_word(0x00), 0x400u);
  EXPECT_EQ(ctx_word(0x1C), 0x800u);
  EXPECT_EQ(ctx_word(0x20), 0xC00u);
  EXPECT_EQ(ctx_word(0x24), 20u);
  EXPECT_EQ(ctx_word(0x2C), fx("job_layout"));
  EXPECT_EQ(ctx_word(0x14), 0x20u << 24);  // 256 / 8 & 0xF0, no runtime tag
}

TEST_F(JobRunTest, DescriptorCopyLengthFollowsTheChainsDescriptorSize) {
  struct row {
    // A size of 0 means 256, and 2000 is cut to 1024. The length byte is the copied size / 8 &
    // 0xF0: 1024 gives 0x80, while 64 gives 8, which the mask turns into 0.
    u32 desc_size, copied, length_byte;
  } rows[] = {{0, 256, 0x20}, {2000, 1024, 0x80}, {64, 64, 0x00}, {1024, 1024, 0x80}};
  for (const row& r : rows) {
    spurs_job_layout l{};
    ASSERT_EQ(run("job_layout", r.desc_size, &l), 0);
    EXPECT_EQ(l.desc_copy, r.copied) << r.desc_size;
    EXPECT_EQ(ctx_word(0x14) >> 24, r.length_byte) << r.desc_size;
    EXPECT_EQ(std::memcmp(g_jobs.last.desc_copy, gp(fx("job_layout")), 16), 0);
    // The snapshot holds the copy's last byte and nothing of the descriptor after it.
    const u8* snap = nullptr;
    // A snapshot is answered only for the calling thread's current chain, so one has to be named
    // before asking.
    spurs_job_set_current_chain(t_jc(0));
    snap = spurs_job_ls_snapshot(t_jc(0));
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(snap[SPURS_JOB_LS_DESC + r.copied - 1], kit_read8(fx("job_layout") + r.copied - 1)) << r.desc_size;
  }
}

TEST_F(JobRunTest, InputElementsAreGatheredEachRoundedUpTo16) {
  spurs_job_layout l{};
  ASSERT_EQ(run("job_inputs", 256, &l), 0);
  EXPECT_EQ(l.io_elements, 2u);
  // The elements are 0x30 and 8 bytes long. The second is rounded up to 0x10, which makes 0x30 +
  // 0x10 = 0x40, and it starts at 0x30, right after the first.
  EXPECT_EQ(l.io_used, 0x40u);
  spurs_job_set_current_chain(t_jc(0));
  const u8* snap = spurs_job_ls_snapshot(t_jc(0));
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(std::memcmp(snap + l.io, gp(fx("data")), 0x30), 0);
  EXPECT_EQ(std::memcmp(snap + l.io + 0x30, gp(fx("data") + 0x100), 8), 0);
  EXPECT_EQ(be_load16(g_jobs.last.context + 0x18), 2u);
}

TEST_F(JobRunTest, CacheListOfSixLoadsFourAfterTheStack) {
  spurs_job_layout l{};
  ASSERT_EQ(run("job_cache6", 256, &l), 0);
  // The context has room for four cache addresses, the words at 0x04 to 0x10; the last two of the
  // six list entries are left out without failing the job.
  EXPECT_EQ(l.cache_count, 4u);
  EXPECT_EQ(g_jobs.last.context[0x1B], 4u);
  for (u32 k = 0; k < 4; k++) {
    EXPECT_EQ(l.cache_ls[k], l.stack_top + 0x400 * k) << k;
    EXPECT_EQ(ctx_word(0x04 + 4 * k), l.cache_ls[k]) << k;
  }
  EXPECT_EQ(g_jobs.last.first_cache_word, kit_read32(fx("data")));
  // Four buffers of 0x400 bytes each end 0x1000 above the stack top.
  EXPECT_EQ(l.cache_end, l.stack_top + 0x1000);
}

TEST_F(JobRunTest, CacheElementNear4GiBIsLeftOutNotWrapped) {
  spurs_job_layout l{};
  ASSERT_EQ(run("job_cache_wrap", 256, &l), 0);
  // An LS address of 0 marks an element that was not loaded. The job runs all the same, and
  // cache_end stays at the stack top because no buffer was placed.
  EXPECT_EQ(l.cache_ls[0], 0u);
  EXPECT_EQ(l.cache_ls[1], 0u);  // the first that does not fit stops the loading
  EXPECT_EQ(l.cache_end, l.stack_top);
  EXPECT_EQ(ctx_word(0x04), 0u);
}

TEST_F(JobRunTest, RuntimeBlockOnlyForTheJobRuntimeSignature) {
  // An index other than 0, so that the word at 0x1C8 can be told from cleared LS.
  spurs_job_set_spu_index(3);
  ASSERT_EQ(run("job_runtime"), 0);
  // The word at 0x14 is shared: the descriptor length is in the top byte and the runtime tag in
  // the lower three, so each is masked out on its own.
  EXPECT_EQ(ctx_word(0x14) & 0xFFFFFF, SPURS_JOB_RUNTIME_TAG);
  EXPECT_EQ(g_jobs.last.ls_1c8, 3u);
  EXPECT_EQ(g_jobs.last.ls_1cc, 20u);
  // Without it LS 0x1C8 is as the binary loaded it.
  ASSERT_EQ(run("job_layout"), 0);
  EXPECT_EQ(ctx_word(0x14) & 0xFFFFFF, 0u);
  EXPECT_EQ(g_jobs.last.ls_1c8, 0u);  // past the 256-byte binary
  EXPECT_EQ(g_jobs.last.ls_1cc, 0u);
  // Back to 0, so that no later job on this thread sees index 3.
  spurs_job_set_spu_index(0);
}

TEST_F(JobRunTest, RegionsPastTheContextAreReportedAndTheJobStillRuns) {
  testing::internal::CaptureStderr();
  spurs_job_layout l{};
  ASSERT_EQ(run("job_past_ctx", 256, &l), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARNING regions reach"), std::string::npos) << err;
  // Unlike a bad binary size, this layout only gives a warning: the result is 0 and the job is
  // entered once.
  EXPECT_EQ(g_job_entered.load(), 1u);
}

TEST_F(JobRunTest, BadBinarySizesAreNotRun) {
  for (const char* desc : {"job_bad_size0", "job_bad_size_big"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(desc), -1) << desc;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("-- not run"), std::string::npos) << desc;
  }
  // A missing translation and a descriptor address of 0 give the same -1 as a bad size, before any
  // job code is entered.
  EXPECT_EQ(spurs_job_run(nullptr, T_JOB_IMAGE, fx("job_layout"), 256), -1);
  EXPECT_EQ(spurs_job_run(fake_job, T_JOB_IMAGE, 0, 256), -1);
  EXPECT_EQ(g_job_entered.load(), 0u);
}

TEST_F(JobRunTest, DispatchFindsTheTranslationByFingerprintOrReportsAMiss) {
  host_env_set("PS3_VERBOSE", "1");
  spurs_job_reset_for_tests();
  testing::internal::CaptureStderr();
  // The dispatcher answers 1 for a job it ran and 0 for a miss, unlike spurs_job_run with its 0
  // and -1.
  EXPECT_EQ(spurs_job_dispatch(gp(fx("bin")), T_JOB_BIN_SIZE, fx("job_layout"), 256), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[spurs-job] dispatch HIT fp=0x"), std::string::npos) << err;
  EXPECT_NE(err.find("RETURNED rc=0"), std::string::npos) << err;
  // One byte fewer is another program: no translation.
  testing::internal::CaptureStderr();
  EXPECT_EQ(spurs_job_dispatch(gp(fx("bin")), T_JOB_BIN_SIZE - 16, fx("job_layout"), 256), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[spurs-job] dispatch MISS fp=0x"), std::string::npos) << err;
  EXPECT_NE(err.find("(#1)"), std::string::npos) << err;
  EXPECT_EQ(spurs_job_dispatch(nullptr, T_JOB_BIN_SIZE, fx("job_layout"), 256), 0);
  // Only the hit entered a job; the miss and the null image did not.
  EXPECT_EQ(g_job_entered.load(), 1u);
  host_env_unset("PS3_VERBOSE");
}

TEST_F(JobRunTest, MissedBinaryIsDumpedOnceIntoTheMissFolder) {
  const std::string folder = kit_test_dir();
  host_env_set("SPU_DUMP_MISS", folder.c_str());
  spurs_job_reset_for_tests();
  for (int i = 0; i < 2; i++) EXPECT_EQ(spurs_job_dispatch(gp(fx("data")), 64, fx("job_layout"), 256), 0);
  const u64 fp = spu_image_fingerprint(gp(fx("data")), 64);
  char name[64];
  // The file name is made of the fingerprint as 16 hex digits and the size in bytes, so images
  // that differ in either get files of their own.
  std::snprintf(name, sizeof name, "/spujob_%016llX_64.bin", static_cast<unsigned long long>(fp));
  const std::vector<u8> dumped = kit_file_bytes(folder + name);
  ASSERT_EQ(dumped.size(), 64u);
  EXPECT_EQ(std::memcmp(dumped.data(), gp(fx("data")), 64), 0);
  host_env_unset("SPU_DUMP_MISS");
}

TEST_F(JobRunTest, MailboxWordsAndKindAreKeptForTheThread) {
  g_job_mode = static_cast<int>(job_mode::mailbox);
  g_job_mailbox = 0xCAFE;
  ASSERT_EQ(run("job_sum"), 0);
  // A reference to the thread's state, so the checks after the second job see what that job left
  // there.
  const spurs_job_thread_state& t = host_thread()->spurs_job;
  EXPECT_EQ(t.posted_mbox, 0xCAFEu);
  EXPECT_EQ(t.posted_intr, 0u);
  EXPECT_EQ(t.posted, 1);
  EXPECT_EQ(t.job_kind, 0x105u);
  g_job_mode = static_cast<int>(job_mode::record);
  ASSERT_EQ(run("job_layout"), 0);
  // The next job clears the posted flag and the kind, so a mailbox word cannot be taken for the
  // word of a later job that posted none.
  EXPECT_EQ(t.posted, 0);
  EXPECT_EQ(t.job_kind, 0u);
}

// Each job starts from a cleared LS, although the thread reuses its contexts.
TEST_F(JobRunTest, EveryJobStartsFromAClearedLocalStore) {
  // This job fills 0x2C00 to 0x3C00: four cache buffers of 0x400 bytes right after its stack.
  ASSERT_EQ(run("job_cache6"), 0);
  ASSERT_EQ(run("job_layout"), 0);
  ASSERT_EQ(run("job_layout"), 0);
  spurs_job_set_current_chain(t_jc(0));
  const u8* snap = spurs_job_ls_snapshot(t_jc(0));
  ASSERT_NE(snap, nullptr);
  // Where job_cache6 had its cache buffers, two jobs ago, the LS is zero.
  for (u32 a = 0x2C00; a < 0x3C00; a += 4) ASSERT_EQ(be_load32(snap + a), 0u) << std::hex << a;
}

TEST_F(JobRunTest, SnapshotOnlyForTheCurrentChain) {
  EXPECT_EQ(spurs_job_ls_snapshot(t_jc(0)), nullptr);  // no job yet
  ASSERT_EQ(run("job_layout"), 0);
  spurs_job_set_current_chain(t_jc(1));
  EXPECT_EQ(spurs_job_ls_snapshot(0), nullptr);
  EXPECT_EQ(spurs_job_ls_snapshot(t_jc(0)), nullptr);
  // The job ran before chain 1 was named, yet its LS is answered for chain 1: what counts is the
  // current chain when the snapshot is asked for.
  const u8* snap = spurs_job_ls_snapshot(t_jc(1));
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(std::memcmp(snap, gp(fx("bin")), T_JOB_BIN_SIZE), 0);
  EXPECT_EQ(be_load32(snap + SPURS_JOB_LS_CONTEXT + 0x2C), fx("job_layout"));
}

// Readers racing jobs of different descriptors always see one job's whole LS: the
// descriptor copy and the context's descriptor word name the same job.
TEST_F(JobRunTest, SnapshotReadsDuringJobsSeeOneWholeJob) {
  spurs_job_set_current_chain(t_jc(0));
  std::atomic<bool> done{false};
  std::thread runner([&] {
    // The two descriptors alternate, so a read that mixed two jobs would pair one job's descriptor
    // word with the other's input data.
    for (int i = 0; i < 200; i++) run(i % 2 ? "job_layout" : "job_inputs");
    spurs_job_thread_release();
    // Set last, after the contexts are released, so the reader keeps racing until the runner has
    // nothing left to do.
    done = true;
  });
  u32 torn = 0, seen = 0;
  while (!done.load()) {
    const u8* snap = spurs_job_ls_snapshot(t_jc(0));
    // Until the first job has finished there is no snapshot, and such a turn does not count as a
    // read.
    if (snap == nullptr) continue;
    seen++;
    const u32 by_context = be_load32(snap + SPURS_JOB_LS_CONTEXT + 0x2C);
    const u32 io = be_load32(snap + SPURS_JOB_LS_CONTEXT);
    const bool inputs_job = by_context == fx("job_inputs");
    // Only job_inputs gathers the 0x30 bytes at data into its input region. They must be there
    // exactly when the context names that job; any other pairing counts as torn.
    const bool gathered = std::memcmp(snap + io, gp(fx("data")), 0x30) == 0;
    if (inputs_job != gathered) torn++;
  }
  runner.join();
  EXPECT_EQ(torn, 0u) << seen << " reads";
}

TEST_F(JobRunTest, EnvironmentCacheKeepsNamesShorterThan48) {
  // With its terminator the 47-character name takes 48 bytes and is kept; the one with 48
  // characters is the shortest that is not.
  const std::string n47(47, 'J'), n48(48, 'K');
  host_env_set(n47.c_str(), "first");
  host_env_set(n48.c_str(), "first");
  EXPECT_STREQ(spurs_job_getenv_cached(n47.c_str()), "first");
  EXPECT_STREQ(spurs_job_getenv_cached(n48.c_str()), "first");
  // Both values change after the first lookup, so a later answer of "first" can only come from the
  // cache.
  host_env_set(n47.c_str(), "second");
  host_env_set(n48.c_str(), "second");
  EXPECT_STREQ(spurs_job_getenv_cached(n47.c_str()), "first");  // kept
  EXPECT_STREQ(spurs_job_getenv_cached(n48.c_str()), "second");  // asked again
  EXPECT_TRUE(spurs_job_env_is_cached(n47.c_str()));
  EXPECT_FALSE(spurs_job_env_is_cached(n48.c_str()));
  // A table of its own: the SPU runtime's lookup reads the name afresh.
  EXPECT_STREQ(spu_getenv_cached(n47.c_str()), "second");
  host_env_unset(n47.c_str());
  host_env_unset(n48.c_str());
}

}  // namespace
