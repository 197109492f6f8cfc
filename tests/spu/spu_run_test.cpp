// The run driver: results, the trampoline, calls through the drain, halts from deep
// in the host stack, the recursion guard, the direct-tail-call switches, nested runs,
// the floating-point mode and the LS-0 job end.
#include <atomic>
#include <string>
#include <thread>

#include "host/host.h"
#include "spu_asm.h"
#include "spu_test_fns.h"

namespace {

using SpuRun = SpuRegistryFixture;

void entry_returns(spu_context*) {}

TEST_F(SpuRun, EntryWithNothingPendingGivesZero) {
  auto ctx = spu_fake_context();
  EXPECT_EQ(spu_run(entry_returns, ctx.get()), 0);
  EXPECT_EQ(host_thread()->spu_driver_active, 0u);
}

// Three blocks that continue into each other, then stop.
void chain_c(spu_context* ctx) {
  ctx->gpr[101].w[0] = ctx->gpr[101].w[0] * 10 + 3;
  spu_fake_stop(ctx, 0x101);
}
void chain_b(spu_context* ctx) {
  ctx->gpr[101].w[0] = ctx->gpr[101].w[0] * 10 + 2;
  spu_fake_next(ctx, 0x208, chain_c);
}
void chain_a(spu_context* ctx) {
  ctx->gpr[101].w[0] = 1;
  spu_fake_next(ctx, 0x204, chain_b);
}

TEST_F(SpuRun, ChainOfContinuations) {
  auto ctx = spu_fake_context();
  EXPECT_EQ(spu_run(chain_a, ctx.get()), 0);
  EXPECT_EQ(ctx->gpr[101].w[0], 123u);
  EXPECT_EQ(ctx->run_state, 2u);
  EXPECT_EQ(ctx->stop_code, 0x101u);
  // The first block left through the trampoline; with direct tail calls on, the
  // second called the third itself.
  u32 pcs[1];
  EXPECT_EQ(spu_pc_history_copy(pcs, 1), 1u);
  EXPECT_EQ(pcs[0], 0x204u);
}

// A callee that returns through r0; the caller calls it at a computed target.
void callee(spu_context* ctx) {
  ctx->gpr[3].w[0] += 1;
  spu_fake_return(ctx);
}
void caller(spu_context* ctx) {
  ctx->gpr[3].w[0] = 41;
  spu_fake_call(ctx, 0x3000, 0x104);
  ctx->gpr[4].w[0] = ctx->pc;  // back at the return address
}

TEST_F(SpuRun, CallThroughTheDrainReturnsToR0) {
  spu_register_function(0x3000, callee);
  auto ctx = spu_fake_context();
  EXPECT_EQ(spu_run(caller, ctx.get()), 0);
  EXPECT_EQ(ctx->gpr[3].w[0], 42u);
  EXPECT_EQ(ctx->gpr[4].w[0], 0x104u);
  EXPECT_EQ(ctx->host_depth, 0u);
  EXPECT_EQ(ctx->drain_return_pc, 0u);
}

// Calls nest to the depth in r5, then halt (or return).
void nest(spu_context* ctx) {
  if (ctx->host_depth < ctx->gpr[5].w[0]) {
    u32 lr = ctx->gpr[0].w[0];  // kept across the call, as SPU code keeps it on its stack
    spu_fake_call(ctx, 0x4000, 0x4000 + 4 * (ctx->host_depth + 1));
    ctx->gpr[0].w[0] = lr;
    return spu_fake_return(ctx);
  }
  if (ctx->gpr[6].w[0]) {
    ctx->run_state = 4;
    spu_halt(ctx);
    ADD_FAILURE() << "halt came back inside a driver";
  }
  spu_fake_return(ctx);
}
void nest_entry(spu_context* ctx) { spu_fake_call(ctx, 0x4000, 0x100); }

TEST_F(SpuRun, HaltFiveCallsDeepGivesOne) {
  spu_register_function(0x4000, nest);
  auto ctx = spu_fake_context();
  ctx->gpr[5].w[0] = 5;
  ctx->gpr[6].w[0] = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(spu_run(nest_entry, ctx.get()), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ctx->host_depth, 5u);  // abandoned frames: nothing ran after the halt
  EXPECT_NE(err.find("[spu-halt] img=0 pc=0x04000 regs:"), std::string::npos) << err;
  EXPECT_EQ(host_thread()->spu_driver_active, 0u);
  EXPECT_EQ(host_thread()->spu_pending, nullptr);
}

TEST_F(SpuRun, DepthGuardHaltsAtTheLimitAndReportsOnce) {
  spu_register_function(0x4000, nest);
  auto ctx = spu_fake_context();
  ctx->gpr[5].w[0] = 1999;
  testing::internal::CaptureStderr();
  EXPECT_EQ(spu_run(nest_entry, ctx.get()), 0);
  ctx->gpr[5].w[0] = 2000;
  EXPECT_EQ(spu_run(nest_entry, ctx.get()), 1);
  EXPECT_EQ(spu_run(nest_entry, ctx.get()), 1);
  std::string err = testing::internal::GetCapturedStderr();
  const std::string head = "[spu-depth] img=0 pc=0x";
  ASSERT_NE(err.find(head), std::string::npos) << err.substr(0, 400);
  EXPECT_EQ(err.find(head), err.rfind(head));
  EXPECT_NE(err.find("host_depth=2000 -- lifted call recursion, halting the SPU"), std::string::npos);
  EXPECT_NE(err.find("[spu-depth] recent drain sites (oldest first):"), std::string::npos);
}

TEST_F(SpuRun, DirectTailCallSwitches) {
  struct row {
    const char* name;
    const char* value;
    bool on;
  };
  const row rows[] = {
      {"PS3_SPU_DIRECT", "0", false}, {"PS3_SPU_DIRECT", "1", true}, {"SPU_PCHIST", "1", false},
      {"SPU_PCHIST", "0", true},      {"SPU_PCHIST", "", true},      {"SPURS_PM_FLOW", "yes", false},
  };
  for (const row& r : rows) {
    if (r.value[0]) host_env_set(r.name, r.value);
    else host_env_unset(r.name);
    spu_run_reset_for_tests();
    testing::internal::CaptureStderr();
    EXPECT_EQ(spu_direct_tailcalls_on(), r.on) << r.name << "=" << r.value;
    std::string err = testing::internal::GetCapturedStderr();
    if (!r.on) {
      std::string why = std::string(r.name) == "PS3_SPU_DIRECT" ? "PS3_SPU_DIRECT=0" : r.name;
      EXPECT_EQ(err, "[spu] direct tail calls off (" + why + ")\n");
    }
    host_env_unset(r.name);
  }
  spu_run_reset_for_tests();
}

// An inner run on the same thread, from inside a translated function; afterwards a
// halt in the outer program still lands on the outer driver.
void inner_halts(spu_context* ctx) { spu_halt(ctx); }
spu_context* g_inner = nullptr;  // owned by the test: translated frames own nothing
void outer_entry(spu_context* ctx) {
  ctx->gpr[7].w[0] = static_cast<u32>(spu_run(inner_halts, g_inner));
  ctx->gpr[8].w[0] = host_thread()->spu_driver_active;
  spu_halt(ctx);
  ctx->gpr[9].w[0] = 1;  // never reached
}

TEST_F(SpuRun, NestedRunReturnsToTheOuterDriver) {
  auto ctx = spu_fake_context();
  auto inner = spu_fake_context();
  g_inner = inner.get();
  EXPECT_EQ(spu_run(outer_entry, ctx.get()), 1);
  EXPECT_EQ(ctx->gpr[7].w[0], 1u);
  EXPECT_EQ(ctx->gpr[8].w[0], 1u);
  EXPECT_EQ(ctx->gpr[9].w[0], 0u);
  EXPECT_EQ(host_thread()->spu_driver_active, 0u);
}

// The context carries the block of the thread whose run it is in, for that run only
// (a nested run of the same context gives it back); translated blocks store their
// continuations through it, so a run on another thread leaves this thread's slot alone.
struct run_blocks {
  host_thread_state* outer;
  host_thread_state* inner;
  host_thread_state* after_inner;
};
run_blocks g_blocks;
void records_and_halts(spu_context* ctx) {
  g_blocks.inner = ctx->run_thread;
  spu_halt(ctx);
}
void runs_itself_nested(spu_context* ctx) {
  g_blocks.outer = ctx->run_thread;
  spu_run(records_and_halts, ctx);
  g_blocks.after_inner = ctx->run_thread;
}

TEST_F(SpuRun, ContextCarriesTheRunningThreadsBlockForTheRun) {
  auto ctx = spu_fake_context();
  host_thread_state* self = host_thread();
  g_blocks = {};
  EXPECT_EQ(spu_run(runs_itself_nested, ctx.get()), 0);
  EXPECT_EQ(g_blocks.outer, self);
  EXPECT_EQ(g_blocks.inner, self);
  EXPECT_EQ(g_blocks.after_inner, self);
  EXPECT_EQ(ctx->run_thread, nullptr);

  g_blocks = {};
  host_thread_state* other = nullptr;
  int result = -1;
  std::thread runner([&] {
    other = host_thread();
    spu_run(runs_itself_nested, ctx.get());
    result = spu_run(chain_a, ctx.get());  // continuations stored through the context
  });
  runner.join();
  EXPECT_NE(other, self);
  EXPECT_EQ(g_blocks.outer, other);
  EXPECT_EQ(g_blocks.inner, other);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ctx->gpr[101].w[0], 123u);
  EXPECT_EQ(ctx->run_thread, nullptr);
  EXPECT_EQ(self->spu_pending, nullptr);
}

void read_mxcsr(spu_context* ctx) { ctx->gpr[10].w[0] = cpu_mxcsr_get(); }

TEST_F(SpuRun, FloatingPointModeInsideAndAfter) {
  u32 before = cpu_mxcsr_get();
  auto ctx = spu_fake_context();
  spu_run(read_mxcsr, ctx.get());
#if defined(__x86_64__) || defined(_M_X64)
  EXPECT_EQ(ctx->gpr[10].w[0] & ~0x3Fu, (before | 0xE040u) & ~0x3Fu);  // status flags aside
#endif
  EXPECT_EQ(cpu_mxcsr_get() & ~0x3Fu, before & ~0x3Fu);
}

// A job branches to LS 0 twice: the first dispatch of a run may target LS 0, the
// second ends the job.
void ls0_block(spu_context* ctx) {
  ctx->gpr[11].w[0]++;
  spu_fake_branch(ctx, 0);
}

TEST_F(SpuRun, SecondDispatchToLsZeroEndsTheJob) {
  spu_registry_set_image(200);
  spu_register_function(0, ls0_block);
  auto ctx = spu_fake_context(200);
  testing::internal::CaptureStderr();
  EXPECT_EQ(spu_run(ls0_block, ctx.get()), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ctx->gpr[11].w[0], 2u);  // the entry, then the first dispatch to LS 0
  EXPECT_NE(err.find("[spurs-job] img=200 branched to LS 0 -- job complete\n"), std::string::npos) << err;
}

TEST_F(SpuRun, StopAndRestartOutsideADriver) {
  auto ctx = spu_fake_context();
  spu_stop(ctx.get());
  EXPECT_EQ(ctx->run_state, 2u);
  ctx->pc = 0x1230;
  testing::internal::CaptureStderr();
  spu_nonlocal_return(ctx.get());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[spu] non-local return outside execution driver at 0x01230\n");
  EXPECT_EQ(ctx->run_state, 4u);
}

// A drain that finds neither its return address nor a lifted function restarts
// through the dispatcher at depth 0.
void lost_callee(spu_context* ctx) { ctx->pc = 0x12000; }  // returns somewhere unlifted
void restart_target(spu_context* ctx) { ctx->gpr[12].w[0] = ctx->host_depth + 100; }
void lost_caller(spu_context* ctx) {
  spu_fake_call(ctx, 0x3000, 0x104);
  ctx->gpr[13].w[0] = 1;  // abandoned
}

TEST_F(SpuRun, LostDrainRestartsAtDepthZero) {
  spu_register_function(0x3000, lost_callee);
  spu_register_function(0x5000, restart_target);
  auto ctx = spu_fake_context();
  spu_fake_ls_word(ctx.get(), 0x12000, spu_asm::bra(0x5000));  // stepped after the restart
  EXPECT_EQ(spu_run(lost_caller, ctx.get()), 0);
  EXPECT_EQ(ctx->gpr[12].w[0], 100u);
  EXPECT_EQ(ctx->gpr[13].w[0], 0u);
}

}  // namespace

namespace {

// An interrupt taken in a call's drain whose handler returns from a nested call: the
// return jumps back to the drain that took it, with its depth and image.
void after_interrupt(spu_context* ctx) {  // 0x3100: where the interrupted code goes on
  ctx->gpr[40].w[0] = ctx->host_depth;
  ctx->gpr[41].w[0] = static_cast<u32>(ctx->resv.image_id);
  ctx->gpr[42].w[0] = ctx->in_interrupt;
  spu_fake_return(ctx);
}
void raises_event(spu_context* ctx) {  // 0x3000, called at depth 1
  ctx->irq_enabled = 1;
  std::atomic_ref<u32>(ctx->resv.event_status).fetch_or(0x1);
  spu_fake_branch(ctx, 0x3100);
}
u32 g_iret_depth = 0;  // not a register: the return restores those
void interrupt_return(spu_context* ctx) {  // 0x6100: iret, two calls deep in the handler
  g_iret_depth = ctx->host_depth;
  ctx->pc = ctx->srr0;
  ctx->irq_enabled = 1;
  spu_set_pending(ctx, spu_dispatch);
}
void handler(spu_context* ctx) {  // 0x6000, the vector
  ctx->resv.event_status = 0;
  ctx->resv.image_id = 9;
  ctx->gpr[3].w[0] = 0xBAD;  // restored by the return
  spu_fake_call(ctx, 0x6100, 0x6004);
  ctx->gpr[44].w[0] = 1;  // abandoned
}
void interrupted_entry(spu_context* ctx) {
  spu_fake_call(ctx, 0x3000, 0x104);
  ctx->gpr[45].w[0] = ctx->pc;
}

TEST_F(SpuRun, InterruptReturnedFromDeeperResumesTheDrainThatTookIt) {
  spu_registry_set_image(5);
  spu_register_function(0x3000, raises_event);
  spu_register_function(0x3100, after_interrupt);
  spu_registry_set_image(0);
  spu_register_function(0x6000, handler);  // the handler's image (9) has none of its own
  spu_register_function(0x6100, interrupt_return);
  auto ctx = spu_fake_context(5);
  ctx->event_mask = 0x1;
  ctx->gpr[3].w[0] = 0x33;
  spu_fake_ls_word(ctx.get(), 0, spu_asm::bra(0x6000));
  testing::internal::CaptureStderr();
  EXPECT_EQ(spu_run(interrupted_entry, ctx.get()), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_iret_depth, 2u);  // the return ran two calls deep
  EXPECT_EQ(ctx->gpr[40].w[0], 1u);  // and came back at the taking drain's depth
  EXPECT_EQ(ctx->gpr[41].w[0], 5u);  // with its image
  EXPECT_EQ(ctx->gpr[42].w[0], 0u);
  EXPECT_EQ(ctx->gpr[44].w[0], 0u);
  EXPECT_EQ(ctx->gpr[3].w[0], 0x33u);  // registers as they were at the interrupt
  EXPECT_EQ(ctx->gpr[45].w[0], 0x104u);
  EXPECT_EQ(ctx->host_depth, 0u);
  EXPECT_EQ(ctx->irq_frame, nullptr);
  EXPECT_NE(err.find("[spu-int] TAKEN img=5 events=0x1&0x1 vector->0x06000 (srr0=0x03100)"), std::string::npos) << err;
}

TEST_F(SpuRun, InterruptWithoutABranchAtLsZeroIsNotTaken) {
  spu_registry_set_image(5);
  spu_register_function(0x3000, raises_event);
  spu_register_function(0x3100, after_interrupt);
  spu_registry_set_image(0);
  auto ctx = spu_fake_context(5);
  ctx->event_mask = 0x1;
  spu_fake_ls_word(ctx.get(), 0, 0x40800003);  // il r3, 0x1000: no branch
  testing::internal::CaptureStderr();
  EXPECT_EQ(spu_run(interrupted_entry, ctx.get()), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ctx->in_interrupt, 0u);
  EXPECT_EQ(ctx->gpr[40].w[0], 1u);
  EXPECT_NE(err.find("[spu-int] pending (st=0x1 mask=0x1) but LS0 word 0x40800003 is no branch -- not taken\n"),
            std::string::npos)
      << err;
}

}  // namespace
