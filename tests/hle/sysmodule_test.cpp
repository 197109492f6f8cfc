// cellSysmodule through the dispatcher: module flags set, cleared and reported, the
// invalid-id and Ex-id rules, and the log lines.
#include <gtest/gtest.h>

#include <string>

#include "hle/cellSysmodule.h"
#include "hle_test_util.h"

namespace {

// The tests call through these ids and not through the C++ functions, so they also depend on what
// ppu_hle_init registers.
constexpr u32 LOAD = 0x32267A31, UNLOAD = 0x112A5EE9, IS_LOADED = 0x5A59E258;
constexpr u32 LOAD_EX = 0x1A267F98, UNLOAD_EX = 0xFD0E1CAC, IS_LOADED_EX = 0x70E319B5;
constexpr u64 UNKNOWN = CELL_SYSMODULE_ERROR_UNKNOWN, UNLOADED = CELL_SYSMODULE_ERROR_UNLOADED;

class Sysmodule : public ::testing::Test {
 protected:
  // The call registry is emptied and refilled before the module flags are cleared, so each test
  // starts with its calls registered and no module loaded.
  void SetUp() override {
    ppu_hle_reset();
    ppu_hle_init();
    cellSysmodule_reset();
  }
};

// Steps of a row run in order on the same flags, and each compares the r3 it gets back. The double
// load of 0x0009 followed by one unload shows that a module has a flag and not a count. In the
// modulo row, 0x10009 leaves 0x0009 after 2^16 is taken off, so the plain id then reports loaded.
TEST_F(Sysmodule, CallSequences) {
  struct step {
    u32 nid;
    u64 id;
    u64 r3;
  };
  struct {
    const char* what;
    std::vector<step> steps;
  } cases[] = {
      {"unnamed id loads", {{LOAD, 0x0025, 0}, {IS_LOADED, 0x0025, 0}}},
      {"id out of range", {{LOAD, 0x0100, UNKNOWN}, {IS_LOADED, 0x0100, UNKNOWN}, {UNLOAD, 0xE000, UNKNOWN}}},
      {"unload of a module never loaded", {{UNLOAD, 0x0009, UNLOADED}, {IS_LOADED, 0x0009, UNLOADED}}},
      {"load, unload, gone", {{LOAD, 0x0009, 0}, {LOAD, 0x0009, 0}, {UNLOAD, 0x0009, 0}, {IS_LOADED, 0x0009, UNLOADED}}},
      {"id taken modulo 2^16", {{LOAD, 0x10009, 0}, {IS_LOADED, 0x0009, 0}}},
      {"Ex refuses 0xF024 although it is an Ex id", {{LOAD_EX, 0xF024, UNKNOWN}, {IS_LOADED_EX, 0xF024, UNLOADED}}},
      {"Ex refuses ids outside its set", {{LOAD_EX, 0xF001, UNKNOWN}, {UNLOAD_EX, 0xF001, UNKNOWN}}},
      {"Ex flag seen by both IsLoaded calls",
       {{LOAD_EX, 0xF035, 0}, {IS_LOADED, 0xF035, 0}, {IS_LOADED_EX, 0xF035, 0}, {UNLOAD_EX, 0xF035, 0},
        {IS_LOADED_EX, 0xF035, UNLOADED}}},
      {"IsLoadedEx range", {{IS_LOADED_EX, 0xF057, UNKNOWN}, {IS_LOADED_EX, 0x0005, UNKNOWN}}},
  };
  for (const auto& c : cases) {
    // SetUp runs once for the whole table, so the flags are cleared again for each row; the modulo
    // row, for one, ends with 0x0009 still loaded.
    cellSysmodule_reset();
    testing::internal::CaptureStdout();
    for (const step& s : c.steps) EXPECT_EQ(hle_test_call(s.nid, {s.id}), s.r3) << c.what << " id 0x" << std::hex << s.id;
    testing::internal::GetCapturedStdout();
  }
}

// Five calls must give exactly four lines, in call order. The last unload is logged although
// nothing loaded 0x0010 before it.
TEST_F(Sysmodule, LogLines) {
  testing::internal::CaptureStdout();
  hle_test_call(LOAD, {0x0025});
  hle_test_call(LOAD, {0x0100});       // logged, then refused
  hle_test_call(LOAD_EX, {0xF001});    // refused without a line
  hle_test_call(IS_LOADED_EX, {0xF035});
  hle_test_call(UNLOAD, {0x0010});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[cellSysmodule] LoadModule(id=0x0025 'UNKNOWN')\n"
            "[cellSysmodule] LoadModule(id=0x0100 'UNKNOWN')\n"
            "[cellSysmodule] IsLoaded(id=0xF035 'CELL_SYSMODULE_SYSUTIL_NP_TROPHY')\n"
            "[cellSysmodule] UnloadModule(id=0x0010 'CELL_SYSMODULE_GCM_SYS')\n");
}

}  // namespace
