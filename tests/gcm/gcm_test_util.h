// Helpers of the GCM tests: a fresh library over the guest space and the guest addresses
// the tests use (the allocator is the harness's).
#pragma once
#include <gtest/gtest.h>

#include "gcm/gcm.h"
#include "guest_kit.h"
#include "support/gcm_harness.h"

inline constexpr u32 GT_STACK = 0x0FE80000;  // r1 of the test contexts
inline constexpr u32 GT_OUT = 0x00200000;    // out-parameters of the calls
inline constexpr u32 GT_IO = 0x30000000;     // the IO block of the tests' cellGcmInit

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
