// SPU image time accounting and the EDGE transition diagnostics, driven through the
// profiler's hooks as a policy-module worker and the SPU runtime call them: spans, image
// switches on dispatches and drains, DMA and atomics inside and outside spans, the
// SPU-MOD rows, the frame report and tick, and the capped transition lines.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "guest_endian.h"
#include "guest_kit.h"
#include "host/host.h"
#include "spu_fake.h"
#include "spu/spu_registry.h"
#include "spu/spu_run_reset.h"
#include "spurs/edge_prof.h"
#include "spurs/spurs.h"
#include "spurs_pm_test_util.h"

namespace {

constexpr i32 PM_IMAGE = 1;       // the span's policy module ("pm_wwsjob")
constexpr u32 PM_PC = 0x0A00;     // below 0x4000: the context's own image
constexpr u32 JOB_PC = 0x14000;   // in the image-204 overlay
constexpr u32 JOB_RET = 0x0B00;   // where the EDGE job returns into the module
constexpr u32 GUEST = 0x10300000;

// The switches live in the process environment, so clear() unsets them at both ends of a test and
// no setting reaches the next one.
const char* const k_switches[] = {"EDGE_PROF", "EDGE_DUMP", "EDGE_DUMP_MAX"};

// Stands in for a worker and the runtime: each helper first fills the context fields a profiler
// hook may read, then calls the hook. Spans are opened and closed by the tests themselves, so
// hooks can also be called with none open.
class SpuImageTime : public testing::Test {
 protected:
  // With overlay_image set, a pc from 0x4000 up that no resident span holds counts as image 204,
  // which is what makes JOB_PC an EDGE address in these tests. The thread id is what the
  // transition lines print as spu=2.
  void SetUp() override {
    kit_guest_space();
    clear();
    ctx_ = spu_fake_context(PM_IMAGE);
    ctx_->overlay_image = EDGE_JOB_IMAGE;
    ctx_->thread_id = 0x0A;  // SPU id 2
  }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* s : k_switches) host_env_unset(s);
    edge_prof_reset_for_tests();
  }
  // The switch must be set before edge_prof_init. What init prints is captured and dropped, and
  // the capture is closed here because gtest allows only one stderr capture at a time; a test can
  // then open its own.
  static void prof_on() {
    host_env_set("EDGE_PROF", "1");
    testing::internal::CaptureStderr();
    edge_prof_init();
    testing::internal::GetCapturedStderr();
  }
  // The link goes into word 0 of register 0, the SPU's return-address register, and comes back as
  // lr= in the reports. The pc stays in the context, so a later dma() is reported as issued from
  // it.
  void dispatch(u32 pc, u32 link) {
    ctx_->gpr[0].w[0] = link;
    ctx_->pc = pc;
    edge_prof_on_dispatch(ctx_.get(), pc);
  }
  // The counterpart of dispatch(): pc is where the translated code has come back to. Given the
  // link of the open call, it returns the charge to the caller's image.
  void drain(u32 pc) {
    ctx_->pc = pc;
    edge_prof_on_drain(ctx_.get(), pc);
  }
  // The local address is fixed at 0x20000, so a test of a list command puts its list elements
  // there; for such a command, size is the length of the list and not of the data.
  void dma(u32 command, u32 size) {
    ctx_->mfc_lsa = 0x20000;
    edge_prof_on_dma_cmd(ctx_.get(), command, GUEST, size);
  }
  void atomic(u32 command) {
    ctx_->mfc_eal = GUEST + 0x1000;
    edge_prof_on_atomic_cmd(ctx_.get(), command);
    edge_prof_on_atomic_cmd(ctx_.get(), command);
  }
  // The arguments 1.0 and 0.5 come out as wall=1.00s and gprof_spu=0.50s, and with 0 as the first
  // one the SPU-MOD line still says 20 frames. A report empties the frame rows, so a second call
  // shows only what was counted since.
  static std::string frame_report() {
    testing::internal::CaptureStderr();
    edge_prof_frame_report(0, 1.0, 0.5);
    return testing::internal::GetCapturedStderr();
  }
  // A search, not a full match: a pattern needs to describe only part of the text. A leading \n in
  // it pins the match to the start of a line.
  static bool has(const std::string& text, const char* re) { return std::regex_search(text, std::regex(re)); }

  std::unique_ptr<spu_context> ctx_;
};

// The rows fix the order of the lookup: a live resident span holding the pc, then the task image,
// then the overlay for a pc from 0x4000 up, then the context's own image.
TEST_F(SpuImageTime, ImageOfPc) {
  struct row {
    const char* what;
    spu_code_span span;  // put in slot 1
    // 0 means there is none, and the lookup moves on to the next source.
    i32 task, overlay;
    u32 pc;
    i32 image;
  };
  // The span starts at 0x8000 and is 0x1000 long, so 0x8FFC is its last word and gives image 9,
  // while 0x9000 is already outside and falls through to task image 22. The free span has the same
  // range but zero for its image and state, so 0x8000 falls through to the overlay.
  const row rows[] = {
      {"span holding the pc", {0x8000, 0x1000, 0, 9, 2, 0}, 22, 204, 0x8FFC, 9},
      {"past the span's end: task image", {0x8000, 0x1000, 0, 9, 2, 0}, 22, 204, 0x9000, 22},
      {"free span ignored", {0x8000, 0x1000, 0, 0, 0, 0}, 0, 204, 0x8000, 204},
      {"overlay from 0x4000", {}, 0, 204, 0x4000, 204},
      {"below 0x4000: the context's image", {}, 0, 204, 0x3FFC, 1},
      {"no overlay", {}, 0, 0, 0x10000, 1},
  };
  for (const row& r : rows) {
    // Slot 1 instead of 0, so that the lookup has to go past the first slot.
    ctx_->spans[1] = r.span;
    ctx_->overlay_image = r.overlay;
    spu_image_set_task_image(r.task);
    EXPECT_EQ(spu_image_of_pc(ctx_.get(), r.pc), r.image) << r.what;
  }
  // The task image is not kept in ctx_ and would outlive it, so it is put back to none for the
  // tests that follow.
  spu_image_set_task_image(0);
}

TEST_F(SpuImageTime, OffOrDumpOnlyCountsAndPrintsNothing) {
  // A null entry leaves both switches off; the other only marks the pass that sets EDGE_DUMP,
  // whose value is the test directory and not this string.
  const char* const dumps[] = {nullptr, "@"};
  for (const char* dump : dumps) {
    clear();
    if (dump != nullptr) host_env_set("EDGE_DUMP", kit_test_dir().c_str());
    testing::internal::CaptureStderr();
    edge_prof_init();
    testing::internal::GetCapturedStderr();
    // A second capture, so that the text checked below comes from the hooks and not from init.
    testing::internal::CaptureStderr();
    edge_prof_span_begin(PM_IMAGE);
    dispatch(JOB_PC, 0x0A10);
    dma(0x20, 256);
    atomic(0xD0);
    drain(PM_PC);
    edge_prof_span_end();
    dma(0x40, 64);
    // Forty ticks are two full report intervals of 20 frames, so a profiler that was on would have
    // printed twice.
    for (u32 i = 0; i < 40; ++i) edge_prof_frame_tick();
    edge_prof_frame_report(20, 1.0, 0.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << (dump ? "dump only" : "off");
    const spu_mod_rows rows = edge_prof_total_rows();
    // The OR is zero only if each of the fields is, so one check covers the whole row.
    for (const spu_mod_row& r : rows.row) EXPECT_EQ(r.time_ns | r.jobs | r.get_bytes | r.put_bytes | r.llar, 0u);
    EXPECT_EQ(edge_prof_diag_totals().n_trans, 0u);
  }
}

TEST_F(SpuImageTime, SpanChargesTheImageWhoseCodeRuns) {
  prof_on();
  edge_prof_span_begin(PM_IMAGE);
  dispatch(PM_PC + 0x10, 0);     // still the module: no switch
  dispatch(JOB_PC, 0x0A10);      // a call into the overlay: a job of image 204
  // Image 204 is current during the sleep, which gives its time a lower bound of 2 ms, the 2000000
  // ns checked below. The sleep may last longer, hence no upper bound.
  host_sleep_ms(2);
  dma(0x20, 256);
  // List elements are 8 bytes apart, so the 16-byte list command below covers two. Bit 0x8000 of
  // the second word is not part of the size: 0x8040 adds 0x40, and the sum is 0x140.
  spu_fake_ls_word(ctx_.get(), 0x20000, 0x100);       // list: 0x100 + 0x40 bytes
  spu_fake_ls_word(ctx_.get(), 0x20008, 0x8040);
  dma(0x44, 16);
  dma(0x60, 4096);                                    // neither family: not counted
  atomic(0xD0);
  atomic(0xB4);
  atomic(0xB0);                                       // not counted
  // The target lies in the image that is already current, so neither the job count nor
  // dispatch_other moves.
  dispatch(JOB_PC + 0x100, 0x14010);                  // inside 204: no new job
  drain(0x0A10);                                      // back in the module at act_ret
  dispatch(JOB_PC, 0x0A20);                           // a second call: a second job
  drain(0x0A20);
  edge_prof_span_end();

  const spu_mod_rows rows = edge_prof_total_rows();
  // Images with a row of their own have fixed places: image 1 is row 0 and image 204 is row 6. Ids
  // without one share row 9.
  const spu_mod_row& pm = rows.row[0];
  const spu_mod_row& job = rows.row[6];
  // Opening the span is the module's one job; the two returns into it add none.
  EXPECT_EQ(pm.jobs, 1u);
  EXPECT_EQ(job.jobs, 2u);
  EXPECT_GE(job.time_ns, 2000000u);
  EXPECT_EQ(job.put_bytes, 256u);
  EXPECT_EQ(job.get_bytes, 0x140u);
  EXPECT_EQ(job.llar, 1u);
  EXPECT_EQ(job.putllc, 1u);
  // The module's row stays empty because the transfers were made while image 204 was current.
  EXPECT_EQ(pm.get_bytes | pm.put_bytes | pm.llar, 0u);
  // No EDGE job was profiled: the put and the GETLLAR in image 204 are "nojob" ones.
  const edge_diag_totals d = edge_prof_diag_totals();
  EXPECT_EQ(d.nojob_puts, 1u);
  EXPECT_EQ(d.nojob_put_bytes, 256u);
  EXPECT_EQ(d.nojob_llars, 1u);
  // The two calls from the module count, the dispatch within 204 does not. They are "other"
  // because JOB_PC is not the job's entry.
  EXPECT_EQ(d.dispatch_other, 2u);
  // A put site is kept with the dispatch that led to it: the entry pc and the link of that call.
  ASSERT_EQ(d.n_puts, 1u);
  EXPECT_EQ(d.puts[0].entry_pc, JOB_PC);
  EXPECT_EQ(d.puts[0].link, 0x0A10u);

  const std::string out = frame_report();
  EXPECT_TRUE(has(out, R"(^\[EDGE-PROF\] jobs=0 \(0\.0/f\) \| t=0\.000s \(0% SPU, 0\.00ms/f, wall=1\.00s\))")) << out;
  EXPECT_FALSE(has(out, R"(\[EDGE-OPHIST\])")) << out;
  EXPECT_TRUE(has(out, R"(\n\[SPU-MOD\] tracked=[0-9.]+s \(gprof_spu=0\.50s, 20 frames\) \| llar=1 putllc=1 \| dma get=0\.0MB put=0\.0MB\n)")) << out;
  EXPECT_TRUE(has(out, R"(\n\[SPU-MOD\]   img=204 \(jobmod_204\): t=[0-9.]+s \( *[0-9.]+%\) \| jobs=2      \| llar=1       putllc=1      \| dma get=  0\.00MB put=  0\.00MB\n)")) << out;
  EXPECT_TRUE(has(out, R"(\n\[SPU-MOD\]   img=1   \(pm_wwsjob \): t=[0-9.]+s \( *[0-9.]+%\) \| jobs=1      \| llar=0 )")) << out;
  // The image-204 time brings the summary with the first report.
  EXPECT_TRUE(has(out, R"(\n\[EDGE-DIAG-SUMMARY\] enter204: dispatch_135B8=0 dispatch_other=2 drain=0 reenter_after_end=0 hits_0F5B8=0 \| nojob\(cur204 && !in_job\): puts=1 \(0\.0MB, avg=256B\) llars=1\n)")) << out;
  EXPECT_TRUE(has(out, R"(\n  #00 entry=dispatch@0x14000 dma_pc=0x14000 lr=0x00A10 rc0=0 \| n=1       total=0\.0MB avg=256B \[256\.\.256\]\n)")) << out;
  EXPECT_TRUE(has(out, R"(\n  #00 entry=dispatch@0x14000 llar_pc=0x14000 lr=0x00A10 rc0=0 \| n=1\n)")) << out;
  // The frame rows were taken: the next report has none.
  EXPECT_FALSE(has(frame_report(), R"(\[SPU-MOD\])"));
}

TEST_F(SpuImageTime, OutsideASpanDmaGoesToTheImageOfItsPc) {
  prof_on();
  // The span covers 0x6000 to 0x7FFF, so pc 0x6100 belongs to image 5 although the overlay would
  // otherwise claim it.
  ctx_->spans[0] = {0x6000, 0x2000, 0, 5, 2, 0};
  ctx_->pc = 0x6100;
  dma(0x21, 512);   // put with fence: the put family
  // 0x42 is 0x40 with a modifier bit set and still counts as a get.
  dma(0x42, 128);
  atomic(0xD0);
  ctx_->pc = 0x0100;  // the context's own image
  dma(0x40, 64);
  const std::string out = frame_report();
  // With no span open there is no time and no job, only traffic. Image 5 with 640 bytes is listed
  // directly ahead of image 1 with 64.
  EXPECT_TRUE(has(out, R"(\n\[SPU-MOD\]   img=5   \(spu_0003  \): t=0\.000s \(  0\.0%\) \| jobs=0      \| llar=1       putllc=0      \| dma get=  0\.00MB put=  0\.00MB\n\[SPU-MOD\]   img=1 )")) << out;
  const spu_mod_rows rows = edge_prof_total_rows();
  EXPECT_EQ(rows.row[4].put_bytes, 512u);
  EXPECT_EQ(rows.row[4].get_bytes, 128u);
  EXPECT_EQ(rows.row[4].llar, 1u);
  EXPECT_EQ(rows.row[0].get_bytes, 64u);
}

// Calls the formatter with rows filled by hand, so no clock is involved and the whole text can be
// compared. Rows come by falling time, and the percentage is the share of the tracked sum: 3 s of
// 4 s is 75.0%.
TEST_F(SpuImageTime, ModReportSortsRowsAndListsOtherIds) {
  spu_mod_rows rows{};
  // The values are time in ns, jobs, GETLLARs, PUTLLCs, get bytes and put bytes.
  rows.row[2] = {1000000000, 3, 0, 0, 0, 0};          // image 3, 1 s
  rows.row[9] = {3000000000, 1, 2, 0, 1 << 20, 0};    // other, 3 s
  rows.row[7] = {0, 0, 5, 0, 0, 0};                   // 205: no time, 5 GETLLARs
  rows.row[8] = {0, 0, 0, 0, 0, 1 << 20};             // 206: no time, 1 MiB put: before 205
  rows.other_ids[0] = 6;
  rows.other_ids[1] = 300;
  rows.n_other = 2;
  testing::internal::CaptureStderr();
  // With zero frames and seconds the heading leaves out the part in brackets that frame reports
  // carry.
  spu_mod_report("SPU-MOD-TOTAL", rows, 0, 0);
  spu_mod_report("SPU-MOD", spu_mod_rows{}, 20, 1.0);  // nothing to show: no line
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out,
            "[SPU-MOD-TOTAL] tracked=4.000s | llar=7 putllc=0 | dma get=1.0MB put=1.0MB\n"
            "[SPU-MOD-TOTAL]   img=*   (other     ): t=3.000s ( 75.0%) | jobs=1      | llar=2       putllc=0      | dma get=  1.00MB put=  0.00MB [ids:6,300]\n"
            "[SPU-MOD-TOTAL]   img=3   (spu_0001  ): t=1.000s ( 25.0%) | jobs=3      | llar=0       putllc=0      | dma get=  0.00MB put=  0.00MB\n"
            "[SPU-MOD-TOTAL]   img=206 (jobmod_206): t=0.000s (  0.0%) | jobs=0      | llar=0       putllc=0      | dma get=  0.00MB put=  1.00MB\n"
            "[SPU-MOD-TOTAL]   img=205 (jobmod_205): t=0.000s (  0.0%) | jobs=0      | llar=5       putllc=0      | dma get=  0.00MB put=  0.00MB\n");
}

TEST_F(SpuImageTime, OtherImagesAreListedById) {
  prof_on();
  // Neither 6 nor 300 has a row of its own. The repeated 6 counts as a third job but is listed
  // once, so the ids stand in the order they first appeared.
  for (i32 image : {6, 300, 6}) {
    edge_prof_span_begin(image);
    edge_prof_span_end();
  }
  const spu_mod_rows rows = edge_prof_total_rows();
  EXPECT_EQ(rows.row[9].jobs, 3u);
  ASSERT_EQ(rows.n_other, 2u);
  EXPECT_EQ(rows.other_ids[0], 6);
  EXPECT_EQ(rows.other_ids[1], 300);
  EXPECT_TRUE(has(frame_report(), R"(\n\[SPU-MOD\]   img=\*   \(other     \): .* \[ids:6,300\]\n)"));
}

TEST_F(SpuImageTime, TransitionLinesAreCappedWhileCountsGoOn) {
  prof_on();
  ctx_->spans[0] = {0x8000, 0x1000, 0, 3, 2, 0};  // image 3 resident at 0x8000
  testing::internal::CaptureStderr();
  edge_prof_span_begin(PM_IMAGE);
  // Twenty rounds go past the limit of 16 printed lines. The drain in each round returns to the
  // module, which makes the next dispatch a new switch from 1 to 3.
  for (u32 i = 0; i < 20; ++i) {
    dispatch(0x8000, 0x0A40);
    drain(0x0A40);
  }
  edge_prof_span_end();
  const std::string out = testing::internal::GetCapturedStderr();
  u32 lines = 0;
  for (size_t at = out.find("[EDGE-DIAG-TRANS]"); at != std::string::npos; at = out.find("[EDGE-DIAG-TRANS]", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 16u) << out;
  // The line names image 3 as the target while ovl= still shows the context's overlay; act_ret and
  // in_edge are zero because no EDGE job is active.
  EXPECT_TRUE(has(out, R"(^\[EDGE-DIAG-TRANS\] spu=2 src=dispatch 1->3 pc=0x08000 lr=0x00A40 act_ret=0x00000 in_edge=0 just_ended=0 ovl=204\n)")) << out;
  const edge_diag_totals d = edge_prof_diag_totals();
  // Equal transitions share one entry, whose count goes on after the printing has stopped.
  ASSERT_EQ(d.n_trans, 1u);
  EXPECT_EQ(d.trans[0].image, 3);
  EXPECT_EQ(d.trans[0].count, 20u);
  EXPECT_EQ(d.trans[0].act_ret_count, 0u);
  EXPECT_EQ(edge_prof_total_rows().row[2].jobs, 20u) << "each call from the module into image 3 is a job";
}

// A job is active from a dispatch to EDGE_JOB_ENTRY until a drain at the link given there.
// Entering image 204 after that at another address is reported as a re-entry.
TEST_F(SpuImageTime, ReentryIntoTheJobAfterItEnded) {
  prof_on();
  testing::internal::CaptureStderr();
  edge_prof_span_begin(PM_IMAGE);
  dispatch(EDGE_JOB_ENTRY, JOB_RET);    // the job starts: counted, nothing printed
  EXPECT_EQ(edge_prof_active(), 1);
  drain(JOB_RET);                       // and ends
  EXPECT_EQ(edge_prof_active(), 0);
  dispatch(JOB_PC, 0x0B10);             // image 204 again, not at its entry
  edge_prof_span_end();
  const std::string out = testing::internal::GetCapturedStderr();
  // last_ret is the ended job's return address, JOB_RET, and act_ret is zero since none is active.
  // The time since the end varies, so the pattern takes any number.
  EXPECT_TRUE(has(out, R"(^\[EDGE-DIAG-REENTER\] spu=2 src=dispatch 1->204 pc=0x14000 lr=0x00B10 last_ret=0x00B00 act_ret=0x00000 dt=[0-9]+us\n)")) << out;
  EXPECT_TRUE(has(out, R"(\n\[EDGE-DIAG-TRANS\] spu=2 src=dispatch 1->204 pc=0x14000 lr=0x00B10 act_ret=0x00000 in_edge=0 just_ended=1 ovl=204\n$)")) << out;
  EXPECT_EQ(out.find("pc=0x135B8"), std::string::npos) << out;
  const edge_diag_totals d = edge_prof_diag_totals();
  EXPECT_EQ(d.dispatch_135b8, 1u);
  EXPECT_EQ(d.dispatch_other, 1u);
  EXPECT_EQ(d.reenter_after_end, 1u);
  // The start at the job's entry is recorded as a transition too, although no line was printed for
  // it.
  EXPECT_EQ(d.n_trans, 2u);

  // The exit report puts the SPU-MOD totals and the summary before the job totals.
  testing::internal::CaptureStderr();
  edge_prof_report_total();
  const std::string total = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has(total, R"(^\[SPU-MOD-TOTAL\] tracked=[0-9.]+s \| llar=0 putllc=0 \| dma get=0\.0MB put=0\.0MB\n)")) << total;
  // Each of the two transitions happened once, so the pattern leaves their pcs open and does not
  // fix which comes first.
  EXPECT_TRUE(has(total, R"(\n\[EDGE-DIAG-SUMMARY\] top transitions to 204/3 \(2\):\n  #00 img=204 src=dispatch pc=0x.*\n  #01 img=204 .*\n\[EDGE-PROF-TOTAL\] jobs=1 )")) << total;
}

TEST_F(SpuImageTime, FrameTickReportsEveryTwentiethFrame) {
  prof_on();
  testing::internal::CaptureStderr();
  for (u32 i = 0; i < 19; ++i) edge_prof_frame_tick();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  // The ticks run on from the 19 above: the first of these is the 20th and prints, the last is the
  // 40th and prints again, which gives exactly two lines. With nothing counted, no SPU-MOD lines
  // follow.
  for (u32 i = 0; i < 21; ++i) edge_prof_frame_tick();
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has(out, R"(^\[EDGE-PROF\] jobs=0 \(0\.0/f\) \| t=0\.000s \(0% SPU, 0\.00ms/f, wall=[0-9.]+s\) \| avg v=0 \(act=0\) idx=0->0 \| dma g=0\(0\.0MB\) p=0\(0\.0MB\) jts=0 \| atom llar=0 ok=0 fail=0 ring=0\.0MB\n\[EDGE-PROF\] jobs=0 [^\n]*\n$)")) << out;
}

// The workers' policy-module runs are the spans: with the probe on, each run is a job of
// the module's image (here an "other" one).
class SpuImageTimeWorkers : public SpursTest {
 protected:
  // The fake module is registered after the registry has been reset, so that its registration
  // stands during the test.
  void SetUp() override {
    SpursTest::SetUp();
    spu_workload_reset_for_tests();
    spu_registry_reset();
    spu_run_reset_for_tests();
    register_fake_pm();
    reset_fake_pm();
    edge_prof_reset_for_tests();
  }
  void TearDown() override {
    for (const char* name : {"EDGE_PROF", "SPURS_IDLE_PROBE", "HALYARD_SPURS_WORKER_WAKE"}) host_env_unset(name);
    edge_prof_reset_for_tests();
    SpursTest::TearDown();
    spu_workload_reset_for_tests();
  }
};

TEST_F(SpuImageTimeWorkers, PolicyModuleRunsAreSpans) {
  host_env_set("EDGE_PROF", "1");
  host_env_set("HALYARD_SPURS_WORKER_WAKE", "1");
  host_env_set("SPURS_IDLE_PROBE", "0");
  testing::internal::CaptureStderr();
  edge_prof_init();
  testing::internal::GetCapturedStderr();
  spurs_kernel_reset();
  g_pm_mode = static_cast<int>(pm_mode::poll_exit);
  instance(0, 1);
  ASSERT_EQ(add(t_spurs(0)), 0u);
  for (u32 runs = 1; runs <= 2; runs++) {
    // A ready count of 1 gets the workload run. The loop below waits for the module's own run
    // counter, and only then does the count go back to 0 for the next round.
    ASSERT_EQ(spurs_call("cellSpursReadyCountStore", {t_spurs(0), 0, 1}), 0u);
    while (g_pm_seen.runs.load() < runs) host_sleep_ms(1);
    ASSERT_EQ(spurs_call("cellSpursReadyCountStore", {t_spurs(0), 0, 0}), 0u);
  }
  ASSERT_EQ(spurs_call("cellSpursShutdownWorkload", {t_spurs(0), 0}), 0u);
  ASSERT_EQ(spurs_call("cellSpursWaitForWorkloadShutdown", {t_spurs(0), 0}), 0u);
  ASSERT_EQ(spurs_call("cellSpursFinalize", {t_spurs(0)}), 0u);
  // The second run began after the first one's span had ended.
  const spu_mod_rows rows = edge_prof_total_rows();
  EXPECT_GE(rows.row[9].jobs, 1u);
  ASSERT_GE(rows.n_other, 1u);
  // The fake module's image has no row of its own, so its runs land in row 9 and its id is the
  // first one listed.
  EXPECT_EQ(rows.other_ids[0], T_PM_IMAGE);
}

}  // namespace
