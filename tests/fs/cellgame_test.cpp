// The game's identity: PARAM.SFO values from files python3 wrote (short, empty,
// overlong, repeated and out-of-bounds rows), the identity read at start-up, and the
// game-data calls the game makes with it.
#include <cstring>

#include "fs/cellgame.h"
#include "fs/psf.h"
#include "fs_test_util.h"
#include "guest_endian.h"
#include "ppu/vm.h"

namespace {

std::string psf_fixture(const char* name) { return kit_test_data() + "/psf/" + name; }

class cellgame : public fs_test {
 protected:
  // The game's identity is global to the process, so it is cleared both before and after each
  // test. The switch for raw free space is removed so that a value set outside the tests cannot
  // change the expected sizes.
  void SetUp() override {
    fs_test::SetUp();
    cellgame_reset();
    env_.unset("PS3_GAME_FREE_SPACE_RAW");
  }
  void TearDown() override {
    cellgame_reset();
    fs_test::TearDown();
  }
  // Copies up to the first zero byte, so the address must hold terminated text.
  std::string guest_text(u32 ea) { return reinterpret_cast<const char*>(vm_ptr(ea)); }
};

}  // namespace

TEST_F(cellgame, psf_read_value_bounds_every_read_by_the_file) {
  struct psf_case {
    const char* file;
    const char* key;
    int rc;
    std::string value;
  };
  const psf_case cases[] = {
      {"hg.sfo", "TITLE_ID", 0, "VELM00001"},
      {"hg.sfo", "TITLE", 0, "Velmora Test"},
      {"hg.sfo", "CATEGORY", 0, "HG"},
      {"hg.sfo", "TITLE_I", -1, ""},  // a key's prefix is not the key
      {"hg.sfo", "NONE", -1, ""},
      {"short19.sfo", "TITLE_ID", -1, ""},
      {"zero_rows.sfo", "KEY", -1, ""},
      {"bad_magic.sfo", "TITLE", -1, ""},
      {"past_end.sfo", "TITLE", 0, "runs-off"},
      {"long300.sfo", "TITLE", 0, std::string(255, 'L')},
      {"repeated.sfo", "TITLE", 0, "first"},
      {"data_offset_past.sfo", "TITLE", -1, ""},
      {"key_offset_past.sfo", "TITLE", -1, ""},
      {"row_count_past.sfo", "TITLE", 0, "inside"},
      {"missing.sfo", "TITLE", -1, ""},
  };
  for (const psf_case& k : cases) {
    char out[256];
    // Filling the buffer with 'x' shows that a failed lookup still writes an empty string: without
    // the terminator, the comparison below would see the filler.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(psf_read_value(psf_fixture(k.file).c_str(), k.key, out), k.rc) << k.file << " " << k.key;
    EXPECT_EQ(std::string(out), k.value) << k.file << " " << k.key;
  }
}

TEST_F(cellgame, the_identity_and_the_boot_check_of_hdd_and_disc_games) {
  // With no file to read, the title and its id fall back to fixed defaults, and there is no HDD
  // title id.
  cellGame_init_from_paramsfo(psf_fixture("missing.sfo").c_str());
  EXPECT_STREQ(cellGame_get_title_id(), "BLES00000");
  EXPECT_STREQ(cellGame_get_title(), "Unknown Title");
  EXPECT_EQ(cellGame_get_hdd_title_id(), nullptr);

  struct game_case {
    const char* file;
    u32 type;
    const char* id;
    const char* content;
  };
  const game_case cases[] = {
      {"hg.sfo", 2, "VELM00001", "/dev_hdd0/game/VELM00001"},
      {"dg.sfo", 1, "BLES01234", "/dev_bdvd/PS3_GAME"},
  };
  for (const game_case& k : cases) {
    // Clearing the identity each time keeps the disc game from inheriting anything of the HDD game
    // before it.
    cellgame_reset();
    cellGame_init_from_paramsfo(psf_fixture(k.file).c_str());
    EXPECT_STREQ(cellGame_get_title_id(), k.id);
    // The word is filled with a value that no case expects, so the check fails if the call leaves
    // it unwritten.
    kit_write32(FS_TEST_DATA, 0xFFFF);
    ASSERT_EQ(cellGameBootCheck(FS_TEST_DATA, FS_TEST_DATA + 4, FS_TEST_DATA + 8, FS_TEST_DATA + 0x20), 0u);
    EXPECT_EQ(kit_read32(FS_TEST_DATA), k.type) << k.file;
    // The size record starts at FS_TEST_DATA + 8, so this is its second word, which reads as -1
    // when signed.
    EXPECT_EQ(kit_read32(FS_TEST_DATA + 12), 0xFFFFFFFFu);
    EXPECT_EQ(guest_text(FS_TEST_DATA + 0x20), k.id);
    ASSERT_EQ(cellGameContentPermit(FS_TEST_DATA + 0x100, FS_TEST_DATA + 0x200), 0u);
    EXPECT_EQ(guest_text(FS_TEST_DATA + 0x100), k.content);
    EXPECT_EQ(guest_text(FS_TEST_DATA + 0x200), std::string(k.content) + "/USRDIR");
  }
  // EXPECT_STREQ tells a null pointer from an empty string, so this passes only if the disc game
  // has no HDD title id at all.
  EXPECT_STREQ(cellGame_get_hdd_title_id(), nullptr);  // the disc game last
  cellgame_reset();
  cellGame_init_from_paramsfo(psf_fixture("hg.sfo").c_str());
  EXPECT_STREQ(cellGame_get_hdd_title_id(), "VELM00001");
  EXPECT_STREQ(cellGame_app_ver(), "02.50");
  // The HDD game's folders are made under the content root (PS3_HDD0_ROOT/game).
  ASSERT_EQ(cellGameBootCheck(0, 0, 0, 0), 0u);
  ASSERT_EQ(cellGameContentPermit(0, 0), 0u);
  EXPECT_TRUE(host_is_dir((dir_ + "/hdd0/game/VELM00001/USRDIR").c_str()));
}

TEST_F(cellgame, data_check_parameters_and_free_space) {
  cellGame_init_from_paramsfo(psf_fixture("hg.sfo").c_str());
  // A missing folder answers 2 with 0 in the size record's second word.
  kit_write32(FS_TEST_DATA + 4, 0x1234);
  EXPECT_EQ(cellGameDataCheck(2, fs_guest_text(FS_TEST_DATA + 0x100, "NODATA01"), FS_TEST_DATA), 2u);
  EXPECT_EQ(kit_read32(FS_TEST_DATA + 4), 0u);
  std::filesystem::create_directories(dir_ + "/hdd0/game/HAVEDATA");
  EXPECT_EQ(cellGameDataCheck(2, fs_guest_text(FS_TEST_DATA + 0x100, "HAVEDATA"), FS_TEST_DATA), 0u);
  EXPECT_EQ(kit_read32(FS_TEST_DATA + 4), 0xFFFFFFFFu);
  // For type 1 neither a folder name nor a size record is needed, while type 2 below refuses an
  // empty name.
  EXPECT_EQ(cellGameDataCheck(1, 0, 0), 0u);
  // Names that would become host folders outside the content root are refused.
  for (const char* bad : {"..", ".", "a/../../x", "..\\x", "", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456"})
    EXPECT_EQ(cellGameDataCheck(2, fs_guest_text(FS_TEST_DATA + 0x100, bad), 0), CELL_GAME_ERROR_PARAM) << bad;

  // Parameters: the buffer size cuts the text.
  ASSERT_EQ(cellGameGetParamString(0, FS_TEST_DATA + 0x200, 4), 0u);
  EXPECT_EQ(guest_text(FS_TEST_DATA + 0x200), "Vel");
  ASSERT_EQ(cellGameGetParamString(100, FS_TEST_DATA + 0x200, 64), 0u);
  EXPECT_EQ(guest_text(FS_TEST_DATA + 0x200), "VELM00001");
  // An id with no value behind it answers success and an empty text, not an error.
  ASSERT_EQ(cellGameGetParamString(77, FS_TEST_DATA + 0x200, 64), 0u);
  EXPECT_EQ(guest_text(FS_TEST_DATA + 0x200), "");
  EXPECT_EQ(cellGameGetParamString(0, 0, 4), CELL_GAME_ERROR_PARAM);
  EXPECT_EQ(cellGameGetParamString(0, FS_TEST_DATA, 0), CELL_GAME_ERROR_PARAM);
  EXPECT_EQ(cellGameSetParamString(0, fs_guest_text(FS_TEST_DATA + 0x300, "Renamed")), 0u);
  // Parameter 0 is the title, and setting it changes what the host side reads as well.
  EXPECT_STREQ(cellGame_get_title(), "Renamed");

  // 10 GiB free: 0x27FFF00 KiB as the game is told, the raw KiB with the switch.
  const u64 ten_gib = u64{10} << 30;
  EXPECT_EQ(game_free_space_kb_of(ten_gib), 0x27FFF00u);
  // 1 GiB passes through as its true number of KiB, while 10 GiB and 6 TiB both come back as the
  // same fixed number.
  EXPECT_EQ(game_free_space_kb_of(u64{1} << 30), 1048576u);
  EXPECT_EQ(game_free_space_kb_of(u64{3} << 41), 0x27FFF00u);
  env_.set("PS3_GAME_FREE_SPACE_RAW", "1");
  EXPECT_EQ(game_free_space_kb_of(ten_gib), 10485760u);
  // 6 TiB is 6442450944 KiB, more than a signed 32-bit value can hold, so the raw figure stops at
  // 0x7FFFFFFF.
  EXPECT_EQ(game_free_space_kb_of(u64{3} << 41), 0x7FFFFFFFu);
  // "0" counts as off, just like an unset variable. The switch is read on each call, so no reset
  // is needed between these checks.
  env_.set("PS3_GAME_FREE_SPACE_RAW", "0");
  EXPECT_EQ(game_free_space_kb_of(ten_gib), 0x27FFF00u);
  // The content root need not exist: the walk finds the drive it would be on.
  EXPECT_FALSE(host_is_dir((dir_ + "/hdd0/game/none").c_str()));
  cellGame_set_content_path((dir_ + "/hdd0/game/none/deeper/").c_str());
  EXPECT_GT(game_free_space_kb(), 0u);
}

TEST_F(cellgame, exit_parameters_and_recording) {
  // This has to come before any set: with nothing stored yet, the read answers an error instead of
  // an empty record.
  EXPECT_EQ(cellGameGetExitParam(FS_TEST_DATA), 0x80010006u);
  EXPECT_EQ(cellGameSetExitParam(0), 0x80010002u);
  kit_write32(FS_TEST_DATA, 3);
  kit_write_string(FS_TEST_DATA + 4, "NEXT00001");
  EXPECT_EQ(cellGameSetExitParam(FS_TEST_DATA), 0u);
  EXPECT_EQ(cellGameGetExitParam(FS_TEST_DATA + 0x100), 0u);
  // The whole record is compared, so the bytes after the word and the name must be carried over
  // too.
  EXPECT_EQ(std::memcmp(vm_ptr(FS_TEST_DATA), vm_ptr(FS_TEST_DATA + 0x100), GAME_EXIT_PARAM_SIZE), 0);

  // Recording moves through init, start and end. Starting before init is refused, and so is a
  // second init.
  EXPECT_EQ(cellGameRecordingStart(), 0x80610701u);
  EXPECT_EQ(cellGameRecordingInit(), 0u);
  EXPECT_EQ(cellGameRecordingInit(), 0x80610702u);
  EXPECT_EQ(cellGameRecordingIsRecording(), 0u);
  EXPECT_EQ(cellGameRecordingStart(), 0u);
  EXPECT_EQ(cellGameRecordingIsRecording(), 1u);
  EXPECT_EQ(cellGameRecordingGetDuration(0), 0x80610703u);
  EXPECT_EQ(cellGameRecordingEnd(), 0u);
  // Ending also undoes the init: the query now gives the same error as the start before init, not
  // 0 as it did between init and start.
  EXPECT_EQ(cellGameRecordingIsRecording(), 0x80610701u);
  // A second argument other than 0 is refused as a bad parameter; with 0 the call gets as far as
  // its own answer.
  EXPECT_EQ(cellGamePatchCheck(0, 1), CELL_GAME_ERROR_PARAM);
  EXPECT_EQ(cellGamePatchCheck(0, 0), 0x8002CB27u);
}
