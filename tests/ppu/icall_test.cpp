// Computed calls: cache and table, the null, OPD-recover, OPD-swap, garbage,
// unresolved and stuck policies, the depth cap, the LR override and the tail-call
// drain in constant host stack.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "host/host.h"
#include "guest_endian.h"
#include "guest_kit.h"
#include "ppu/ftab.h"
#include "ppu/icall.h"
#include "ppu/ppu_limits.h"
#include "ppu/vm.h"

namespace {

// Makes computed calls the way translated code does and checks which function ran, what the
// registers hold and what was printed to stderr. Tests register host functions at guest addresses,
// then call through the fixture's bctrl, which sets CTR, enters ppu_icall_gate and drains pending
// tail calls. The gate's switches come from environment variables, so a test sets the variable
// first, then calls ppu_icall_reset, and only then makes the call. The function table, the gate's
// caches and the host thread's depth and current context outlive a test, so they have to be put
// back at its end.
int g_calls_a = 0, g_calls_b = 0;
// The counter tells how often the function ran; r3 tells which of the two ran last, 0xA here and
// 0xB for fn_b.
void fn_a(ppu_context* c) {
  ++g_calls_a;
  c->gpr[3] = 0xA;
}
void fn_b(ppu_context* c) {
  ++g_calls_b;
  c->gpr[3] = 0xB;
}

class ComputedCall : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    host_fault_handler_install(vm_fault_handler);
    kit_guest_space();
    ppu_ftab_reset();
    // Forgets the gate's counts and settings, so that the next call reads the environment again.
    ppu_icall_reset();
    g_calls_a = g_calls_b = 0;
    ctx = ppu_context{};
    // The gate's messages print this id as tid=7.
    ctx.thread_id = 7;
  }
  void TearDown() override {
    // Only these variables are cleared here. A test that sets another one, such as BCTRL_RING,
    // must unset it itself or later tests run with it.
    for (const char* n : {"PPU_OPD_RECOVER", "PPU_NOOP_BAD_VCALL", "PPU_TOCFIX", "PS3_NULL_CALL", "PPU_STUCKMAX"}) {
      host_env_unset(n);
    }
    // Comes after the variables are unset, so the next read of the switches finds them gone.
    ppu_icall_reset();
    ppu_ftab_reset();
    // The gate leaves current_ctx pointing at ctx, a member of the fixture that is destroyed with
    // it.
    host_thread()->current_ctx = nullptr;
  }
  // bctrl as translated code does it: CTR, the gate, then the drain.
  void bctrl(u32 target) {
    ctx.ctr = target;
    ppu_icall_gate(&ctx);
    // A callee that ends in a tail call only stores the next function and returns; this loop runs
    // it.
    ppu_drain_tail_calls(&ctx, host_thread());
  }
  ppu_context ctx{};
};

TEST_F(ComputedCall, CachedTargetIsRefreshedAfterAnInsertion) {
  ppu_ftab_insert(0x10100, fn_a);
  bctrl(0x10100);
  bctrl(0x10100);
  EXPECT_EQ(g_calls_a, 2);
  EXPECT_EQ(host_thread()->current_ctx, &ctx);
  // The address has already been called twice, so a remembered target would still lead to fn_a. An
  // insertion has to make the gate look it up again.
  ppu_ftab_insert(0x10100, fn_b);
  bctrl(0x10100);
  EXPECT_EQ(g_calls_b, 1);
  EXPECT_EQ(ctx.gpr[3], 0xBu);
  // Each call must give its depth level back, or later calls would creep towards the cap.
  EXPECT_EQ(host_thread()->icall_depth, 0);
}

TEST_F(ComputedCall, LinkRegisterTargetOverridesCtrOnce) {
  ppu_ftab_insert(0x10100, fn_a);
  ppu_ftab_insert(0x10200, fn_b);
  ctx.ctr = 0x10100;
  // CTR holds fn_a's address throughout; the second argument wins for this call alone.
  ppu_icall_target(&ctx, 0x10200);
  EXPECT_EQ(g_calls_b, 1);
  EXPECT_EQ(g_calls_a, 0);
  ppu_icall_gate(&ctx);
  EXPECT_EQ(g_calls_a, 1) << "the override is one-shot";
}

TEST_F(ComputedCall, NullTargetIsReportedAndSkipped) {
  ctx.gpr[3] = 0x1234;
  ctx.lr = 0x10444;
  testing::internal::CaptureStderr();
  bctrl(0);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ctx.gpr[3], 0x1234u);
  // rfind with position 0 matches only at the very start, so this line must come first while
  // others may follow.
  EXPECT_EQ(out.rfind("[null-call] guest called a NULL function pointer (near lr=0x00010444, tid=7) r3=00001234 r9=00000000 "
                      "r10=00000000 r11=00000000 r12=00000000\n",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("[ppu] bctr to NULL from "), std::string::npos);
  EXPECT_NE(out.find("r12(opd)=0x00000000 opd[0]=0x00000000 (r3=0x00001234 r4=0x00000000 tid=7) -- returning with r3 "
                     "untouched\n"),
            std::string::npos)
      << out;

  // Lines 2-4 follow, the fifth says the rest are not shown, later ones are silent.
  testing::internal::CaptureStderr();
  // With the call above these are null calls 2 to 7: three are reported in full, the fifth call
  // prints the closing notice and the last two print nothing.
  for (int i = 0; i < 6; ++i) bctrl(0);
  out = testing::internal::GetCapturedStderr();
  std::size_t reports = 0;
  for (std::size_t p = out.find("[null-call] guest"); p != std::string::npos; p = out.find("[null-call] guest", p + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 3u);
  EXPECT_NE(out.find("[null-call] tid=7: further null calls not shown\n"), std::string::npos);
}

TEST_F(ComputedCall, NullTargetWithOpdRecoverRunsTheDescriptorsFunction) {
  host_env_set("PPU_OPD_RECOVER", "1");
  // With this switch at 0 the null-call report stays away, so the whole output can be compared
  // with the one recovery line.
  host_env_set("PS3_NULL_CALL", "0");
  ppu_icall_reset();
  ppu_ftab_insert(0x10100, fn_a);
  kit_write_opd(0x60000, 0x10100, 0x8000);
  // With CTR at 0 the gate turns to the descriptor r12 points at and calls the address in its
  // first word.
  ctx.gpr[12] = 0x60000;
  testing::internal::CaptureStderr();
  bctrl(0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ppu] OPD-RECOVER: ctr=0 -> dispatching opd[0]=0x00010100\n");
  EXPECT_EQ(g_calls_a, 1);
}

TEST_F(ComputedCall, SwappedDescriptorWordsAreFixedUp) {
  ppu_ftab_insert(0x10100, fn_a);
  ctx.gpr[2] = 0x10100;  // the code address landed in r2
  testing::internal::CaptureStderr();
  // 0x00898000 has no function but r2 does, so the gate exchanges the two before calling.
  // Afterwards r2 holds the TOC and CTR the code address, as a correct call would have left them.
  bctrl(0x00898000);  // ... and the TOC in CTR
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[ppu] OPD-swap fixup: ctr=0x00898000 not a func, using r2=0x00010100\n");
  EXPECT_EQ(g_calls_a, 1);
  EXPECT_EQ(ctx.gpr[2], 0x00898000u);
  EXPECT_EQ(ctx.ctr, 0x10100u);
}

TEST_F(ComputedCall, BadTargetsAreSkipped) {
  struct row {
    const char* what;
    u32 target;
    bool noop_bad;
    bool garbage;  // r3 = 0 and the garbage line; else the unresolved line
  };
  // The switch widens what counts as garbage: an unaligned code address is merely unresolved
  // without it (0x00010102) and garbage with it (0x00010106). The data address is garbage either
  // way.
  const row rows[] = {
      {"data address", 0x10001000, false, true},
      {"unaligned code address", 0x00010102, false, false},
      {"unaligned code address with PPU_NOOP_BAD_VCALL", 0x00010106, true, true},
      {"null page with PPU_NOOP_BAD_VCALL", 0x0000FF00, true, true},
      {"high bits with PPU_NOOP_BAD_VCALL", 0x40010100, true, true},
  };
  for (const row& r : rows) {
    if (r.noop_bad) host_env_set("PPU_NOOP_BAD_VCALL", "1");
    ppu_icall_reset();
    // A nonzero r3 shows the difference in outcome: a garbage call clears it, an unresolved call
    // leaves it as it was.
    ctx.gpr[3] = 0x5555;
    testing::internal::CaptureStderr();
    bctrl(r.target);
    std::string out = testing::internal::GetCapturedStderr();
    char line[160];
    if (r.garbage) {
      std::snprintf(line, sizeof line,
                    "[ppu] garbage vcall -> 0x%08X this=0x00005555 (uninit/stale object) -- no-op, r3=0\n", r.target);
      // The garbage line must be the entire output, while the unresolved line below need only come
      // first.
      EXPECT_EQ(out, line) << r.what;
      EXPECT_EQ(ctx.gpr[3], 0u) << r.what;
    } else {
      std::snprintf(line, sizeof line, "[ppu] unresolved indirect call -> 0x%08X (tid=7 lr=0x00000000)\n", r.target);
      EXPECT_EQ(out.rfind(line, 0), 0u) << r.what << "\n" << out;
      EXPECT_EQ(ctx.gpr[3], 0x5555u) << r.what;
    }
    host_env_unset("PPU_NOOP_BAD_VCALL");
  }
}

// Makes the given number of unresolved calls, each followed by a resolved call of fn_a, so
// g_calls_a ends equal to calls. With second at 0 every unresolved call goes to first; otherwise
// the two alternate, beginning with first.
void run_unresolved(ppu_context* ctx, u32 first, u32 second, int calls) {
  ppu_ftab_insert(0x10100, fn_a);
  for (int i = 0; i < calls; ++i) {
    ctx->ctr = (i % 2 == 0 || second == 0) ? first : second;
    ppu_icall_gate(ctx);
    ctx->ctr = 0x10100;  // resolved calls in between do not reset the count
    ppu_icall_gate(ctx);
  }
}

TEST_F(ComputedCall, SameUnresolvedTargetStopsTheRunWithCodeThree) {
  // The statement runs in a child process, because the gate ends the process. The first call and
  // 2,000 repeats make 2,001; a run that is not stopped exits with 0 and fails the check.
  EXPECT_EXIT(
      {
        testing::internal::CaptureStdout();
        run_unresolved(&ctx, 0x00400000, 0, 2001);
        std::fprintf(stderr, "survived\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "\\[ppu\\] FATAL: stuck calling 0x00400000 \\(2000 times\\) -- aborting run");
}

TEST_F(ComputedCall, TwoThousandCallsOfOneTargetDoNotStop) {
  testing::internal::CaptureStderr();
  // One call fewer than above: 2,000 calls are only 1,999 repeats, just under the limit.
  run_unresolved(&ctx, 0x00400000, 0, 2000);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("FATAL"), std::string::npos);
  EXPECT_EQ(g_calls_a, 2000);
}

TEST_F(ComputedCall, AlternatingUnresolvedTargetsGoOn) {
  testing::internal::CaptureStderr();
  // Each target is called 3,000 times, more than the limit, but never twice running among the
  // unresolved calls. A different unresolved target starts the count again, which a resolved call
  // does not.
  run_unresolved(&ctx, 0x00400000, 0x00400100, 6000);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("FATAL"), std::string::npos);
  EXPECT_EQ(g_calls_a, 6000);
}

TEST_F(ComputedCall, ConfiguredStuckLimitIsParsedAndZeroNeverStops) {
  struct row {
    const char* value;
    int calls;       // calls of one unresolved target in a row
    bool stops;      // ends with code 3 on the last of them
  };
  const row rows[] = {
      {"3", 4, true},        // the first call, then three repeats
      {"3", 3, false},
      {"0x10", 17, true},    // base-0 parsing
      {"0", 5000, false},    // 0 stands for "not read yet" and never stops the run
  };
  for (const row& r : rows) {
    host_env_set("PPU_STUCKMAX", r.value);
    // Needed in each row, since the limit is kept after it has been read and the repeat count
    // would carry over.
    ppu_icall_reset();
    if (r.stops) {
      EXPECT_EXIT(
          {
            testing::internal::CaptureStdout();
            run_unresolved(&ctx, 0x00400000, 0, r.calls);
            std::exit(0);
          },
          ::testing::ExitedWithCode(3), "\\[ppu\\] FATAL: stuck calling 0x00400000")
          << r.value;
    } else {
      testing::internal::CaptureStderr();
      run_unresolved(&ctx, 0x00400000, 0, r.calls);
      std::string out = testing::internal::GetCapturedStderr();
      EXPECT_EQ(out.find("FATAL"), std::string::npos) << r.value;
    }
    ppu_ftab_reset();
  }
}

// A computed call that recurses through the gate until r4 reaches 0.
int g_deepest = 0;
// r4 is tested before it is decremented, so a start value of n asks for n + 1 calls. The depth is
// noted on entry, so g_deepest counts calls that really ran.
void fn_recurse(ppu_context* c) {
  g_deepest = host_thread()->icall_depth > g_deepest ? host_thread()->icall_depth : g_deepest;
  if (c->gpr[4]-- == 0) return;
  c->ctr = 0x10300;
  ppu_icall_gate(c);
}

// Carries the context into the host thread and the captured text back out. It lives on the test's
// stack, so the thread must be joined before the test returns.
struct deep_run {
  ppu_context* ctx;
  std::string err;
};

TEST_F(ComputedCall, RecursionPastTheDepthCapIsSkipped) {
  ppu_ftab_insert(0x10300, fn_recurse);
  deep_run run{&ctx, {}};
  g_deepest = 0;
  ctx.gpr[4] = 4001;  // 4,002 nested calls
  // Deep host recursion runs on a thread with a large stack, as guest threads do.
  struct host_thread_handle* t = host_thread_start(
      [](void* arg) {
        auto* r = static_cast<deep_run*>(arg);
        testing::internal::CaptureStderr();
        r->ctx->ctr = 0x10300;
        ppu_icall_gate(r->ctx);
        r->err = testing::internal::GetCapturedStderr();
      },
      &run, 256u << 20, "deep");
  ASSERT_NE(t, nullptr);
  host_thread_join(t);
  // Calls 1 to 4,001 run at depths 1 to 4001; the next one finds the depth at the cap and is
  // refused.
  EXPECT_EQ(g_deepest, PPU_ICALL_DEPTH_CAP);
  // The last call that ran took r4 from 1 to 0. Had the refused call run too, it would have
  // decremented 0 and left r4 with all bits set.
  EXPECT_EQ(ctx.gpr[4], 0u) << "the innermost call was skipped";
  EXPECT_EQ(run.err, "[ppu] recursion cap @0x00010300 depth=4001 -- skipping\n");
}

TEST_F(ComputedCall, MessagesNameTheCallsTargetAfterTheOpdSwap) {
  ppu_ftab_insert(0x10100, fn_a);
  ctx.gpr[2] = 0x10100;
  // Pretends the thread is already at the cap, so the next call is refused without any real
  // recursion. The message must name 0x00898000, the target the guest asked for, and not the
  // address taken from r2.
  host_thread()->icall_depth = PPU_ICALL_DEPTH_CAP;
  testing::internal::CaptureStderr();
  bctrl(0x00898000);
  std::string out = testing::internal::GetCapturedStderr();
  // Set back by hand: the depth belongs to the host thread, not the fixture, and would make the
  // gate refuse calls in later tests.
  host_thread()->icall_depth = 0;
  EXPECT_NE(out.find("[ppu] recursion cap @0x00898000 depth=4001 -- skipping\n"), std::string::npos) << out;
  EXPECT_EQ(g_calls_a, 0);
}

TEST_F(ComputedCall, ReturnWatchNamesTheTargetOfASharedHostFunction) {
  // fn_a returns 0xA, the value watched for.
  host_env_set("PPU_RETWATCH", "A");
  ppu_icall_reset();
  // Two guest addresses translated to one host function.
  ppu_ftab_insert(0x10100, fn_a);
  // With two addresses for one host function, the name cannot be found from the function pointer;
  // it has to come from the call's own target.
  ppu_ftab_insert(0x10800, fn_a);
  for (u32 target : {0x10100u, 0x10800u}) {
    testing::internal::CaptureStderr();
    bctrl(target);
    std::string out = testing::internal::GetCapturedStderr();
    char line[80];
    std::snprintf(line, sizeof line, "[RETWATCH] vcall -> func_%08X returned r3=0x0000000A\n", target);
    EXPECT_EQ(out.rfind(line, 0), 0u) << out;
  }
  host_env_unset("PPU_RETWATCH");
}

// A callee that breaks the calling convention: it changes r14 and r1.
void fn_clobbers_saved(ppu_context* c) {
  // Under the PowerPC calling convention a callee must hand r14 and r1 back unchanged, which is
  // what the PPU_CSCHECK row looks for.
  c->gpr[14] = 0x1414;
  c->gpr[1] -= 0x10;
}

// Each recorder of the diagnostic path, switched on alone, leaves its own line.
TEST_F(ComputedCall, EachRecorderReportsWhenItsSwitchIsSet) {
  struct row {
    const char* name;
    const char* value;
    void (*fn)(ppu_context*);
    void (*dump)();  // run after the call; null when the call itself reports
    const char* expected;
  };
  // The first and last rows report from the call itself; the two in the middle only collect, and
  // print when their dump function runs.
  const row rows[] = {
      {"PPU_CSCHECK", "1", fn_clobbers_saved, nullptr, "[cscheck] target 0x00010100 changed: r1 00001000->00000FF0 r14 00000000->00001414\n"},
      {"BCTRL_RING", "1", fn_a, [] { ppu_bctrl_ring_dump(7, "t"); }, "[BCTRL:t] tid=7 last 2 indirect targets: 00010100 00010100\n"},
      {"PS3_BREADCRUMB", "1", fn_a, [] { ppu_breadcrumb_dump("t"); }, "[BC:t]: t7=00010100(2)\n"},
      {"PS3_CALLTRACE", "1", fn_a, nullptr, "[CALL] -> 0x00010100 r3=0x00000003 r4=0x00000000 r5=0"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    host_env_set(r.name, r.value);
    ppu_icall_reset();
    ppu_ftab_reset();
    ppu_ftab_insert(0x10100, r.fn);
    ctx = ppu_context{};
    ctx.thread_id = 7;
    ctx.gpr[1] = 0x1000;
    testing::internal::CaptureStderr();
    ctx.gpr[3] = 3;
    bctrl(0x10100);
    // Puts back what fn_clobbers_saved changed, so the second call starts from the same registers
    // and would print an identical line if it were reported again.
    ctx.gpr[1] = 0x1000;
    ctx.gpr[14] = 0;
    ctx.gpr[3] = 3;
    bctrl(0x10100);
    if (r.dump) r.dump();
    std::string out = testing::internal::GetCapturedStderr();
    host_env_unset(r.name);
    EXPECT_NE(out.find(r.expected), std::string::npos) << out;
    // The first and last match are at the same place, so the text occurs exactly once even though
    // the target was called twice.
    EXPECT_EQ(out.find(r.expected), out.rfind(r.expected)) << "reported once: " << out;
  }
}

// A ring that has wrapped dumps its whole capacity, every target on the one line.
TEST_F(ComputedCall, AFullRingDumpsEveryTargetOnOneLine) {
  host_env_set("BCTRL_RING", "1");
  ppu_icall_reset();
  ppu_ftab_insert(0x10100, fn_a);
  ctx.thread_id = 9;
  // Makes 600 calls into a ring of 512, so the newest 88 entries overwrite the oldest and the dump
  // starts from a wrapped position.
  for (int i = 0; i < PPU_BCTRL_RING_SIZE + 88; ++i) bctrl(0x10100);
  testing::internal::CaptureStderr();
  ppu_bctrl_ring_dump(9, "full");
  std::string out = testing::internal::GetCapturedStderr();
  host_env_unset("BCTRL_RING");
  std::string expected = "[BCTRL:full] tid=9 last 512 indirect targets:";
  for (int i = 0; i < PPU_BCTRL_RING_SIZE; ++i) expected += " 00010100";
  EXPECT_EQ(out, expected + "\n");
}

// A guest tail chain: each link leaves the next in the tail-call slot and returns.
struct tail_probe {
  u64 links;
  std::uintptr_t lowest, highest;
};
tail_probe g_tail;
// Takes the address of a local as the position of its host frame and widens the range seen so far.
// r3 holds the number of links left; while it is not 0 the function stores itself as the next tail
// call and returns, so its frame is gone before the next link starts.
void fn_tail_link(ppu_context* c) {
  // volatile keeps the variable in memory, so that its address marks the real frame.
  volatile char marker = 0;
  auto here = reinterpret_cast<std::uintptr_t>(&marker);
  g_tail.lowest = here < g_tail.lowest ? here : g_tail.lowest;
  g_tail.highest = here > g_tail.highest ? here : g_tail.highest;
  ++g_tail.links;
  c->gpr[2] = 0xBAD;  // a callee that clobbers its TOC
  if (--c->gpr[3] != 0) kit_tail_call(fn_tail_link);
}

TEST_F(ComputedCall, MillionLinkTailChainRunsInConstantStack) {
  ppu_ftab_insert(0x10400, fn_tail_link);
  // lowest starts at the largest address and highest at 0, so the first link sets both.
  g_tail = {0, ~std::uintptr_t{0}, 0};
  ctx.gpr[3] = 1000000;
  bctrl(0x10400);
  EXPECT_EQ(g_tail.links, 1000000u);
  EXPECT_EQ(g_tail.lowest, g_tail.highest) << "every link ran in the same host frame";
  // The last link stores no successor, so the slot must be empty again; anything left there would
  // run after some later call.
  EXPECT_EQ(host_thread()->pending_tail_call, nullptr);
}

TEST_F(ComputedCall, TocFixRestoresR2BeforeEachDrainedLink) {
  host_env_set("PPU_TOCFIX", "1");
  ppu_icall_reset();
  ppu_ftab_insert(0x10400, [](ppu_context* c) {
    // Links 2 and 3 follow one that left 0xBAD in r2, so they pass only if the TOC is put back
    // before each of them.
    EXPECT_EQ(c->gpr[2], 0x8000u);
    c->gpr[2] = 0xBAD;
    // A lambda has no name to pass on, so it finds its own function through the table.
    if (--c->gpr[3] != 0) kit_tail_call(ppu_ftab_lookup(0x10400));
  });
  ctx.gpr[2] = 0x8000;
  ctx.gpr[3] = 3;
  bctrl(0x10400);
  EXPECT_EQ(ctx.gpr[3], 0u);
}

// The remembered TOC is r2's low word: high bits a callee left in r2 do not reach the
// next drained link.
TEST_F(ComputedCall, TocFixRestoresTheRememberedValueNotTheCalleesHighBits) {
  host_env_set("PPU_TOCFIX", "1");
  ppu_icall_reset();
  ppu_ftab_insert(0x10400, [](ppu_context* c) {
    // r3 is 3 only in the first link, which the gate enters with r2 as the test set it. The check
    // is for the links after it, with r3 at 2 and 1.
    if (c->gpr[3] != 3) {
      EXPECT_EQ(c->gpr[2], 0x8000u);
    }
    // The comparison covers all 64 bits, so replacing only the low word of r2 would leave
    // 0x12345678 on top and fail.
    c->gpr[2] = 0x1234567800000BADull;
    if (--c->gpr[3] != 0) kit_tail_call(ppu_ftab_lookup(0x10400));
  });
  ctx.gpr[2] = 0x8000;
  ctx.gpr[3] = 3;
  bctrl(0x10400);
  EXPECT_EQ(ctx.gpr[3], 0u);
}

// A control-file path longer than the gate keeps is refused, not cut (a cut path
// would poll another file): no statistics, one line.
TEST_F(ComputedCall, AnOverLongGatePathIsRefused) {
  // The file name alone has 300 characters, so the path is over the limit whatever the test folder
  // is.
  const std::string path = kit_test_dir() + "/" + std::string(300, 'g');
  host_env_set("PS3_ICALL_GATE", path.c_str());
  ppu_icall_reset();
  ppu_ftab_insert(0x10100, fn_a);
  testing::internal::CaptureStderr();
  bctrl(0x10100);
  bctrl(0x10100);
  const std::string out = testing::internal::GetCapturedStderr();
  host_env_unset("PS3_ICALL_GATE");
  // Both calls run as usual, but the complaint appears only once.
  EXPECT_EQ(out, "[icall] PS3_ICALL_GATE path is longer than 259 characters, ignored: " + path + "\n");
  EXPECT_EQ(g_calls_a, 2);
}

TEST_F(ComputedCall, GateStatisticsPrintWhenTheControlFileGoesAway) {
  std::string file = kit_test_dir() + "/icall-gate";
  // The file has to exist before the first call, since calls are counted while it is there.
  ASSERT_TRUE(kit_write_file(file, {'1'}));
  host_env_set("PS3_ICALL_GATE", file.c_str());
  ppu_icall_reset();
  ppu_ftab_insert(0x10100, fn_a);
  ppu_ftab_insert(0x10200, [](ppu_context* c) { c->gpr[3] = 0; });
  for (int i = 0; i < 3; ++i) bctrl(0x10100);
  bctrl(0x10200);
  std::remove(file.c_str());
  host_sleep_ms(150);  // past the control file's poll interval
  testing::internal::CaptureStderr();
  // This call notices that the file is gone and prints the statistics. It is not counted itself,
  // so the first target stays at 3.
  bctrl(0x10100);
  std::string out = testing::internal::GetCapturedStderr();
  host_env_unset("PS3_ICALL_GATE");
  // ret0 counts the calls that returned 0 in r3: none for fn_a, one for the lambda.
  EXPECT_EQ(out,
            "[icall] tid=7 target=0x00010100 calls=3 ret0=0\n"
            "[icall] tid=7 target=0x00010200 calls=1 ret0=1\n");
}

u64 g_seen_r4 = 0;
// Keeps r4 as the callee received it, which shows what the gate put there before the call.
void fn_config(ppu_context* c) { g_seen_r4 = c->gpr[4]; }

TEST_F(ComputedCall, ForcedRuntimeConfigReachesTheCallee) {
  struct row {
    const char* value;
    u32 field;
    u64 want_r4;
  };
  // A nonzero field in guest memory wins over the variable: 0x77 is passed on although the
  // variable says 0x1234. Only when the field is 0 does the variable's value reach r4.
  const row rows[] = {{"1", 0xC0F1, 0xC0F1}, {"0x1234", 0, 0x1234}, {"0x1234", 0x77, 0x77}};
  for (const row& r : rows) {
    host_env_set("FLOW_FORCE_RTCFG", r.value);
    ppu_icall_reset();
    ppu_ftab_insert(0x000DBD84, fn_config);
    // The gate reads the field at r29 + 0x18F4, so it is placed at 0x718F4 with r29 set to
    // 0x70000.
    kit_write32(0x70000 + 0x18F4, r.field);
    ctx.gpr[29] = 0x70000;
    // Cleared for each row, so that a value from the row before cannot pass for one supplied by
    // the gate.
    ctx.gpr[4] = 0;
    testing::internal::CaptureStderr();
    bctrl(0x000DBD84);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_seen_r4, r.want_r4) << r.value;
    char line[96];
    std::snprintf(line, sizeof line, "[FLOW-RTCFG] supplying config 0x%08X (from 0x00070000+0x18F4)\n",
                  static_cast<u32>(r.want_r4));
    EXPECT_NE(out.find(line), std::string::npos) << out;
  }
  // TearDown does not clear this variable.
  host_env_unset("FLOW_FORCE_RTCFG");
}

}  // namespace
