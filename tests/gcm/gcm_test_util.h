// Helpers of the GCM tests: a fresh library over the guest space, a bump allocator of
// the tests' own, and the guest addresses the tests use.
#pragma once
#include <gtest/gtest.h>

#include "gcm/gcm.h"
#include "guest_kit.h"

inline constexpr u32 GT_STACK = 0x0FE80000;  // r1 of the test contexts
inline constexpr u32 GT_OUT = 0x00200000;    // out-parameters of the calls
inline constexpr u32 GT_IO = 0x30000000;     // the IO block of the tests' cellGcmInit
inline constexpr u32 GT_ALLOC = 0x0F800000;  // the test allocator's first address
inline constexpr u32 GT_ALLOC_END = 0x0FE00000;

// A bump allocator like the runtime's, bounded below the main stack window.
inline u32 g_gt_alloc_cursor = GT_ALLOC;
inline u32 gt_alloc(u32 size, u32 alignment) {
  if (alignment < 17) alignment = 16;
  const u64 at = (u64{g_gt_alloc_cursor} + alignment - 1) / alignment * alignment;
  const u64 next = at + ((u64{size} + 15) & ~u64{15});
  if (next > GT_ALLOC_END) return 0;
  g_gt_alloc_cursor = static_cast<u32>(next);
  return static_cast<u32>(at);
}
inline void gt_write32(u32 ea, u32 v) { kit_write32(ea, v); }

// A fresh library over a committed guest space.
class GcmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_guest_space();
    gcm_test_reset();
    g_gt_alloc_cursor = GT_ALLOC;
  }
  void TearDown() override { gcm_test_reset(); }
  static u32 out32(u32 offset = 0) { return kit_read32(GT_OUT + offset); }
};
