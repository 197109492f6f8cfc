// Kernel timers: the calls' rules, ticks on a queue with exact fourth words, a missing
// queue, and stopping and destroying running timers.
#include <gtest/gtest.h>

#include "host/host.h"

#include <algorithm>
#include <vector>

#include "hle/hle.h"
#include "lv2/event.h"
#include "lv2/lv2.h"
#include "lv2/lv2_time.h"
#include "lv2_test_util.h"

namespace {

// Guest words shared by the helpers: a create call stores the new id at ID, and a received event
// is read as four doublewords from EV. They lie apart, so creating an object leaves the last event
// readable.
constexpr u32 ID = TEST_DATA;
constexpr u32 EV = TEST_DATA + 0x100;

// Drops the sign extension of r3, so that a result compares equal to the 32-bit CELL_ constants.
u32 code(u64 r3) { return static_cast<u32>(r3); }

// Fixture that initialises the kernel before and after each test, so timer ids start at 1 again
// and no timer thread runs on into the next test. Its helpers return ids or fourth words and
// report a failed call as a test failure.
class Timers : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_guest_space();
    ppu_hle_reset();
    lv2_init();
  }
  void TearDown() override { lv2_init(); }  // stops what a test left running
  static u32 timer() {
    EXPECT_EQ(lv2_test_sc(70, {ID}), 0u);
    return kit_read32(ID);
  }
  static u32 queue() {
    EXPECT_EQ(lv2_test_sc(128, {ID, 0, 0, 127}), 0u);
    return kit_read32(ID);
  }
  // The fourth words of the next n ticks on q.
  static std::vector<u64> ticks(u32 q, int n) {
    std::vector<u64> d3;
    for (int i = 0; i < n; i++) {
      // Waits at most two seconds per tick, so a timer that sends nothing fails the test instead
      // of hanging it.
      EXPECT_EQ(lv2_test_sc(130, {q, EV, 2000000}), 0u) << i;
      d3.push_back(kit_read64(EV + 24));
    }
    return d3;
  }
};

TEST_F(Timers, CallRules) {
  const u32 t = timer();
  EXPECT_EQ(t, 1u);
  EXPECT_EQ(code(lv2_test_sc(73, {t, 0, 0})), CELL_EINVAL);  // period 0: stays stopped
  EXPECT_EQ(lv2_test_sc(74, {t}), 0u);                      // stopping a stopped timer
  EXPECT_EQ(lv2_test_sc(73, {t, 0, 100000}), 0u);
  EXPECT_EQ(code(lv2_test_sc(73, {t, 0, 100000})), CELL_EBUSY);
  EXPECT_EQ(lv2_test_sc(74, {t}), 0u);
  // Only timer 1 exists here, so ids 0, 65 and 2 are all refused, and by each of the calls alike.
  for (u64 n : {u64{71}, u64{73}, u64{74}, u64{75}, u64{76}}) {
    EXPECT_EQ(code(lv2_test_sc(n, {0, 1, 1000})), CELL_ESRCH) << n;
    EXPECT_EQ(code(lv2_test_sc(n, {65, 1, 1000})), CELL_ESRCH) << n;
    EXPECT_EQ(code(lv2_test_sc(n, {2, 1, 1000})), CELL_ESRCH) << n;
  }
  // Queue ids 0 and 129 are refused at connect time, unlike an id in range whose queue merely does
  // not exist yet, which a later test connects to.
  EXPECT_EQ(code(lv2_test_sc(75, {t, 0})), CELL_ESRCH);
  EXPECT_EQ(code(lv2_test_sc(75, {t, 129})), CELL_ESRCH);
  for (u32 i = 2; i <= LV2_TIMERS; i++) EXPECT_EQ(timer(), i);
  EXPECT_EQ(code(lv2_test_sc(70, {ID})), CELL_EAGAIN);
  EXPECT_EQ(lv2_test_sc(71, {t}), 0u);
  EXPECT_EQ(code(lv2_test_sc(71, {t})), CELL_ESRCH);
  EXPECT_EQ(timer(), t);  // the lowest free timer
}

TEST_F(Timers, TicksCarryTheirNominalTimesExactlyOnePeriodApart) {
  const u32 q = queue();
  const u32 t = timer();
  const u64 period = 16667;
  EXPECT_EQ(lv2_test_sc(75, {t, q, 0x5500, 0x66, 0x77}), 0u);
  // Readings on both sides of the start call enclose the unknown moment it took as its base, so
  // the first tick must lie one period after some point between them.
  const u64 before = time_now_us();
  EXPECT_EQ(lv2_test_sc(73, {t, 0, period}), 0u);
  const u64 after = time_now_us();
  const std::vector<u64> d3 = ticks(q, 5);
  EXPECT_GE(d3[0], before + period);
  EXPECT_LE(d3[0], after + period);
  // The fourth word is the time a tick was due, not when it was delivered, so the steps are
  // exactly 16667 however late the threads wake.
  for (std::size_t i = 1; i < d3.size(); i++) EXPECT_EQ(d3[i] - d3[i - 1], period) << i;
  // EV still holds the last event received: the three values given at connect time come back as
  // its first three words.
  EXPECT_EQ(kit_read64(EV), 0x5500u);
  EXPECT_EQ(kit_read64(EV + 8), 0x66u);
  EXPECT_EQ(kit_read64(EV + 16), 0x77u);
  EXPECT_GE(time_now_us(), d3.back());  // no tick comes before its nominal time
}

TEST_F(Timers, TwoHundredTicksOfASmallPeriodNeverComeEarly) {
  const u32 q = queue();
  const u32 t = timer();
  EXPECT_EQ(lv2_test_sc(75, {t, q, 0, 0, 0}), 0u);
  const u64 start = time_now_us();
  EXPECT_EQ(lv2_test_sc(73, {t, 0, 1500}), 0u);
  const std::vector<u64> d3 = ticks(q, 200);
  // 200 periods of 1500 microseconds are 300000. The first and last tick are only 199 periods
  // apart, 298500, and a lost tick would make that difference larger.
  EXPECT_GE(time_now_us() - start, 200u * 1500u);
  EXPECT_EQ(d3.back() - d3.front(), 199u * 1500u);
}

TEST_F(Timers, AMissingQueueGetsNothingAndTheTimerRunsOn) {
  const u32 t = timer();
  EXPECT_EQ(lv2_test_sc(75, {t, 5, 1, 2, 3}), 0u);
  EXPECT_EQ(lv2_test_sc(73, {t, 0, 1000}), 0u);
  // About ten periods pass with no queue to deliver to; the timer must neither stop nor fail
  // meanwhile.
  host_sleep_ms(10);
  EXPECT_EQ(code(lv2_test_sc(73, {t, 0, 1000})), CELL_EBUSY);  // still running
  // Creates queues until the one with id 5 exists. The timer is not connected again, so it must
  // find its queue by id when a tick is due.
  u32 q = 0;
  while (q < 5) q = queue();
  const std::vector<u64> d3 = ticks(q, 2);
  EXPECT_EQ(d3[1] - d3[0], 1000u);
}

TEST_F(Timers, DestroyingARunningTimerStopsItsTicks) {
  const u32 q = queue();
  const u32 t = timer();
  EXPECT_EQ(lv2_test_sc(75, {t, q, 0, 0, 0}), 0u);
  EXPECT_EQ(lv2_test_sc(73, {t, 0, 1000}), 0u);
  ticks(q, 2);
  EXPECT_EQ(lv2_test_sc(71, {t}), 0u);
  // Emptied only after the timer is gone: ticks already queued would otherwise satisfy the receive
  // below and hide whether new ones arrive.
  EXPECT_EQ(lv2_test_sc(133, {q}), 0u);
  host_sleep_ms(10);
  EXPECT_EQ(code(lv2_test_sc(130, {q, EV, 500})), CELL_ETIMEDOUT);
  // A disconnected running timer sends nothing either.
  const u32 t2 = timer();
  EXPECT_EQ(lv2_test_sc(75, {t2, q, 0, 0, 0}), 0u);
  // Disconnecting before the start leaves the timer without a queue, yet it may still be started.
  EXPECT_EQ(lv2_test_sc(76, {t2}), 0u);
  EXPECT_EQ(lv2_test_sc(73, {t2, 0, 1000}), 0u);
  host_sleep_ms(10);
  EXPECT_EQ(code(lv2_test_sc(130, {q, EV, 500})), CELL_ETIMEDOUT);
}

}  // namespace

namespace {

// Eight threads creating timers at once take 64 distinct ids; then each races start,
// stop and destroy on its own ids while another thread stops and destroys the same
// ids: every call answers one of its codes and no thread outlives its timer (ASan).
TEST_F(Timers, ConcurrentCreationAndRacingStopsKeepTimersWhole) {
  // Each thread has its own guest stack and its own list, so the creators share nothing but the
  // kernel's timers.
  struct worker {
    u32 stack;
    std::vector<u32> ids;
  };
  // Sized once and never grown, because the threads keep pointers to its elements until they are
  // joined.
  std::vector<worker> w(8);
  std::vector<host_thread_handle*> t;
  for (u32 i = 0; i < 8; i++) {
    w[i].stack = TEST_STACK - 0x1000 * (i + 1);
    t.push_back(host_thread_start(
        [](void* p) {
          auto* me = static_cast<worker*>(p);
          ppu_context c = kit_stack_context(me->stack);
          // Turns the stack's page digit into a separate 16-byte slot per thread: a stack whose
          // masked bits are 0x3000 gives ID + 0x10 + 0x30. With a shared word, one thread could
          // read another's id.
          const u32 out = ID + 0x10 + (me->stack & 0xF000) / 0x100;
          for (int k = 0; k < 8; k++) {
            c.gpr[3] = out;
            c.gpr[11] = 70;
            lv2_syscall(&c);
            if (c.gpr[3] == 0) me->ids.push_back(kit_read32(out));
          }
        },
        &w[i], 0, "creator"));
  }
  for (host_thread_handle* h : t) host_thread_join(h);
  std::vector<u32> all;
  for (const worker& x : w) all.insert(all.end(), x.ids.begin(), x.ids.end());
  std::sort(all.begin(), all.end());
  // Fatal on failure, since the loop below indexes 64 entries. Sorted ids equal to 1 to 64 prove
  // that none was handed out twice.
  ASSERT_EQ(all.size(), 64u);
  for (u32 i = 0; i < 64; i++) EXPECT_EQ(all[i], i + 1);

  struct racer {
    u32 stack;
    bool starter;
  };
  racer a{TEST_STACK - 0x9000, true}, b{TEST_STACK - 0xA000, false};
  auto race = [](void* p) {
    auto* r = static_cast<racer*>(p);
    ppu_context c = kit_stack_context(r->stack);
    for (int round = 0; round < 20; round++) {
      for (u64 id = 1; id <= 8; id++) {
        // Each row is a call number and its third argument, the period for a start. Both racers
        // start and stop; then one starts again while the other destroys. Nothing creates timers
        // here, so an id once destroyed answers CELL_ESRCH in the remaining rounds.
        const u64 calls[3][2] = {{73, 1000}, {74, 0}, {r->starter ? 73ull : 71ull, 1000}};
        for (const auto& call : calls) {
          c.gpr[3] = id;
          c.gpr[4] = 0;
          c.gpr[5] = call[1];
          c.gpr[11] = call[0];
          lv2_syscall(&c);
          const u32 r3 = static_cast<u32>(c.gpr[3]);
          // Which answer comes depends on the interleaving: CELL_EBUSY if the timer is already
          // running, CELL_ESRCH if it has been destroyed.
          EXPECT_TRUE(r3 == 0 || r3 == CELL_EBUSY || r3 == CELL_ESRCH) << std::hex << r3;
        }
      }
    }
  };
  host_thread_handle* ta = host_thread_start(race, &a, 0, "racer a");
  host_thread_handle* tb = host_thread_start(race, &b, 0, "racer b");
  host_thread_join(ta);
  host_thread_join(tb);
}

}  // namespace
