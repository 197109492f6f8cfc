// The fiber library as translated code calls it, by NID: fibers run one at a time on
// the thread inside cellFiberPpuRunFibers, in priority and sequence order; waits,
// signals, yields, joins and exits hand the thread back; refusals change nothing.
// Each fiber runs one small program (a string of steps) so that a case is a table row.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hle/hle.h"
#include "host/host.h"
#include "lv2/fiber.h"
#include "lv2/lv2.h"
#include "ppu/ppu_run.h"
#include "lv2_test_util.h"

namespace {

constexpr u32 CODE_FIBER = 0x00180000;        // every test fiber's entry: runs g_plan[r3]
constexpr u32 OPD_FIBER = TEST_DATA + 0x80;
constexpr u32 SCHED = TEST_DATA + 0x400;      // a scheduler block (128-byte aligned)
constexpr u32 SCHED2 = TEST_DATA + 0x480;
constexpr u32 ATTR = TEST_DATA + 0x600;
constexpr u32 OUT = TEST_DATA + 0x800;        // status words, one per fiber
constexpr u32 FIBER_STACKS = 0x10200000;      // 64 KiB of guest stack per fiber
constexpr u32 FIBER_STACK_SIZE = 0x10000;

constexpr u32 block(int k) { return TEST_DATA + 0x1000 + static_cast<u32>(k) * 0x80; }
i64 code(u32 c) { return lv2_code(c); }

// Steps of a fiber's program, each noted in the trace first as "<k><step>":
//   n  note only       y  yield             w  wait for a signal     s  signal itself
//   x  exit with status 7 + k               j  join fiber k+1 (status to OUT + 4k)
//   z  join itself     r  run its own scheduler (refused)          p  record r1
// When the program ends the fiber returns r3 = 100 + k.
std::string g_plan[8];
std::string g_trace;
i64 g_answers[8][8];  // the call answers of each fiber's steps, in order
u64 g_r1[8];

i64 call_on(ppu_context* c, const char* name, std::initializer_list<u64> args) {
  int r = 3;
  for (u64 a : args) c->gpr[r++] = a;
  ppu_hle_call(ppu_hle_nid_from_name(name), c);
  return static_cast<i64>(c->gpr[3]);
}

void fiber_program(ppu_context* c) {
  const int k = static_cast<int>(c->gpr[3]);
  int i = 0;
  for (char step : g_plan[k]) {
    g_trace += static_cast<char>('0' + k);
    if (step != 'n') g_trace += step;
    i64 a = 0;
    switch (step) {
      case 'y': a = call_on(c, "cellFiberPpuYield", {}); break;
      case 'w': a = call_on(c, "cellFiberPpuWaitSignal", {}); break;
      case 's': a = call_on(c, "cellFiberPpuSendSignal", {block(k), 0}); break;
      case 'x': call_on(c, "cellFiberPpuExit", {7u + static_cast<u64>(k)}); break;  // does not return
      case 'j': a = call_on(c, "cellFiberPpuJoinFiber", {block(k + 1), OUT + 4u * static_cast<u32>(k)}); break;
      case 'z': a = call_on(c, "cellFiberPpuJoinFiber", {block(k), OUT}); break;
      case 'r': a = call_on(c, "cellFiberPpuRunFibers", {SCHED}); break;
      case 'p': g_r1[k] = c->gpr[1]; break;
      default: break;
    }
    g_answers[k][i++] = a;
  }
  c->gpr[3] = 100 + static_cast<u64>(k);
}

// A firmware call from the test's main guest thread.
i64 call(const char* name, std::initializer_list<u64> args, ppu_context* out = nullptr) {
  ppu_context c = lv2_test_context();
  c.thread_id = 1;
  const i64 r = call_on(&c, name, args);
  if (out) *out = c;
  return r;
}

// The same from another host thread, on its own stack.
i64 call_from_helper(const char* name, std::initializer_list<u64> args) {
  ppu_context c = kit_stack_context(lv2_thread_stack());
  c.thread_id = 2;
  return call_on(&c, name, args);
}

i64 create(int k, u32 priority, u32 sched = SCHED, u32 stack_size = FIBER_STACK_SIZE) {
  return call("cellFiberPpuCreateFiber",
              {sched, block(k), OPD_FIBER, static_cast<u64>(k), priority,
               FIBER_STACKS + static_cast<u32>(k) * FIBER_STACK_SIZE, stack_size});
}

bool state_is(int k, fiber_state want) {
  fiber_state s;
  return fiber_state_of(block(k), &s) && s == want;
}

template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 20000; i++) {
    if (pred()) return true;
    host_sleep_ms(1);
  }
  return false;
}

class Fiber : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_guest_space();
    ppu_hle_reset();
    ppu_hle_register_all();
    g_ppu_thread_entry_trampoline = ppu_thread_entry_trampoline;
    fiber_reset_for_tests();
    kit_register(CODE_FIBER, fiber_program);
    kit_write_opd(OPD_FIBER, CODE_FIBER, 0);
    for (u32 i = 0; i < 64; i += 4) kit_write32(OUT + i, 0xFFFFFFFF);
    for (auto& p : g_plan) p.clear();
    for (auto& row : g_answers)
      for (auto& a : row) a = -1;
    g_trace.clear();
    ASSERT_EQ(call("cellFiberPpuInitializeScheduler", {SCHED}), 0);
  }
  void TearDown() override { fiber_reset_for_tests(); }
};

// ---- Scheduling order --------------------------------------------------------------------

TEST_F(Fiber, RunsByPriorityThenCreationAndYieldGoesBehindItsEquals) {
  struct row {
    const char* what;
    std::vector<u32> priorities;  // fiber k+1 gets priorities[k]
    std::vector<const char*> plans;
    const char* trace;
  };
  const row rows[] = {
      {"2, 1, 1: the priority-1 fibers first, in creation order", {2, 1, 1}, {"n", "n", "n"}, "231"},
      {"a yielding priority-1 fiber runs again after the other", {2, 1, 1}, {"n", "nyn", "n"}, "22y321"},
      {"yield with no equal runs again before lower priorities", {1, 2}, {"nyn", "n"}, "11y12"},
      {"yield with an equal behind it alternates", {1, 1}, {"yn", "yn"}, "1y2y12"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fiber_reset_for_tests();
    ASSERT_EQ(call("cellFiberPpuInitializeScheduler", {SCHED}), 0);
    g_trace.clear();
    for (std::size_t k = 0; k < r.plans.size(); k++) {
      g_plan[k + 1] = r.plans[k];
      ASSERT_EQ(create(static_cast<int>(k + 1), r.priorities[k]), 0);
    }
    EXPECT_EQ(call("cellFiberPpuRunFibers", {SCHED}), 0);
    EXPECT_EQ(g_trace, r.trace);
    for (std::size_t k = 0; k < r.plans.size(); k++) EXPECT_TRUE(state_is(static_cast<int>(k + 1), FIBER_EXITED));
  }
}

// ---- Entry, context and identity ------------------------------------------------------------

TEST_F(Fiber, EntryGetsItsStackArgumentAndTheCallersThreadIdentity) {
  g_plan[1] = "p";
  constexpr u32 odd_size = 0x1007;  // top 0x10211007, aligned down to 0x10211000
  ppu_context c = lv2_test_context();
  c.thread_id = 0x55;
  c.gpr[13] = 0x0E007000;
  EXPECT_EQ(call_on(&c, "cellFiberPpuCreateFiber",
                    {SCHED, block(1), OPD_FIBER, 1, 1, FIBER_STACKS + FIBER_STACK_SIZE, odd_size}),
            0);
  EXPECT_EQ(call("cellFiberPpuRunFibers", {SCHED}), 0);
  EXPECT_EQ(g_r1[1], FIBER_STACKS + FIBER_STACK_SIZE + 0x1000 - 256);
  EXPECT_EQ(g_trace, "1p");
}

u64 g_seen_self, g_seen_tid, g_seen_r13;
void self_probe(ppu_context* c) {
  g_seen_tid = c->thread_id;
  g_seen_r13 = c->gpr[13];
  g_seen_self = static_cast<u64>(call_on(c, "cellFiberPpuSelf", {}));
  // The thread's current context is the fiber's while it runs.
  g_seen_self |= host_thread()->current_ctx == c ? 0 : 0x100000000ull;
  c->gpr[3] = 0;
}

TEST_F(Fiber, SelfNamesTheRunningFiberAndTheThreadGetsItsContextBack) {
  constexpr u32 code_probe = CODE_FIBER + 0x100, opd_probe = OPD_FIBER + 8;
  kit_register(code_probe, self_probe);
  kit_write_opd(opd_probe, code_probe, 0);
  ppu_context c = lv2_test_context();
  c.thread_id = 0x42;
  c.gpr[13] = 0x0E017000;
  EXPECT_EQ(call_on(&c, "cellFiberPpuCreateFiber", {SCHED, block(3), opd_probe, 0, 1, FIBER_STACKS, 0x4000}), 0);
  ppu_context runner = lv2_test_context();
  host_thread_state* s = host_thread();
  ppu_context* before = s->current_ctx;
  EXPECT_EQ(call_on(&runner, "cellFiberPpuRunFibers", {SCHED}), 0);
  EXPECT_EQ(g_seen_self, block(3));
  EXPECT_EQ(g_seen_tid, 0x42u);
  EXPECT_EQ(g_seen_r13, 0x0E017000u);
  EXPECT_EQ(s->current_ctx, before);
  EXPECT_EQ(s->current_fiber, nullptr);
  EXPECT_EQ(call("cellFiberPpuSelf", {}), 0);
}

// ---- Signals, joins and exits ------------------------------------------------------------------

TEST_F(Fiber, WaitingFiberKeepsTheSchedulerRunningUntilAnotherThreadSignals) {
  g_plan[1] = "nwn";
  ASSERT_EQ(create(1, 1), 0);
  std::atomic<i64> sent{-1};
  std::thread signaller([&] {
    if (eventually([] { return state_is(1, FIBER_WAITING); }))
      sent = call_from_helper("cellFiberPpuSendSignal", {block(1), OUT + 0x20});
  });
  EXPECT_EQ(call("cellFiberPpuRunFibers", {SCHED}), 0);
  signaller.join();
  EXPECT_EQ(sent.load(), 0);
  EXPECT_EQ(kit_read32(OUT + 0x20), 0u);  // the word the sender named is cleared
  EXPECT_EQ(g_trace, "11w1");
  EXPECT_EQ(g_answers[1][1], 0);
}

TEST_F(Fiber, SignalToARunningFiberIsPendingForItsNextWait) {
  g_plan[1] = "swn";
  g_plan[2] = "n";
  ASSERT_EQ(create(1, 1), 0);
  ASSERT_EQ(create(2, 2), 0);
  EXPECT_EQ(call("cellFiberPpuRunFibers", {SCHED}), 0);
  EXPECT_EQ(g_trace, "1s1w12");  // the wait did not give the thread to fiber 2
  EXPECT_EQ(g_answers[1][0], 0);
  EXPECT_EQ(g_answers[1][1], 0);
}

TEST_F(Fiber, JoinFromAFiberGetsTheExitStatusAndSelfJoinIsRefused) {
  g_plan[1] = "zj";   // joins fiber 2
  g_plan[2] = "nx";   // exits with 9
  ASSERT_EQ(create(1, 1), 0);
  ASSERT_EQ(create(2, 2), 0);
  EXPECT_EQ(call("cellFiberPpuRunFibers", {SCHED}), 0);
  EXPECT_EQ(g_trace, "1z1j22x");
  EXPECT_EQ(g_answers[1][0], code(FIBER_ERROR_INVAL));
  EXPECT_EQ(g_answers[1][1], 0);
  EXPECT_EQ(kit_read32(OUT + 4), 9u);
  EXPECT_EQ(g_answers[2][1], -1);  // the exit never returned
  // A returned fiber's status is its r3; a join from a thread after the exit answers at once.
  EXPECT_EQ(call("cellFiberPpuJoinFiber", {block(1), OUT + 0x30}), 0);
  EXPECT_EQ(kit_read32(OUT + 0x30), 101u);
  EXPECT_EQ(call("cellFiberPpuJoinFiber", {block(2), 0}), 0);
}

TEST_F(Fiber, ThreadThatIsNotAFiberJoinsARunningOne) {
  g_plan[1] = "nwx";
  ASSERT_EQ(create(1, 1), 0);
  std::atomic<i64> ran{-1};
  std::thread runner([&] {
    ppu_context c = kit_stack_context(lv2_thread_stack());
    c.thread_id = 2;
    ran = call_on(&c, "cellFiberPpuRunFibers", {SCHED});
  });
  ASSERT_TRUE(eventually([] { return state_is(1, FIBER_WAITING); }));
  // While another thread runs the scheduler it cannot be run twice or finalised.
  EXPECT_EQ(call("cellFiberPpuRunFibers", {SCHED}), code(FIBER_ERROR_BUSY));
  EXPECT_EQ(call("cellFiberPpuFinalizeScheduler", {SCHED}), code(FIBER_ERROR_BUSY));
  EXPECT_EQ(call("cellFiberPpuSendSignal", {block(1), 0}), 0);
  EXPECT_EQ(call("cellFiberPpuJoinFiber", {block(1), OUT}), 0);
  EXPECT_EQ(kit_read32(OUT), 8u);
  runner.join();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(call("cellFiberPpuFinalizeScheduler", {SCHED}), 0);
  EXPECT_EQ(call("cellFiberPpuFinalizeScheduler", {SCHED}), code(FIBER_ERROR_INVAL));
  EXPECT_EQ(call("cellFiberPpuJoinFiber", {block(1), OUT}), code(FIBER_ERROR_INVAL));  // the record went too
}

TEST_F(Fiber, SignalToAnExitedFiberLeavesItAlone) {
  g_plan[1] = "n";
  ASSERT_EQ(create(1, 1), 0);
  EXPECT_EQ(call("cellFiberPpuRunFibers", {SCHED}), 0);
  EXPECT_EQ(call("cellFiberPpuSendSignal", {block(1), 0}), 0);
  EXPECT_TRUE(state_is(1, FIBER_EXITED));
  EXPECT_EQ(call("cellFiberPpuRunFibers", {SCHED}), 0);  // nothing left to run
  EXPECT_EQ(g_trace, "1");
}

// ---- Refusals -------------------------------------------------------------------------------

TEST_F(Fiber, RefusalsAnswerTheirCodesAndChangeNothing) {
  ASSERT_EQ(create(1, 1), 0);
  struct row {
    const char* what;
    const char* name;
    std::vector<u64> args;
    u32 answer;
  };
  const u32 stack = FIBER_STACKS;
  const row rows[] = {
      {"stack of 512 bytes", "cellFiberPpuCreateFiber", {SCHED, block(2), OPD_FIBER, 0, 1, stack, 512}, FIBER_ERROR_INVAL},
      {"fiber block not on 128", "cellFiberPpuCreateFiber", {SCHED, block(2) + 8, OPD_FIBER, 0, 1, stack, 0x4000}, FIBER_ERROR_ALIGN},
      {"the same fiber block twice", "cellFiberPpuCreateFiber", {SCHED, block(1), OPD_FIBER, 0, 1, stack, 0x4000}, FIBER_ERROR_BUSY},
      {"scheduler not initialised", "cellFiberPpuCreateFiber", {SCHED2, block(2), OPD_FIBER, 0, 1, stack, 0x4000}, FIBER_ERROR_INVAL},
      {"no entry", "cellFiberPpuCreateFiber", {SCHED, block(2), 0, 0, 1, stack, 0x4000}, FIBER_ERROR_NULL},
      {"no fiber block", "cellFiberPpuCreateFiber", {SCHED, 0, OPD_FIBER, 0, 1, stack, 0x4000}, FIBER_ERROR_NULL},
      {"no scheduler", "cellFiberPpuCreateFiber", {0, block(2), OPD_FIBER, 0, 1, stack, 0x4000}, FIBER_ERROR_NULL},
      {"no stack", "cellFiberPpuCreateFiber", {SCHED, block(2), OPD_FIBER, 0, 1, 0, 0x4000}, FIBER_ERROR_NULL},
      {"initialise at 0", "cellFiberPpuInitializeScheduler", {0}, FIBER_ERROR_NULL},
      {"initialise off 128", "cellFiberPpuInitializeScheduler", {SCHED2 + 0x40}, FIBER_ERROR_ALIGN},
      {"initialise twice", "cellFiberPpuInitializeScheduler", {SCHED}, FIBER_ERROR_BUSY},
      {"finalise at 0", "cellFiberPpuFinalizeScheduler", {0}, FIBER_ERROR_NULL},
      {"finalise uninitialised", "cellFiberPpuFinalizeScheduler", {SCHED2}, FIBER_ERROR_INVAL},
      {"run at 0", "cellFiberPpuRunFibers", {0}, FIBER_ERROR_NULL},
      {"run uninitialised", "cellFiberPpuRunFibers", {SCHED2}, FIBER_ERROR_INVAL},
      {"wait outside a fiber", "cellFiberPpuWaitSignal", {}, FIBER_ERROR_PERM},
      {"yield outside a fiber", "cellFiberPpuYield", {}, FIBER_ERROR_PERM},
      {"exit outside a fiber", "cellFiberPpuExit", {3}, FIBER_ERROR_PERM},
      {"signal at 0", "cellFiberPpuSendSignal", {0, 0}, FIBER_ERROR_NULL},
      {"signal to no fiber", "cellFiberPpuSendSignal", {block(5), 0}, FIBER_ERROR_INVAL},
      {"join at 0", "cellFiberPpuJoinFiber", {0, OUT}, FIBER_ERROR_NULL},
      {"join no fiber", "cellFiberPpuJoinFiber", {block(5), OUT}, FIBER_ERROR_INVAL},
      {"attribute at 0", "_cellFiberPpuAttributeInitialize", {0}, FIBER_ERROR_NULL},
      {"scheduler attribute at 0", "_cellFiberPpuSchedulerAttributeInitialize", {0}, FIBER_ERROR_NULL},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ppu_context c = lv2_test_context();
    int reg = 3;
    for (u64 a : r.args) c.gpr[reg++] = a;
    ppu_hle_call(ppu_hle_nid_from_name(r.name), &c);
    EXPECT_EQ(static_cast<i64>(c.gpr[3]), code(r.answer));
  }
  EXPECT_EQ(call("cellFiberPpuSelf", {}), 0);
  fiber_state s;
  EXPECT_FALSE(fiber_state_of(block(2), &s));
  EXPECT_FALSE(fiber_state_of(block(2) + 8, &s));
  EXPECT_TRUE(state_is(1, FIBER_READY));
  g_plan[1] = "r";  // a run from inside a fiber is refused
  EXPECT_EQ(call("cellFiberPpuRunFibers", {SCHED}), 0);
  EXPECT_EQ(g_answers[1][0], code(FIBER_ERROR_BUSY));
}

TEST_F(Fiber, AttributeInitialisationZeroesItsBlock) {
  for (const char* name : {"_cellFiberPpuAttributeInitialize", "_cellFiberPpuSchedulerAttributeInitialize"}) {
    SCOPED_TRACE(name);
    for (u32 i = 0; i < 0x110; i += 4) kit_write32(ATTR + i, 0xA5A5A5A5);
    EXPECT_EQ(call(name, {ATTR}), 0);
    for (u32 i = 0; i < FIBER_ATTRIBUTE_SIZE; i += 4) ASSERT_EQ(kit_read32(ATTR + i), 0u) << i;
    EXPECT_EQ(kit_read32(ATTR + FIBER_ATTRIBUTE_SIZE), 0xA5A5A5A5u);
  }
}

// ---- Finalisation and many fibers -----------------------------------------------------------------

TEST_F(Fiber, FinaliseReleasesFibersThatNeverRanOrStillWait) {
  g_plan[1] = "nw";
  g_plan[2] = "n";
  ASSERT_EQ(create(1, 1), 0);
  ASSERT_EQ(call("cellFiberPpuInitializeScheduler", {SCHED2}), 0);
  ASSERT_EQ(create(2, 1, SCHED2), 0);
  std::thread runner([] {
    ppu_context c = kit_stack_context(lv2_thread_stack());
    call_on(&c, "cellFiberPpuRunFibers", {SCHED});
  });
  ASSERT_TRUE(eventually([] { return state_is(1, FIBER_WAITING); }));
  EXPECT_TRUE(state_is(2, FIBER_READY));  // another scheduler's fiber is never run here
  EXPECT_EQ(call("cellFiberPpuFinalizeScheduler", {SCHED2}), 0);
  EXPECT_FALSE(state_is(2, FIBER_READY));
  EXPECT_EQ(call("cellFiberPpuSendSignal", {block(1), 0}), 0);
  runner.join();
  EXPECT_EQ(g_trace, "11w");
  EXPECT_EQ(call("cellFiberPpuFinalizeScheduler", {SCHED}), 0);
  EXPECT_EQ(call("cellFiberPpuInitializeScheduler", {SCHED}), 0);  // the block can be used again
  g_plan[1] = "n";
  EXPECT_EQ(create(1, 1), 0);  // and so can the fiber block
  EXPECT_EQ(call("cellFiberPpuRunFibers", {SCHED}), 0);
}

TEST_F(Fiber, ManyYieldingFibersEachRunToTheirEnd) {
  constexpr int n = 7;
  for (int k = 1; k <= n; k++) {
    g_plan[k] = "yyyy";
    ASSERT_EQ(create(k, 1), 0);
  }
  EXPECT_EQ(call("cellFiberPpuRunFibers", {SCHED}), 0);
  // Each step is noted before it is made; after the fourth yield the program returns.
  std::string expected;
  for (int round = 0; round < 4; round++)
    for (int k = 1; k <= n; k++) expected += std::string(1, static_cast<char>('0' + k)) + "y";
  EXPECT_EQ(g_trace, expected);
  for (int k = 1; k <= n; k++) {
    EXPECT_TRUE(state_is(k, FIBER_EXITED));
    for (int i = 0; i < 4; i++) EXPECT_EQ(g_answers[k][i], 0);
  }
}

}  // namespace
