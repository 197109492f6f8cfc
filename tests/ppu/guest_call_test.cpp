// guest_call as firmware handlers and host threads use it: arguments and result, the
// callback stacks (one per host thread, nested frames below their caller, given back
// when the thread ends) and the refusals that keep two callbacks off the same stack.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "guest_kit.h"
#include "ppu_entry_scratch.h"
#include "ppu/guest_call.h"

namespace {

#define EXPECT_HAS(messages, text) EXPECT_NE((messages).find(text), std::string::npos) << (messages)

constexpr u32 OPD_RECORD = 0x31000, OPD_NESTER = 0x31010, OPD_TAIL = 0x31020, OPD_DEEP = 0x31030;
constexpr u32 CODE_RECORD = 0x41000, CODE_NESTER = 0x41010, CODE_TAIL = 0x41020, CODE_DEEP = 0x41030;
constexpr u32 TOC = 0x28000;

thread_local ppu_context t_seen;       // the context the recorder ran on
thread_local ppu_context* t_current;   // current_ctx while it ran
thread_local u64 t_inner_result;       // what a nested call returned
thread_local ppu_context t_inner_seen;

void record(ppu_context* c) {
  t_seen = *c;
  t_current = host_thread()->current_ctx;
  c->gpr[3] = c->gpr[3] + c->gpr[10];
}

// Calls the recorder from inside a callback, as a firmware handler calling back would.
void nester(ppu_context* c) {
  t_inner_result = guest_call(OPD_RECORD, 5, 0, 0, 0, 0, 0, 0, 1);
  t_inner_seen = t_seen;
  c->gpr[3] = 77;
}

void tail_target(ppu_context* c) { c->gpr[3] = 42; }
void tail_caller(ppu_context*) { kit_tail_call(tail_target); }

// Moves its stack pointer down to near the bottom of the callback stack, then calls back.
void deep(ppu_context* c) {
  c->gpr[1] = host_thread()->cb_base + 4096;
  t_inner_result = guest_call(OPD_RECORD, 1);
  c->gpr[3] = 9;
}

void setup() {
  kit_guest_space();
  // Earlier tests in this process may have left a context of theirs current.
  host_thread()->current_ctx = nullptr;
  kit_register(CODE_RECORD, record);
  kit_register(CODE_NESTER, nester);
  kit_register(CODE_TAIL, tail_caller);
  kit_register(CODE_DEEP, deep);
  kit_write_opd(OPD_RECORD, CODE_RECORD, TOC);
  kit_write_opd(OPD_NESTER, CODE_NESTER, TOC);
  kit_write_opd(OPD_TAIL, CODE_TAIL, TOC);
  kit_write_opd(OPD_DEEP, CODE_DEEP, TOC);
}

u32 slot_top(int slot) { return GUEST_CALL_STACK_BASE + static_cast<u32>(slot + 1) * GUEST_CALL_STACK_SIZE; }

TEST(GuestCall, RunsTheFunctionOnAFreshContextAndReturnsR3) {
  const ppu_entry_scratch scratch;
  setup();
  ppu_context* before = host_thread()->current_ctx;
  EXPECT_EQ(guest_call(OPD_RECORD, 1, 2, 3, 4, 5, 6, 7, 8), 9u);
  const ppu_context& c = t_seen;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c.gpr[3 + i], static_cast<u64>(i + 1)) << "r" << 3 + i;
  EXPECT_EQ(c.gpr[2], TOC);
  EXPECT_EQ(c.gpr[13], 0x10F07000u);
  EXPECT_EQ(c.cia, CODE_RECORD);
  EXPECT_EQ(c.thread_id, 0x7FFF0000u | (host_thread_id() & 0xFFFF));
  const int slot = host_thread()->cb_slot;
  ASSERT_GE(slot, 0);
  EXPECT_EQ(c.gpr[1], slot_top(slot) - 256);
  EXPECT_NE(t_current, before);
  EXPECT_EQ(host_thread()->current_ctx, before);  // restored

  // A caller with a context lends its thread id.
  ppu_context caller = {};
  caller.thread_id = 5;
  caller.gpr[1] = 0x0FE80000;
  host_thread()->current_ctx = &caller;
  guest_call(OPD_RECORD);
  EXPECT_EQ(t_seen.thread_id, 5u);
  EXPECT_EQ(t_seen.gpr[1], slot_top(slot) - 256);  // the caller is not on the callback stack
  EXPECT_EQ(host_thread()->current_ctx, &caller);
  host_thread()->current_ctx = before;

  EXPECT_EQ(guest_call(OPD_TAIL), 42u);  // pending tail calls are drained
  EXPECT_EQ(guest_call_thunk(OPD_RECORD, 30, 0, 0, 0, 0, 0, 0, 3), 33u);
}

TEST(GuestCall, OpdZeroAndUnregisteredCodeAnswerZero) {
  const ppu_entry_scratch scratch;
  setup();
  testing::internal::CaptureStderr();
  EXPECT_EQ(guest_call(0, 1), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  kit_write_opd(0x31100, 0x00BADBAD, 0x11);
  kit_write32(0x31108, 0xAABBCCDD);
  kit_write32(0x3110C, 0x01020304);
  testing::internal::CaptureStderr();
  EXPECT_EQ(guest_call(0x31100, 1), 0u);
  EXPECT_HAS(testing::internal::GetCapturedStderr(),
             "[ppu] guest_call: OPD 0x00031100 -> code 0x00BADBAD not registered (opd: 00BADBAD 00000011 AABBCCDD "
             "01020304)\n");
}

TEST(GuestCall, ANestedCallRunsBelowItsCaller) {
  const ppu_entry_scratch scratch;
  setup();
  EXPECT_EQ(guest_call(OPD_NESTER), 77u);
  EXPECT_EQ(t_inner_result, 6u);
  const u32 outer_sp = slot_top(host_thread()->cb_slot) - 256;
  EXPECT_EQ(t_inner_seen.gpr[1], ((outer_sp & ~15u) - 1024));
}

TEST(GuestCall, ANestedCallWithNoRoomLeftIsRefused) {
  const ppu_entry_scratch scratch;
  setup();
  testing::internal::CaptureStderr();
  EXPECT_EQ(guest_call(OPD_DEEP), 9u);  // the outer callback goes on
  const std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_EQ(t_inner_result, 0u);
  EXPECT_HAS(messages, "has no room below sp 0x");
  EXPECT_HAS(messages, "nested call refused\n");
}

TEST(GuestCallStacks, ThreadsRunningCallbacksAtOnceHaveDistinctStacks) {
  const ppu_entry_scratch scratch;
  setup();
  std::atomic<int> inside{0};
  u32 sp[2] = {};
  auto body = [&](int i) {
    guest_call(OPD_RECORD);
    sp[i] = static_cast<u32>(t_seen.gpr[1]);
    inside.fetch_add(1);
    while (inside.load() < 2) std::this_thread::yield();  // both own their slot now
  };
  std::thread a(body, 0), b(body, 1);
  a.join();
  b.join();
  EXPECT_NE(sp[0] / GUEST_CALL_STACK_SIZE, sp[1] / GUEST_CALL_STACK_SIZE);
}

TEST(GuestCallStacks, SlotsAreGivenBackWhenTheirThreadEnds) {
  const ppu_entry_scratch scratch;
  setup();
  // More threads, one after the other, than there are slots: each gets one.
  for (int i = 0; i < GUEST_CALL_STACK_SLOTS + 8; ++i) {
    u64 result = 0;
    int slot = -2;
    std::thread t([&] {
      result = guest_call(OPD_RECORD, 1, 0, 0, 0, 0, 0, 0, 1);
      slot = host_thread()->cb_slot;
    });
    t.join();
    ASSERT_EQ(result, 2u) << "thread " << i;
    ASSERT_GE(slot, 0);
    ASSERT_EQ(guest_call_stack_slots.load() & (1ull << slot), 0u) << "slot " << slot << " still owned";
  }
}

TEST(GuestCallStacks, AThreadFindingEverySlotOwnedIsRefused) {
  const ppu_entry_scratch scratch;
  setup();
  u64 result = 1;
  std::string messages;
  std::thread t([&] {
    const u64 saved = guest_call_stack_slots.exchange(~0ull);  // 64 live owners
    testing::internal::CaptureStderr();
    result = guest_call(OPD_RECORD, 1);
    messages = testing::internal::GetCapturedStderr();
    guest_call_stack_slots.store(saved);
  });
  t.join();
  EXPECT_EQ(result, 0u);
  EXPECT_HAS(messages, "[ppu] guest_call: all 64 callback stacks are owned by live threads, call refused\n");
}

}  // namespace
