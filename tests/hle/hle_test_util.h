// Helpers of the firmware-dispatch tests: a guest context with a committed stack frame
// and a clean registry.
#pragma once
#include "guest_kit.h"
#include "hle/hle.h"

inline constexpr u32 TEST_STACK = 0x0FE80000;  // r1 of the test contexts (main stack window)

// A zeroed context whose r1 points at a committed guest frame.
inline ppu_context hle_test_context(std::initializer_list<u64> args = {}) {
  kit_write64(TEST_STACK + HLE_TOC_SLOT, 0);
  return kit_stack_context(TEST_STACK, args);
}

// Calls nid as an import stub would, with r3.. = args; returns r3.
inline u64 hle_test_call(u32 nid, std::initializer_list<u64> args = {}, ppu_context* out = nullptr) {
  ppu_context c = hle_test_context(args);
  ppu_hle_call(nid, &c);
  if (out) *out = c;
  return c.gpr[3];
}
