// Start-up after the game is found: the file-system root, staging, the initialisation
// order, the entry call and the exit code, through recording seams.
#include "boot_test_env.h"

namespace {

// The hook lambdas capture nothing, so what they record goes into these shared objects. They
// outlive a test, which is why SetUp empties the call list, the staging source and the SFO path
// before each case.
std::vector<std::string>& calls() {
  static std::vector<std::string> v;
  return v;
}
std::string& staged_from() {
  static std::string s;
  return s;
}
// SetUp leaves this one alone, so a case that sets it has to empty it again before it ends.
std::string& game_data() {
  static std::string s;
  return s;
}
std::string& sfo_given() {
  static std::string s;
  return s;
}
// Holds the callback that start-up hands to set_resync_hook, so that a case can call it itself
// after the run.
void (*g_resync)(const char*, u32, u32) = nullptr;

class BootStartOrder : public BootTest {
 protected:
  void SetUp() override {
    BootTest::SetUp();
    calls().clear();
    staged_from().clear();
    sfo_given().clear();
    g_resync = nullptr;
    boot_hooks& h = g_boot_hooks;
    h.install_fault_handler = [] { calls().push_back("fault_handler"); };
    h.reserve_guest_space = [] {
      calls().push_back("reserve");
      return true;
    };
    // The returned 0x20000 has to come back as the first argument of run_entry, which ties the two
    // steps together.
    h.load_elf = [](const char*) {
      calls().push_back("load");
      return u32{0x20000};
    };
    h.paramsfo_init = [](const char* path) {
      calls().push_back("paramsfo");
      sfo_given() = path;
    };
    h.ftab_register_all = [] { calls().push_back("ftab"); };
    h.hle_init = [] { calls().push_back("hle"); };
    h.set_resync_hook = [](void (*hook)(const char*, u32, u32)) {
      calls().push_back("resync_hook");
      g_resync = hook;
    };
    h.hle_register_overrides = [] { calls().push_back("overrides"); };
    h.fs_register_cellfs = [] { calls().push_back("cellfs"); };
    h.hle_register_stubs = [] { calls().push_back("stubs"); };
    h.lv2_init = [] { calls().push_back("lv2"); };
    h.install_guest_caller = [] { calls().push_back("guest_caller"); };
    // std::to_string writes decimal, so a case builds its expected entry from the same numbers
    // instead of spelling out hex text.
    h.run_entry = [](u32 opd, u32 top) {
      calls().push_back("run " + std::to_string(opd) + " " + std::to_string(top));
      return i32{0};
    };
    // For an image the source pointer is not read, and the word "iso" is recorded in its place.
    h.stage_game_data = [](bool from_iso, const char* source) {
      calls().push_back("stage");
      staged_from() = from_iso ? "iso" : source;
    };
    // An empty string is reported as null, which stands for no staged game data.
    h.game_data_dir = [] { return game_data().empty() ? nullptr : game_data().c_str(); };
  }
};

TEST_F(BootStartOrder, InitialisesInOrderThenRunsTheEntry) {
  make_file(p({"disc", "PS3_GAME", "USRDIR", "EBOOT.ELF"}));
  ASSERT_EQ(run({"--game", p({"disc"})}), 0);
  // The whole list is compared, so a missing, extra or swapped step fails the case. The last
  // number is the stack top: base 0x0FE00000 plus size 0x100000 gives 0x0FF00000.
  const std::vector<std::string> want = {
      "fault_handler", "reserve", "load",   "paramsfo", "ftab", "hle", "resync_hook", "overrides", "cellfs",
      "stubs",         "lv2",     "guest_caller", "run " + std::to_string(0x20000) + " " + std::to_string(0x0FF00000)};
  EXPECT_EQ(calls(), want);  // no PARAM.SFO: nothing staged
  EXPECT_EQ(std::string(boot_vfs_root), p({"disc"}));
  EXPECT_EQ(main_stack.base, 0x0FE00000u);
  EXPECT_EQ(main_stack.size, 0x100000u);
  EXPECT_EQ(sfo_given(), "vfs/PS3_GAME/PARAM.SFO");  // the reader's default when none was found
  ASSERT_NE(g_resync, nullptr);
  ::testing::internal::CaptureStderr();
  // The callback must still work after start-up has returned. Its first number is expected as
  // eight hex digits; the second is not checked.
  g_resync("r", 1, 2);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[cellSpurs] diag (r get=0x00000001"), std::string::npos);
}

TEST_F(BootStartOrder, StagesFromAFolderWithParamSfo) {
  make_file(p({"disc", "PS3_GAME", "USRDIR", "EBOOT.ELF"}));
  make_file(p({"disc", "PS3_GAME", "PARAM.SFO"}));
  ASSERT_EQ(run({"--game", p({"disc"})}), 0);
  EXPECT_EQ(staged_from(), p({"disc"}));
  EXPECT_EQ(sfo_given(), boot_slashes(p({"disc"}) + "/PS3_GAME/PARAM.SFO"));  // the folder's own
}

TEST_F(BootStartOrder, AnIsoStagesFromTheImageAndUsesTheStagedParamSfo) {
  make_file(p({"game.iso"}));
  make_file(p({"EBOOT.ELF"}));  // beside the image
  make_file(p({"gamedata", "PARAM.SFO"}));
  game_data() = p({"gamedata"});
  // Reports the mount as done for any path, so the case needs no real disc image.
  g_boot_hooks.iso_mount = [](const char*) { return true; };
  ASSERT_EQ(run({"--game", p({"game.iso"})}), 0);
  EXPECT_EQ(staged_from(), "iso");
  // With an image the PARAM.SFO path comes from the staged directory, not from a folder beside the
  // image.
  EXPECT_EQ(sfo_given(), boot_slashes(p({"gamedata"}) + "/PARAM.SFO"));
  game_data().clear();
}

TEST_F(BootStartOrder, RecordedExitCodeIsTheResult) {
  make_file(p({"disc", "PS3_GAME", "USRDIR", "EBOOT.ELF"}));
  // run_entry still returns 0 here, so a result of 7 shows that the recorded code wins over the
  // entry's own return value.
  g_boot_hooks.recorded_exit_code = [](int* code) {
    *code = 7;
    return true;
  };
  EXPECT_EQ(run({"--game", p({"disc"})}), 7);
}

// An entry function that never ran (ppu_run's -1) is a failed start, not a clean end:
// 2 for a launcher, 1 interactive, as for an executable that does not load.
TEST_F(BootStartOrder, AnEntryThatNeverRanIsAFailedStart) {
  make_file(p({"disc", "PS3_GAME", "USRDIR", "EBOOT.ELF"}));
  // Replaces the hook that SetUp installed, so this case records no "run" entry.
  g_boot_hooks.run_entry = [](u32, u32) { return i32{-1}; };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run({"--game", p({"disc"})}), BOOT_EXIT_NO_EBOOT);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("ERROR: could not start the game's entry function"),
            std::string::npos);
  // The second run names the executable directly instead of a game folder, and the same failure
  // then has to give the other exit code.
  host_env_set("PS3_VFS_ROOT", p({"disc"}).c_str());
  EXPECT_EQ(run({"--eboot", p({"disc", "PS3_GAME", "USRDIR", "EBOOT.ELF"})}), BOOT_EXIT_FATAL);
}

}  // namespace
