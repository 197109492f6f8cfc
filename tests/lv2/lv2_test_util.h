// Helpers of the kernel tests: a context with a committed stack and a system call made
// the way translated code makes it.
#pragma once
#include <cstring>

#include "guest_kit.h"

inline constexpr u32 TEST_STACK = 0x0FE80000;  // r1 of the test contexts
inline constexpr u32 TEST_DATA = 0x10000000;   // guest scratch area for outputs

inline ppu_context lv2_test_context() {
  kit_guest_space();
  kit_write64(TEST_STACK, 0);
  ppu_context c;
  std::memset(&c, 0, sizeof c);
  c.gpr[1] = TEST_STACK;
  c.thread_id = 1;
  return c;
}

// System call n with r3.. = args; returns r3 and copies the context out when asked.
inline u64 lv2_test_sc(u64 n, std::initializer_list<u64> args = {}, ppu_context* out = nullptr) {
  ppu_context c = lv2_test_context();
  int r = 3;
  for (u64 a : args) c.gpr[r++] = a;
  c.gpr[11] = n;
  lv2_syscall(&c);
  if (out) *out = c;
  return c.gpr[3];
}
