// Frame pacing on an injected clock and sleep: flips by marker and without, the
// marker writer's room and ring-recycling jump, adaptive pacing's grid, the flip calls'
// edge cases, the handler pump and the handler mask, reference publication and the
// fence ring's order of user commands.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gcm/gcm_internal.h"
#include "gcm/gcm_pacing.h"
#include "gcm/sys_rsx.h"
#include "gcm_test_util.h"
#include "host/host.h"
#include "ppu/guest_call.h"

namespace {

constexpr u32 CONTEXT_VAR = 0x00210000;
constexpr u32 VBLANK_OPD = 0x00220000;
constexpr u32 FLIP_OPD = 0x00220010;
constexpr u32 USER_OPD = 0x00220020;
constexpr u64 T0 = 5'000'000'000ull;  // the fake clock's start (ns)
constexpr u64 MS = 1'000'000ull;

// The fake clock and sleep: time moves only when a test (or a sleep) moves it.
std::atomic<u64> g_now{T0};
std::atomic<u32> g_sleeps{0};
u64 fake_ns() { return g_now.load(); }
u64 fake_us() { return g_now.load() / 1000; }
void fake_sleep(u32 ms) {
  g_sleeps.fetch_add(1);
  g_now.fetch_add(u64{ms} * MS);
}

// Handler calls as the guest caller sees them: OPD, first argument, calling thread.
struct handler_call {
  u32 opd;
  u64 arg;
  u64 thread;
};
std::mutex g_calls_mutex;
std::vector<handler_call> g_calls;
u64 record_call(u32 opd, u64 a1, u64, u64, u64, u64, u64, u64, u64) {
  std::lock_guard<std::mutex> hold(g_calls_mutex);
  g_calls.push_back({opd, a1, host_thread_id()});
  return 0;
}
std::vector<handler_call> calls() {
  std::lock_guard<std::mutex> hold(g_calls_mutex);
  return g_calls;
}
u32 count_calls(u32 opd) {
  u32 n = 0;
  for (const handler_call& c : calls()) n += c.opd == opd ? 1 : 0;
  return n;
}

// The switches start-up sets, with the handler thread off unless a test turns it on.
struct env_setting {
  const char* name;
  const char* value;  // null: unset
};
const env_setting k_defaults[] = {
    {"HALYARD_GCM_FLIP_PACING", "adaptive"}, {"GCM_PREPARE_FLIP_ONLY", "1"}, {"GCM_FLIPCB_ONTICK", "1"},
    {"GCM_HANDLER_THREAD", "0"},             {"HALYARD_GCM_PPU_PUT_KICK", "1"}, {"GCM_FLIP_NEEDS_FIFO", nullptr},
    {"QOPH_HANDLERFIX", nullptr},            {"PERF", "1"},                     {"GCM_FIFO_KICK", nullptr},
};

void apply(const env_setting& s) {
  if (s.value != nullptr) {
    host_env_set(s.name, s.value);
  } else {
    host_env_unset(s.name);
  }
}

class Pacing : public GcmTest {
 protected:
  void SetUp() override {
    GcmTest::SetUp();
    for (const env_setting& s : k_defaults) apply(s);
    restart();
  }
  void TearDown() override {
    gcm_test_reset();
    g_guest_caller = saved_caller_;
    for (const env_setting& s : k_defaults) host_env_unset(s.name);
    GcmTest::TearDown();
  }
  // Re-reads the switches and starts GCM afresh with a default context over a 1 MiB
  // command ring at IO offset 0 and two display buffers.
  void restart() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    gcm_test_reset();
    g_gt_alloc_cursor = GT_ALLOC;
    g_gcm_pacing_host.now_ns = fake_ns;
    g_gcm_pacing_host.now_us = fake_us;
    g_gcm_pacing_host.sleep_ms = fake_sleep;
    g_now.store(T0);
    g_sleeps.store(0);
    {
      std::lock_guard<std::mutex> hold(g_calls_mutex);
      g_calls.clear();
    }
    g_guest_caller = record_call;
    u32 result = 0;
    context_ = cellGcmSetupContext(CONTEXT_VAR, 0x100000, 0x100000, GT_IO, gt_alloc, gt_write32, &result);
    cellGcmSetDisplayBuffer(0, 0, 5120, 1280, 720);
    cellGcmSetDisplayBuffer(1, 0x400000, 5120, 1280, 720);
    for (u32 opd : {VBLANK_OPD, FLIP_OPD, USER_OPD}) kit_write_opd(opd, 0x00012000 + (opd & 0xFF), 0x38000);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
  }
  u32 current() const { return kit_read32(context_ + 8); }
  u32 end() const { return kit_read32(context_ + 4); }
  void set_current(u32 ea) { kit_write32(context_ + 8, ea); }
  // A marker flip as the game and the walker make it.
  void marker_flip(u32 id) {
    ASSERT_EQ(_cellGcmSetFlipCommand(context_, id), 0u);
    cellGcm_flip_marker_executed(id);
  }
  static u32 status() { return cellGcmGetFlipStatus(); }
  static void quiet(void (*fn)()) {
    testing::internal::CaptureStdout();
    fn();
    testing::internal::GetCapturedStdout();
  }

  u32 context_ = 0;
  guest_caller_fn saved_caller_ = g_guest_caller;
};

TEST_F(Pacing, TwoMarkersInOnePeriodCompleteOnePeriodApart) {
  marker_flip(0);
  EXPECT_EQ(g_gcm_flip.written_markers.load(), 1u);
  EXPECT_EQ(status(), 1u);
  cellGcmTickFlip();  // the first completion: at once, at now
  EXPECT_EQ(g_gcm_pacing.last_completion_ns, T0);
  cellGcm_pump_handlers();
  EXPECT_EQ(status(), 0u);
  marker_flip(1);
  g_now.store(T0 + 2 * MS);
  cellGcmTickFlip();  // inside the period: deferred
  EXPECT_EQ(g_gcm_pacing.last_completion_ns, T0);
  EXPECT_EQ(g_gcm_flip.completed, 1u);
  EXPECT_GE(g_gcm_pacing.deferred_flips.load(), 1u);
  g_now.store(T0 + GCM_FLIP_PERIOD_NS + 5 * MS);
  cellGcmTickFlip();  // due: on the grid, not at now
  EXPECT_EQ(g_gcm_pacing.last_completion_ns, T0 + 16'666'667);
  EXPECT_EQ(g_gcm_flip.completed, g_gcm_flip.requested);
  cellGcm_pump_handlers();
  EXPECT_EQ(status(), 0u);
  EXPECT_EQ(g_gcm_flip.seen_markers, 2u);
}

TEST_F(Pacing, TheGridRestartsAfterAPause) {
  const u64 last_flip_time = cellGcmGetLastFlipTime();
  marker_flip(0);
  cellGcmTickFlip();
  marker_flip(1);
  g_now.store(T0 + 40 * MS);
  cellGcmTickFlip();
  EXPECT_EQ(g_gcm_pacing.last_completion_ns, T0 + 40 * MS);
  // The last flip time of GetLastFlipTime belongs to the plain tick, not to the grid.
  EXPECT_EQ(cellGcmGetLastFlipTime(), last_flip_time);
}

TEST_F(Pacing, PlainTickCompletesMarkersThenImmediateFlips) {
  host_env_set("HALYARD_GCM_FLIP_PACING", "fixed");
  restart();
  cellGcmTickFlip();  // nothing waiting: nothing happens
  EXPECT_EQ(g_gcm_flip.pending_bits.load(), 0u);
  marker_flip(0);
  ASSERT_EQ(cellGcmSetFlipCommand(1), 0u);  // immediate as well
  g_now.store(T0 + 7 * MS);
  cellGcmTickFlip();  // the marker first
  EXPECT_EQ(g_gcm_flip.seen_markers, 1u);
  EXPECT_EQ(g_gcm_flip.immediate, 1u);
  EXPECT_EQ(cellGcmGetLastFlipTime(), (T0 + 7 * MS) / 1000);
  cellGcmTickFlip();  // then the immediate flip
  EXPECT_EQ(g_gcm_flip.immediate, 0u);
  EXPECT_EQ(g_gcm_flip.pending_bits.load() & 2, 2u);
  cellGcm_pump_handlers();
  EXPECT_EQ(status(), 0u);
}

// GCM_FLIP_BT=7: executor calls 2 to 12 each dump the chain and the breadcrumbs.
TEST_F(Pacing, FlipBacktraceDumpsTheCallsAroundTheChosenOne) {
  host_env_set("GCM_FLIP_BT", "7");
  restart();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 15; ++i) cellGcmSetFlipCommand(i & 1);
  std::string out = testing::internal::GetCapturedStderr();
  host_env_unset("GCM_FLIP_BT");
  for (int call = 1; call <= 15; ++call) {
    SCOPED_TRACE(call);
    const bool dumped = call >= 2 && call <= 12;
    const std::string tag = "flip#" + std::to_string(call);
    EXPECT_EQ(out.find("[CHAIN:" + tag + "]") != std::string::npos, dumped) << out;
    EXPECT_EQ(out.find("[BC:" + tag + "]:") != std::string::npos, dumped) << out;
  }
}

TEST_F(Pacing, MarkerRoomDecidesBetweenMarkerAndImmediateFlip) {
  struct room_case {
    u32 room;
    bool marker;
  };
  for (const room_case k : {room_case{4100, false}, room_case{4103, false}, room_case{4104, true}}) {
    restart();
    const u32 at = end() - k.room;
    set_current(at);
    kit_write32(at, 0);
    ASSERT_EQ(_cellGcmSetFlipCommand(context_, 1), 0u);
    EXPECT_EQ(kit_read32(at) == 0xFEAD0101, k.marker) << k.room;
    EXPECT_EQ(current(), k.marker ? at + 4 : at) << k.room;
    // Without a marker the flip is presented at once; with one the walker presents it.
    EXPECT_EQ(cellGcm_take_flip_pending(), k.marker ? 0u : 1u) << k.room;
    EXPECT_EQ(g_gcm_flip.immediate, k.marker ? 0u : 1u) << k.room;
    EXPECT_EQ(status(), 1u) << k.room;
  }
}

TEST_F(Pacing, MarkerRefusals) {
  // Unset buffer, bad id, null context: no marker, and the executor refuses the id.
  EXPECT_EQ(_cellGcmSetFlipCommand(context_, 2), GCM_ERROR_INVALID_VALUE);
  EXPECT_EQ(_cellGcmSetFlipCommand(context_, 8), GCM_ERROR_INVALID_VALUE);
  EXPECT_FALSE(cellGcm_write_flip_marker(0, 0));
  EXPECT_EQ(current(), GT_IO);
  // A current without an IO mapping writes nothing; the flip is immediate.
  set_current(0x00300000);
  kit_write32(context_ + 4, 0x00300000 + 0x10000);
  EXPECT_EQ(_cellGcmSetFlipCommand(context_, 0), 0u);
  EXPECT_EQ(kit_read32(0x00300000), 0u);
  EXPECT_EQ(g_gcm_flip.written_markers.load(), 0u);
  EXPECT_EQ(cellGcm_take_flip_pending(), 1u);
  EXPECT_EQ(g_gcm_flip.flip_request_count.load(), 1u);
}

TEST_F(Pacing, MarkerNearTheEndJumpsBackToBegin) {
  struct recycle_case {
    u32 get;
    bool jump;
  };
  for (const recycle_case k : {recycle_case{0x20000, true}, recycle_case{0x1FFFC, false}}) {
    restart();
    const u32 at = end() - 0x30000;
    set_current(at);
    g_gcm_walker.get.store(k.get);
    ASSERT_TRUE(cellGcm_write_flip_marker(context_, 0));
    EXPECT_EQ(kit_read32(at), 0xFEAD0100u);
    if (k.jump) {
      EXPECT_EQ(kit_read32(at + 4), 0x20000000u);  // a jump to begin's IO offset, 0
      EXPECT_EQ(current(), GT_IO);
    } else {
      EXPECT_EQ(current(), at + 4);
    }
  }
  // Far from the end there is no jump, however far get has run.
  restart();
  g_gcm_walker.get.store(0x80000);
  ASSERT_TRUE(cellGcm_write_flip_marker(context_, 0));
  EXPECT_EQ(current(), GT_IO + 4);
}

TEST_F(Pacing, WaitLabelFlipWritesTheAcquireAheadOfItsMarker) {
  ASSERT_EQ(_cellGcmSetFlipCommandWithWaitLabel(context_, 1, 3, 0x77), 0u);
  const u32 words[] = {0x00040064, 3 * 16, 0x00040068, 0x77, 0xFEAD0101};
  for (u32 i = 0; i < 5; i++) EXPECT_EQ(kit_read32(GT_IO + 4 * i), words[i]) << i;
  EXPECT_EQ(current(), GT_IO + 20);
  EXPECT_EQ(cellGcm_take_flip_pending(), 0u);
  // Without room the label is written at once and the flip is immediate.
  set_current(end() - 4119);
  ASSERT_EQ(_cellGcmSetFlipCommandWithWaitLabel(context_, 0, 4, 0x99), 0u);
  EXPECT_EQ(kit_read32(gcm_driver_area_base + 4 * 16), 0x99u);
  EXPECT_EQ(current(), end() - 4119);
  EXPECT_EQ(cellGcm_take_flip_pending(), 1u);
  EXPECT_EQ(cellGcmSetFlipCommandWithWaitLabel(0, 256, 1), GCM_ERROR_INVALID_VALUE);
}

TEST_F(Pacing, PrepareFlipWithTheDefaultSwitchesTouchesNoFlipState) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(cellGcmSetPrepareFlip(0, 1), 1u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[cellGcmSys] SetPrepareFlip(bufferId=1) [prepare-only]\n");
  EXPECT_EQ(status(), 0u);
  EXPECT_EQ(cellGcm_flip_request_count(), 0u);
  EXPECT_EQ(cellGcmGetCurrentDisplayBufferId(), 0u);
  EXPECT_EQ(cellGcmSetPrepareFlip(0, 5), GCM_ERROR_INVALID_VALUE);
  // With the switch off it flips at once and calls the flip handler with 0.
  host_env_set("GCM_PREPARE_FLIP_ONLY", "0");
  host_env_unset("GCM_FLIPCB_ONTICK");
  restart();
  cellGcmSetFlipHandler(FLIP_OPD);
  g_now.store(T0 + 3 * MS);
  testing::internal::CaptureStdout();
  EXPECT_EQ(cellGcmSetPrepareFlip(0, 1), 1u);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(cellGcmGetCurrentDisplayBufferId(), 1u);
  EXPECT_EQ(cellGcm_flip_request_count(), 1u);
  EXPECT_EQ(cellGcmGetLastFlipTime(), (T0 + 3 * MS) / 1000);
  ASSERT_EQ(count_calls(FLIP_OPD), 1u);
  EXPECT_EQ(calls()[0].arg, 0u);
}

TEST_F(Pacing, FlipImmediateWhileACompletionIsDueOnlyKicks) {
  cellGcm_fifo_kick_event();
  marker_flip(0);
  cellGcm_take_flip_pending();
  const u32 requests = cellGcm_flip_request_count();
  const u64 signals = g_gcm_pacing.kick_signals.load();
  EXPECT_EQ(cellGcmSetFlipImmediate(0), 0u);
  EXPECT_EQ(cellGcm_flip_request_count(), requests);
  EXPECT_EQ(cellGcm_take_flip_pending(), 0u);
  EXPECT_EQ(g_gcm_pacing.kick_signals.load(), signals + 1);
  // Another buffer is flipped through the executor, with its throttled line.
  testing::internal::CaptureStdout();
  EXPECT_EQ(cellGcmSetFlipImmediate(1), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[cellGcmSys] SetFlipImmediate(bufferId=1)\n");
  EXPECT_EQ(cellGcm_take_flip_pending(), 1u);
}

TEST_F(Pacing, FlipImmediateLogIsThrottled) {
  host_env_set("GCM_PREPARE_FLIP_ONLY", "0");  // every call flips, none only kicks
  restart();
  testing::internal::CaptureStdout();
  for (u32 i = 0; i < 5000; i++) cellGcmSetFlipImmediate(1);
  const std::string out = testing::internal::GetCapturedStdout();
  u32 lines = 0;
  for (char c : out) lines += c == '\n' ? 1 : 0;
  EXPECT_EQ(lines, 17u);  // the first 16 and the 5000th
  EXPECT_NE(out.find("SetFlipImmediate(bufferId=1) (throttling further logs)\n"), std::string::npos);
}

TEST_F(Pacing, WaitFlipGivesUpAfter64Sleeps) {
  cellGcmResetFlipStatus();  // waiting, with nothing that could complete it
  EXPECT_EQ(cellGcmSetWaitFlip(), 0u);
  EXPECT_EQ(g_sleeps.load(), 64u);
  EXPECT_EQ(status(), 1u);
  u32 sleeps = 0;
  cellGcm_gprof_take(nullptr, nullptr, nullptr, nullptr, &sleeps, nullptr, nullptr);
  EXPECT_EQ(sleeps, 65u);  // 64 sleeps and the status read above
  // With nothing waiting it returns at once.
  cellGcmSetFlipStatus(0);
  g_sleeps.store(0);
  cellGcmSetWaitFlip();
  EXPECT_EQ(g_sleeps.load(), 0u);
}

TEST_F(Pacing, VBlankCountAndTicks) {
  const u32 n = cellGcmGetVBlankCount();
  EXPECT_EQ(cellGcmGetVBlankCount(), n + 1);
  cellGcmTickVBlank();
  EXPECT_EQ(cellGcmGetVBlankCount(), n + 3);
  EXPECT_EQ(g_gcm_flip.pending_bits.load(), 1u);
  u32 vcount = 0;
  cellGcm_gprof_take(nullptr, nullptr, nullptr, &vcount, nullptr, nullptr, nullptr);
  cellGcm_gprof_take(nullptr, nullptr, nullptr, &vcount, nullptr, nullptr, nullptr);
  EXPECT_EQ(vcount, n + 4);  // read, not reset
}

TEST_F(Pacing, FlipHandlerRunsFromThePumpWhenTheTickOwnsIt) {
  struct ontick_case {
    const char* value;
    bool at_once;
  };
  for (const ontick_case k : {ontick_case{"0", false}, ontick_case{"1", false}, ontick_case{nullptr, true}}) {
    apply({"GCM_FLIPCB_ONTICK", k.value});
    restart();
    quiet([] { cellGcmSetFlipHandler(FLIP_OPD); });
    ASSERT_EQ(cellGcmSetFlipCommand(0), 0u);
    EXPECT_EQ(count_calls(FLIP_OPD), k.at_once ? 1u : 0u);
    cellGcmTickFlip();
    cellGcm_pump_handlers();
    const std::vector<handler_call> c = calls();
    ASSERT_EQ(c.size(), k.at_once ? 2u : 1u);
    EXPECT_EQ(c.back().arg, 1u);  // the pump's call after the completion
  }
}

TEST_F(Pacing, PumpRunsEachHandlerWithItsArgument) {
  quiet([] {
    cellGcmSetVBlankHandler(VBLANK_OPD);
    cellGcmSetUserHandler(USER_OPD);
  });
  cellGcm_pump_handlers();
  EXPECT_TRUE(calls().empty());  // nothing pending
  cellGcmTickVBlank();
  cellGcmQueueUserCommand(0x1234);
  cellGcm_pump_handlers();
  const std::vector<handler_call> c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].opd, VBLANK_OPD);
  EXPECT_EQ(c[0].arg, g_gcm_flip.vblank_count.load());
  EXPECT_EQ(c[1].opd, USER_OPD);
  EXPECT_EQ(c[1].arg, 0x1234u);
  EXPECT_EQ(g_gcm_flip.pending_user_command.load(), 0u);
  EXPECT_EQ(g_gcm_flip.last_user_command.load(), 0x1234u);
}

TEST_F(Pacing, HandlerFixRestoresAClobberedOpd) {
  host_env_set("QOPH_HANDLERFIX", "1");
  restart();
  quiet([] { cellGcmSetVBlankHandler(VBLANK_OPD); });
  const u32 code = kit_read32(VBLANK_OPD);
  kit_write32(VBLANK_OPD, 0);
  cellGcmTickVBlank();
  testing::internal::CaptureStderr();
  cellGcm_pump_handlers();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(kit_read32(VBLANK_OPD), code);
  EXPECT_NE(err.find("[HANDLERFIX] restored clobbered OPD 0x00220000 code=0x00012000\n"), std::string::npos) << err;
}

TEST_F(Pacing, HandlerMaskIsPublishedInTheDriverInformation) {
  const u32 word = gcm_driver_area_base + GCM_DRIVER_INFO_OFFSET + GCM_DRIVER_INFO_HANDLER_MASK;
  kit_write32(word, 0xDEAD);
  quiet([] { cellGcmSetFlipHandler(FLIP_OPD); });
  EXPECT_EQ(kit_read32(word), 0xDEADu);  // no driver area yet: the word is not the library's
  testing::internal::CaptureStderr();
  sys_rsx_create_isr_queue(0x10000000);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(kit_read32(word), 4u);  // written when the area is built
  struct mask_step {
    u32 (*set)(u32);
    u32 opd;
    u32 mask;
  };
  const mask_step steps[] = {{cellGcmSetVBlankHandler, VBLANK_OPD, 6},
                             {cellGcmSetUserHandler, USER_OPD, 0x86},
                             {cellGcmSetFlipHandler, 0, 0x82},
                             {cellGcmSetVBlankHandler, 0, 0x80},
                             {cellGcmSetUserHandler, 0, 0}};
  for (const mask_step& s : steps) {
    testing::internal::CaptureStdout();
    s.set(s.opd);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(kit_read32(word), s.mask);
    EXPECT_EQ(g_gcm_handlers.mask.load(), s.mask);
  }
}

TEST_F(Pacing, UserCommandDeliveryStoresTheArgument) {
  testing::internal::CaptureStderr();
  sys_rsx_create_isr_queue(0x10000000);
  sys_rsx_usercmd_deliver(0xABCD);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(kit_read32(gcm_driver_area_base + 0x322CC), 0xABCDu);
  EXPECT_NE(err.find("[usercmd] #1 arg=0x0000ABCD handlers=0x0"), std::string::npos) << err;
}

// ---- Reference values and user commands ------------------------------------------------

u32 ref_word() { return kit_read32(gcm_driver_area_base + GCM_REF_OFFSET); }

TEST_F(Pacing, ReferencesArePublishedOnePerMillisecondInOrder) {
  for (u32 v : {11u, 12u, 13u}) gcm2d_refq_drain(v, 0);
  cellGcm_ref_publish(false, false);
  EXPECT_EQ(ref_word(), 11u);
  g_now.store(T0 + MS - 1);
  cellGcm_ref_publish(false, false);
  EXPECT_EQ(ref_word(), 11u);  // too soon
  g_now.store(T0 + MS);
  cellGcm_ref_publish(false, false);
  EXPECT_EQ(ref_word(), 12u);
  g_now.store(T0 + 5 * MS);
  cellGcm_ref_on_poll();
  EXPECT_EQ(ref_word(), 13u);
  EXPECT_EQ(g_gcm_fence.published, 3u);
}

TEST_F(Pacing, AReferenceAfterAUserCommandReleaseWaitsThreeMilliseconds) {
  quiet([] { cellGcmSetUserHandler(USER_OPD); });
  gcm2d_refq_drain(1, 0);
  cellGcm_fence_push(0x500);  // behind reference 1
  gcm2d_refq_drain(2, 0);
  EXPECT_EQ(g_gcm_flip.pending_user_command.load(), 0u);
  cellGcm_ref_publish(false, false);  // publishes 1 and releases the command
  EXPECT_EQ(ref_word(), 1u);
  EXPECT_EQ(g_gcm_flip.pending_user_command.load(), 0x500u | (1ull << 32));
  for (const u64 at : {1 * MS, 2 * MS, 3 * MS - 1}) {
    g_now.store(T0 + at);
    cellGcm_ref_publish(false, false);
    EXPECT_EQ(ref_word(), 1u) << at;
  }
  g_now.store(T0 + 3 * MS);
  cellGcm_ref_publish(false, false);
  EXPECT_EQ(ref_word(), 2u);
}

TEST_F(Pacing, UserCommandsFollowTheReferencesQueuedBeforeThem) {
  quiet([] { cellGcmSetUserHandler(USER_OPD); });
  // On an empty queue a command is released at once.
  cellGcm_fence_push(0x10);
  EXPECT_EQ(g_gcm_flip.pending_user_command.load(), 0x10u | (1ull << 32));
  cellGcm_pump_handlers();
  // Behind two references: released only once both are in the reference word.
  gcm2d_refq_drain(7, 0);
  gcm2d_refq_drain(8, 0);
  cellGcm_fence_push(0x20);
  cellGcm_fence_push(0x21);
  cellGcm_pump_handlers();
  EXPECT_EQ(count_calls(USER_OPD), 1u);
  cellGcm_ref_publish(false, false);
  cellGcm_pump_handlers();
  EXPECT_EQ(count_calls(USER_OPD), 1u);
  g_now.store(T0 + MS);
  cellGcm_ref_publish(false, false);
  EXPECT_EQ(ref_word(), 8u);
  cellGcm_pump_handlers();  // the first, and the second that waited behind the same references
  const std::vector<handler_call> c = calls();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[1].arg, 0x20u);
  EXPECT_EQ(c[2].arg, 0x21u);
}

TEST_F(Pacing, FullQueuesDropOrReleaseTheirOldest) {
  // The 4097th reference drops the oldest, which releases the command waiting on it.
  gcm2d_refq_drain(0, 0);
  cellGcm_fence_push(0x99);  // seq 1: waits for the first value
  for (u32 v = 1; v < GCM_FENCE_VALUES; v++) gcm2d_refq_drain(v, 0);
  EXPECT_EQ(g_gcm_flip.pending_user_command.load(), 0u);
  testing::internal::CaptureStderr();
  gcm2d_refq_drain(4096, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[cellGcmSys] fence queue overflow -- oldest dropped\n"), std::string::npos);
  EXPECT_EQ(g_gcm_fence.published, 1u);
  EXPECT_EQ(g_gcm_fence.queued, 4097u);
  EXPECT_EQ(g_gcm_flip.pending_user_command.load(), 0x99u | (1ull << 32));
  cellGcm_ref_publish(false, false);
  EXPECT_EQ(ref_word(), 1u);  // value 0 was dropped unpublished

  // The 513th waiting command releases the oldest early.
  restart();
  gcm2d_refq_drain(1, 0);
  for (u32 i = 0; i < GCM_USER_COMMANDS; i++) cellGcm_fence_push(0x1000 + i);
  EXPECT_EQ(g_gcm_flip.pending_user_command.load(), 0u);
  cellGcm_fence_push(0x2000);
  EXPECT_EQ(g_gcm_flip.pending_user_command.load(), 0x1000u | (1ull << 32));
  EXPECT_EQ(g_gcm_fence.command_write - g_gcm_fence.command_read, GCM_USER_COMMANDS);
}

// ---- Kick ------------------------------------------------------------------------------

TEST_F(Pacing, PutStoresKickTheWaitOncePerIdlePeriod) {
  cellGcm_fifo_kick_event();
  for (int i = 0; i < 100; i++) cellGcm_put_on_store();
  EXPECT_EQ(g_gcm_pacing.ppu_put_kicks.load(), 100u);
  EXPECT_EQ(g_gcm_pacing.kick_signals.load(), 1u);
  cellGcm_fifo_kick_wait(1000);  // set: returns at once
  cellGcm_put_on_store();
  EXPECT_EQ(g_gcm_pacing.kick_signals.load(), 2u);
  cellGcm_fifo_kick_wait(1000);
  // An idle reference poll kicks too.
  cellGcm_ref_on_poll();
  EXPECT_EQ(g_gcm_pacing.kick_signals.load(), 3u);
  cellGcm_fifo_kick_wait(1000);
  // With GCM_FIFO_KICK=0 the wait is a sleep.
  host_env_set("GCM_FIFO_KICK", "0");
  restart();
  cellGcm_fifo_kick_wait(1);
  EXPECT_EQ(g_sleeps.load(), 1u);
}

TEST_F(Pacing, SyncedTakeWaitsForTheWalker) {
  ASSERT_EQ(cellGcmSetFlipCommand(0), 0u);
  kit_write32(gcm_driver_area_base + GCM_PUT_OFFSET, 0x40);
  EXPECT_EQ(cellGcm_take_flip_pending_synced(), 0u);
  kit_write32(gcm_driver_area_base + GCM_GET_OFFSET, 0x40);
  EXPECT_EQ(cellGcm_take_flip_pending_synced(), 1u);
  EXPECT_EQ(cellGcm_take_flip_pending(), 0u);
}

TEST_F(Pacing, DisplayQueries) {
  EXPECT_EQ(cellGcm_display_buffer_count(), 2u);
  EXPECT_EQ(cellGcmOffsetIsDisplay(0x400000), 1u);
  EXPECT_EQ(cellGcmOffsetIsDisplay(0x200000), 0u);
  ASSERT_EQ(cellGcmSetFlipCommand(1), 0u);
  u32 offset = 0, pitch = 0, height = 0;
  ASSERT_TRUE(cellGcm_current_scanout(&offset, &pitch, nullptr, &height));
  EXPECT_EQ(offset, 0x400000u);
  EXPECT_EQ(pitch, 5120u);
  EXPECT_EQ(height, 720u);
  EXPECT_EQ(cellGcmGetCurrentDisplayBufferId(), 1u);
}

}  // namespace

// ---- The handler thread ---------------------------------------------------------------

namespace {

std::atomic<u32> g_thread_starts{0};
host_thread_handle* counting_start(host_thread_fn fn, void* arg, std::size_t stack, const char* name) {
  g_thread_starts.fetch_add(1);
  return host_thread_start(fn, arg, stack, name);
}
host_thread_handle* failing_start(host_thread_fn, void*, std::size_t, const char*) {
  g_thread_starts.fetch_add(1);
  return nullptr;
}

// Waits (bounded: 10 s in 1 ms steps) until `opd` has been called `n` times.
bool wait_for_calls(u32 opd, u32 n) {
  for (int i = 0; i < 10000; i++) {
    if (count_calls(opd) >= n) return true;
    host_sleep_ms(1);
  }
  return false;
}

class HandlerThread : public Pacing {
 protected:
  void SetUp() override {
    Pacing::SetUp();
    g_thread_starts.store(0);
  }
  void start_with(const char* handler_thread, decltype(gcm_pacing_host::thread_start) start) {
    host_env_set("GCM_HANDLER_THREAD", handler_thread);
    restart();
    g_gcm_pacing_host.thread_start = start;
    quiet([] { cellGcmSetVBlankHandler(VBLANK_OPD); });
  }
};

TEST_F(HandlerThread, EightPumpingThreadsStartItOnceAndNoHandlerRunsOnThem) {
  start_with("1", counting_start);
  cellGcmTickVBlank();
  std::atomic<bool> go{false};
  std::vector<u64> pumper_ids(8);
  std::vector<std::thread> pumpers;
  for (int t = 0; t < 8; t++) {
    pumpers.emplace_back([&, t] {
      pumper_ids[t] = host_thread_id();
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 2000; i++) cellGcm_pump_handlers();
    });
  }
  go.store(true);
  for (std::thread& p : pumpers) p.join();
  EXPECT_EQ(g_thread_starts.load(), 1u);
  ASSERT_TRUE(wait_for_calls(VBLANK_OPD, 1));
  // More vblanks while this thread pumps: every handler call is the handler thread's.
  for (int i = 0; i < 3; i++) {
    cellGcmTickVBlank();
    cellGcm_pump_handlers();
    ASSERT_TRUE(wait_for_calls(VBLANK_OPD, 2 + i));
  }
  const u64 handler = g_gcm_handlers.thread_id.load();
  ASSERT_NE(handler, 0u);
  for (const handler_call& c : calls()) {
    EXPECT_EQ(c.thread, handler);
    EXPECT_NE(c.thread, host_thread_id());
    for (u64 id : pumper_ids) EXPECT_NE(c.thread, id);
  }
  EXPECT_EQ(g_thread_starts.load(), 1u);
}

TEST_F(HandlerThread, OffTheHandlersRunOnThePumpingThread) {
  start_with("0", counting_start);
  cellGcmTickVBlank();
  cellGcm_pump_handlers();
  ASSERT_EQ(count_calls(VBLANK_OPD), 1u);
  EXPECT_EQ(calls()[0].thread, host_thread_id());
  EXPECT_EQ(g_thread_starts.load(), 0u);
}

TEST_F(HandlerThread, AFailedStartRunsTheHandlersOnThePumpingThreadsFromThenOn) {
  start_with("1", failing_start);
  cellGcmTickVBlank();
  testing::internal::CaptureStderr();
  cellGcm_pump_handlers();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[cellGcmSys] could not start the handler thread: handlers run on the calling threads\n"),
            std::string::npos)
      << err;
  ASSERT_EQ(count_calls(VBLANK_OPD), 1u);
  EXPECT_EQ(calls()[0].thread, host_thread_id());
  // A flip waiting on the pump still completes: the status returns to 0.
  ASSERT_EQ(cellGcmSetFlipCommand(0), 0u);
  cellGcmTickFlip();
  testing::internal::CaptureStderr();
  cellGcm_pump_handlers();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // logged once
  EXPECT_EQ(cellGcmGetFlipStatus(), 0u);
  EXPECT_EQ(g_thread_starts.load(), 1u);
}

TEST_F(HandlerThread, TheSemaphoreWaitWakesOnThePumpEvent) {
  start_with("0", counting_start);
  host_sema* sema = host_sema_create(0, 1);
  ASSERT_NE(sema, nullptr);
  host_event* event = nullptr;
  void (*pump)() = nullptr;
  cellGcmTickVBlank();  // pending before the event exists: it is set when created
  ASSERT_TRUE(cellGcm_handler_event(&event, &pump));
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(pump, cellGcm_pump_handlers);
  ASSERT_EQ(host_wait_sema_or_event(sema, event, 5000), HOST_EITHER_EVENT);
  pump();
  EXPECT_EQ(count_calls(VBLANK_OPD), 1u);
  // A tick from another thread wakes a waiter that is already asleep.
  std::thread ticker([] {
    host_sleep_ms(20);
    cellGcmTickVBlank();
  });
  EXPECT_EQ(host_wait_sema_or_event(sema, event, 5000), HOST_EITHER_EVENT);
  ticker.join();
  pump();
  EXPECT_EQ(count_calls(VBLANK_OPD), 2u);
  host_sema_destroy(sema);
}

}  // namespace
