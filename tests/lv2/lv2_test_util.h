// Helpers of the kernel tests: a context with a committed stack and a system call made
// the way translated code makes it.
#pragma once
#include "guest_kit.h"

inline constexpr u32 TEST_STACK = 0x0FE80000;  // r1 of the test contexts
inline constexpr u32 TEST_DATA = 0x10000000;   // guest scratch area for outputs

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
