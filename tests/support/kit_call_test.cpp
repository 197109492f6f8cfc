// Fake translated functions through the kit: registered at guest addresses, reached
// through OPDs, run on fresh contexts with tail calls drained.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>
#include "ppu/ftab.h"
#include "support/guest_kit.h"

namespace {

// The fake functions leave evidence that the tests read afterwards. add_args notes the context,
// the current context and the TOC it saw in these globals, the tail functions each append a digit
// to r3, and scribble fills registers with ones. The tests run them through kit_run or kit_run_opd
// and compare the returned r3 and the copied final context.
ppu_context* g_seen_ctx;
ppu_context* g_seen_current;
u64 g_seen_toc;

void add_args(ppu_context* c) {
  g_seen_ctx = c;
  g_seen_current = host_thread()->current_ctx;
  g_seen_toc = c->gpr[2];
  c->gpr[3] = c->gpr[3] + c->gpr[4] + c->gpr[10];
}

void tail_c(ppu_context* c) { c->gpr[3] = c->gpr[3] * 10 + 3; }
void tail_b(ppu_context* c) {
  c->gpr[3] = c->gpr[3] * 10 + 2;
  kit_tail_call(tail_c);
}
void tail_a(ppu_context* c) {
  c->gpr[3] = 1;
  kit_tail_call(tail_b);
}

TEST(KitFakeFunctions, RegisteredFunctionRunsThroughItsOpd) {
  kit_register(0x00010010, add_args);
  EXPECT_EQ(ppu_ftab_lookup(0x00010010), &add_args);
  kit_write_opd(0x00020000, 0x00010010, 0x00028000);
  EXPECT_EQ(kit_read32(0x00020000), 0x00010010u);
  EXPECT_EQ(kit_read32(0x00020004), 0x00028000u);

  ppu_context out;
  // Eight arguments fill r3 to r10, so the 5 arrives in r10 and add_args returns 2 + 3 + 5 = 10.
  // Both ends of the register range are checked this way.
  EXPECT_EQ(kit_run_opd(0x00020000, {2, 3, 0, 0, 0, 0, 0, 5}, &out), 10u);
  EXPECT_EQ(g_seen_toc, 0x00028000u);
  EXPECT_EQ(out.cia, 0x00010010u);
  EXPECT_EQ(g_seen_current, g_seen_ctx) << "the running context is the thread's current one";
  EXPECT_EQ(host_thread()->current_ctx, nullptr) << "restored after the call";
}

TEST(KitFakeFunctions, UnregisteredOpdIsATestFault) {
  kit_write_opd(0x00020100, 0x00017FF0, 0);
  // The macro passes only when the statement records exactly one non-fatal failure containing this
  // text, so the kit's own failure report is what gets tested.
  EXPECT_NONFATAL_FAILURE(kit_run_opd(0x00020100), "not registered");
}

TEST(KitFakeFunctions, TailCallsAreDrainedInOrderOnTheSameContext) {
  ppu_context out;
  // tail_a sets 1, tail_b makes it 1 * 10 + 2 = 12, and tail_c 12 * 10 + 3 = 123. A skipped or
  // reordered call would give another number.
  EXPECT_EQ(kit_run(tail_a, {}, &out), 123u);
  EXPECT_EQ(host_thread()->pending_tail_call, nullptr);
}

void scribble(ppu_context* c) {
  for (u64& r : c->gpr) r = ~0ull;
  c->lr = c->ctr = ~0ull;
  c->cr = c->xer = ~0u;
}

TEST(KitFakeFunctions, FreshContextsStartZeroed) {
  kit_run(scribble);  // leaves a dirty context where the next fresh one is built
  ppu_context out;
  // add_args changes no register but r3, so the others in out still show how the context started.
  kit_run(add_args, {1}, &out);
  for (int r = 0; r < 32; ++r) {
    if (r == 3) continue;
    EXPECT_EQ(out.gpr[r], 0u) << "r" << r;
  }
  EXPECT_EQ(out.gpr[3], 1u);
  EXPECT_EQ(out.lr | out.ctr, 0u);
  EXPECT_EQ(out.cr | out.xer, 0u);
}

TEST(KitFakeFunctions, MoreArgumentsThanRegistersIsATestFault) {
  EXPECT_NONFATAL_FAILURE(kit_run(add_args, {1, 2, 3, 4, 5, 6, 7, 8, 9}), "arguments");
}

}  // namespace
