// Start-up of a context, the flow recorder the SPURS trace arms, and the indirect-branch
// count of SPU_POLLTRACE.
#include <string>

#include "host/host.h"
#include "spu/spu_context_init.h"
#include "spu/spu_flow.h"
#include "spu_test_fns.h"

namespace {

using SpuContextInit = SpuRegistryFixture;

TEST_F(SpuContextInit, IdsPcImageAndArguments) {
  spu_registry_set_image(9);
  spu_register_function(0x1000, spu_test_fn_at(1));
  spu_registry_set_image(4);
  spu_register_function(0x1000, spu_test_fn_at(2));  // later: not the first at 0x1000
  spu_registry_set_image(0);
  spu_register_function(0x2000, spu_test_fn_at(3));
  struct row {
    u32 entry;
    i32 image_in;
    i32 image;  // the context's image afterwards
  };
  const row rows[] = {
      {0x1000, 0, 9},        // the first function registered at the entry
      {0x41000, -1, 9},      // the entry is masked to the LS first
      {0x1000, 3, 3},        // a given image wins
      {0x2000, 0, 0},        // registered with no image
      {0x3000, 0, 0},        // nothing at the entry
  };
  auto ctx = spu_fake_context();
  for (const row& r : rows) {
    std::memset(ctx.get(), 0xA5, sizeof(spu_context));  // left over from an earlier thread
    spu_start_info info{0x20, 0x7, r.entry, 0x10000, {0x1122334455667788ull, 5, 0xFFFFFFFF00000000ull, 0}, r.image_in};
    spu_context_init(ctx.get(), &info);
    EXPECT_EQ(ctx->resv.image_id, r.image) << std::hex << r.entry;
    EXPECT_EQ(ctx->pc, r.entry & 0x3FFFF);
    EXPECT_EQ(ctx->ls_ptr, ctx->ls);
    EXPECT_EQ(ctx->thread_id, 0x20u);
    EXPECT_EQ(ctx->group_id, 0x7u);
    const spu_reg want[4] = {{{0x11223344, 0x55667788, 0, 0}}, {{0, 5, 0, 0}}, {{0xFFFFFFFF, 0, 0, 0}}, {{0, 0, 0, 0}}};
    for (int i = 0; i < 4; ++i)
      for (int lane = 0; lane < 4; ++lane) EXPECT_EQ(ctx->gpr[3 + i].w[lane], want[i].w[lane]) << "r" << 3 + i;
    // Everything else is zero: an idle context with empty rings and no reservation.
    EXPECT_EQ(ctx->run_state, 0u);
    EXPECT_EQ(ctx->gpr[7].w[0], 0u);
    EXPECT_EQ(ctx->ls[0x1000], 0u);
    EXPECT_EQ(ctx->resv.resv_valid, 0u);
    EXPECT_EQ(ctx->wake_lock, 0u);
    EXPECT_EQ(ctx->in_mbox.count, 0u);
    EXPECT_EQ(ctx->reserved3[23], 0u);
    EXPECT_EQ(ctx->run_thread, nullptr);
  }
}

// A loop of n blocks through the trampoline, each at its own PC, then a stop.
void counted_block(spu_context* ctx) {
  u32 left = ctx->gpr[20].w[0]--;
  if (left == 0) return spu_fake_stop(ctx, 0x101);
  spu_fake_branch(ctx, 0x100 + 4 * (left % 8));
}

void register_counted_blocks() {
  for (u32 i = 0; i < 8; ++i) spu_register_function(0x100 + 4 * i, counted_block);
}

TEST_F(SpuContextInit, FlowRecorderKeepsTheArmedContextsPcsUpToItsSize) {
  register_counted_blocks();
  auto armed = spu_fake_context();
  auto other = spu_fake_context();
  ASSERT_TRUE(spu_flow_arm(armed.get()));
  EXPECT_FALSE(spu_flow_arm(other.get()));  // one context at a time
  other->gpr[20].w[0] = 50;
  spu_run(counted_block, other.get());
  EXPECT_EQ(spu_flow_recorder.count.load(), 0u);

  armed->gpr[20].w[0] = 10;
  EXPECT_EQ(spu_run(counted_block, armed.get()), 0);
  ASSERT_EQ(spu_flow_recorder.count.load(), 10u);  // every dispatch after the entry
  for (u32 i = 0; i < 10; ++i) EXPECT_EQ(spu_flow_recorder.pcs[i], 0x100 + 4 * ((10 - i) % 8)) << i;

  armed->gpr[20].w[0] = SPU_FLOW_PCS + 100;
  spu_run(counted_block, armed.get());
  EXPECT_EQ(spu_flow_recorder.count.load(), SPU_FLOW_PCS);  // full: later PCs are dropped

  spu_flow_disarm(other.get());  // not the holder: no effect
  EXPECT_EQ(spu_flow_recorder.armed.load(), armed.get());
  spu_flow_disarm(armed.get());
  EXPECT_TRUE(spu_flow_arm(other.get()));
  EXPECT_EQ(spu_flow_recorder.count.load(), 0u);
  spu_flow_disarm(other.get());
}

TEST_F(SpuContextInit, PollTraceCountsIndirectBranches) {
  register_counted_blocks();
  host_env_set("SPU_POLLTRACE", "1");
  spu_run_reset_for_tests();
  auto ctx = spu_fake_context();
  ctx->gpr[20].w[0] = 2000000;
  testing::internal::CaptureStderr();
  EXPECT_EQ(spu_run(counted_block, ctx.get()), 0);
  std::string err = testing::internal::GetCapturedStderr();
  host_env_unset("SPU_POLLTRACE");
  spu_run_reset_for_tests();
  const std::string line = "[ibranch] 2000000 indirect branches; current target=0x00104 run=";
  EXPECT_NE(err.find(line), std::string::npos) << err.substr(0, 300);
  EXPECT_EQ(err.find("[ibranch]"), err.rfind("[ibranch]"));
}

}  // namespace
