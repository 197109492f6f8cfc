// The SPURS entries the SPU runtime reaches, as it reaches them: the taskset system call
// through the dispatcher at LS 0xA70 inside a run, and the profiler switched off.
#include <gtest/gtest.h>

#include "spu/spu_hooks.h"
#include "spu/spu_registry.h"
#include "spu/spu_run_reset.h"
#include "spu_fake.h"
#include "spurs/edge_prof.h"
#include "spurs/spurs.h"

namespace {

class SpursStandins : public testing::Test {
 protected:
  void SetUp() override {
    spu_registry_reset();
    spu_run_reset_for_tests();
    g_spu_spurs_hooks.taskset_syscall = spurs_taskset_syscall;
  }
  void TearDown() override { g_spu_spurs_hooks = {}; }
};

// A task that calls the kernel at 0xA70 and, back at 0x200, keeps the answer in r101.
void task_entry(spu_context* ctx) {
  spu_fake_call(ctx, 0xA70, 0x200);
  ctx->gpr[101].w[0] = ctx->gpr[3].w[0];
}

std::unique_ptr<spu_context> task(u32 call) {
  auto ctx = spu_fake_context(7);
  spu_fake_ls_word(ctx.get(), 0x27C4, 0xA70);
  ctx->gpr[3] = {{call, 0x55, 0x66, 0x77}};
  ctx->gpr[101].w[0] = 0xDEAD;
  return ctx;
}

TEST_F(SpursStandins, TasksetCallZeroEndsTheTaskAndOthersAnswerZero) {
  struct row {
    u32 call;    // r3 lane 0; only its low four bits choose the call
    int result;  // spu_run's answer
    u32 run_state;
    u32 r101;    // what the task saw after the call (0xDEAD: it never came back)
  };
  const row rows[] = {
      {0x0, 1, 2, 0xDEAD},  // ends the task: halted with run state 2
      {0x10, 1, 2, 0xDEAD}, // 0x10 & 0xF is call 0 as well
      {0x2, 0, 1, 0x0},     // a signal wait answers at once
      {0x7, 0, 1, 0x0},
  };
  for (const row& r : rows) {
    auto ctx = task(r.call);
    EXPECT_EQ(spu_run(task_entry, ctx.get()), r.result) << r.call;
    EXPECT_EQ(ctx->run_state, r.run_state) << r.call;
    EXPECT_EQ(ctx->gpr[101].w[0], r.r101) << r.call;
    EXPECT_EQ(ctx->gpr[3].w[1], 0x55u) << "only lane 0 is the answer";
  }
}

TEST_F(SpursStandins, TasksetCallZeroOutsideADriverReturns) {
  auto ctx = task(0);
  spurs_taskset_syscall(ctx.get());
  EXPECT_EQ(ctx->run_state, 2u);
}

TEST_F(SpursStandins, ProfilerIsOffAndTheOtherEntriesAnswerNone) {
  EXPECT_EQ(edge_prof_enabled, 0u);
  EXPECT_EQ(edge_prof_active(), 0);
  g_spu_spurs_hooks.prof_flag = &edge_prof_enabled;
  g_spu_spurs_hooks.prof_active = edge_prof_active;
  EXPECT_FALSE(spu_prof_on());
  auto ctx = spu_fake_context(1);
  EXPECT_EQ(spurs_pm_context_find(ctx.get(), 0), nullptr);
  spurs_wake_taskset_waiters(0x10080);
}

}  // namespace
