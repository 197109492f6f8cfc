// The command line: the option match, the option table's edge cases and the EBOOT
// path from --eboot and bare arguments.
#include <cstring>

#include "boot_test_env.h"

namespace {

struct option_case {
  std::vector<std::string> args;  // argv[1..]
  const char* value;              // null: no match
  int next_index;                 // the index afterwards (past a value taken from the next argument)
};

// The whole name must match and be followed by the end of the argument or by "=", so both
// "--gamex" and "--gam" fail. For "--game disc" the name is at index 1 and the value at 2; the
// index is left at 2, on the value, and a scan that adds one goes on after it. "--game=disc"
// carries its value along and leaves the index at 1.
TEST(BootOption, MatchesNameThenEndOrEquals) {
  const option_case cases[] = {
      {{"--game", "disc"}, "disc", 2},
      {{"--game=disc"}, "disc", 1},
      {{"--game="}, "", 1},
      {{"--game"}, nullptr, 1},  // no next argument: no match
      {{"--gamex", "disc"}, nullptr, 1},
      {{"--gam", "disc"}, nullptr, 1},
  };
  for (const option_case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "velmora");
    // The pointers refer to the characters inside args, so the list is complete, program name
    // included, before they are taken and must not change until the call is over.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    int index = 1;
    const char* v = boot_option(static_cast<int>(argv.size()), argv.data(), &index, "--game");
    SCOPED_TRACE(c.args[0]);
    // Null means no match and must leave the index alone, so the same argument can still be tried
    // against another option. An empty value, as in "--game=", is a match and comes back as "".
    if (c.value == nullptr) {
      EXPECT_EQ(v, nullptr);
      EXPECT_EQ(index, 1);
    } else {
      ASSERT_NE(v, nullptr);
      EXPECT_STREQ(v, c.value);
      EXPECT_EQ(index, c.next_index);
    }
  }
}

class BootOptions : public BootTest {
 protected:
  // Runs the real option scan on a list given without the program name. Results come back in two
  // ways: paths and flags in the returned state, switches in the process environment, which lasts
  // beyond the call. Tests that loop over cases must therefore clear the variables they check.
  boot_state scan(std::vector<std::string> args) {
    args.insert(args.begin(), "velmora");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    boot_state s;
    boot_scan_options(static_cast<int>(argv.size()), argv.data(), s);
    return s;
  }
};

// A size is two numbers around an "x" of either case, or a short name such as 1080P or 4k. The
// whole text has to fit, so the trailing "x" of "1280x720x" spoils it. 7680x4320 is still
// accepted, while one more pixel of width is refused.
TEST_F(BootOptions, ResolutionSetsWidthAndHeightOnlyWhenValid) {
  struct res_case {
    const char* value;
    const char* width;  // null: nothing set
    const char* height;
  } cases[] = {
      {"1024X768", "1024", "768"}, {"1600x900", "1600", "900"}, {"1080P", "1920", "1080"},
      {"4k", "3840", "2160"},      {"7680x4320", "7680", "4320"}, {"x768", nullptr, nullptr},
      {"100x100", nullptr, nullptr}, {"1920x", nullptr, nullptr}, {"", nullptr, nullptr},
      {"1280x720x", nullptr, nullptr}, {"7681x4320", nullptr, nullptr}, {"320x239", nullptr, nullptr},
  };
  for (const res_case& c : cases) {
    SCOPED_TRACE(c.value);
    // A refused value writes nothing, so without this the size from an earlier case would still be
    // there and look like a result.
    for (const char* n : {"HALYARD_RENDER_WIDTH", "PS3_WINDOW_WIDTH", "PS3_WINDOW_HEIGHT"}) host_env_unset(n);
    scan({std::string("--resolution=") + c.value});
    if (c.width == nullptr) {
      EXPECT_FALSE(env_set("HALYARD_RENDER_WIDTH"));
      EXPECT_FALSE(env_set("PS3_WINDOW_WIDTH"));
      EXPECT_FALSE(env_set("PS3_WINDOW_HEIGHT"));
    } else {
      EXPECT_EQ(env("HALYARD_RENDER_WIDTH"), c.width);
      EXPECT_EQ(env("PS3_WINDOW_WIDTH"), c.width);
      EXPECT_EQ(env("PS3_WINDOW_HEIGHT"), c.height);
    }
  }
}

// Anisotropy accepts 0 and 16 but not -1 or 17. The on/off switches take words in either letter
// case as well as digits, and always store "1" or "0". Both display options write the same
// variable, so in "--fullscreen --windowed" the later one wins.
TEST_F(BootOptions, SwitchValuesOutsideTheirRangeChangeNothing) {
  struct value_case {
    std::vector<std::string> args;
    const char* name;
    const char* expect;  // null: stays unset
  } cases[] = {
      {{"--aniso", "17"}, "HALYARD_ANISO", nullptr},
      {{"--aniso=-1"}, "HALYARD_ANISO", nullptr},
      {{"--aniso=0"}, "HALYARD_ANISO", "0"},
      {{"--aniso", "16"}, "HALYARD_ANISO", "16"},
      {{"--aniso=abc"}, "HALYARD_ANISO", nullptr},
      {{"--vsync=OFF"}, "D3D12_VSYNC", "0"},
      {{"--vsync", "1"}, "D3D12_VSYNC", "1"},
      {{"--vsync=maybe"}, "D3D12_VSYNC", nullptr},
      {{"--edge-hle=On"}, "EDGE_HLE", "1"},
      {{"--fullscreen"}, "PS3_FULLSCREEN", "1"},
      {{"--fullscreen", "--windowed"}, "PS3_FULLSCREEN", "0"},
      {{"--fullscreen=1"}, "PS3_FULLSCREEN", nullptr},  // exact match only
  };
  for (const value_case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    host_env_unset(c.name);
    scan(c.args);
    if (c.expect == nullptr) {
      EXPECT_FALSE(env_set(c.name));
    } else {
      EXPECT_EQ(env(c.name), c.expect);
    }
  }
}

// The given flag separates a path that was typed from the built-in "EBOOT.elf", which stays in
// place with the flag false when the command line names none.
TEST_F(BootOptions, EbootFromOptionWinsOverBareArguments) {
  struct eboot_case {
    std::vector<std::string> args;
    const char* eboot;
    bool given;
  } cases[] = {
      {{}, "EBOOT.elf", false},
      {{"a.elf"}, "a.elf", true},
      {{"a.elf", "c.elf"}, "a.elf", true},         // only the first bare argument
      {{"--eboot", "b.elf", "a.elf"}, "b.elf", true},  // a bare argument after --eboot is ignored
      {{"a.elf", "--eboot=b.elf"}, "b.elf", true},     // --eboot after a bare argument replaces it
      {{"-x", "a.elf"}, "a.elf", true},                // unknown dashed arguments are ignored
  };
  for (const eboot_case& c : cases) {
    boot_state s = scan(c.args);
    EXPECT_EQ(s.eboot_path, c.eboot);
    EXPECT_EQ(s.eboot_given, c.given);
  }
}

// An empty --game still counts as given; the source choice later ends start-up for it instead of
// looking elsewhere.
TEST_F(BootOptions, GameAndDataTakeTheirValues) {
  boot_state s = scan({"--game=", "--data", "d"});
  EXPECT_TRUE(s.game_given);
  EXPECT_EQ(s.game_path, "");
  EXPECT_EQ(s.data_dir, "d");
  EXPECT_FALSE(s.eboot_given);  // "d" was --data's value, not a bare argument
}

}  // namespace
