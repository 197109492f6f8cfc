// The guest-state and call-stack dumps: the back chain and the stack scan named after
// the generated table, their limits, and the host-frame dumps from inside translated
// functions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "guest_kit.h"
#include "host/host.h"
#include "ppu/ftab.h"
#include "ppu/ppu_diag.h"
#include "ppu/vm.h"

namespace {

constexpr u32 k_sp = 0x00200000;

void no_op(ppu_context*) {}

// Guest functions of the generated table: 0x10000, 0x10400 and 0x20000 (code top
// 0x30000).
const ppu_guest_function_row k_rows[] = {
    {0x20000, reinterpret_cast<std::uintptr_t>(&no_op), 0},
    {0x10000, reinterpret_cast<std::uintptr_t>(&no_op), 0},
    {0x10400, reinterpret_cast<std::uintptr_t>(&no_op), 0},
};

std::string line_of(const std::string& out, const std::string& head) {
  std::size_t at = out.find(head);
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

int count_of(const std::string& text, const std::string& piece) {
  int n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

class GuestStackDump : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_guest_space();
    ppu_guest_program_set(k_rows, 3);
    ppu_ftab_reset();  // the code top is computed again from the table
    std::vector<u8> zero(0x4000, 0);
    kit_write_bytes(k_sp, zero.data(), static_cast<u32>(zero.size()));
  }
  void TearDown() override {
    ppu_guest_program_set(nullptr, 0);
    ppu_ftab_reset();
  }
  // A back chain of `frames` frames 0x100 apart from k_sp, each saved LR `lr(i)`.
  template <typename F>
  void build_chain(int frames, F lr) {
    for (int i = 0; i < frames; ++i) {
      u32 f = k_sp + 0x100u * static_cast<u32>(i);
      kit_write32(f + 4, f + 0x100);
      kit_write32(f + 0x100 + 20, lr(i));
    }
  }
  std::string dump() {
    ppu_context c = {};
    c.gpr[1] = k_sp;
    c.thread_id = 7;
    testing::internal::CaptureStderr();
    ppu_guest_stack_dump(&c, "t");
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(GuestStackDump, BackChainNamesEachSavedReturnAddress) {
  struct row {
    u32 lr;
    const char* named;
  };
  const row rows[] = {
      {0x10040, " func_00010000+0x40"},
      {0x10404, " func_00010400+0x4"},
      {0x2FFFC, " func_00020000+0xFFFC"},
      {0x0FFF0, ""},  // not above 0xFFFF: left out
      {0x30000, ""},  // at the code top: left out
  };
  for (const row& r : rows) {
    build_chain(1, [&](int) { return r.lr; });
    kit_write32(k_sp + 0x100 + 4, 0);  // the chain ends after one frame
    EXPECT_EQ(line_of(dump(), "[GSTACK:t] chain:"), std::string("[GSTACK:t] chain:") + r.named) << std::hex << r.lr;
  }
}

TEST_F(GuestStackDump, ChainStopsWhereItDoesNotIncreaseAndAfterTwentyFourFrames) {
  build_chain(2, [](int i) { return 0x10010u + 4u * static_cast<u32>(i); });
  kit_write32(k_sp + 0x100 + 4, k_sp + 0x80);  // the second link goes down: stop after one
  EXPECT_EQ(line_of(dump(), "[GSTACK:t] chain:"), "[GSTACK:t] chain: func_00010000+0x10");

  build_chain(30, [](int) { return 0x10040u; });
  std::string chain = line_of(dump(), "[GSTACK:t] chain:");
  EXPECT_EQ(count_of(chain, " func_00010000+0x40"), 24) << chain;
}

TEST_F(GuestStackDump, StackScanNamesCodeWordsOnceAndStaysWithinItsLine) {
  kit_write32(k_sp + 8, 0x10408);
  kit_write32(k_sp + 12, 0x10408);   // the same word again: printed once
  kit_write32(k_sp + 16, 0x10000);   // a function start itself: not a return address
  kit_write32(k_sp + 20, 0x14000);   // 0x3C00 above 0x10400: named
  kit_write32(k_sp + 24, 0x14400);   // 0x4000 above it: too far
  std::string out = dump();
  EXPECT_EQ(line_of(out, "[GSTACK:t] sp=0x00200000:"), "[GSTACK:t] sp=0x00200000: func_00010400+0x8 func_00010400+0x3C00");
  // The first line and the raw words.
  EXPECT_NE(out.find("[GSTACK:t] sp=0x00200000 cia=0x00000000"), std::string::npos) << out;
  EXPECT_NE(out.find("tid=7\n"), std::string::npos) << out;
  EXPECT_NE(out.find("      rawstk: 00000000 00000000 00010408 00010408 00010000"), std::string::npos) << out;

  // 700 distinct code words: the line ends before 1,100 characters, on a whole name.
  for (u32 i = 0; i < 700; ++i) kit_write32(k_sp + 4 * i, 0x20001 + i);
  std::string scan = line_of(dump(), "[GSTACK:t] sp=0x00200000:");
  EXPECT_LE(scan.size(), 1100u);
  EXPECT_GT(scan.size(), 1000u);
  EXPECT_EQ(scan.substr(scan.rfind(' ') + 1, 15), "func_00020000+0");
}

TEST_F(GuestStackDump, NothingWithoutAContext) {
  testing::internal::CaptureStderr();
  ppu_guest_stack_dump(nullptr, "t");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Host-frame dumps, made from inside a translated function registered at 0x00012340
// that calls itself r3 times before dumping.
enum which_dump { k_callstack, k_hostbt, k_name };
which_dump g_which = k_callstack;
char g_name[64];

VM_NOINLINE void dumping_fn(ppu_context* c) {
  if (c->gpr[3] > 0) {
    c->gpr[3] -= 1;
    dumping_fn(c);
    asm volatile("" ::: "memory");  // keeps the recursive call from becoming a jump
    return;
  }
  if (g_which == k_callstack) ppu_guest_callstack_dump("t");
  if (g_which == k_hostbt) host_backtrace_dump("t");
  if (g_which == k_name) ppu_func_name_of_host_ra(g_name, sizeof g_name);
}

class HostFrameDump : public ::testing::Test {
 protected:
  void SetUp() override {
    ppu_ftab_reset();
    kit_register(0x00012340, dumping_fn);
  }
  void TearDown() override { ppu_ftab_reset(); }
  std::string run(which_dump which, u64 depth) {
    g_which = which;
    testing::internal::CaptureStderr();
    kit_run(dumping_fn, {depth});
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(HostFrameDump, CallStackNamesTheTranslatedFramesOnceInARow) {
  std::string out = run(k_callstack, 2);
  std::string rva = line_of(out, "[GCS:t] host rva:");
  std::string named = line_of(out, "[GCS:t] host-bt->guest:");
  EXPECT_GE(count_of(rva, "(f_00012340)"), 3) << out;
  EXPECT_EQ(named.rfind("[GCS:t] host-bt->guest: func_00012340+0x", 0), 0u) << out;
  EXPECT_EQ(count_of(named, "func_00012340"), 1) << out;
}

TEST_F(HostFrameDump, HostBacktraceAndNameOfTheInnermostFrame) {
  std::string out = run(k_hostbt, 1);
  EXPECT_EQ(out.rfind("[HOSTBT t] 00012340+", 0), 0u) << out;
  EXPECT_GE(count_of(out, " 00012340+"), 2) << out;
  run(k_name, 0);
  EXPECT_EQ(std::string(g_name).rfind("func_00012340+0x", 0), 0u) << g_name;
  ppu_ftab_reset();  // nothing translated: no name
  char name[8] = "x";
  ppu_func_name_of_host_ra(name, sizeof name);
  EXPECT_STREQ(name, "?");
}

}  // namespace
