// SPU thread groups as the game drives them through the system calls: create,
// initialise, start, join, terminate and destroy over small fake translated programs,
// the start rules, the exit-status rules, and the host threads behind them.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "guest_kit.h"
#include "host/host.h"
#include "lv2/lv2.h"
#include "spu/spu_channels.h"
#include "spu/spu_group.h"
#include "spu/spu_image.h"
#include "spu/spu_interp.h"
#include "spu/spu_workload.h"
#include "spu_test_fns.h"

namespace {

constexpr u32 OUT_EA = 0x31000000;    // out words of the calls
// init() uses 16 records, up to +0x3FF, so the tests that import an ELF put their record at
// +0x400, clear of them.
constexpr u32 IMAGE_EA = 0x31001000;  // image records, 0x40 apart
constexpr u32 ARGS_EA = 0x31002000;   // argument blocks, 0x20 apart
constexpr u32 ATTR_EA = 0x31003000;
constexpr u32 NAME_EA = 0x31003100;
constexpr u32 ELF_EA = 0x31100000;

// Entry points of the fake programs.
constexpr u32 LS_STOP = 0x100;   // writes args[0] low word to its outbound mailbox (args[2] != 0) and stops with args[1]
constexpr u32 LS_SPIN = 0x200;   // spins on channel counts until it is stopped
constexpr u32 LS_NAME = 0x300;   // records its host thread's name and its r3 lanes
constexpr u32 LS_CHECK = 0x400;  // stops with 0x102 and a word saying whether its LS holds the image

// Written on the SPU's host thread and read by the test, hence atomic. 1 means prog_spin is
// running; worker_prog stores 2 when its LS matched and 3 when it did not.
std::atomic<int> g_spinning{0};
std::string g_thread_name;
u32 g_r3_lanes[2];

// Each u64 argument fills lanes 0 and 1 of a register from r3 up, high word first, so w[1] is the
// low word. The mailbox must be written before the stop, because stop codes 0x101 and 0x102 take
// their status from it.
void prog_stop(spu_context* ctx) {
  if (ctx->gpr[5].w[1] != 0) {
    spu_reg v{{ctx->gpr[3].w[1], 0, 0, 0}};
    spu_wrch(ctx, SPU_WrOutMbox, &v);
  }
  spu_fake_stop(ctx, ctx->gpr[4].w[1]);
}
void prog_spin(spu_context* ctx) {
  g_spinning.store(1);
  // The loop has no exit of its own, so a terminate can only take effect inside this call.
  for (;;) spu_rchcnt(ctx, SPU_RdInMbox);
}
void prog_name(spu_context* ctx) {
  g_thread_name = host_thread_get_name();
  g_r3_lanes[0] = ctx->gpr[3].w[0];
  g_r3_lanes[1] = ctx->gpr[3].w[1];
  spu_fake_stop(ctx, 0x102);
}
// The one-header fixture: 0x1000 bytes of (i * 13 + 1) & 0xFF at LS 0, zeros to 0x3000.
void prog_check(spu_context* ctx) {
  // Stays 1 only if each byte matches. The verdict leaves through the mailbox and the 0x102 stop,
  // so the test reads it as the thread's exit status. The fill below dirties part of the range
  // checked for zeros, which makes a second run on a stale LS report 0.
  u32 ok = 1;
  for (u32 i = 0; i < 0x1000; i++) ok &= ctx->ls[i] == static_cast<u8>(i * 13 + 1);
  for (u32 i = 0x1000; i < 0x3000; i++) ok &= ctx->ls[i] == 0;
  std::memset(ctx->ls + 0x1000, 0x77, 0x100);  // the next start must rebuild the LS
  spu_reg v{{ok, 0, 0, 0}};
  spu_wrch(ctx, SPU_WrOutMbox, &v);
  spu_fake_stop(ctx, 0x102);
}
void worker_prog(spu_context* ctx) {
  g_r3_lanes[0] = ctx->gpr[3].w[0];
  g_r3_lanes[1] = ctx->gpr[3].w[1];
  u32 ok = 1;
  for (u32 i = 0; i < 0x1000; i++) ok &= ctx->ls[i] == static_cast<u8>(i * 13 + 1);
  g_spinning.store(ok ? 2 : 3);  // what the worker saw of its loaded LS
}

ppu_context ctx_with(std::initializer_list<u64> args) {
  ppu_context c{};
  u32 r = 3;
  for (u64 a : args) c.gpr[r++] = a;
  return c;
}
u32 sc_result(i64 (*fn)(ppu_context*), std::initializer_list<u64> args) {
  ppu_context c = ctx_with(args);
  return static_cast<u32>(fn(&c));
}

class SpuGroup : public SpuRegistryFixture {
 protected:
  // The base fixture goes first because the programs are registered on top of it. Stdout stays
  // captured for the whole test, so a test that reads it midway has to start a new capture for
  // TearDown to close.
  void SetUp() override {
    SpuRegistryFixture::SetUp();
    ASSERT_NE(kit_guest_space(), nullptr);
    reset();
    spu_register_function(LS_STOP, prog_stop);
    spu_register_function(LS_SPIN, prog_spin);
    spu_register_function(LS_NAME, prog_name);
    spu_register_function(LS_CHECK, prog_check);
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    out_ = testing::internal::GetCapturedStdout();
    reset();
    SpuRegistryFixture::TearDown();
  }
  // Runs before and after each test, so groups, images, handlers and mailboxes do not leak either
  // way. It also undoes a replaced thread_start hook.
  static void reset() {
    spu_group_reset_for_tests();
    spu_image_reset_for_tests();
    spu_workload_reset_for_tests();
    spu_channels_reset_for_tests();
    g_spu_group_hooks = {spu_interp_thread_main, nullptr};
    g_spinning.store(0);
  }
  // A group of `count` threads named `name`; its id.
  u32 create(u32 count, const char* name = nullptr) {
    if (name) {
      kit_write_string(NAME_EA, name);
      kit_write32(ATTR_EA, static_cast<u32>(std::strlen(name)) + 1);
      kit_write32(ATTR_EA + 4, NAME_EA);
      kit_write32(ATTR_EA + 8, 0);
    }
    EXPECT_EQ(sc_result(sys_spu_thread_group_create, {OUT_EA, count, 100, name ? ATTR_EA : 0}), 0u);
    return kit_read32(OUT_EA);
  }
  // Thread `index` of the group running the program at `entry` with four arguments.
  u32 init(u32 group, u32 index, u32 entry, u64 a0 = 0, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0) {
    // The mask only keeps the scratch blocks in range; the call itself still gets the full index,
    // so out-of-range SPU numbers can be tested.
    const u32 image = IMAGE_EA + 0x40 * (index & 15), args = ARGS_EA + 0x20 * (index & 15);
    for (u32 i = 0; i < 16; i += 4) kit_write32(image + i, 0);
    kit_write32(image + 4, entry);
    kit_write64(args, a0);
    kit_write64(args + 8, a1);
    kit_write64(args + 16, a2);
    kit_write64(args + 24, a3);
    EXPECT_EQ(sc_result(sys_spu_thread_initialize, {OUT_EA + 4, group, index, image, 0, args}), 0u);
    return kit_read32(OUT_EA + 4);
  }
  struct joined {
    u32 cause;
    i32 status;
  };
  joined join(u32 group) {
    // A filler that no test expects, so a join that leaves an out word unwritten shows up as a
    // wrong cause or status.
    kit_write32(OUT_EA + 8, 0xEEEEEEEE);
    kit_write32(OUT_EA + 12, 0xEEEEEEEE);
    EXPECT_EQ(sc_result(sys_spu_thread_group_join, {group, OUT_EA + 8, OUT_EA + 12}), 0u);
    return {kit_read32(OUT_EA + 8), static_cast<i32>(kit_read32(OUT_EA + 12))};
  }
  u32 start(u32 group) { return sc_result(sys_spu_thread_group_start, {group}); }
  u32 destroy(u32 group) { return sc_result(sys_spu_thread_group_destroy, {group}); }
  std::string out_;
};

// In these rows a negative thread status becomes the group's status, while positive ones leave it
// at 0 and show only per thread. Stop 0x101 with a mailbox word ends the group with cause 1 and
// that word as status; with an empty mailbox it counts as an ordinary end, cause 2. With any other
// code, as in the 0x3FFF row, the mailbox word 9 is ignored and the thread's status is 0.
TEST_F(SpuGroup, ExitStatusesAndCausesReachJoin) {
  struct row {
    const char* what;
    // The cast keeps -3 as 0xFFFFFFFD in the low word, the half prog_stop sends; reading it back
    // as i32 gives -3 again.
    u64 word[2];
    u32 code[2];
    bool write[2];
    u32 cause;
    i32 status;
    i32 thread_status[2];
  } rows[] = {
      {"statuses 5 and -3", {5, static_cast<u32>(-3)}, {0x102, 0x102}, {true, true}, 2, -3, {5, -3}},
      {"statuses 5 and 7", {5, 7}, {0x102, 0x102}, {true, true}, 2, 0, {5, 7}},
      {"group exit 0x1234", {0x1234, 0}, {0x101, 0x102}, {true, false}, 1, 0x1234, {0, 0}},
      {"0x102 with 0x1234", {0x1234, 0}, {0x102, 0x102}, {true, false}, 2, 0, {0x1234, 0}},
      {"0x101 with an empty mailbox", {0x1234, 0}, {0x101, 0x102}, {false, false}, 2, 0, {0, 0}},
      {"another stop code is a fault", {9, 0}, {0x3FFF, 0x102}, {true, false}, 2, 0, {0, 0}},
  };
  for (const row& r : rows) {
    const u32 g = create(2);
    const u32 t0 = init(g, 0, LS_STOP, r.word[0], r.code[0], r.write[0]);
    const u32 t1 = init(g, 1, LS_STOP, r.word[1], r.code[1], r.write[1]);
    ASSERT_EQ(start(g), 0u) << r.what;
    const joined j = join(g);
    EXPECT_EQ(j.cause, r.cause) << r.what;
    EXPECT_EQ(j.status, r.status) << r.what;
    const u32 tids[2] = {t0, t1};
    for (int i = 0; i < 2; i++) {
      kit_write32(OUT_EA + 16, 0xEEEEEEEE);
      EXPECT_EQ(sc_result(sys_spu_thread_get_exit_status, {tids[i], OUT_EA + 16}), 0u);
      EXPECT_EQ(static_cast<i32>(kit_read32(OUT_EA + 16)), r.thread_status[i]) << r.what << " thread " << i;
    }
    EXPECT_EQ(destroy(g), 0u);
  }
}

TEST_F(SpuGroup, CreateAndInitialiseEdgesAndErrors) {
  // 12 threads asked for, 8 kept; SPU number 9 gets an id but is never started.
  const u32 g = create(12, "edges");
  EXPECT_EQ(g, SPU_GROUP_ID_BASE);
  const u32 t = init(g, 9, LS_STOP, 1, 0x102, 1);
  EXPECT_EQ(t, SPU_THREAD_ID_BASE);
  EXPECT_EQ(spu_group_find(g)->thread_count, 8u);
  EXPECT_STREQ(spu_group_find(g)->name, "edges");
  EXPECT_EQ(start(g), 0u);
  // Nothing was spawned, so start stopped the group: join answers at once.
  EXPECT_EQ(spu_group_find(g)->state, 3u);
  joined j = join(g);
  EXPECT_EQ(j.cause, 2u);
  EXPECT_EQ(j.status, 0);
  // A thread without translated code, handler or fingerprint: no fallback.
  const u32 g2 = create(1);
  // No function is registered at 0x3F000, which yields the "1 had no fallback" line checked at the
  // end.
  init(g2, 0, 0x3F000);
  EXPECT_EQ(start(g2), 0u);
  j = join(g2);
  EXPECT_EQ(j.cause, 2u);
  EXPECT_EQ(j.status, 0);
  // Unknown ids.
  EXPECT_EQ(sc_result(sys_spu_thread_initialize, {OUT_EA, 0x1FFF, 0, 0, 0, 0}), CELL_ESRCH);
  EXPECT_EQ(start(0x1FFF), CELL_ESRCH);
  EXPECT_EQ(sc_result(sys_spu_thread_get_exit_status, {0x2FFF, OUT_EA}), CELL_ESRCH);
  // Unknown ids split two ways: initialise, start and get-exit-status answer CELL_ESRCH, while
  // set-argument, terminate, destroy and join report success, join with cause 2 and status 0.
  EXPECT_EQ(sc_result(sys_spu_thread_set_argument, {0x2FFF, 0}), 0u);
  EXPECT_EQ(sc_result(sys_spu_thread_group_terminate, {0x1FFF, 1}), 0u);
  EXPECT_EQ(destroy(0x1FFF), 0u);
  j = join(0x1FFF);
  EXPECT_EQ(j.cause, 2u);
  EXPECT_EQ(j.status, 0);
  // The 33rd group.
  for (u32 i = 2; i < SPU_GROUP_MAX; i++) create(1);
  // g and g2 were not destroyed, so the 30 creates above fill the last of the 32 slots.
  EXPECT_EQ(sc_result(sys_spu_thread_group_create, {OUT_EA, 1, 100, 0}), CELL_EAGAIN);
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  EXPECT_NE(out.find("[SPU] group_create: out of groups\n"), std::string::npos);
  EXPECT_NE(out.find("none spawned: 0 ran synchronously, 1 had no fallback"), std::string::npos) << out;
  EXPECT_NE(out.find("[SPU] group_join id=0x1FFF (unknown, faked ok)\n"), std::string::npos);
}

TEST_F(SpuGroup, ArgumentsReachLiftedAndWorkerRunsInTheirLaneOrders) {
  // A lifted thread gets the high word in lane 0; its host thread carries the group's name.
  const u32 g = create(4, "demo");
  init(g, 3, LS_NAME, 0x0000000100000002ull);
  ASSERT_EQ(start(g), 0u);
  join(g);
  EXPECT_EQ(g_r3_lanes[0], 1u);
  EXPECT_EQ(g_r3_lanes[1], 2u);
  EXPECT_EQ(g_thread_name, "spu demo:3");
  // Set-argument re-reads the block.
  const u32 tid = spu_group_find(g)->thread_slot[3] + SPU_THREAD_ID_BASE;
  kit_write64(ARGS_EA + 0x100, 0x0000000700000008ull);
  EXPECT_EQ(sc_result(sys_spu_thread_set_argument, {tid, ARGS_EA + 0x100}), 0u);
  // A joined group can be started again without a new initialise. The new block lies apart from
  // the one init() filled, so lanes 7 and 8 show that the call's own address was read.
  ASSERT_EQ(start(g), 0u);
  join(g);
  EXPECT_EQ(g_r3_lanes[0], 7u);
  EXPECT_EQ(g_r3_lanes[1], 8u);
  // A worker run gets each u64 as one host value: the low word in lane 0.
  kit_write64(ARGS_EA + 0x200, 0x0000000100000002ull);
  const spu_worker_record rec = {0, 0, 0};
  // The same program and value as in the first start, but run directly as a worker: the lanes come
  // out as 2, 1 instead of 1, 2.
  EXPECT_EQ(spu_worker_run_context(prog_name, nullptr, ARGS_EA + 0x200, 0, &rec), 0);
  EXPECT_EQ(g_r3_lanes[0], 2u);
  EXPECT_EQ(g_r3_lanes[1], 1u);
  EXPECT_EQ(spu_worker_run_context(nullptr, nullptr, 0, 0, nullptr), -1);
}

TEST_F(SpuGroup, RestartRebuildsTheOwnedContextFromTheImage) {
  // The image comes from the one-header fixture through the import; the lifted program
  // at its entry is registered at LS_CHECK, so the record's entry is moved there.
  const std::vector<u8> bytes = kit_file_bytes(kit_fixture_path("spu/spu_one_header.elf"));
  kit_write_bytes(ELF_EA, bytes.data(), static_cast<u32>(bytes.size()));
  ppu_context c = ctx_with({IMAGE_EA + 0x400, ELF_EA});
  _sys_spu_image_import(&c);
  kit_write32(IMAGE_EA + 0x404, LS_CHECK);
  const u32 g = create(1);
  // Called directly because init() would build a blank record of its own in place of the imported
  // one.
  EXPECT_EQ(sc_result(sys_spu_thread_initialize, {OUT_EA + 4, g, 0, IMAGE_EA + 0x400, 0, 0}), 0u);
  const u32 tid = kit_read32(OUT_EA + 4);
  // The first run leaves 0x77 at LS 0x1000 to 0x10FF, so the second reports 1 only if start has
  // loaded the image and cleared the rest again.
  for (int run = 0; run < 2; run++) {
    ASSERT_EQ(start(g), 0u);
    join(g);
    EXPECT_EQ(sc_result(sys_spu_thread_get_exit_status, {tid, OUT_EA + 16}), 0u);
    EXPECT_EQ(kit_read32(OUT_EA + 16), 1u) << "run " << run << ": the LS did not hold the image";
  }
  EXPECT_EQ(destroy(g), 0u);
}

TEST_F(SpuGroup, ARecognisedProgramRunsAsAWorkerOnTheLoadedLs) {
  const std::vector<u8> bytes = kit_file_bytes(kit_fixture_path("spu/spu_one_header.elf"));
  kit_write_bytes(ELF_EA, bytes.data(), static_cast<u32>(bytes.size()));
  ppu_context c = ctx_with({IMAGE_EA + 0x400, ELF_EA});
  _sys_spu_image_import(&c);
  // The fingerprint covers the size worked out from the ELF, which need not be the size of the
  // file.
  const u32 size = spu_elf_image_size(bytes.data(), bytes.size());
  spu_workload_register(spu_image_fingerprint(bytes.data(), size), worker_prog, 0x10000001, "one");
  const u32 g = create(1);
  kit_write64(ARGS_EA, 0x0000000100000002ull);
  EXPECT_EQ(sc_result(sys_spu_thread_initialize, {OUT_EA + 4, g, 0, IMAGE_EA + 0x400, 0, ARGS_EA}), 0u);
  ASSERT_EQ(start(g), 0u);
  const joined j = join(g);
  EXPECT_EQ(j.cause, 2u);
  EXPECT_EQ(j.status, 0);
  EXPECT_EQ(g_spinning.load(), 2) << "the worker's LS was not loaded from the ELF";
  EXPECT_EQ(g_r3_lanes[0], 2u);
  EXPECT_EQ(g_r3_lanes[1], 1u);
  EXPECT_EQ(destroy(g), 0u);
}

TEST_F(SpuGroup, TerminateStopsASpinningThreadSoDestroyAndRestartWork) {
  const u32 g = create(1);
  init(g, 0, LS_SPIN);
  ASSERT_EQ(start(g), 0u);
  while (g_spinning.load() == 0) host_sleep_ms(1);
  // The wait above matters: without it the thread might not have reached its loop, and the
  // terminate below would not be tested against running code.
  EXPECT_EQ(start(g), 0x8001000Fu) << "a running thread refuses a second start";
  EXPECT_EQ(sc_result(sys_spu_thread_group_terminate, {g, 77}), 0u);
  const joined j = join(g);  // at once, with the terminate status
  EXPECT_EQ(j.cause, 4u);
  EXPECT_EQ(j.status, 77);
  EXPECT_EQ(destroy(g), 0u) << "the terminated thread still ran";
  EXPECT_EQ(spu_group_find(g), nullptr);
}

TEST_F(SpuGroup, DestroyWaitsThenAnswersBusyWhileAHandlerRuns) {
  static std::atomic<int> release{0};
  release.store(0);
  // The handler gets the registered 42 as its last argument, and its return value becomes the
  // thread's exit status. It blocks until released, which holds the thread in its running state
  // for the checks below.
  spu_hle_program_register(0x5000, [](u32, u32, u32, u64 arg) -> i32 {
    while (release.load() == 0) host_sleep_ms(1);
    return static_cast<i32>(arg);
  }, 42);
  const u32 g = create(1);
  const u32 tid = init(g, 0, 0x5000);
  ASSERT_EQ(start(g), 0u);
  EXPECT_EQ(sc_result(sys_spu_thread_get_exit_status, {tid, OUT_EA}), 0x8001000Fu);
  // The handler is still blocked here, so destroy has to give up by itself; an endless wait would
  // hang the test. The group stays valid and can be joined once the handler is released.
  EXPECT_EQ(destroy(g), CELL_EBUSY);
  EXPECT_NE(spu_group_find(g), nullptr) << "nothing is freed";
  release.store(1);
  const joined j = join(g);
  EXPECT_EQ(j.cause, 2u);
  EXPECT_EQ(j.status, 0);
  EXPECT_EQ(sc_result(sys_spu_thread_get_exit_status, {tid, OUT_EA}), 0u);
  EXPECT_EQ(kit_read32(OUT_EA), 42u);
  EXPECT_EQ(destroy(g), 0u);
  // The handler table: replace, remove, full.
  EXPECT_EQ(spu_hle_program_register(0x5000, nullptr, 0), 1);
  EXPECT_EQ(spu_hle_program_register(0x5000, nullptr, 0), 0);
  u64 arg = 9;
  EXPECT_EQ(spu_hle_program_find(0x5000, &arg), nullptr);
  EXPECT_EQ(arg, 0u);
  auto h = [](u32, u32, u32, u64) -> i32 { return 0; };
  for (u32 i = 0; i < SPU_HLE_PROGRAM_MAX; i++) EXPECT_EQ(spu_hle_program_register(0x6000 + i, h, i), 0);
  EXPECT_EQ(spu_hle_program_register(0x7000, h, 0), -1);
  // Replacing works on a full table because it takes no new entry; only the argument changes, from
  // 1 to 99.
  EXPECT_EQ(spu_hle_program_register(0x6001, h, 99), 0);
  EXPECT_NE(spu_hle_program_find(0x6001, &arg), nullptr);
  EXPECT_EQ(arg, 99u);
}

TEST_F(SpuGroup, AHostThreadThatCannotStartEndsItsRunSoJoinReturns) {
  // Stands in for a host that cannot create threads. Start still answers 0, and the failure shows
  // up as CELL_EAGAIN in the thread's exit status; a run left open would make the join below wait
  // for a thread that does not exist.
  g_spu_group_hooks.thread_start = [](host_thread_fn, void*, std::size_t, const char*) -> host_thread_handle* {
    return nullptr;
  };
  const u32 g = create(2);
  const u32 t0 = init(g, 0, LS_STOP, 1, 0x102, 1);
  init(g, 1, LS_STOP, 1, 0x102, 1);
  ASSERT_EQ(start(g), 0u);
  join(g);  // returns
  EXPECT_EQ(sc_result(sys_spu_thread_get_exit_status, {t0, OUT_EA}), 0u);
  EXPECT_EQ(kit_read32(OUT_EA), CELL_EAGAIN);
  EXPECT_EQ(destroy(g), 0u);
}

TEST_F(SpuGroup, KeepGroupSkipsDestroyingTheFirstGroupWithTheCallersStack) {
  host_env_set("QOPH_KEEPGROUP", "1");
  spu_group_reset_for_tests();  // the switch is read again
  const u32 first = create(1), second = create(1);
  // Built by hand instead of through destroy(), because the skip reports the caller: lr appears in
  // its log line, and r1 is the stack pointer.
  ppu_context c = ctx_with({first});
  c.lr = 0x12340;
  c.gpr[1] = 0x0FF00000;
  testing::internal::CaptureStderr();
  EXPECT_EQ(sys_spu_thread_group_destroy(&c), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[GSTACK:group_destroy-caller]"), std::string::npos) << err;
  EXPECT_NE(spu_group_find(first), nullptr) << "group 0x1000 is kept";
  EXPECT_EQ(destroy(second), 0u);
  EXPECT_EQ(spu_group_find(second), nullptr) << "only group 0x1000 is kept";
  host_env_unset("QOPH_KEEPGROUP");
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  EXPECT_NE(out.find("[SPU] group_destroy id=0x1000 SKIPPED (QOPH_KEEPGROUP) caller_lr=0x00012340"), std::string::npos)
      << out;
}

TEST_F(SpuGroup, ConcurrentCreatorsGetDistinctSlotsAndIds) {
  constexpr int k_threads = 8;
  std::vector<u32> ids[k_threads];
  std::vector<std::thread> threads;
  for (int i = 0; i < k_threads; i++)
    threads.emplace_back([i, &ids] {
      // One out word per thread; with a shared one, a thread could read back another's id.
      const u32 out = OUT_EA + 0x100 + 4 * i;
      for (int k = 0; k < 5; k++) {
        ppu_context c = ctx_with({out, 1, 100, 0});
        // 8 threads make 5 calls each, 40 in all, so 8 of them must fail for want of a slot and
        // record nothing.
        if (sys_spu_thread_group_create(&c) == 0) ids[i].push_back(kit_read32(out));
      }
    });
  for (std::thread& t : threads) t.join();
  std::set<u32> all;
  std::set<const spu_group_slot*> slots;
  for (const auto& v : ids)
    for (u32 id : v) {
      all.insert(id);
      slots.insert(spu_group_find(id));
    }
  // A set drops duplicates, so 32 entries mean that no id was handed out twice. Together with the
  // lowest and highest id checked below, it also means that the ids run without a gap.
  EXPECT_EQ(all.size(), SPU_GROUP_MAX) << "40 creates for 32 slots: 32 distinct ids";
  EXPECT_EQ(slots.size(), SPU_GROUP_MAX);
  EXPECT_EQ(*all.begin(), SPU_GROUP_ID_BASE);
  EXPECT_EQ(*all.rbegin(), SPU_GROUP_ID_BASE + SPU_GROUP_MAX - 1);
}

}  // namespace
