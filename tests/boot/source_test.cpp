// The game-source choice, the EBOOT.ELF search and start-up's exit codes, driven
// through program_main's stages with scripted dialogs and seams.
#include <fstream>

#include "boot_test_env.h"

namespace {

// Tests here either run all of start-up through run() or call single stages on a state they fill
// themselves. Files, environment variables, hooks and the dialog script carry over between runs
// within a test, so a test with several runs resets what the earlier ones left.
class BootSource : public BootTest {
 protected:
  // A disc folder <name>/PS3_GAME/USRDIR/EBOOT.ELF (and PARAM.SFO when asked).
  std::string make_disc(const char* name, bool with_eboot = true, bool with_sfo = false) {
    // USRDIR is created even without an EBOOT.ELF, so a disc folder lacking its program can be
    // told apart from a missing folder. The returned path is the disc's root, the form start-up
    // keeps.
    make_dir(p({name, "PS3_GAME", "USRDIR"}));
    if (with_eboot) make_file(p({name, "PS3_GAME", "USRDIR", "EBOOT.ELF"}));
    if (with_sfo) make_file(p({name, "PS3_GAME", "PARAM.SFO"}));
    return p({name});
  }
  void write_config(const std::string& text) { make_file(p({"velmora_config.ini"}), text); }
  // Reads in binary mode so that line ends are compared exactly as written. A missing file gives
  // an empty text, which lets a test check that nothing was saved.
  std::string config() {
    std::ifstream f(p({"velmora_config.ini"}), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  // Stops at the loader: the test sees the path start-up chose to load.
  static u32 record_load(const char* path) {
    // The path is stored before the 0 is returned, and start-up takes that 0 as a refused load.
    // The run ends there, with the choice still readable through loaded().
    loaded() = path;
    return 0;
  }
  static std::string& loaded() {
    static std::string s;
    return s;
  }
};

// A --game option is final: when its value is missing on disk, empty or too long, start-up ends
// without trying another source.
TEST_F(BootSource, GameOptionNamingNothingEndsWithThree) {
  EXPECT_EQ(run({"--game=" + p({"missing"})}), BOOT_EXIT_NO_SOURCE);
  EXPECT_EQ(run({"--game="}), BOOT_EXIT_NO_SOURCE);
  EXPECT_EQ(run({"--game", std::string(BOOT_PATH_CHARS + 1, 'g')}), BOOT_EXIT_NO_SOURCE);  // too long to hold
}

TEST_F(BootSource, GameFolderBecomesTheRootAndGameFileTheIso) {
  const std::string disc = make_disc("disc");
  host_env_set("PS3_ISO_PATH", "stale.iso");
  boot_state s;
  // The argument ends in PS3_GAME and a separator, and both have to be removed to reach the disc
  // root. The state is filled even though the run fails later, so the checks below can use it.
  ASSERT_EQ(run({"--game", disc + HOST_PATH_SEP + "PS3_GAME" + HOST_PATH_SEP}, &s), BOOT_EXIT_FATAL);  // no guest space here
  EXPECT_EQ(env("PS3_VFS_ROOT"), disc);  // the PS3_GAME folder itself -> its parent
  // A chosen folder clears the inherited ISO path, so the two sources cannot compete.
  EXPECT_FALSE(env_set("PS3_ISO_PATH"));
  EXPECT_EQ(s.eboot_path, boot_join(boot_join(boot_join(disc, "PS3_GAME"), "USRDIR"), "EBOOT.ELF"));

  make_file(p({"game.iso"}));
  host_env_unset("PS3_VFS_ROOT");  // a file source leaves an inherited root alone
  // The mount must succeed here, or the run would end with the no-source code before the missing
  // EBOOT.ELF could matter.
  g_boot_hooks.iso_mount = [](const char*) { return true; };
  EXPECT_EQ(run({"--game", p({"game.iso"})}, &s), BOOT_EXIT_NO_EBOOT);  // no EBOOT.ELF beside it
  EXPECT_EQ(env("PS3_ISO_PATH"), p({"game.iso"}));
  EXPECT_TRUE(s.launched);
}

// Each run fails at a different stage, and the code tells the launcher which: no usable source, no
// usable EBOOT.ELF, or a fatal error such as missing guest space.
TEST_F(BootSource, LaunchedModeExitCodes) {
  host_env_set("TESSELLAUNCHER", "1");
  EXPECT_EQ(run({}), BOOT_EXIT_NO_SOURCE);  // no source at all
  EXPECT_TRUE(boot_script_now().asked.empty());

  const std::string empty_disc = make_disc("empty", false);
  EXPECT_EQ(run({"--game", empty_disc}), BOOT_EXIT_NO_EBOOT);  // folder without EBOOT.ELF

  const std::string disc = make_disc("disc");
  // Reserving has to succeed first, or the run would end as fatal before the loader is asked.
  g_boot_hooks.reserve_guest_space = [] { return true; };
  g_boot_hooks.load_elf = record_load;  // the loader refuses it (a 32-bit ELF, say)
  EXPECT_EQ(run({"--game", disc}), BOOT_EXIT_NO_EBOOT);
  // The next run must be interactive, so the launcher's variable goes, along with the root that
  // the --game runs left in the environment.
  host_env_unset("TESSELLAUNCHER");
  host_env_unset("PS3_VFS_ROOT");
  EXPECT_EQ(run({"--eboot", boot_join(boot_join(boot_join(disc, "PS3_GAME"), "USRDIR"), "EBOOT.ELF")}),
            BOOT_EXIT_FATAL);  // the same refusal outside launched mode
  // The interactive run may have recorded dialogs; dropping them makes the last check speak for
  // launched runs alone.
  boot_script_now().asked.clear();
  g_boot_hooks.reserve_guest_space = [] { return false; };
  EXPECT_EQ(run({"--game", disc}), BOOT_EXIT_FATAL);  // no guest space
  // Guest space is available again, so the failed mount is the sole reason for the code below.
  g_boot_hooks.reserve_guest_space = [] { return true; };
  g_boot_hooks.iso_mount = [](const char*) { return false; };
  make_file(p({"bad.iso"}));
  EXPECT_EQ(run({"--game", p({"bad.iso"})}), BOOT_EXIT_NO_SOURCE);  // the ISO does not mount
  EXPECT_TRUE(boot_script_now().asked.empty());  // launched mode shows no dialog
}

// The configuration names another disc that really exists. Reading it would show in cfg_dump_dir,
// which holds the chosen folder whatever its source, and saving would change the file's text.
TEST_F(BootSource, LaunchedModeNeitherReadsNorWritesTheConfiguration) {
  const std::string disc = make_disc("disc");
  const std::string other = make_disc("other");
  write_config("dump_dir=" + other + "\n");
  boot_state s;
  ASSERT_EQ(run({"--game", disc}, &s), BOOT_EXIT_FATAL);  // no guest space in this test
  EXPECT_EQ(s.cfg_dump_dir, disc);
  EXPECT_EQ(config(), "dump_dir=" + other + "\n");
}

// Each case removes the source that won before it, so the next in order has to be taken. An ISO
// choice leaves the configured folder in cfg_dump_dir, which is why both can be expected at once.
TEST_F(BootSource, SourceOrderOfInteractiveMode) {
  const std::string env_disc = make_disc("envdisc");
  const std::string cfg_disc = make_disc("cfgdisc");
  make_file(p({"cfg.iso"}));
  make_file(p({"env.iso"}));
  struct source_case {
    const char* what;
    const char* vfs_env;   // PS3_VFS_ROOT (null: unset, so the default "vfs")
    const char* iso_env;   // PS3_ISO_PATH
    std::string cfg;       // configuration file
    std::string dump_dir;  // expected cfg_dump_dir
    std::string iso_out;   // expected PS3_ISO_PATH afterwards ("" unset)
  } cases[] = {
      {"environment folder first", "envdisc", "env.iso", "dump_dir=" + cfg_disc + "\n", "envdisc", "env.iso"},
      {"then the environment ISO", nullptr, "env.iso", "dump_dir=" + cfg_disc + "\n", cfg_disc, "env.iso"},
      {"then the configured ISO", nullptr, nullptr, "iso_path=cfg.iso\ndump_dir=" + cfg_disc + "\n", cfg_disc,
       "cfg.iso"},
      {"then the configured folder", nullptr, nullptr, "dump_dir=" + cfg_disc + "\n", cfg_disc, ""},
      {"a configured folder that is gone asks", nullptr, nullptr, "dump_dir=" + p({"gone"}) + "\n", p({"gone"}), ""},
  };
  for (const source_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The choice is written to the environment, so the ISO of one case would otherwise be the
    // winning source of the next.
    for (const char* n : k_boot_env_names) host_env_unset(n);
    if (c.vfs_env) host_env_set("PS3_VFS_ROOT", c.vfs_env);
    if (c.iso_env) host_env_set("PS3_ISO_PATH", c.iso_env);
    write_config(c.cfg);
    boot_script_now() = boot_script{};
    boot_state s;
    s.config_path = p({"velmora_config.ini"});
    std::vector<char*> argv = {const_cast<char*>("velmora")};
    boot_scan_options(1, argv.data(), s);
    // The stages are called by hand in start-up's order, since the choice depends on all of them:
    // the environment and its defaults first, then the configuration. Even a cancelled dialog lets
    // the choice return BOOT_CONTINUE.
    boot_launcher_env(s);
    boot_env_defaults();
    boot_config_read(s.config_path, s);
    ASSERT_EQ(boot_choose_source(s), BOOT_CONTINUE);
    EXPECT_EQ(s.cfg_dump_dir, c.dump_dir);
    EXPECT_EQ(env("PS3_ISO_PATH"), c.iso_out);
    const bool asked = !boot_script_now().asked.empty();
    // The expectation is taken from the label: a case expects a dialog when its text contains
    // "asks". Rewording a label can therefore change what is tested.
    EXPECT_EQ(asked, std::string(c.what).find("asks") != std::string::npos);
  }
}

// The defaults always set the root to "vfs", so that value says nothing about a player's wish. It
// becomes a source once the folder holds an EBOOT.ELF; until then the source dialog opens.
TEST_F(BootSource, DefaultVfsFolderCountsOnlyWithItsEboot) {
  make_disc("vfs", false);
  boot_state s;
  s.config_path = p({"velmora_config.ini"});
  boot_env_defaults();
  ASSERT_EQ(boot_choose_source(s), BOOT_CONTINUE);
  EXPECT_EQ(boot_script_now().asked, std::vector<std::string>{"source"});  // "vfs" alone is no choice
  make_file(p({"vfs", "PS3_GAME", "USRDIR", "EBOOT.ELF"}));
  boot_script_now().asked.clear();
  ASSERT_EQ(boot_choose_source(s), BOOT_CONTINUE);
  EXPECT_EQ(s.cfg_dump_dir, "vfs");
  EXPECT_TRUE(boot_script_now().asked.empty());
}

// Answering no opens the folder browser and yes the ISO dialog. The first run follows a folder
// through to the loader, the second an ISO up to a failed mount.
TEST_F(BootSource, DialogChoicesAreUsedAndSaved) {
  const std::string disc = make_disc("picked", true, true);
  boot_script_now().source = BOOT_ANSWER_NO;
  boot_script_now().folder_choice = boot_join(disc, "PS3_GAME");  // picked the PS3_GAME folder itself
  boot_state s;
  g_boot_hooks.reserve_guest_space = [] { return true; };
  g_boot_hooks.load_elf = record_load;
  EXPECT_EQ(run({}, &s), BOOT_EXIT_FATAL);
  EXPECT_EQ(boot_script_now().asked, (std::vector<std::string>{"source", "folder"}));
  EXPECT_EQ(env("PS3_VFS_ROOT"), disc);
  EXPECT_EQ(loaded(), boot_join(boot_join(boot_join(disc, "PS3_GAME"), "USRDIR"), "EBOOT.ELF"));
  EXPECT_EQ(std::string(boot_paramsfo_path), boot_slashes(disc + "/PS3_GAME/PARAM.SFO"));
  EXPECT_EQ(config(), "dump_dir=" + disc + "\n");

  // The first run left its folder in PS3_VFS_ROOT, which would be used at once and keep the source
  // dialog from opening.
  for (const char* n : k_boot_env_names) host_env_unset(n);
  boot_script_now() = boot_script{};
  boot_script_now().source = BOOT_ANSWER_YES;
  make_file(p({"chosen.iso"}));
  boot_script_now().iso_choice = p({"chosen.iso"});
  g_boot_hooks.iso_mount = [](const char*) { return false; };
  // The saved folder would otherwise be used without asking, and its line would also appear in the
  // text compared at the end.
  std::remove(p({"velmora_config.ini"}).c_str());
  EXPECT_EQ(run({}), BOOT_EXIT_NO_SOURCE);  // chosen, remembered, but it does not mount
  // No EBOOT.ELF lies beside the ISO, so its dialog comes before the mount error is shown. The
  // failed mount does not undo the saved choice.
  EXPECT_EQ(boot_script_now().asked, (std::vector<std::string>{"source", "iso", "eboot", "error"}));
  EXPECT_EQ(config(), "iso_path=" + p({"chosen.iso"}) + "\n");
}

// Cancelling is not an error in itself: the default root and the default file name stay in place,
// and the run fails further on.
TEST_F(BootSource, EveryDialogCancelledGoesOnToTheLoaderWithCodeOne) {
  boot_state s;
  EXPECT_EQ(run({}, &s), BOOT_EXIT_FATAL);
  EXPECT_EQ(boot_script_now().asked, (std::vector<std::string>{"source", "eboot"}));
  EXPECT_EQ(s.eboot_path, "EBOOT.elf");
  EXPECT_EQ(env("PS3_VFS_ROOT"), "vfs");
  EXPECT_EQ(config(), "");  // nothing chosen, nothing written
}

// The search goes from the disc's USRDIR to the disc root, the working folder, the ISO's folder
// and last the configured path. Each of the first five rows leaves out the winner of the row
// before, so a changed order fails at the row concerned.
TEST_F(BootSource, EbootSearchOrder) {
  const std::string disc = make_disc("disc", false);
  const std::string usrdir_eboot = boot_join(boot_join(boot_join(disc, "PS3_GAME"), "USRDIR"), "EBOOT.ELF");
  const std::string flat_eboot = boot_join(disc, "EBOOT.ELF");
  const std::string iso_dir = p({"isodir"});
  make_file(boot_join(iso_dir, "game.iso"));
  const std::string iso_eboot = boot_join(iso_dir, "EBOOT.ELF");
  const std::string cfg_eboot = p({"cfg.elf"});
  struct search_case {
    std::vector<std::string> files;  // existing candidates
    bool launched;
    std::string expect;               // "" when none is found
  } cases[] = {
      {{usrdir_eboot, flat_eboot, "EBOOT.elf", iso_eboot, cfg_eboot}, false, usrdir_eboot},
      {{flat_eboot, "EBOOT.elf", iso_eboot, cfg_eboot}, false, flat_eboot},
      {{"EBOOT.elf", iso_eboot, cfg_eboot}, false, "EBOOT.elf"},
      {{iso_eboot, cfg_eboot}, false, iso_eboot},
      {{cfg_eboot}, false, cfg_eboot},
      {{cfg_eboot}, true, ""},  // launched mode never falls back to the configuration
      {{}, false, ""},          // a configured EBOOT.ELF that is gone: ask again
  };
  for (const search_case& c : cases) {
    // Files from earlier rows are still on disk, and a better candidate left there would win over
    // the expected one.
    for (const std::string& f : {usrdir_eboot, flat_eboot, std::string("EBOOT.elf"), iso_eboot, cfg_eboot}) {
      std::remove(f.c_str());
    }
    for (const std::string& f : c.files) make_file(f);
    boot_script_now() = boot_script{};
    boot_state s;
    s.launched = c.launched;
    // The state is filled directly, as if the source choice and the configuration had already been
    // handled, because this stage takes its folders from these fields.
    s.cfg_dump_dir = disc;
    s.cfg_iso_path = boot_join(iso_dir, "game.iso");
    s.cfg_eboot_path = cfg_eboot;
    // This buffer is global, so it is emptied to keep an earlier row's path from passing the check
    // below.
    boot_eboot_path[0] = '\0';
    const int code = boot_find_eboot(s);
    SCOPED_TRACE(c.expect + (c.launched ? " launched" : ""));
    if (c.expect.empty()) {
      // When nothing is found, launched mode ends with its own code and no dialog. Interactive
      // mode asks once and, after a cancel, goes on with the default name.
      EXPECT_EQ(code, c.launched ? BOOT_EXIT_NO_EBOOT : BOOT_CONTINUE);
      EXPECT_EQ(s.eboot_path, "EBOOT.elf");
      EXPECT_EQ(boot_script_now().asked.size(), c.launched ? 0u : 1u);
    } else {
      EXPECT_EQ(code, BOOT_CONTINUE);
      EXPECT_EQ(s.eboot_path, c.expect);
      EXPECT_EQ(std::string(boot_eboot_path), c.expect);
      EXPECT_TRUE(boot_script_now().asked.empty());
    }
  }
}

// An existing path from the command line skips the search, so no disc, ISO or configured path is
// needed in the state.
TEST_F(BootSource, GivenEbootIsUsedUnchangedWhenItExists) {
  make_file(p({"mine.elf"}));
  boot_state s;
  s.eboot_given = true;
  s.eboot_path = p({"mine.elf"});
  ASSERT_EQ(boot_find_eboot(s), BOOT_CONTINUE);
  EXPECT_EQ(s.eboot_path, p({"mine.elf"}));
}

// A root that does not fit ends launched mode, where nobody can be asked, while interactive mode
// treats it as absent. It is not shortened either: cfg_dump_dir stays empty.
TEST_F(BootSource, OverLongEnvironmentPathsAreRefused) {
  const std::string long_path(BOOT_PATH_CHARS + 1, 'v');
  host_env_set("PS3_VFS_ROOT", long_path.c_str());
  boot_state s;
  s.launched = true;
  EXPECT_EQ(boot_choose_source(s), BOOT_EXIT_NO_SOURCE);
  s.launched = false;
  EXPECT_EQ(boot_choose_source(s), BOOT_CONTINUE);  // ignored: the dialog asks instead
  EXPECT_EQ(s.cfg_dump_dir, "");
  EXPECT_EQ(boot_script_now().asked, std::vector<std::string>{"source"});
}

// A cancelled file dialog drops its own entry alone. In the first case the ISO line goes, but the
// missing folder stays because the folder browser never opened; in the second the EBOOT.ELF line
// goes and the new folder replaces the old one.
TEST_F(BootSource, ACancelledOpenDialogDropsTheStaleConfiguredPath) {
  // The configuration names an ISO and an EBOOT.ELF that are gone; the player cancels
  // the dialog that replaces one and chooses in another, which saves the configuration.
  const std::string disc = make_disc("picked", false);
  make_file(p({"chosen.elf"}));
  struct stale_case {
    const char* what;
    boot_answer source;
    std::string folder, eboot;  // dialog answers ("" cancelled)
    std::string saved;          // the configuration file afterwards
  } cases[] = {
      {"ISO dialog cancelled, EBOOT.ELF chosen", BOOT_ANSWER_YES, "", p({"chosen.elf"}),
       "dump_dir=" + p({"gone"}) + "\neboot_path=" + p({"chosen.elf"}) + "\n"},
      {"folder chosen, EBOOT.ELF dialog cancelled", BOOT_ANSWER_NO, disc, "",
       "iso_path=" + p({"gone.iso"}) + "\ndump_dir=" + disc + "\n"},  // the folder browser leaves the ISO entry
  };
  for (const stale_case& c : cases) {
    SCOPED_TRACE(c.what);
    // An earlier case stores its source in the environment, and a usable folder there would
    // prevent the source dialog.
    for (const char* n : k_boot_env_names) host_env_unset(n);
    // Written anew for each case, because the run before it saved its own version over this file.
    write_config("iso_path=" + p({"gone.iso"}) + "\ndump_dir=" + p({"gone"}) + "\neboot_path=" + p({"gone.elf"}) +
                 "\n");
    boot_script_now() = boot_script{};
    boot_script_now().source = c.source;
    boot_script_now().folder_choice = c.folder;
    boot_script_now().eboot_choice = c.eboot;
    // The run still fails, but the configuration has been saved by then, so the file can be
    // compared.
    EXPECT_EQ(run({}), BOOT_EXIT_FATAL);  // no guest space in this test
    EXPECT_EQ(config(), c.saved);
  }
}

}  // namespace
