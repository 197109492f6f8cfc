// Helpers of the SPURS tests: a fixture that starts the firmware registry, the kernel's
// event objects and empty SPURS tables, and firmware calls made by NID as the game's
// import stubs make them.
#pragma once
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "guest_kit.h"
#include "hle/hle.h"
#include "host/host.h"
#include "lv2/lv2.h"
#include "ppu/store_protocol.h"
#include "spurs/cellSpurs.h"
#include "spurs/spurs_internal.h"

inline constexpr u32 SPURS_TEST_STACK = 0x0FE80000;
// Guest records of the tests, in user memory.
inline constexpr u32 T_ATTR = 0x10000000;    // an attribute (192 bytes)
inline constexpr u32 T_OUT = 0x10000400;     // output words
inline constexpr u32 T_TABLE = 0x10000800;   // priority tables and texts
inline constexpr u32 T_INFO = 0x10000C00;    // information records
inline constexpr u32 T_SPURS = 0x10010000;   // instances, T_SPURS_STEP apart
inline constexpr u32 T_SPURS_STEP = 0x4000;
inline constexpr u32 T_PM = 0x10100000;      // a policy module's bytes

inline u32 t_spurs(u32 k) { return T_SPURS + k * T_SPURS_STEP; }

// A firmware call by the NID of its name, on a fresh context with r3.. = args; r3's low word.
inline u32 spurs_call(const char* name, std::initializer_list<u64> args = {}) {
  kit_write64(SPURS_TEST_STACK + HLE_TOC_SLOT, 0);
  ppu_context c = kit_stack_context(SPURS_TEST_STACK, args);
  ppu_hle_call(ppu_hle_nid_from_name(name), &c);
  return static_cast<u32>(c.gpr[3]);
}

class SpursTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_guest_space();
    ppu_hle_reset();
    ppu_hle_init();
    cellSpurs_register_ctx_handlers();
    lv2_init();
    spu_coherence_reset();
    spurs_reset_for_tests();
  }
  void TearDown() override {
    host_env_unset("SPURS_SHUTDOWN_MS");
    spurs_reset_for_tests();
  }
  // An attribute with nspus and an optional name prefix.
  static void attribute(u32 nspus, const char* name = nullptr) {
    ASSERT_EQ(spurs_call("cellSpursAttributeInitialize", {T_ATTR, nspus, 100, 1000, 0}), 0u);
    if (name != nullptr) {
      kit_write_string(T_TABLE + 0x100, name);
      ASSERT_EQ(spurs_call("cellSpursAttributeSetNamePrefix", {T_ATTR, T_TABLE + 0x100, std::string(name).size()}), 0u);
    }
  }
  // A first-generation instance (or a SPURS2 one) at t_spurs(k) with nspus SPUs.
  static void instance(u32 k, u32 nspus, bool spurs2 = false) {
    if (spurs2) {
      attribute(nspus);
      ASSERT_EQ(spurs_call("cellSpursInitializeWithAttribute2", {t_spurs(k), T_ATTR}), 0u);
    } else {
      ASSERT_EQ(spurs_call("cellSpursInitialize", {t_spurs(k), nspus, 100, 1000, 0}), 0u);
    }
  }
  // AddWorkload with no table and contentions 1; the wid, or ~0u when refused (code in *r).
  static u32 add(u32 spurs, u32* r = nullptr, u32 priorities = 0, u32 min = 1, u32 max = 1) {
    const u32 code = spurs_call("cellSpursAddWorkload", {spurs, T_OUT, T_PM, 0x100, 0x55, priorities, min, max});
    if (r != nullptr) *r = code;
    return code == 0 ? kit_read32(T_OUT) : ~0u;
  }
  static std::vector<u8> guest(u32 ea, u32 size) {
    std::vector<u8> bytes(size);
    kit_read_bytes(ea, bytes.data(), size);
    return bytes;
  }
};
