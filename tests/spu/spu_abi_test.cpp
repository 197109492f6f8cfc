// The context contract: its layout is pinned by the static_asserts of spu_context.h
// (this file fails to compile when one moves); here the zero context and the rings.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "host/host_word_sync.h"
#include "spu_context.h"
#include "spu_ring.h"

namespace {

TEST(SpuAbi, LayoutIsTheContract) {
  static_assert(sizeof(spu_context) == 268880);
  static_assert(alignof(spu_context) == 16);
  static_assert(offsetof(spu_context, ls) == 2048);
  static_assert(offsetof(spu_context, run_state) + 4 == offsetof(spu_context, stop_code));
  static_assert(offsetof(spu_context, saved_gpr) % 16 == 0);
  SUCCEED();
}

// An all-zero context is an idle one: its wake lock is free and its condition variable
// can be waited on, in both builds, with nothing created first.
TEST(SpuAbi, ZeroFilledContextIsIdle) {
  auto ctx = std::make_unique<spu_context>();
  std::memset(ctx.get(), 0, sizeof(spu_context));
  host_word_lock(&ctx->wake_lock);
  EXPECT_FALSE(host_word_cond_wait(&ctx->wake_cv, &ctx->wake_lock, 1));
  host_word_unlock(&ctx->wake_lock);
  EXPECT_EQ(ctx->wake_lock, 0u);
  EXPECT_EQ(spu_ring_pop(&ctx->in_mbox), 0u);
}

// Pushes and pops against a model: 64 slots, full pushes dropped, an empty pop
// answers the last value again.
TEST(SpuAbi, RingPushAndPopRules) {
  spu_ring r{};
  EXPECT_EQ(spu_ring_pop(&r), 0u);  // empty, never written
  struct op {
    bool push;
    u32 value;
  };
  std::vector<op> ops;
  for (u32 i = 0; i < 70; ++i) ops.push_back({true, 100 + i});   // 6 dropped
  for (u32 i = 0; i < 66; ++i) ops.push_back({false, 0});        // 2 beyond empty
  for (u32 i = 0; i < 3; ++i) ops.push_back({true, 500 + i});
  for (u32 i = 0; i < 4; ++i) ops.push_back({false, 0});
  std::vector<u32> model;
  u32 last = 0;
  for (const op& o : ops) {
    if (o.push) {
      bool kept = spu_ring_push(&r, o.value);
      EXPECT_EQ(kept, model.size() < 64);
      if (kept) model.push_back(o.value);
    } else {
      u32 want = model.empty() ? last : model.front();
      if (!model.empty()) {
        last = model.front();
        model.erase(model.begin());
      }
      EXPECT_EQ(spu_ring_pop(&r), want);
    }
    EXPECT_EQ(r.count, model.size());
    EXPECT_EQ(r.lock, 0u);
  }
}

}  // namespace
