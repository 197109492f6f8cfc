// The input libraries' registry rows: each names its real handler, so a call through
// the dispatcher never reaches the transitional handler.
#include <gtest/gtest.h>

#include "host/host.h"

#include <cstring>
#include <string>

#include "guest_kit.h"
#include "hle/hle.h"
#include "sysutil/input.h"
#include "sysutil/pad.h"

namespace {

constexpr u32 STACK = 0x0FE80000;
constexpr u32 SCRATCH = 0x00230000;  // every pointer argument points here

bool input_library(const char* name) {
  for (const char* prefix : {"cellPad", "cellKb", "cellKey2Char", "cellMouse", "cellMic", "cellCamera", "cellGem"})
    if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) return true;
  return false;
}

TEST(InputRows, EveryCallReachesARealHandler) {
  kit_guest_space();
  ppu_hle_reset();
  ppu_hle_init();
  ppu_hle_register_stubs();
  u32 rows = 0;
  testing::internal::CaptureStderr();
  for (u32 i = 0; i < ppu_hle_count(); i++) {
    const hle_main_row& row = ppu_hle_main_row(i);
    if (!input_library(row.name)) continue;
    rows++;
    EXPECT_NE(row.handler, hle_transitional) << row.name;
    kit_write64(STACK + HLE_TOC_SLOT, 0);
    ppu_context c = kit_stack_context(STACK, {0, SCRATCH, SCRATCH + 0x100, SCRATCH + 0x200, SCRATCH + 0x300,
                                              SCRATCH + 0x400});
    ppu_hle_call(row.nid, &c);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("transitional handler"), std::string::npos) << err;
  // The rows of these libraries, the shared-stub ones included.
  EXPECT_GE(rows, 81u);
  pad_test_reset();
  input_test_reset();
  ppu_hle_reset();
}

}  // namespace
