// The guest function table: probing of colliding keys, replacement, the generation,
// the code top, the reverse map and the QOPH_MEMFIX copy.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "host/host.h"
#include "guest_endian.h"
#include "guest_kit.h"
#include "ppu/ftab.h"
#include "ppu/vm.h"

namespace {

// Each body stores a different value, so the three cannot be folded into one function and their
// addresses stay distinct, which the lookups by host address depend on.
void fn_a(ppu_context* c) { c->gpr[3] = 0xA; }
void fn_b(ppu_context* c) { c->gpr[3] = 0xB; }
void fn_c(ppu_context* c) { c->gpr[3] = 0xC; }

char g_trace[300];
// The store after the call leaves work to do on return, so this frame is still on the host stack
// while the backtrace is taken.
VM_NOINLINE void fn_traces(ppu_context* c) {
  ppu_host_backtrace_text(g_trace);
  c->gpr[3] = 1;
}

class FunctionTable : public ::testing::Test {
 protected:
  void SetUp() override {
    host_fault_handler_install(vm_fault_handler);
    kit_guest_space();
    ppu_ftab_reset();
    ppu_guest_program_set(nullptr, 0);
  }
  // The switch is unset here and not in the test that sets it, so it is gone even when an ASSERT
  // leaves that test early.
  void TearDown() override {
    ppu_guest_program_set(nullptr, 0);
    host_env_unset("QOPH_MEMFIX");
    ppu_ftab_reset();
  }
};

TEST_F(FunctionTable, CollidingKeysProbeAndMissCorrectly) {
  // Keys 2^18 apart share a slot (the multiplier is odd).
  const u32 a = 0x10000, b = a + 0x40000, c = a + 0x80000;
  ppu_ftab_insert(a, fn_a);
  ppu_ftab_insert(b, fn_b);
  ppu_ftab_insert(c, fn_c);
  EXPECT_EQ(ppu_ftab_lookup(a), &fn_a);
  EXPECT_EQ(ppu_ftab_lookup(b), &fn_b);
  EXPECT_EQ(ppu_ftab_lookup(c), &fn_c);
  // 0xD0000 is a fourth key of the same slot: the probe passes the three stored keys, compares
  // each, and ends at the empty slot behind them.
  EXPECT_EQ(ppu_ftab_lookup(a + 0xC0000), nullptr) << "same slot, absent: stops at the first empty slot";
  EXPECT_EQ(ppu_ftab_lookup(0x10004), nullptr);
  EXPECT_EQ(ppu_ftab_count(), 3u);
}

TEST_F(FunctionTable, DoubleInsertCountsOnceAndBumpsTheGenerationTwice) {
  u32 gen = ppu_ftab_generation();
  ppu_ftab_insert(0x12340, fn_a);
  ppu_ftab_insert(0x12340, fn_b);
  EXPECT_EQ(ppu_ftab_count(), 1u);
  // A replacement raises the generation just as a new key does, while the count follows distinct
  // keys only.
  EXPECT_EQ(ppu_ftab_generation(), gen + 2);
  EXPECT_EQ(ppu_ftab_lookup(0x12340), &fn_b);
}

// A null function is no mapping: it neither counts nor empties a slot that a key
// behind it in the same probe chain needs.
TEST_F(FunctionTable, ANullFunctionIsRefused) {
  const u32 a = 0x10000, b = a + 0x40000;  // same home slot
  ppu_ftab_insert(a, fn_a);
  ppu_ftab_insert(b, fn_b);
  const u32 count = ppu_ftab_count(), generation = ppu_ftab_generation();
  testing::internal::CaptureStderr();
  // Two cases: a key that already has a function, which must keep it, and a new key, which must
  // stay absent. Key b lies behind a in the probe chain, so emptying a's slot would lose b as
  // well.
  ppu_ftab_insert(a, nullptr);
  ppu_ftab_insert(0x20000, nullptr);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[ppu] function table: null function for 0x00010000 refused\n"), std::string::npos) << out;
  EXPECT_EQ(ppu_ftab_count(), count);
  EXPECT_EQ(ppu_ftab_generation(), generation);
  EXPECT_EQ(ppu_ftab_lookup(a), &fn_a);
  EXPECT_EQ(ppu_ftab_lookup(b), &fn_b);
  EXPECT_EQ(ppu_ftab_lookup(0x20000), nullptr);
}

TEST_F(FunctionTable, RegisterAllInsertsEveryRowAndCodeTopFollowsTheTable) {
  static const ppu_guest_function_row rows[] = {
      {0x109FB30, reinterpret_cast<std::uintptr_t>(&fn_a), 0},
      {0x10200, reinterpret_cast<std::uintptr_t>(&fn_b), 0},
      {0x20000, reinterpret_cast<std::uintptr_t>(&fn_b), 0},  // rows may share a host function
      {0, 0, 0},
  };
  // The count of 3 leaves the closing zero row out of the program.
  ppu_guest_program_set(rows, 3);
  ppu_ftab_register_all();
  EXPECT_EQ(ppu_ftab_lookup(0x109FB30), &fn_a);
  EXPECT_EQ(ppu_ftab_lookup(0x10200), &fn_b);
  EXPECT_EQ(ppu_ftab_lookup(0x20000), &fn_b);
  // The top lies 0x10000 above the highest guest address, wherever its row stands: 0x109FB30 +
  // 0x10000 = 0x10AFB30.
  EXPECT_EQ(ppu_code_top(), 0x10AFB30u);
  // The reset drops the top computed from the rows; with no program the default 0x600000 is
  // answered.
  ppu_ftab_reset();
  ppu_guest_program_set(nullptr, 0);
  EXPECT_EQ(ppu_code_top(), 0x600000u);
}

TEST_F(FunctionTable, ReverseLookupNamesTheContainingFunction) {
  ppu_ftab_insert(0x10000, fn_a);
  ppu_ftab_insert(0x20000, fn_b);
  ppu_ftab_insert(0x30000, fn_c);
  auto addr = [](ppu_host_fn f) { return static_cast<u64>(reinterpret_cast<std::uintptr_t>(f)); };
  // The linker decides the order of the three functions, so the test finds out which one is
  // lowest. Only below that one is it certain that no registered function starts earlier, which
  // makes 0 the right answer.
  u64 lowest = std::min({addr(fn_a), addr(fn_b), addr(fn_c)});
  u32 lowest_guest = lowest == addr(fn_a) ? 0x10000 : lowest == addr(fn_b) ? 0x20000 : 0x30000;
  EXPECT_EQ(ppu_guest_fn_of_host_ra(lowest + 1), lowest_guest);
  EXPECT_EQ(ppu_guest_fn_of_host_ra(lowest + 1), lowest_guest) << "memoised answer";
  EXPECT_EQ(ppu_guest_fn_of_host_ra(lowest - 1), 0u);
  // A function's own start address already belongs to it, not to the function before it.
  EXPECT_EQ(ppu_guest_fn_of_host_ra(addr(fn_b)), 0x20000u);
}

TEST_F(FunctionTable, FunctionsInsertedAfterTheFirstReverseLookupAreNamed) {
  // Start-up loads the executable (and may arm the guard, which looks names up) before
  // it registers the table: the map built then must not hide the later functions.
  u64 at = reinterpret_cast<std::uintptr_t>(&fn_b) + 1;
  // This lookup on an empty table answers 0, and neither that answer nor the empty map may outlive
  // the insert below.
  EXPECT_EQ(ppu_guest_fn_of_host_ra(at), 0u);
  ppu_ftab_insert(0x20000, fn_b);
  EXPECT_EQ(ppu_guest_fn_of_host_ra(at), 0x20000u);
  u32 guest = 0;
  u64 dist = 0;
  ASSERT_TRUE(ppu_ftab_nearest(at, &guest, &dist));
  EXPECT_EQ(guest, 0x20000u);
  // The distance is in host bytes from the function's start, here the 1 added to the address of
  // fn_b.
  EXPECT_EQ(dist, 1u);
}

TEST_F(FunctionTable, ReverseMapIsBuiltOnceUnderConcurrentFirstUse) {
  // The 4096 rows share two host functions and give the map something to build while the threads
  // arrive. Only fn_c has a single guest address, so its lookup has one right answer.
  for (u32 i = 0; i < 4096; ++i) ppu_ftab_insert(0x100000 + 4 * i, i % 2 ? fn_a : fn_b);
  ppu_ftab_insert(0x10000, fn_c);
  u64 target = reinterpret_cast<std::uintptr_t>(&fn_c) + 2;
  std::vector<std::thread> threads;
  // The answers start at 1, which is neither a miss (0) nor the expected address. Each thread
  // writes its own element, so they need no lock.
  std::vector<u32> answers(8, 1);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&answers, t, target] { answers[t] = ppu_guest_fn_of_host_ra(target); });
  }
  for (auto& th : threads) th.join();
  for (u32 a : answers) EXPECT_EQ(a, 0x10000u);
}

TEST_F(FunctionTable, BacktraceTextNamesTranslatedFrames) {
  ppu_ftab_insert(0x00012340, fn_traces);
  kit_run(fn_traces);
  EXPECT_NE(std::strstr(g_trace, " func_00012340+0x"), nullptr) << g_trace;
}

TEST_F(FunctionTable, MemfixReplacesTheGuestCopyAndStaysInsideTheSpace) {
  // The switch has to be set before ppu_ftab_register_all, which installs the override even though
  // the program has no rows here.
  host_env_set("QOPH_MEMFIX", "1");
  testing::internal::CaptureStderr();
  ppu_ftab_register_all();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[ppu] QOPH_MEMFIX: overrode func_0036FA74 with native memmove\n");
  ppu_host_fn copy = ppu_ftab_lookup(0x0036FA74);
  ASSERT_NE(copy, nullptr);

  // Overlapping move; registers stay as they were.
  kit_write_string(0x50000, "abcdefgh");
  // The arguments are destination, source and length. Six bytes move up by two, giving "ab" +
  // "abcdef"; a plain forward byte copy would read its own output and leave "abababab".
  u64 r3 = kit_run(copy, {0x50002, 0x50000, 6});
  EXPECT_EQ(r3, 0x50002u);
  EXPECT_EQ(kit_read_string(0x50000), "ababcdef");

  // A length that would run past 4 GiB is cut to what fits below it.
  kit_write32(0xFFFFFF00, 0x11111111);
  std::memset(vm_base + 0xFFFF0000ull, 0x5A, 0x100);
  std::memset(vm_base + 0x100000000ull, 0, 0x100);
  testing::internal::CaptureStderr();
  // The destination has 0x100 bytes left below 4 GiB (0x100000000 - 0xFFFFFF00), so 0x10000 is cut
  // to 0x100. The last byte written, at 0xFFFFFFFF, then comes from 0xFFFF00FF, the end of the
  // filled source.
  kit_run(copy, {0xFFFFFF00, 0xFFFF0000, 0x10000});
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("clipped to 0x100"), std::string::npos) << out;
  EXPECT_EQ(vm_base[0xFFFFFFFFull], 0x5A);
  EXPECT_EQ(vm_base[0x100000000ull], 0) << "nothing lands past 4 GiB";
}

}  // namespace
