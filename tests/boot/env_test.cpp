// Launched mode, the launcher's environment, the data folder and the defaults.
#include "boot_test_env.h"

namespace {

using BootEnv = BootTest;

// Launched mode comes from either of two signs: a --game option, or TESSELLAUNCHER set to
// something other than "0". The text need not be "1", so "yes" counts too, while "0" reads like an
// unset variable. With a game given, the variable no longer matters: "0" still ends in launched
// mode.
TEST_F(BootEnv, LaunchedModeFromGameOrLauncher) {
  struct mode_case {
    const char* launcher;  // null: unset
    bool game;
    bool launched;
  } cases[] = {
      {nullptr, false, false}, {"0", false, false}, {"1", false, true},
      {"yes", false, true},    {nullptr, true, true}, {"0", true, true},
  };
  // The variable outlives a case, so a null launcher must unset it; skipping that would let the
  // "yes" of the fourth case decide the fifth.
  for (const mode_case& c : cases) {
    if (c.launcher) {
      host_env_set("TESSELLAUNCHER", c.launcher);
    } else {
      host_env_unset("TESSELLAUNCHER");
    }
    boot_state s;
    s.game_given = c.game;
    boot_launcher_env(s);
    EXPECT_EQ(s.launched, c.launched) << (c.launcher ? c.launcher : "(unset)") << " game=" << c.game;
  }
}

// One state goes through boot_launcher_env three times, with one condition changed before each
// repeat. The mode's letter case does not matter: "BigPicture" works here and "bigpicture" in the
// empty-switch test below.
TEST_F(BootEnv, BigPictureAsksForFullScreenOnlyWithoutADisplayChoice) {
  host_env_set("TESSELLAUNCHER_MODE", "BigPicture");
  boot_state s;
  boot_launcher_env(s);
  EXPECT_EQ(env("PS3_FULLSCREEN"), "1");

  // The first call wrote "1" to the environment, which would still be there and fail the check
  // that nothing is set.
  host_env_unset("PS3_FULLSCREEN");
  s.display_given = true;  // --windowed was given (and set its own value)
  boot_launcher_env(s);
  EXPECT_FALSE(env_set("PS3_FULLSCREEN"));

  // A value already in the environment is a display choice as well, even "0" and even with
  // display_given false.
  host_env_set("PS3_FULLSCREEN", "0");
  s.display_given = false;
  boot_launcher_env(s);
  EXPECT_EQ(env("PS3_FULLSCREEN"), "0");
}

TEST_F(BootEnv, DataFolderMakesItsFoldersAndSetsUnsetRoots) {
  // One root is set beforehand, so a single call shows both outcomes: the two unset roots receive
  // paths under the data folder and this one keeps its text. Its dev_hdd1 folder is still created.
  host_env_set("PS3_HDD1_ROOT", "keep");
  boot_state s;
  s.data_dir = p({"data"});
  boot_launcher_env(s);
  EXPECT_TRUE(host_is_dir(p({"data", "gamedata", "trophies"}).c_str()));
  EXPECT_TRUE(host_is_dir(p({"data", "dev_hdd0"}).c_str()));
  EXPECT_TRUE(host_is_dir(p({"data", "dev_hdd1"}).c_str()));
  EXPECT_EQ(env("PS3_GAMEDATA_ROOT"), p({"data", "gamedata"}));
  EXPECT_EQ(env("PS3_HDD0_ROOT"), p({"data", "dev_hdd0"}));
  EXPECT_EQ(env("PS3_HDD1_ROOT"), "keep");
}

TEST_F(BootEnv, LauncherDataFolderWhenNoDataOption) {
  host_env_set("TESSELLAUNCHER_DATA", p({"ldata"}).c_str());
  boot_state s;
  boot_launcher_env(s);
  EXPECT_EQ(env("PS3_HDD0_ROOT"), p({"ldata", "dev_hdd0"}));
}

TEST_F(BootEnv, DefaultsFillOnlyUnsetSwitchesInTableOrder) {
  // The table's order is the order of the start-up description.
  const char* const order[] = {
      "PS3_VFS_ROOT", "PS3_HDD0_ROOT", "PS3_HDD1_ROOT", "GCM_FLIPCB_ONTICK", "GCM_HANDLER_THREAD",
      "GCM_PARK_GRACE_MS", "HALYARD_GCM_FLIP_PACING", "HALYARD_SPURS_WORKER_WAKE", "HALYARD_GCM_PPU_PUT_KICK",
      "HALYARD_GCM_SPU_PUT_KICK", "PS3_AUDIO_BUF_MS", "GCM_PREPARE_FLIP_ONLY", "SPURS_IDLE_PROBE",
      "HALYARD_SPURS_STORE_WAKE", "HALYARD_SPU_LOCKED_LLAR"};
  // The index lives outside the loop because it then holds the table's length. The assertion
  // inside stops a longer table before order is read past its end, and the comparison after the
  // loop catches a shorter one.
  std::size_t i = 0;
  for (; boot_env_default_name(i) != nullptr; ++i) {
    ASSERT_LT(i, std::size(order));
    EXPECT_STREQ(boot_env_default_name(i), order[i]);
  }
  EXPECT_EQ(i, std::size(order));

  host_env_set("GCM_HANDLER_THREAD", "0");
  boot_env_defaults();
  EXPECT_EQ(env("GCM_HANDLER_THREAD"), "0");
  EXPECT_EQ(env("PS3_VFS_ROOT"), "vfs");
  EXPECT_EQ(env("PS3_HDD0_ROOT"), boot_join("vfs", "dev_hdd0"));  // the host's separator
  EXPECT_EQ(env("HALYARD_GCM_FLIP_PACING"), "adaptive");
  EXPECT_EQ(env("PS3_AUDIO_BUF_MS"), "150");
  EXPECT_EQ(env("SPURS_IDLE_PROBE"), "0");
  EXPECT_FALSE(env_set("PS3_GAMEDATA_ROOT"));  // no default here
}

TEST_F(BootEnv, AnEmptySwitchCountsAsUnset) {
  // Linux keeps a variable set to an empty text; it must read as unset, as on Windows.
  struct empty_case {
    const char* name;
    const char* expect;  // what start-up writes over the empty value
  } cases[] = {
      {"PS3_VFS_ROOT", "vfs"},
      {"GCM_HANDLER_THREAD", "1"},
      {"PS3_FULLSCREEN", "1"},  // the launcher's big-picture mode
      {"PS3_GAMEDATA_ROOT", nullptr},  // the data folder's root (path below)
  };
  for (const empty_case& c : cases) host_env_set(c.name, "");
  host_env_set("TESSELLAUNCHER_MODE", "bigpicture");
  boot_state s;
  s.data_dir = p({"data"});
  // The launcher step has to come before the defaults. Both fill only unset variables, so defaults
  // run first would claim PS3_HDD0_ROOT for the "vfs" folder and the data folder could no longer
  // set it.
  boot_launcher_env(s);
  boot_env_defaults();
  for (const empty_case& c : cases) {
    EXPECT_EQ(env(c.name), c.expect ? std::string(c.expect) : p({"data", "gamedata"})) << c.name;
  }
}

}  // namespace
