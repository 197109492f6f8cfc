// Game-data staging: the disc's files copied into the game's HDD folder from a disc
// folder and from a genisoimage image of it (iso_images.py writes both), files kept or
// replaced by their size, half-finished installs cleaned, and a copy that ends early
// leaving the destination as it was with no temporary file behind.
#include <filesystem>

#include "fs/game_data.h"
#include "fs_test_util.h"

namespace {

namespace stdfs = std::filesystem;

const char* const k_staged[] = {"PARAM.SFO", "ICON0.PNG", "PIC1.PNG", "USRDIR/SPECIALWAD.SDAT",
                                "USRDIR/SPECIALWADHDR.SDAT"};

class staging : public fs_test {
 protected:
  void SetUp() override {
    fs_test::SetUp();
    iso_vfs_reset();
    disc_ = kit_test_data() + "/iso/stage";
    game_ = dir_ + "/hdd0/game/KTRV52913_R";
  }
  void TearDown() override {
    iso_vfs_reset();
    fs_test::TearDown();
  }
  std::string disc(const char* name) const { return fs_test_read(disc_ + "/PS3_GAME/" + name); }
  std::string game(const char* name) const { return game_ + "/" + name; }
  bool exists(const char* name) const { return stdfs::exists(game(name)); }
  // Every ".tmp" file left in the game folder.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    if (!stdfs::exists(game_)) return out;
    for (const auto& e : stdfs::recursive_directory_iterator(game_))
      if (e.path().extension() == ".tmp") out.push_back(e.path().string());
    return out;
  }
  void expect_staged_copy() {
    for (const char* name : k_staged) EXPECT_EQ(fs_test_read(game(name)), disc(name)) << name;
    EXPECT_FALSE(exists("ICON1.PAM"));  // not on the disc
    EXPECT_FALSE(exists("SND0.AT3"));
    EXPECT_TRUE(temporaries().empty());
  }
  std::string disc_, game_;
};

}  // namespace

TEST_F(staging, the_folder_is_named_for_the_hdd0_root) {
  EXPECT_EQ(fs_slashes(hdd_game_dir()), fs_slashes(dir_ + "/hdd0/game/KTRV52913_R"));
  env_.unset("PS3_HDD0_ROOT");
  EXPECT_EQ(fs_slashes(hdd_game_dir()), "vfs/dev_hdd0/game/KTRV52913_R");
  env_.set("PS3_HDD0_ROOT", "");
  EXPECT_EQ(fs_slashes(hdd_game_dir()), "vfs/dev_hdd0/game/KTRV52913_R");
}

TEST_F(staging, a_disc_folder_and_its_image_stage_the_same_files) {
  game_data_staging(false, disc_.c_str());
  expect_staged_copy();

  stdfs::remove_all(game_);
  ASSERT_EQ(iso_vfs_mount_path((kit_test_data() + "/iso/stage.iso").c_str()), 0);
  game_data_staging(true, nullptr);
  expect_staged_copy();
}

TEST_F(staging, files_are_kept_or_replaced_by_their_size) {
  struct size_case {
    const char* name;
    std::string before;
    bool replaced;
  };
  const size_case cases[] = {
      {"ICON0.PNG", "old icon", false},  // any non-zero size stays
      {"PIC1.PNG", "", true},            // an empty one is replaced
      {"USRDIR/SPECIALWAD.SDAT", "wrong size", true},
      {"USRDIR/SPECIALWADHDR.SDAT", std::string(64, 'k'), false},  // the right size stays
  };
  for (const size_case& k : cases) fs_test_write(game(k.name), k.before);
  game_data_staging(false, disc_.c_str());
  for (const size_case& k : cases) {
    EXPECT_EQ(fs_test_read(game(k.name)), k.replaced ? disc(k.name) : k.before) << k.name;
  }
  EXPECT_EQ(fs_test_read(game("PARAM.SFO")), disc("PARAM.SFO"));
}

TEST_F(staging, half_finished_installs_are_cleaned) {
  // The disc holds VelmoraPS3_GD.WAD.HDR (32 bytes) but neither data file nor the
  // other header.
  struct clean_case {
    const char* data;
    const char* header;
    bool data_present, header_present, removed;
  };
  const clean_case cases[] = {
      {"USRDIR/VelmoraPS3_GD.WAD", "USRDIR/VelmoraPS3_GD.WAD.HDR", true, false, true},     // disc has the header
      {"USRDIR/VelmoraPS3_EXT.WAD", "USRDIR/VelmoraPS3_EXT.WAD.HDR", true, false, false},  // disc lacks it
  };
  const clean_case orphans[] = {
      {"USRDIR/VelmoraPS3_EXT.WAD", "USRDIR/VelmoraPS3_EXT.WAD.HDR", false, true, true},  // header alone
      {"USRDIR/VelmoraPS3_GD.WAD", "USRDIR/VelmoraPS3_GD.WAD.HDR", true, true, true},     // header of the wrong size
  };
  for (const auto* set : {cases, orphans}) {
    stdfs::remove_all(game_);
    for (int i = 0; i < 2; i++) {
      if (set[i].data_present) fs_test_write(game(set[i].data), "installed data");
      if (set[i].header_present) fs_test_write(game(set[i].header), "hdr");
    }
    game_data_staging(false, disc_.c_str());
    for (int i = 0; i < 2; i++) {
      const clean_case& k = set[i];
      EXPECT_EQ(exists(k.data), k.data_present && !k.removed) << k.data;
      EXPECT_EQ(exists(k.header), k.header_present && !k.removed) << k.header;
    }
  }
  // A complete pair of the disc's header size stays.
  stdfs::remove_all(game_);
  fs_test_write(game("USRDIR/VelmoraPS3_GD.WAD"), "installed data");
  fs_test_write(game("USRDIR/VelmoraPS3_GD.WAD.HDR"), disc("USRDIR/VelmoraPS3_GD.WAD.HDR"));
  game_data_staging(false, disc_.c_str());
  EXPECT_TRUE(exists("USRDIR/VelmoraPS3_GD.WAD"));
  EXPECT_TRUE(exists("USRDIR/VelmoraPS3_GD.WAD.HDR"));
}

TEST_F(staging, a_copy_that_ends_early_leaves_the_destination_and_no_temporary) {
  fs_test_write(game("USRDIR/SPECIALWAD.SDAT"), "the old, complete file");
  ASSERT_EQ(iso_vfs_mount_path((kit_test_data() + "/iso/stage_short.iso").c_str()), 0);
  game_data_staging(true, nullptr);
  EXPECT_EQ(fs_test_read(game("USRDIR/SPECIALWAD.SDAT")), "the old, complete file");
  EXPECT_TRUE(temporaries().empty());
  // A missing or empty source stages nothing at all.
  iso_vfs_reset();
  stdfs::remove_all(game_);
  game_data_staging(false, "");
  game_data_staging(false, nullptr);
  EXPECT_FALSE(stdfs::exists(game_));
}
