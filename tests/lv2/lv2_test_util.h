// Helpers of the kernel tests: a context with a committed stack and a system call made
// the way translated code makes it.
#pragma once
#include <atomic>

#include "guest_kit.h"

inline constexpr u32 TEST_STACK = 0x0FE80000;  // r1 of the test contexts
inline constexpr u32 TEST_DATA = 0x10000000;   // guest scratch area for outputs
// Calls made from several host threads at once take r1 from lv2_thread_stack(): a
// window of its own per live thread above TEST_STACK, so that no two threads write one
// guest frame (the back-chain word and what the handlers store there). A thread gives
// its window back when it ends, so the main thread's window is never handed out again.
inline constexpr u32 TEST_THREAD_STACKS = 0x0FE90000;  // windows of TEST_THREAD_STACK_SPAN up to 0x0FF00000
inline constexpr u32 TEST_THREAD_STACK_SPAN = 0x2000;
inline constexpr u32 TEST_THREAD_STACK_SLOTS = 56;     // live threads beyond this many share the last window

inline std::atomic<u64> lv2_thread_stack_taken{0};  // bit k: window k belongs to a live thread

struct lv2_thread_stack_slot {
  u32 index = TEST_THREAD_STACK_SLOTS - 1;
  bool owned = false;
  lv2_thread_stack_slot() {
    u64 taken = lv2_thread_stack_taken.load();
    for (u32 k = 0; k < TEST_THREAD_STACK_SLOTS; k++) {
      const u64 bit = u64{1} << k;
      while (!(taken & bit)) {
        if (lv2_thread_stack_taken.compare_exchange_weak(taken, taken | bit)) {
          index = k;
          owned = true;
          return;
        }
      }
    }
  }
  ~lv2_thread_stack_slot() {
    if (owned) lv2_thread_stack_taken.fetch_and(~(u64{1} << index));
  }
};

inline u32 lv2_thread_stack() {
  thread_local const lv2_thread_stack_slot slot;
  return TEST_THREAD_STACKS + slot.index * TEST_THREAD_STACK_SPAN + TEST_THREAD_STACK_SPAN - 0x100;
}

inline ppu_context lv2_test_context() { return kit_stack_context(TEST_STACK); }

// System call n with r3.. = args; returns r3 and copies the context out when asked.
inline u64 lv2_test_sc(u64 n, std::initializer_list<u64> args = {}, ppu_context* out = nullptr) {
  ppu_context c = kit_stack_context(TEST_STACK, args);
  c.gpr[11] = n;
  lv2_syscall(&c);
  if (out) *out = c;
  return c.gpr[3];
}

// Makes a crash end the process quietly (Windows: no debugger report), for death tests.
void lv2_test_quiet_crash();
