// The EDGE job profiler driven through its hooks as the SPU runtime calls them: a fake
// image-204 job whose command interpreter calls handlers with the link register at
// 0x108E8 and the opcode in r80, its DMA and atomic commands, and the dump files and
// reports that come out of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "guest_endian.h"
#include "guest_kit.h"
#include "host/host.h"
#include "ppu/console.h"
#include "spu/spu_hooks.h"
#include "spu/spu_registry.h"
#include "spu/spu_run_reset.h"
#include "spu_fake.h"
#include "spurs/edge_prof.h"

namespace {

constexpr u32 RET = 0x2000;    // where the job returns
constexpr u32 DESC = 0x3000;   // job descriptor LS address (r3 at entry)
constexpr u32 HCTX = 0x8000;   // the handlers' context in LS
constexpr u32 HANDLER = 0x11000;
constexpr u32 GUEST = 0x10200000;  // guest buffer of the DMA and atomic commands

const char* const k_switches[] = {"EDGE_PROF", "EDGE_DUMP", "EDGE_DUMP_MAX", "EDGE_DUMP_MIN_VERTS", "EDGE_DUMP_SKIP",
                                  "EDGE_DUMP_UNIQUE"};

struct job_spec {
  std::vector<u32> ops;  // opcodes dispatched, in order
  u32 verts = 12;
  u32 idx_out = 0;
  bool returns = true;
};

class EdgeProf : public testing::Test {
 protected:
  void SetUp() override {
    kit_guest_space();
    dir_ = kit_test_dir();
    clear();
    ctx_ = spu_fake_context(EDGE_JOB_IMAGE);
    ctx_->overlay_image = EDGE_JOB_IMAGE;
    ctx_->thread_id = 0x0B;  // SPU id 3
    for (u32 i = 0; i < 64; ++i) spu_fake_ls_word(ctx_.get(), 0x20000 + i * 4, 0xA5000000 + i);
  }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* s : k_switches) host_env_unset(s);
    edge_prof_reset_for_tests();
  }
  const std::string& dir() const { return dir_; }

  void begin() {
    ctx_->gpr[0].w[0] = RET;
    ctx_->gpr[3].w[0] = DESC;
    ctx_->gpr[4].w[0] = 0x12345678;
    edge_prof_on_dispatch(ctx_.get(), EDGE_JOB_ENTRY);
  }
  void op(u32 opcode) {
    ctx_->gpr[0].w[0] = EDGE_JOB_HANDLER_LINK;
    ctx_->gpr[3].w[0] = HCTX;
    ctx_->gpr[80].w[0] = opcode;
    edge_prof_on_dispatch(ctx_.get(), HANDLER + opcode * 0x10);
  }
  void run(const job_spec& job) {
    begin();
    spu_fake_ls_word(ctx_.get(), HCTX + 256, job.verts);
    spu_fake_ls_word(ctx_.get(), HCTX + 260, job.verts / 2);
    spu_fake_ls_word(ctx_.get(), HCTX + 276, 30);
    spu_fake_ls_word(ctx_.get(), HCTX + 280, job.idx_out);
    for (u32 o : job.ops) op(o);
    if (job.returns) edge_prof_on_drain(ctx_.get(), RET);
  }
  void runs(u32 count, const job_spec& job) {
    for (u32 i = 0; i < count; ++i) run(job);
  }
  // A DMA command as the MFC command write issues it: the hook before, the transfer,
  // and the note taken at the next hook.
  void dma(u32 command, u32 eal, u32 lsa, u32 size) {
    ctx_->mfc_lsa = lsa;
    ctx_->mfc_tag = 5;
    edge_prof_on_dma_cmd(ctx_.get(), command, eal, size);
    if (command >= 0x20 && command <= 0x22) kit_write_bytes(eal, ctx_->ls_ptr + lsa, size);
  }
  void atomic(u32 command, u32 new_first_word, u32 status) {
    ctx_->mfc_eal = GUEST + 0x1000;
    ctx_->mfc_lsa = 0x20000;
    edge_prof_on_atomic_cmd(ctx_.get(), command);
    if (command == 0xB4 && status == 0) kit_write32(GUEST + 0x1000, new_first_word);
    ctx_->atomic_status = status;
    edge_prof_on_atomic_cmd(ctx_.get(), command);
  }
  u32 dumps() const {
    u32 n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir())) n += e.path().extension() == ".edgebin";
    return n;
  }
  std::vector<u8> bin(u32 slot) const {
    char name[32];
    std::snprintf(name, sizeof name, "/job_%04u.edgebin", slot);
    return kit_file_bytes(dir() + name);
  }
  std::string text(u32 slot) const {
    char name[32];
    std::snprintf(name, sizeof name, "/job_%04u.txt", slot);
    std::vector<u8> b = kit_file_bytes(dir() + name);
    return std::string(b.begin(), b.end());
  }
  static u32 le32(const std::vector<u8>& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<u32>(b[at + 3]) << 24; }

  std::unique_ptr<spu_context> ctx_;
  std::string dir_;
};

TEST_F(EdgeProf, OffRecordsAndPrintsNothing) {
  testing::internal::CaptureStderr();
  edge_prof_init();
  run({{1, 2, 3}});
  dma(0x40, GUEST, 0x20000, 64);
  edge_prof_report_total();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(edge_prof_enabled, 0u);
  EXPECT_EQ(edge_prof_active(), 0);
  EXPECT_EQ(edge_prof_totals().jobs, 0u);
}

TEST_F(EdgeProf, AnnouncesAnActiveProbeOnce) {
  struct row {
    const char* prof;
    const char* dump;  // null: unset; "@": the test folder
    const char* line;  // regular expression; "" for no output
  };
  const row rows[] = {
      {"1", nullptr, R"(^\[edge-probe\] active: EDGE_PROF=1 EDGE_DUMP=\(off\) max=16 min_verts=1 skip=0 unique=0\n$)"},
      {nullptr, "@", R"(^\[edge-probe\] active: EDGE_PROF=0 EDGE_DUMP=.+ max=16 min_verts=1 skip=0 unique=0\n$)"},
      {"0", nullptr, "^$"},
  };
  for (const row& r : rows) {
    clear();
    if (r.prof) host_env_set("EDGE_PROF", r.prof);
    if (r.dump) host_env_set("EDGE_DUMP", dir().c_str());
    testing::internal::CaptureStderr();
    edge_prof_init();
    edge_prof_init();
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_search(out, std::regex(r.line))) << out;
    EXPECT_EQ(edge_prof_enabled, r.prof && r.prof[0] == '1' ? 1u : (r.dump ? 1u : 0u));
  }
}

TEST_F(EdgeProf, DumpHoldsTheJobAsRun) {
  std::string sub = dir() + "/a/b";
  host_env_set("EDGE_DUMP", sub.c_str());
  edge_prof_init();
  spu_fake_ls_word(ctx_.get(), HCTX + 256, 40);
  spu_fake_ls_word(ctx_.get(), HCTX + 276, 30);
  spu_fake_ls_word(ctx_.get(), HCTX + 280, 20);
  const std::vector<u8> ls_start(ctx_->ls, ctx_->ls + SPU_LS_SIZE);
  begin();
  EXPECT_EQ(edge_prof_active(), 1);
  for (u32 o : {6u, 6u, 9u, 46u}) op(o);
  op(47);  // beyond the histogram: not counted, still a record
  dma(0x20, GUEST, 0x20000, 32);     // a small put: an RSX patch with its before payload
  dma(0x40, GUEST, 0x20000, 0x100);  // a get
  atomic(0xD0, 0, 0);
  atomic(0xB4, 0x80, 0);
  spu_fake_ls_word(ctx_.get(), 0x100, 0xFEEDF00D);  // changed by the job
  edge_prof_on_drain(ctx_.get(), RET);
  EXPECT_EQ(edge_prof_active(), 0);

  const std::vector<u8> b = kit_file_bytes(sub + "/job_0000.edgebin");
  ASSERT_GE(b.size(), 272u + 2 * (2048u + SPU_LS_SIZE));
  EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "EDGEJOB1");
  const std::pair<size_t, u32> fields[] = {
      {8, 1},        {12, 272},         {16, 1},      {20, 3},  {32, EDGE_JOB_ENTRY}, {36, RET},
      {40, DESC},    {44, 0x12345678},  {48, HCTX},   {52, 40}, {60, 30},             {64, 20},
      {68, 5},       {72, 2},           {76, 2},      {80, 1},  {84 + 6 * 4, 2},      {84 + 9 * 4, 1},
      {84 + 46 * 4, 1}, {84 + 0 * 4, 0},
  };
  for (const auto& [at, want] : fields) EXPECT_EQ(le32(b, at), want) << "offset " << at;
  EXPECT_TRUE(std::equal(ls_start.begin(), ls_start.end(), b.begin() + 272 + 2048)) << "LS at start";
  const size_t end_ls = 272 + 2048 + SPU_LS_SIZE + 2048;
  EXPECT_EQ(be_load32(&b[end_ls + 0x100]), 0xFEEDF00Du) << "LS at end";
  // 5 opcode records of 60 bytes, 2 atomics of 432, then the DMAs: the put with its
  // 32-byte before and after payloads, the get with its 256-byte LS copy.
  const size_t records = end_ls + SPU_LS_SIZE;
  EXPECT_EQ(b.size(), records + 5 * 60 + 2 * 432 + (40 + 32 + 32) + (40 + 256));

  const std::vector<u8> tb = kit_file_bytes(sub + "/job_0000.txt");
  const std::string t(tb.begin(), tb.end());
  const char* const lines[] = {
      R"(^job_seq=1 slot=0 spu_id=3 duration=[0-9.]+ ms\n)",
      R"(\nentry=0x135B8 ret=0x02000 job_desc_lsa=0x03000 r4=0x12345678 edge_ctx_lsa=0x08000\n)",
      R"(\nverts=40 active_verts=0 idx_in=30 idx_out=20\n)",
      R"(\nevents: ops=5 atomics=2 dmas=2 rsx_patches=1\n)",
      R"(\nop_mask=0x400000000240\nop_hist: op6=2 op9=1 op46=1\n\n\[OPCODES \(5\)\]\n)",
      R"(\n  #0000 op= 6 hdl=0x11060 cur=0x[0-9A-F]{5} cmd=12345678\.00000000 v=22136 act=0 idx=30/20 jts=0x00000000\n)",
      // Opcode 6 shows at least the low half of r4 as its vertex count. A DMA's note
      // is taken at the thread's next hook, so the get is numbered before the atomics.
      R"(\n\[ATOMICS \(2\)\]\n  #0007 cmd=0xD0 stat=0 ea=0x10201000 lsa=0x20000 req=\d+ outInfo=0x00000\n    before:( [0-9A-F]{8}){8}\n    after: ( [0-9A-F]{8}){8}\n)",
      R"(\n\[DMAs \(2\)\]\n  #0005 PUT cmd=0x20 ea=0x10200000 lsa=0x20000 size=32 tag=5 \[RSX_PATCH\]\n    before:( [0-9A-F]{8}){8}\n    after:  A5000000 A5000001)",
      R"(\n  #0006 GET cmd=0x40 ea=0x10200000 lsa=0x20000 size=256 tag=5\n    after:  A5000000)",
  };
  for (const char* l : lines) EXPECT_TRUE(std::regex_search(t, std::regex(l))) << l << "\n" << t;
}

// Writes one job's dump and its LS at start into EDGE_PROF_READER_DIR for the python
// reader of edge_dump_reader_e2e.sh; skipped when that is unset.
TEST_F(EdgeProf, DumpForTheReader) {
  const char* out = host_env_get("EDGE_PROF_READER_DIR");
  if (out == nullptr) GTEST_SKIP() << "EDGE_PROF_READER_DIR is unset";
  host_env_set("EDGE_DUMP", out);
  edge_prof_init();
  spu_fake_ls_word(ctx_.get(), HCTX + 256, 33);
  spu_fake_ls_word(ctx_.get(), HCTX + 280, 7);
  ASSERT_TRUE(kit_write_file(std::string(out) + "/ls_start.bin", std::vector<u8>(ctx_->ls, ctx_->ls + SPU_LS_SIZE)));
  begin();
  for (u32 o : {3u, 3u, 3u, 12u, 40u}) op(o);
  dma(0x20, GUEST, 0x20000, 16);
  dma(0x40, GUEST + 0x100, 0x20100, 0x80);
  atomic(0xD0, 0, 0);
  atomic(0xB4, 0x40, 0);
  atomic(0xB4, 0, 1);
  edge_prof_on_drain(ctx_.get(), RET);
}

TEST_F(EdgeProf, DumpCountFollowsTheSwitches) {
  struct row {
    const char* max;   // EDGE_DUMP_MAX, null: unset
    const char* skip;  // EDGE_DUMP_SKIP
    u32 jobs;
    u32 dumps;
    u32 first_seq;  // job sequence number in job_0000
  };
  const row rows[] = {
      {nullptr, nullptr, 20, 16, 1}, {"0", nullptr, 3, 1, 1},  {"1", nullptr, 3, 1, 1},
      {"1000", nullptr, 260, 256, 1}, {"2", "3", 8, 2, 4},     {"4", "-2", 6, 4, 1},
  };
  for (const row& r : rows) {
    clear();
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    host_env_set("EDGE_DUMP", dir().c_str());
    if (r.max) host_env_set("EDGE_DUMP_MAX", r.max);
    if (r.skip) host_env_set("EDGE_DUMP_SKIP", r.skip);
    testing::internal::CaptureStderr();
    edge_prof_init();
    runs(r.jobs, {{1}});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(dumps(), r.dumps) << (r.max ? r.max : "-") << " " << (r.skip ? r.skip : "-");
    EXPECT_EQ(le32(bin(0), 16), r.first_seq);
    EXPECT_EQ(edge_prof_enabled, 0u) << "dumping done and EDGE_PROF off: the probe is off";
  }
}

TEST_F(EdgeProf, OnlyFinishedJobsWithEnoughVertsAreDumped) {
  struct row {
    const char* min_verts;
    job_spec job;
    u32 dumps;
  };
  const row rows[] = {
      {nullptr, {{1}, 12, 0, false}, 0},  // never returns
      {nullptr, {{1}, 0, 0, true}, 0},    // no vertex
      {"0", {{1}, 0, 0, true}, 1},
      {"13", {{1}, 12, 0, true}, 0},
      {"12", {{1}, 12, 0, true}, 1},
  };
  for (const row& r : rows) {
    clear();
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    host_env_set("EDGE_DUMP", dir().c_str());
    if (r.min_verts) host_env_set("EDGE_DUMP_MIN_VERTS", r.min_verts);
    testing::internal::CaptureStderr();
    edge_prof_init();
    run(r.job);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(dumps(), r.dumps) << (r.min_verts ? r.min_verts : "-");
  }
}

TEST_F(EdgeProf, UniqueKeepsOneDumpPerSignature) {
  host_env_set("EDGE_DUMP", dir().c_str());
  host_env_set("EDGE_DUMP_UNIQUE", "1");
  host_env_set("EDGE_PROF", "1");
  testing::internal::CaptureStderr();
  edge_prof_init();
  // Two op masks, and the first again with an output index count (bit 63).
  for (u32 i = 0; i < 3; ++i) {
    run({{1, 2}});
    run({{3}});
    run({{1, 2}, 12, 9});
  }
  edge_prof_report_total();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(dumps(), 3u);
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(\n\[edge-dump\] unique signatures captured: 3/256\n)"))) << err;
  EXPECT_EQ(text(2).substr(0, 10), "job_seq=3 ");
}

TEST_F(EdgeProf, UnwritableFolderIsReportedAndNotCounted) {
  // A folder below a plain file can be neither created nor written.
  kit_write_file(dir() + "/plain", {1, 2, 3});
  std::string bad = dir() + "/plain/dumps";
  host_env_set("EDGE_DUMP", bad.c_str());
  host_env_set("EDGE_DUMP_MAX", "2");
  testing::internal::CaptureStderr();
  edge_prof_init();
  runs(3, {{1}});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("[edge-dump] wrote"), std::string::npos) << err;
  EXPECT_NE(err.find("[edge-dump] cannot write " + bad + "/job_0000.edgebin\n"), std::string::npos) << err;
  EXPECT_EQ(edge_prof_enabled, 1u) << "nothing was written, so dumping goes on";
}

TEST_F(EdgeProf, JobStatisticsAndTotals) {
  host_env_set("EDGE_PROF", "1");
  testing::internal::CaptureStderr();
  edge_prof_init();
  begin();
  spu_fake_ls_word(ctx_.get(), HCTX + 256, 100);
  spu_fake_ls_word(ctx_.get(), HCTX + 260, 50);
  spu_fake_ls_word(ctx_.get(), HCTX + 276, 30);
  spu_fake_ls_word(ctx_.get(), HCTX + 280, 10);
  op(2);
  op(2);
  ctx_->gpr[3].w[0] = HCTX + 0x100;  // another context: ignored
  ctx_->gpr[80].w[0] = 3;
  edge_prof_on_dispatch(ctx_.get(), HANDLER);
  ctx_->gpr[0].w[0] = 0x4444;  // not the handler link: not an opcode
  ctx_->gpr[3].w[0] = HCTX;
  edge_prof_on_dispatch(ctx_.get(), HANDLER);
  // A list get: two elements of 0x100 and 0x8040 (its high bit is a flag) bytes.
  spu_fake_ls_word(ctx_.get(), 0x30000, 0x100);
  spu_fake_ls_word(ctx_.get(), 0x30008, 0x8040);
  dma(0x44, GUEST, 0x30000, 16);
  dma(0x20, GUEST, 0x20000, 64);   // patch
  dma(0x20, GUEST, 0x20000, 128);  // plain put
  dma(0x24, GUEST, 0x30000, 8);    // list put: never a patch
  atomic(0xD0, 0, 0);
  kit_write32(GUEST + 0x1000, 0x1000);
  atomic(0xB4, 0x1400, 0);   // the ring moved 0x400 bytes
  atomic(0xB4, 0x0800, 0);   // backwards: not ring bytes
  atomic(0xB4, 0, 1);        // lost the reservation
  // The job ends when the dispatcher reaches its return address.
  edge_prof_on_dispatch(ctx_.get(), RET);
  EXPECT_EQ(edge_prof_active(), 0);
  run({{5}, 20});
  edge_prof_report_total();
  std::string err = testing::internal::GetCapturedStderr();

  edge_job_stats t = edge_prof_totals();
  EXPECT_EQ(t.jobs, 2u);
  EXPECT_EQ(t.ops[2], 2u);
  EXPECT_EQ(t.ops[3], 0u);
  EXPECT_EQ(t.ops[5], 1u);
  EXPECT_EQ(t.verts, 120u);
  EXPECT_EQ(t.active_verts, 60u);
  EXPECT_EQ(t.idx, 60u);
  EXPECT_EQ(t.last_idx, 10u);
  EXPECT_EQ(t.gets, 1u);
  EXPECT_EQ(t.get_bytes, 0x140u);
  EXPECT_EQ(t.puts, 3u);
  EXPECT_EQ(t.put_bytes, 64u + 128u + 0x100u);
  EXPECT_EQ(t.rsx_patches, 1u);
  EXPECT_EQ(t.llar, 1u);
  EXPECT_EQ(t.putllc_ok, 2u);
  EXPECT_EQ(t.putllc_fail, 1u);
  EXPECT_EQ(t.ring_bytes, 0x400u);
  const char* const lines[] = {
      R"(\n\[EDGE-PROF-TOTAL\] jobs=2 \| cpu_time=[0-9.]+s \([0-9.]+ ms/job\) \| avg_v=60\.0 \(act=30\.0\) avg_idx=30\.0->5\.0 \| dma get=1 \(0\.0MB\) put=3 \(0\.0MB\) jts_patch=1 \| atomic llar=1 ok=2 fail=1 ring=0\.0MB\n)",
      R"(\n\[EDGE-OPHIST-TOTAL\] op2=2 op5=1\n)",
  };
  for (const char* l : lines) EXPECT_TRUE(std::regex_search(err, std::regex(l))) << l << "\n" << err;
}

TEST_F(EdgeProf, JobStartsOnlyAtTheEntryOfImage204) {
  host_env_set("EDGE_PROF", "1");
  testing::internal::CaptureStderr();
  edge_prof_init();
  testing::internal::GetCapturedStderr();
  struct row {
    i32 overlay;
    i32 span_image;  // image of a span over the entry, 0 for none
    u32 pc;
    int active;
  };
  const row rows[] = {
      {204, 0, EDGE_JOB_ENTRY, 1},
      {0, 204, EDGE_JOB_ENTRY, 1},
      {0, 203, EDGE_JOB_ENTRY, 0},
      {0, 0, EDGE_JOB_ENTRY, 0},
      {204, 0, EDGE_JOB_ENTRY + 4, 0},
  };
  for (const row& r : rows) {
    auto ctx = spu_fake_context(EDGE_JOB_IMAGE);
    ctx->overlay_image = r.overlay;
    if (r.span_image != 0) ctx->spans[1] = {0x13000, 0x1000, 0, r.span_image, 2, 0};
    edge_prof_on_dispatch(ctx.get(), r.pc);
    EXPECT_EQ(edge_prof_active(), r.active) << r.overlay << " " << r.span_image << " " << r.pc;
    edge_dump_write_job(ctx.get());
  }
}

// The totals come out once at process end, whether the process returns normally (the
// atexit registration) or ends through the process-end helper, which skips atexit.
TEST(EdgeProfDeathTest, TotalsAtExitByEitherPath) {
  struct row {
    const char* name;
    bool early;  // reported before the end: the end itself then prints nothing more
    void (*end)();
    const char* tail;  // gtest regular expression over the child's standard error
  };
  const row rows[] = {
      {"exit", false, [] { std::exit(0); }, "\\[EDGE-PROF-TOTAL\\] jobs=2 .*\n\\[EDGE-OPHIST-TOTAL\\]\n$"},
      {"process-end helper", false, [] { stdio_exit_process(0); }, "\\[EDGE-PROF-TOTAL\\] jobs=2 .*\n\\[EDGE-OPHIST-TOTAL\\]\n$"},
      {"exit after a report", true, [] { std::exit(0); }, "\\[EDGE-OPHIST-TOTAL\\]\n\\[end\\]\n$"},
      {"helper after a report", true, [] { stdio_exit_process(0); }, "\\[EDGE-OPHIST-TOTAL\\]\n\\[end\\]\n$"},
  };
  for (const row& r : rows) {
    EXPECT_EXIT(
        {
          edge_prof_reset_for_tests();
          host_env_set("EDGE_PROF", "1");
          edge_prof_init();
          g_stdio_exit_report = edge_prof_report_at_exit;
          auto ctx = spu_fake_context(EDGE_JOB_IMAGE);
          ctx->overlay_image = EDGE_JOB_IMAGE;
          ctx->gpr[0].w[0] = RET;
          for (int i = 0; i < 2; ++i) {
            edge_prof_on_dispatch(ctx.get(), EDGE_JOB_ENTRY);
            edge_prof_on_drain(ctx.get(), RET);
          }
          if (r.early) {
            edge_prof_report_at_exit();
            std::fputs("[end]\n", stderr);
          }
          r.end();
        },
        testing::ExitedWithCode(0), r.tail)
        << r.name;
  }
}

// The same job run by the SPU runtime: the dispatcher and the call drain call the hooks
// through the slots the boot wiring fills, with the probe's flag as the only gate.
void handler(spu_context* ctx) { spu_fake_return(ctx); }
void job(spu_context* ctx) {
  const u32 ret = ctx->gpr[0].w[0];
  for (u32 op : {4u, 4u, 7u}) {
    ctx->gpr[3].w[0] = HCTX;
    ctx->gpr[80].w[0] = op;
    spu_fake_call(ctx, HANDLER, EDGE_JOB_HANDLER_LINK);
  }
  ctx->gpr[0].w[0] = ret;
  spu_fake_return(ctx);
}
void outer(spu_context* ctx) {
  ctx->gpr[3].w[0] = DESC;
  spu_fake_call(ctx, EDGE_JOB_ENTRY, RET);
}

TEST_F(EdgeProf, TheRuntimesHooksProfileATranslatedJob) {
  spu_registry_reset();
  spu_run_reset_for_tests();
  spu_registry_set_image(EDGE_JOB_IMAGE);
  spu_register_function(EDGE_JOB_ENTRY, job);
  spu_register_function(HANDLER, handler);
  {
    g_spu_spurs_hooks.prof_flag = &edge_prof_enabled;
    g_spu_spurs_hooks.prof_on_dispatch = edge_prof_on_dispatch;
    g_spu_spurs_hooks.prof_on_drain = edge_prof_on_drain;
    g_spu_spurs_hooks.prof_on_image_change = edge_prof_on_image_change;
  }
  host_env_set("EDGE_PROF", "1");
  testing::internal::CaptureStderr();
  edge_prof_init();
  spu_fake_ls_word(ctx_.get(), HCTX + 256, 9);
  EXPECT_EQ(spu_run(outer, ctx_.get()), 0);
  testing::internal::GetCapturedStderr();
  g_spu_spurs_hooks = {};
  spu_registry_reset();
  edge_job_stats t = edge_prof_totals();
  EXPECT_EQ(t.jobs, 1u);
  EXPECT_EQ(t.ops[4], 2u);
  EXPECT_EQ(t.ops[7], 1u);
  EXPECT_EQ(t.verts, 9u);
  EXPECT_EQ(edge_prof_active(), 0);
}

}  // namespace
