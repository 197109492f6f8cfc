// The configuration file and the host path helpers.
#include <fstream>

#include "boot_test_env.h"

namespace {

using BootConfig = BootTest;

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST_F(BootConfig, ReadsExactKeyLinesAndLaterOnesWin) {
  const std::string cfg = p({"velmora_config.ini"});
  make_file(cfg,
            "iso_path = spaced.iso\n"
            "dump_dir=first\r\n"
            "dump_dir=second\r\n"
            "eboot_path=e.elf\n"
            "[section]\n"
            "iso_pathx=no\n");
  boot_state s;
  boot_config_read(cfg, s);
  EXPECT_EQ(s.cfg_iso_path, "");
  EXPECT_EQ(s.cfg_dump_dir, "second");
  EXPECT_EQ(s.cfg_eboot_path, "e.elf");
}

TEST_F(BootConfig, OverLongValuesAreRefusedNotCut) {
  const std::string cfg = p({"velmora_config.ini"});
  const std::string long_dir(BOOT_PATH_CHARS + 1, 'd');
  const std::string ok_dir(BOOT_PATH_CHARS, 'k');
  make_file(cfg, "dump_dir=" + long_dir + "\niso_path=" + ok_dir + "\n");
  boot_state s;
  boot_config_read(cfg, s);
  EXPECT_EQ(s.cfg_dump_dir, "");
  EXPECT_EQ(s.cfg_iso_path, ok_dir);
}

TEST_F(BootConfig, TheRestOfAnOverLongLineIsNotALine) {
  const std::string cfg = p({"velmora_config.ini"});
  make_file(cfg, "junk=" + std::string(BOOT_CFG_LINE_MAX - 5, 'j') + "eboot_path=hidden\ndump_dir=d\n");
  boot_state s;
  boot_config_read(cfg, s);
  EXPECT_EQ(s.cfg_eboot_path, "");
  EXPECT_EQ(s.cfg_dump_dir, "d");
}

// A NUL byte inside a line neither ends it nor hides the next line; the line itself
// names nothing (no path holds a NUL).
TEST_F(BootConfig, ANulByteEndsNoLine) {
  const std::string cfg = p({"velmora_config.ini"});
  static const char text[] = "iso_path=a\0b\neboot_path=e.elf\ndump_dir=\0\r\n";
  make_file(cfg, std::string(text, sizeof text - 1));
  boot_state s;
  boot_config_read(cfg, s);
  EXPECT_EQ(s.cfg_iso_path, "");
  EXPECT_EQ(s.cfg_eboot_path, "e.elf");
  EXPECT_EQ(s.cfg_dump_dir, "");
}

TEST_F(BootConfig, WritesNonEmptyValuesInKeyOrder) {
  const std::string cfg = p({"velmora_config.ini"});
  boot_state s;
  s.cfg_eboot_path = "e.elf";
  s.cfg_iso_path = "g.iso";
  ASSERT_TRUE(boot_config_write(cfg, s));
  EXPECT_EQ(read_all(cfg), "iso_path=g.iso\neboot_path=e.elf\n");
  boot_state back;
  boot_config_read(cfg, back);
  EXPECT_EQ(back.cfg_iso_path, "g.iso");
  EXPECT_EQ(back.cfg_eboot_path, "e.elf");
  EXPECT_FALSE(boot_config_write(p({"missing", "velmora_config.ini"}), s));
}

TEST_F(BootConfig, ConfigPathIsBesideTheExecutable) {
  const std::string exe = host_exe_path();
  const std::string cfg = boot_config_path();
  ASSERT_FALSE(exe.empty());
  const std::size_t cut = exe.find_last_of(std::string(1, HOST_PATH_SEP) + "/");
  EXPECT_EQ(cfg, exe.substr(0, cut + 1) + "velmora_config.ini");
}

using BootPaths = BootTest;

TEST_F(BootPaths, NormalizeDumpPath) {
  make_dir(p({"game", "PS3_GAME"}));
  make_dir(p({"holder", "PS3_GAME", "PS3_GAME"}));
  const std::string sep(1, HOST_PATH_SEP);
  struct norm_case {
    std::string in, out;
  } cases[] = {
      {p({"game", "PS3_GAME"}) + sep, p({"game"})},               // the PS3_GAME folder itself -> its parent
      {p({"game", "PS3_GAME"}) + sep + sep, p({"game"})},
      {p({"game"}), p({"game"})},                                  // contains PS3_GAME: unchanged
      {p({"game"}) + sep, p({"game"})},                            // trailing separator dropped
      {p({"game", "ps3_game"}), p({"game"})},                      // case-insensitive (names nothing here)
      {p({"holder", "PS3_GAME"}), p({"holder", "PS3_GAME"})},      // holds a PS3_GAME of its own: unchanged
      {sep + "PS3_GAME", sep + "PS3_GAME"},                       // nothing before the separator
      {"xPS3_GAME", "xPS3_GAME"},                                 // no separator before it
      {sep, sep},                                                 // short paths keep their separators
      {"", ""},
  };
  for (const norm_case& c : cases) {
    std::string v = c.in;
    boot_normalize_dump_path(v);
    EXPECT_EQ(v, c.out) << c.in;
  }
}

TEST_F(BootPaths, MkdirMakesEveryParentAndIgnoresExisting) {
  const std::string deep = p({"a", "b", "c"});
  boot_mkdir_p(deep.c_str());
  EXPECT_TRUE(host_is_dir(deep.c_str()));
  boot_mkdir_p(deep.c_str());  // already there: nothing happens
  boot_mkdir_p("");
  EXPECT_TRUE(host_is_dir(deep.c_str()));
}

TEST_F(BootPaths, RootFromEbootDropsThreeComponents) {
  const std::string sep(1, HOST_PATH_SEP);
  struct root_case {
    std::string eboot, root;
  } cases[] = {
      {"disc" + sep + "PS3_GAME" + sep + "USRDIR" + sep + "EBOOT.ELF", "disc"},
      {"a/disc/PS3_GAME/USRDIR/EBOOT.ELF", "a/disc"},
      {"/PS3_GAME/USRDIR/EBOOT.ELF", "."},
      {"USRDIR/EBOOT.ELF", "USRDIR"},  // fewer separators: as far as there are
      {"EBOOT.elf", "EBOOT.elf"},
  };
  for (const root_case& c : cases) EXPECT_EQ(boot_root_from_eboot(c.eboot), c.root) << c.eboot;
}

}  // namespace

namespace {

std::string read_through_host(const std::string& path) {
  std::string text;
  if (std::FILE* f = host_fopen(path.c_str(), "rb")) {
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) text.push_back(static_cast<char>(c));
    std::fclose(f);
  }
  return text;
}

// A folder and values named beyond ASCII: the file lives in that folder and holds
// the values as UTF-8, written and read back unchanged.
TEST_F(BootConfig, FolderAndValuesBeyondAsciiRoundTripAsUtf8) {
  const std::string dir = p({"Spiele J\xC3\xB6rg \xE6\xB8\xB8\xE6\x88\x8F"});
  ASSERT_TRUE(host_mkdirs(dir.c_str()));
  const std::string cfg = boot_join(dir, "velmora_config.ini");
  boot_state out;
  out.cfg_dump_dir = boot_join(dir, "\xE6\xB8\xB8\xE6\x88\x8F");
  out.cfg_eboot_path = "C:\\Users\\\xE6\x9D\x8E\xE6\x98\x8E\\EBOOT.ELF";
  ASSERT_TRUE(boot_config_write(cfg, out));
  EXPECT_EQ(read_through_host(cfg), "dump_dir=" + out.cfg_dump_dir + "\neboot_path=" + out.cfg_eboot_path + "\n");
  boot_state in;
  boot_config_read(cfg, in);
  EXPECT_EQ(in.cfg_dump_dir, out.cfg_dump_dir);
  EXPECT_EQ(in.cfg_eboot_path, out.cfg_eboot_path);
}

// The path limit counts characters: 259 three-byte characters are accepted, one more
// is refused.
TEST_F(BootConfig, PathLimitCountsCharactersNotBytes) {
  std::string at_limit;
  for (std::size_t i = 0; i < BOOT_PATH_CHARS; ++i) at_limit += "\xE6\xB8\xB8";
  EXPECT_FALSE(boot_too_long(at_limit));
  EXPECT_TRUE(boot_too_long(at_limit + "x"));
  EXPECT_FALSE(boot_too_long(std::string(BOOT_PATH_CHARS, 'a')));
  EXPECT_TRUE(boot_too_long(std::string(BOOT_PATH_CHARS + 1, 'a')));
}

}  // namespace
