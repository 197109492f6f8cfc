// The lockstep scheduler: dormant unless armed, the token passed at the quantum and on
// release, a lone context keeping it, a free token taken at once, and the full ring.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "spu/spu_lockstep.h"
#include "spu_fake.h"

namespace {

class SpuLockstep : public testing::Test {
 protected:
  void arm(const char* on, const char* quantum) {
    host_env_set("SPU_LOCKSTEP", on);
    if (quantum) host_env_set("SPU_LOCKSTEP_QUANTUM", quantum);
    spu_lockstep_reset_for_tests();
  }
  void TearDown() override {
    host_env_unset("SPU_LOCKSTEP");
    host_env_unset("SPU_LOCKSTEP_QUANTUM");
    spu_lockstep_reset_for_tests();
  }
};

TEST_F(SpuLockstep, OffOrZeroLeavesItDormant) {
  arm("0", nullptr);
  auto a = spu_fake_context();
  EXPECT_EQ(spu_lockstep_armed(), 0);
  spu_lockstep_enter(a.get());
  spu_lockstep_tick(a.get());
  EXPECT_EQ(spu_lockstep_holder(), nullptr);
}

TEST_F(SpuLockstep, QuantumZeroPassesTheTokenAtEveryEvent) {
  arm("1", "0");
  testing::internal::CaptureStderr();
  ASSERT_EQ(spu_lockstep_armed(), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[lockstep] ARMED quantum=1 (SPU_LOCKSTEP=1; unset to disable)"),
            std::string::npos);
  auto a = spu_fake_context(), b = spu_fake_context();
  a->thread_id = 1;
  b->thread_id = 2;
  std::mutex order_lock;
  std::vector<int> order;
  auto run = [&](spu_context* c, int who) {
    spu_lockstep_enter(c);
    for (int i = 0; i < 20; i++) {
      {
        std::lock_guard<std::mutex> g(order_lock);
        order.push_back(who);
      }
      spu_lockstep_tick(c);
    }
    spu_lockstep_leave(c);
  };
  spu_lockstep_enter(a.get());  // a holds the token before b starts
  std::thread tb([&] { run(b.get(), 2); });
  while (spu_lockstep_active() < 2) host_thread_yield();  // b waits in the ring
  for (int i = 0; i < 20; i++) {
    {
      std::lock_guard<std::mutex> g(order_lock);
      order.push_back(1);
    }
    spu_lockstep_tick(a.get());
  }
  spu_lockstep_leave(a.get());
  tb.join();
  ASSERT_EQ(order.size(), 40u);
  for (size_t i = 0; i < order.size(); i++) EXPECT_EQ(order[i], i % 2 == 0 ? 1 : 2) << i;
}

TEST_F(SpuLockstep, ALoneContextKeepsTheTokenAndAFreeTokenIsTakenAtOnce) {
  arm("1", "4");
  auto a = spu_fake_context(), b = spu_fake_context();
  spu_lockstep_enter(a.get());
  for (int i = 0; i < 9; i++) spu_lockstep_tick(a.get());  // two quanta, nobody else runnable
  EXPECT_EQ(spu_lockstep_holder(), a.get());
  EXPECT_EQ(spu_lockstep_passes(), 0u);
  // b joins while a blocks: a's release gives b the token ...
  std::atomic<bool> b_in{false};
  std::thread tb([&] {
    spu_lockstep_enter(b.get());
    b_in = true;
    spu_lockstep_release(b.get());  // ... and b blocking leaves it free
  });
  while (spu_lockstep_active() < 2) host_thread_yield();  // b waits in the ring
  spu_lockstep_release(a.get());
  tb.join();
  EXPECT_TRUE(b_in.load());
  EXPECT_EQ(spu_lockstep_passes(), 1u);
  EXPECT_EQ(spu_lockstep_holder(), nullptr);  // every context blocked
  spu_lockstep_acquire(a.get());              // taken at once
  EXPECT_EQ(spu_lockstep_holder(), a.get());
}

TEST_F(SpuLockstep, TheThirtyThirdContextRunsUngatedWithFourWarnings) {
  arm("1", nullptr);
  std::vector<std::unique_ptr<spu_context>> ctxs;
  testing::internal::CaptureStderr();
  for (u32 i = 0; i < SPU_LOCKSTEP_RING + 6; i++) {
    ctxs.push_back(spu_fake_context());
    ctxs.back()->thread_id = i;
    spu_lockstep_enter(ctxs.back().get());    // a free token is taken at once
    spu_lockstep_release(ctxs.back().get());  // and given up, so the next can enter
  }
  const std::string err = testing::internal::GetCapturedStderr();
  size_t warnings = 0;
  for (size_t at = err.find("runs UNGATED"); at != std::string::npos; at = err.find("runs UNGATED", at + 1)) warnings++;
  EXPECT_EQ(warnings, SPU_LOCKSTEP_FULL_REPORTS);
  EXPECT_NE(err.find("[lockstep] WARNING ring full -- spu=20 runs UNGATED"), std::string::npos) << err;
}

}  // namespace
