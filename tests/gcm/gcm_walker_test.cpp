// The command-buffer walker driven through guest memory as the game drives it: ring
// fixtures written by tools/fixtures/gcm_rings.py (one of them also assembled by the
// powerpc64 assembler) placed at their IO offsets, put stored, one drain, and the trace
// of methods, 2D methods, back-end flushes and the walker's state compared whole.
#include <cstring>

#include "gcm/gcm_reports.h"
#include "hle/hle.h"
#include "host/host.h"
#include "ppu/ftrace.h"
#include "ppu/store_protocol.h"
#include "rsx_recorder.h"
#include "walker_test_util.h"

namespace {

// The summary line the kit prints after a drain (get and its published word agree).
std::string S(const char* stop, u32 get, u32 backjumps = 0, u32 flips = 0, u32 executed = 0, u32 display = 0,
              u32 queued = 0, u32 published = 0, u32 ref = 0, u32 user = 0) {
  char line[240];
  std::snprintf(line, sizeof line,
                "stop=%s get=0x%08X word=0x%08X backjumps=%u flips=%u/%u display=%u refs=%u/%u ref=0x%X user=0x%X", stop,
                get, get, backjumps, flips, executed, display, queued, published, ref, user);
  return line;
}

struct ring_case {
  const char* ring;
  std::vector<std::string> trace;
};

const ring_case k_cases[] = {
    {"wrap_jump",
     {"prefilter 0x0314 n=1", "method 0x0314 0x00000002", "prefilter 0x0310 n=1", "method 0x0310 0x00000001",
      S("caught-up", WT_BASE + 8, 1)}},
    {"wrap_jump_old",
     {"prefilter 0x0314 n=1", "method 0x0314 0x00000002", "prefilter 0x0310 n=1", "method 0x0310 0x00000001",
      S("caught-up", WT_BASE + 8, 1)}},
    // Fewer than 0x10000 bytes behind a marker end the drain; more do not.
    {"flip_short", {"method 0x1D8C 0xFFFFFF00", S("flip", WT_BASE + 4, 0, 1, 1, 5)}},
    {"flip_long",
     {"method 0x1D8C 0xFFFFFF00", "prefilter 0x0310 n=1", "method 0x0310 0x00000001",
      S("caught-up", WT_BASE + 0x1000C, 0, 1, 1, 5)}},
    // 0xFEAD0207: an immediate flip of buffer 7, no executed marker.
    {"flip_immediate", {"method 0x1D8C 0xFFFFFF00", S("flip", WT_BASE + 4, 0, 1, 0, 7)}},
    {"count_zero", {"prefilter 0x0314 n=1", "method 0x0314 0x00000003", S("caught-up", WT_BASE + 12)}},
    // Each incrementing header is offered to the prefilter, which issues the pending draw.
    {"two_draws",
     {"prefilter 0x1814 n=1", "method 0x1814 0x02000000", "prefilter 0x1814 n=1", "method 0x1814 0x02000003",
      S("caught-up", WT_BASE + 16)}},
    {"one_header_draws", {"method 0x1814 0x02000000", "method 0x1814 0x02000003", S("caught-up", WT_BASE + 12)}},
    {"program_run", {"prefilter 0x0B80 n=4 taken", S("caught-up", WT_BASE + 20)}},
    // The run crosses into unmapped IO page 3: word by word, get past the whole run.
    {"cross_page", {"method 0x0310 0x00000001", S("caught-up", 0x0030000C)}},
    // One return level: the second call's return address wins.
    {"nested_calls",
     {"prefilter 0x0310 n=1", "method 0x0310 0x00000002", "prefilter 0x0314 n=1", "method 0x0314 0x00000003",
      "prefilter 0x0318 n=1", "method 0x0318 0x00000004", S("caught-up", WT_BASE + 12, 1)}},
    {"oracle_nested_calls",
     {"prefilter 0x0310 n=1", "method 0x0310 0x00000002", "prefilter 0x0314 n=1", "method 0x0314 0x00000003",
      "prefilter 0x0318 n=1", "method 0x0318 0x00000004", S("caught-up", WT_BASE + 12, 1)}},
    {"return_empty", {S("caught-up", 0)}},
    // A channel-semaphore release on subchannel 3: flush, then label 1 (offset 0x10).
    {"sema_subch3", {"flush", S("caught-up", WT_BASE + 16), "label 1=0x00000077"}},
    // An unmet acquire passes at once without GCM_SEMA_ACQUIRE.
    {"sema_acquire", {"prefilter 0x0310 n=1", "method 0x0310 0x00000001", S("caught-up", WT_BASE + 24)}},
    {"report_unmapped",
     {"prefilter 0x01A8 n=1", "method 0x01A8 0xBAD68000", "prefilter 0x1800 n=1", "method 0x1800 0x01500000",
      S("caught-up", WT_BASE + 16)}},
    {"unknown_word", {"prefilter 0x0310 n=1", "method 0x0310 0x00000001", S("caught-up", WT_BASE + 12)}},
    {"unmapped_jump", {"prefilter 0x0310 n=1", "method 0x0310 0x00000001", S("unmapped-JUMP", WT_BASE + 0x40)}},
    {"unmapped_call", {"prefilter 0x0310 n=1", "method 0x0310 0x00000001", S("unmapped-CALL", WT_BASE + 0x40)}},
    // No mapping at get: skip to put, the executed markers catch up with the written ones.
    {"no_io_mapping", {S("no-io-mapping", WT_BASE, 0, 0, WT_WRITTEN_MARKERS)}},
    {"subch_2d", {"2d sub=6 0x0300 0x0000000A", "prefilter 0x0304 n=1", "method 0x0304 0x0000000B",
                  S("caught-up", WT_BASE + 16)}},
    // Subchannel 7: an immediate flip of buffer 3, a fence (released at once: nothing
    // queued), a user command delivered to the kernel side; all also reach the 2D engines.
    {"subch7",
     {"2d sub=7 0x0920 0x00000003", "2d sub=7 0x0B04 0x0000F00D", "2d sub=7 0x0B00 0x0000C0DE",
      S("caught-up", WT_BASE + 24, 0, 1, 0, 3, 0, 0, 0, 0xF00D)}},
};

class Walker : public WalkerTest, public ::testing::WithParamInterface<ring_case> {};

TEST_P(Walker, DrainTraceMatches) {
  const ring_case& c = GetParam();
  place(c.ring);
  drain();
  EXPECT_EQ(take(), c.trace);
}

INSTANTIATE_TEST_SUITE_P(Rings, Walker, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<ring_case>& info) { return std::string(info.param.ring); });

TEST_F(WalkerTest, AssembledOracleHasTheFixtureScriptsBytes) {
  EXPECT_EQ(wt_load_ring("oracle_nested_calls").bytes, wt_load_ring("nested_calls").bytes);
}

TEST_F(WalkerTest, CaughtUpStillPublishesGetAndOneReference) {
  place("caught_up");
  gcm2d_refq_drain(5, 0);
  gcm2d_refq_drain(6, 0);
  kit_write32(gcm_base() + GCM_GET_OFFSET, 0xDEAD);
  drain();
  EXPECT_EQ(take(), (std::vector<std::string>{S("caught-up", WT_BASE, 0, 0, 0, 0, 2, 1, 5)}));
}

TEST_F(WalkerTest, NothingRunsBeforeGcmIsSetUp) {
  place("wrap_jump");
  g_gcm.default_context = 0;
  drain();
  EXPECT_EQ(g_gcm_walk.last_stop, GCM_STOP_NONE);
  EXPECT_EQ(g_gcm_walker.get.load(), WT_BASE + 0x40);
  EXPECT_EQ(take().size(), 1u);  // the summary only
}

TEST_F(WalkerTest, UserCommandWaitsForTheReferencesQueuedBeforeIt) {
  g_gcm_handlers.user_opd.store(0x00220020);
  place("ref_then_usercmd");
  drain();
  // One publication per drain: reference 1 is visible, the command waits for 2.
  EXPECT_EQ(kit_read32(gcm_base() + GCM_REF_OFFSET), 1u);
  EXPECT_EQ(g_gcm_flip.pending_user_command.load(), 0u);
  EXPECT_EQ(kit_read32(gcm_base() + GCM_DRIVER_INFO_OFFSET + GCM_DRIVER_INFO_USER_COMMAND), 0xC0DEu);
  g_wt_now += 1000000;
  cellGcm_ref_publish(false, false);
  EXPECT_EQ(kit_read32(gcm_base() + GCM_REF_OFFSET), 2u);
  EXPECT_EQ(g_gcm_flip.pending_user_command.load(), 0xC0DEull | 1ull << 32);
  g_gcm_handlers.user_opd.store(0);
}

TEST_F(WalkerTest, ParkedWalkerResyncsOnlyAfterTheGraceAndAnyChangeRestartsIt) {
  place("park");
  drain();
  EXPECT_EQ(g_gcm_walk.last_stop, GCM_STOP_PARKED);
  g_wt_now += 49 * 1000000ull;
  drain();
  EXPECT_EQ(g_gcm_walker.get.load(), WT_BASE);
  // put moves: a new record, the grace starts again.
  vm_store32_hle(gcm_base() + GCM_PUT_OFFSET, WT_BASE + 8);
  g_wt_now += 10 * 1000000ull;
  drain();
  EXPECT_EQ(g_gcm_walker.get.load(), WT_BASE);
  g_wt_now += 49 * 1000000ull;
  drain();
  EXPECT_EQ(g_gcm_walker.get.load(), WT_BASE);
  g_wt_now += 1 * 1000000ull;
  drain();
  EXPECT_EQ(g_gcm_walk.last_stop, GCM_STOP_PARKED);
  EXPECT_EQ(g_gcm_walker.get.load(), WT_BASE + 8);
}

TEST_F(WalkerTest, SemaphoreAcquireWaitsWithTheSwitchAndGivesUpAtItsLimit) {
  host_env_set("GCM_SEMA_ACQUIRE", "1");
  host_env_set("GCM_SEMA_ACQUIRE_MS", "5");
  gcm_walker_test_reset();
  g_gcm_walker_targets = {wt_method, wt_prefilter, wt_method_2d, wt_reference};
  place("sema_acquire");
  drain();
  EXPECT_EQ(g_gcm_walk.last_stop, GCM_STOP_SEMAPHORE);
  EXPECT_EQ(g_gcm_walker.get.load(), WT_BASE + 8);  // on the acquire header
  g_wt_now += 4 * 1000000ull;
  drain();
  EXPECT_EQ(g_gcm_walk.last_stop, GCM_STOP_SEMAPHORE);
  g_wt_now += 1 * 1000000ull;
  drain();
  EXPECT_EQ(g_gcm_walk.last_stop, GCM_STOP_CAUGHT_UP);
  // Met at once: label 2 holds the awaited value.
  place("sema_acquire");
  kit_write32(gcm_base() + 0x20, 5);
  drain();
  EXPECT_EQ(g_gcm_walk.last_stop, GCM_STOP_CAUGHT_UP);
  host_env_unset("GCM_SEMA_ACQUIRE");
  host_env_unset("GCM_SEMA_ACQUIRE_MS");
}

// GET_REPORT waits while SPURS says a task is signalled, up to GCM_REPORT_SPU_HOLD_MS.
u32 g_busy_tasks = 0;
TEST_F(WalkerTest, ReportHoldWaitsForSignalledTasksUpToItsLimit) {
  host_env_set("GCM_REPORT_SPU_HOLD_MS", "5");
  gcm_walker_test_reset();
  g_gcm_walker_targets = {wt_method, wt_prefilter, wt_method_2d, wt_reference};
  g_gcm_hooks.signalled_task = [](u32* taskset, u32* task) {
    *taskset = 0x1234;
    *task = 2;
    return g_busy_tasks;
  };
  struct step {
    u32 busy;
    u32 advance_ms;
    gcm_stop stop;
    u32 get;
  };
  // Held while busy; released once no task is signalled; given up after 5 ms.
  const step k_steps[] = {
      {1, 0, GCM_STOP_REPORT_HOLD, WT_BASE}, {1, 4, GCM_STOP_REPORT_HOLD, WT_BASE}, {0, 0, GCM_STOP_CAUGHT_UP, WT_BASE + 16},
  };
  place("two_reports");
  for (const step& st : k_steps) {
    g_busy_tasks = st.busy;
    g_wt_now += st.advance_ms * 1000000ull;
    drain();
    EXPECT_EQ(g_gcm_walk.last_stop, st.stop);
    EXPECT_EQ(g_gcm_walker.get.load(), st.get);
  }
  place("two_reports");
  g_busy_tasks = 1;
  drain();
  EXPECT_EQ(g_gcm_walk.last_stop, GCM_STOP_REPORT_HOLD);
  g_wt_now += 5 * 1000000ull;
  drain();
  EXPECT_EQ(g_gcm_walk.last_stop, GCM_STOP_REPORT_HOLD);  // the second report holds afresh
  EXPECT_EQ(g_gcm_walker.get.load(), WT_BASE + 8);
  EXPECT_EQ(g_gcm_walk.hold.given_up, 1u);
  g_gcm_hooks.signalled_task = nullptr;
  host_env_unset("GCM_REPORT_SPU_HOLD_MS");
}

TEST_F(WalkerTest, ReportsIntoMainMemoryAndTheHostTableAreStrictlyIncreasing) {
  place("report_main");
  drain();
  const u32 slot = GT_IO + 0x800;
  EXPECT_EQ(kit_read32(slot + 0), static_cast<u32>(WT_T0 >> 32));
  EXPECT_EQ(kit_read32(slot + 4), static_cast<u32>(WT_T0));
  EXPECT_EQ(kit_read32(slot + 8), 0xFFFFu);
  EXPECT_EQ(kit_read32(slot + 12), 0u);
  g_gcm.report_context = GCM_REPORT_CONTEXT_LOCAL;
  place("two_reports");  // the clock does not move between the two
  drain();
  EXPECT_EQ(g_gcm_reports[0].timestamp.load(), WT_T0 + 1);
  EXPECT_EQ(g_gcm_reports[0].value.load(), 0xFFFFu);
  EXPECT_EQ(g_gcm_reports[1].timestamp.load(), WT_T0 + 2);
  EXPECT_EQ(g_gcm_reports[1].value.load(), 0u);
}

TEST_F(WalkerTest, CirclingRingResyncsAfterFourFullBudgets) {
  // IO pages 3-6 mapped too, a zero ring of 7 MiB that jumps back to its start.
  ASSERT_EQ(cellGcmMapEaIoAddress(GT_IO + WT_IO_SIZE, WT_IO_SIZE, 0x400000), 0u);
  std::memset(vm_base + GT_IO + WT_IO_SIZE, 0, 0x400000);
  kit_write32(GT_IO + 0x6FFFF8, 0x20000000);
  cellGcm_syscall_set_fifo(0x006FFFFC, 0);
  for (int i = 1; i <= 3; i++) {
    drain();
    EXPECT_EQ(g_gcm_walk.last_stop, GCM_STOP_BUDGET) << "drain " << i;
    EXPECT_NE(g_gcm_walker.get.load(), 0x006FFFFCu);
  }
  drain();
  EXPECT_EQ(g_gcm_walk.last_stop, GCM_STOP_BUDGET);
  EXPECT_EQ(g_gcm_walker.get.load(), 0x006FFFFCu);
}

TEST_F(WalkerTest, TitleRingIsRecycledOnceItsLatchIsSet) {
  const u32 begin = gcm_load32(context), end = gcm_load32(context + 4);
  cellGcm_syscall_set_fifo(WT_BASE, WT_BASE);
  // Near the end, get at put, but the latch is not set yet: nothing happens.
  kit_write32(context + 8, end - 0x10);
  drain();
  EXPECT_EQ(g_gcm_walk.back_jumps.load(), 0u);
  // current past end sets the latch: the jump at end, current at begin, put and get at its IO offset.
  kit_write32(context + 8, end + 4);
  drain();
  EXPECT_EQ(g_gcm_walk.back_jumps.load(), 1u);
  EXPECT_EQ(kit_read32(end), 0x20000000u);
  EXPECT_EQ(kit_read32(context + 8), begin);
  EXPECT_EQ(kit_read32(gcm_base() + GCM_PUT_OFFSET), 0u);
  EXPECT_EQ(g_gcm_walker.get.load(), 0u);
}

// Rings reaching the real method state with a recording back end.
TEST_F(WalkerTest, RingsReachTheMethodStateAsDrawsClearsAndFlushes) {
  struct draws_case {
    const char* ring;
    std::vector<std::string> draws;
  };
  const draws_case k_draws[] = {
      {"begin_two_draws", {"draw_arrays prim=5 first=0 count=3", "draw_arrays prim=5 first=3 count=3"}},
      {"begin_one_header_draws", {"draw_arrays prim=5 first=0 count=6"}},
      {"clear_then_reference", {"clear mask=0xF3 colour=0xFF336699 depth=1.000000 stencil=7", "flush"}},
  };
  const std::vector<std::string> k_pushes = {"set_render_target", "viewport",    "set_blend",  "set_depth_stencil",
                                             "colour_mask",       "alpha_test",  "set_shader", "set_vertex_attribs"};
  for (const draws_case& c : k_draws) {
    SCOPED_TRACE(c.ring);
    rsx_recorder rec;
    g_gcm_walker_targets = gcm_walker_real_targets();
    g_gcm_walk.state_reset_done = 0;
    rsx_set_backend(&rec.ops);
    place(c.ring);
    cellGcm_rsx_process_fifo();
    std::vector<std::string> want = c.draws[0].rfind("draw", 0) == 0 ? k_pushes : std::vector<std::string>{};
    want.insert(want.end(), c.draws.begin(), c.draws.end());
    EXPECT_EQ(rec.take(), want);
    EXPECT_EQ(g_gcm_walk.last_stop, GCM_STOP_CAUGHT_UP);
    rsx_set_backend(nullptr);
  }
}

// The span trace: a drain step (kind 7, 1 while an acquire waits), a flip word (kind 8,
// its buffer) and an acquire met after a wait (kind 5, offset and value).
TEST_F(WalkerTest, DrainsFlipWordsAndAcquireWaitsAreSpans) {
  const std::string path = kit_test_dir() + "/walker.ftrace";
  ps3_ftrace_reset();
  host_env_set("PS3_FTRACE", ("0:1000:" + path).c_str());
  host_env_set("PS3_FTRACE_MIN_US", "0");
  host_env_set("GCM_SEMA_ACQUIRE", "1");
  gcm_walker_test_reset();
  g_gcm_walker_targets = {wt_method, wt_prefilter, wt_method_2d, wt_reference};
  testing::internal::CaptureStdout();
  place("flip_short");
  drain();
  place("sema_acquire");
  drain();
  kit_write32(gcm_base() + 0x20, 5);
  drain();
  ps3_ftrace_write();
  testing::internal::GetCapturedStdout();
  std::vector<std::string> spans;
  if (std::FILE* f = host_fopen(path.c_str(), "rb")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      const std::string l(line);
      if (l.size() < 2 || l[1] != ' ' || (l[0] != '5' && l[0] != '7' && l[0] != '8')) continue;
      size_t end = 0;
      for (int field = 0; field < 4; field++) end = l.find(' ', end + 1);
      spans.push_back(l.substr(0, end));
    }
    std::fclose(f);
  }
  ps3_ftrace_reset();
  for (const char* name : {"PS3_FTRACE", "PS3_FTRACE_MIN_US", "GCM_SEMA_ACQUIRE"}) host_env_unset(name);
  // kind, slot, value and aux (hexadecimal)
  EXPECT_EQ(spans, (std::vector<std::string>{"8 0 5 0", "7 0 0 0", "7 0 1 0", "5 0 20 5", "7 0 0 0"}));
}

// ---- The resync and its rescue ----

TEST_F(WalkerTest, RescueDeliversReferencesAndUserCommandsAndLeavesTheStateAlone) {
  g_gcm_walker_targets = gcm_walker_real_targets();
  place("park_rescue");
  drain();
  static rsx_state before;
  std::memcpy(&before, &g_rsx_state, sizeof before);
  g_wt_now += 50 * 1000000ull;
  drain();
  EXPECT_EQ(g_gcm_walker.get.load(), WT_BASE + 28);
  EXPECT_EQ(std::memcmp(&before, &g_rsx_state, sizeof before), 0);
  EXPECT_EQ(g_gcm_fence.queued, 1u);
  EXPECT_EQ(kit_read32(gcm_base() + GCM_REF_OFFSET), 9u);
  EXPECT_EQ(kit_read32(gcm_base() + GCM_DRIVER_INFO_OFFSET + GCM_DRIVER_INFO_USER_COMMAND), 0x77u);
}

TEST_F(WalkerTest, RescueWritesSkippedLabelsOnTheScratchStateAndCountsMarkers) {
  place("park_rescue_labels");
  drain();
  g_wt_trace.clear();
  g_wt_now += 50 * 1000000ull;
  drain();
  const std::vector<std::string> trace = take();
  EXPECT_EQ(trace[0], "scratch 0x1D6C 0x00000040");
  EXPECT_EQ(trace[1], "scratch 0x1D74 0x00000066");
  EXPECT_EQ(label(3), 0x55u);
  EXPECT_EQ(g_gcm_flip.executed_markers.load(), 1u);
}

TEST_F(WalkerTest, ResyncLandsOnAnSpuPushbufferJustBeforePut) {
  cellGcm_spu_put_watch(GT_IO + WT_BASE + 0x100, 0x40);
  place("spu_landing");
  drain();
  EXPECT_EQ(g_gcm_walk.last_stop, GCM_STOP_UNMAPPED_JUMP);
  EXPECT_EQ(g_gcm_walker.get.load(), WT_BASE + 0x100);
}

TEST_F(WalkerTest, ResyncToIoZeroDoesNotScanPastIt) {
  place("resync_to_zero");
  drain();
  EXPECT_EQ(g_gcm_walker.get.load(), 0u);
  EXPECT_EQ(g_gcm_fence.queued, 0u);  // the reference after the jump lies past the target
}

// ---- The ring-full callback and the segment recycler ----

constexpr u32 TITLE_CTX = 0x00230000;
constexpr u32 RING = GT_IO + WT_BASE;

void title_context(u32 begin, u32 current) {
  kit_write32(TITLE_CTX + 0, begin);
  kit_write32(TITLE_CTX + 4, begin + 0x10000 - 4);
  kit_write32(TITLE_CTX + 8, current);
}

TEST_F(WalkerTest, RingFullCallbackEdges) {
  struct edge {
    const char* name;
    u32 context, begin, current;
    u32 current_after, put_after, sleeps;
  };
  const edge k_edges[] = {
      {"context 0", 0, RING, RING + 0x100, RING + 0x100, 0x1234, 0},
      {"begin not below current", TITLE_CTX, RING + 0x100, RING + 0x100, RING + 0x100, 0x1234, 0},
      {"unmapped begin", TITLE_CTX, 0x00300000, RING + 0x100, 0x00300000, 0x1234, 0},
      {"walker stalled", TITLE_CTX, RING, RING + 0x100, RING, WT_BASE, GCM_RECYCLE_STALL_SLEEPS},
  };
  for (const edge& e : k_edges) {
    SCOPED_TRACE(e.name);
    title_context(e.begin, e.current);
    kit_write32(gcm_base() + GCM_PUT_OFFSET, 0x1234);
    g_wt_sleeps = 0;
    cellGcm_fifo_recycle(e.context);
    EXPECT_EQ(kit_read32(TITLE_CTX + 8), e.current_after);
    EXPECT_EQ(kit_read32(gcm_base() + GCM_PUT_OFFSET), e.put_after);
    EXPECT_EQ(g_wt_sleeps, e.sleeps);
    EXPECT_EQ(g_gcm_walk.recycle_in_progress.load(), 0u);
  }
  EXPECT_EQ(kit_read32(RING + 0x100), 0x20000000u | WT_BASE);
}

TEST_F(WalkerTest, RingFullCallbackReturnsOnceTheWalkerJumpsBack) {
  title_context(RING, RING + 0x100);
  cellGcm_syscall_set_fifo(WT_BASE + 0x100, WT_BASE + 0x80);
  g_wt_on_sleep = [] { cellGcm_rsx_process_fifo(); };
  cellGcm_fifo_recycle(TITLE_CTX);
  EXPECT_EQ(g_wt_sleeps, 1u);
  EXPECT_EQ(g_gcm_walk.back_jumps.load(), 1u);
  EXPECT_EQ(g_gcm_walker.get.load(), WT_BASE);
  EXPECT_EQ(kit_read32(TITLE_CTX + 8), RING);
}

TEST_F(WalkerTest, SegmentRecyclerWrapsToTheRingStart) {
  g_gcm.segment_size = 0x1000;
  g_gcm.ring_base = GT_IO;
  g_gcm.ring_end = GT_IO + 0x10000;
  g_gcm_walker.get.store(0x8000);
  struct edge {
    u32 begin, next;
  };
  for (const edge& e : {edge{GT_IO, GT_IO + 0x1000}, edge{GT_IO + 0xF000, GT_IO}}) {
    kit_write32(context + 0, e.begin);
    kit_write32(context + 4, e.begin + 0xFFC);
    kit_write32(context + 8, e.begin + 0xF00);
    cellGcm_fifo_recycle(context);  // the default context in segment mode goes to the segment recycler
    EXPECT_EQ(kit_read32(e.begin + 0xF00), 0x20000000u | (e.next - GT_IO));
    EXPECT_EQ(kit_read32(gcm_base() + GCM_PUT_OFFSET), e.begin + 0xF00 - GT_IO);
    EXPECT_EQ(kit_read32(context + 0), e.next);
    EXPECT_EQ(kit_read32(context + 4), e.next + 0xFFC);
    EXPECT_EQ(kit_read32(context + 8), e.next);
  }
  EXPECT_EQ(g_wt_sleeps, 0u);
}

// The walker's registry rows name their handlers; a drain through the row is a drain.
TEST_F(WalkerTest, RegistryRowsReachTheWalker) {
  ppu_hle_reset();
  ppu_hle_init();
  u32 found = 0;
  for (u32 i = 0; i < ppu_hle_count(); i++) {
    const hle_main_row& row = ppu_hle_main_row(i);
    for (const char* name : {"cellGcm_rsx_process_fifo", "cellGcm_fifo_recycle", "cellGcm_gprof_take"}) {
      if (std::strcmp(row.name, name) != 0) continue;
      found++;
      EXPECT_NE(row.handler, hle_transitional) << name;
    }
  }
  EXPECT_EQ(found, 3u);
  place("wrap_jump");
  kit_write64(GT_STACK + HLE_TOC_SLOT, 0);
  ppu_context c = kit_stack_context(GT_STACK);
  ppu_hle_call(0x89626052, &c);
  EXPECT_EQ(g_gcm_walk.last_stop, GCM_STOP_CAUGHT_UP);
  ppu_hle_reset();
}

}  // namespace
