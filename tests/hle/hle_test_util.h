// Helpers of the firmware-dispatch tests: a guest context with a committed stack frame
// and a clean registry.
#pragma once
#include "guest_kit.h"
#include "hle/hle.h"

#include <atomic>

inline constexpr u32 TEST_STACK = 0x0FE80000;  // r1 of the test contexts (main stack window)
inline constexpr u32 TEST_STACK_STRIDE = 0x1000;  // each further test thread's frame lies this far below
inline constexpr u32 TEST_STACK_THREADS = 32;     // threads with a frame of their own; later ones share

// The calling thread's frame: the first thread gets TEST_STACK, each further one its
// own frame below it, so that concurrent calls never share a guest frame.
inline u32 hle_test_stack() {
  static std::atomic<u32> next{0};
  thread_local const u32 slot = next.fetch_add(1) % TEST_STACK_THREADS;
  return TEST_STACK - slot * TEST_STACK_STRIDE;
}

// A zeroed context whose r1 points at a committed guest frame of the calling thread.
inline ppu_context hle_test_context(std::initializer_list<u64> args = {}) {
  const u32 stack = hle_test_stack();
  kit_write64(stack + HLE_TOC_SLOT, 0);
  return kit_stack_context(stack, args);
}

// Calls nid as an import stub would, with r3.. = args; returns r3.
inline u64 hle_test_call(u32 nid, std::initializer_list<u64> args = {}, ppu_context* out = nullptr) {
  ppu_context c = hle_test_context(args);
  ppu_hle_call(nid, &c);
  if (out) *out = c;
  return c.gpr[3];
}
