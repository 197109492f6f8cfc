// Save data driven as a game drives it: host functions registered at guest addresses
// are the game's callbacks, and the calls go through NID dispatch (the context forms
// through the override rows). The written PARAM.SFO is compared with the one python3
// built from the format's table; folder names that would leave save_root are refused
// in every protocol; a failed write leaves the player's file as it was.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "fs/psf.h"
#include "fs/savedata.h"
#include "fs_test_util.h"
#include "ppu/guest_call.h"

namespace {

namespace stdfs = std::filesystem;

// Guest addresses of the callbacks' OPDs and code, and of the game's records.
constexpr u32 CB_CODE = 0x00021000;  // + 0x100 per callback
constexpr u32 CB_OPD = 0x00031000;   // + 8 per callback
constexpr u32 SET_LIST = FS_TEST_DATA + 0x1000;
constexpr u32 SET_BUF = FS_TEST_DATA + 0x1100;
constexpr u32 NAMES = FS_TEST_DATA + 0x1200;   // texts the callbacks hand back
constexpr u32 SYS_PARAM = FS_TEST_DATA + 0x2000;
constexpr u32 LIST_BUF = FS_TEST_DATA + 0x3000;
constexpr u32 DATA = FS_TEST_BUF;

// One file-callback step: what the file set asks for.
struct file_step {
  u32 op, type;
  const char* name;
  u32 offset, size;
  std::string bytes;  // written into the buffer before the call (writes)
  u32 buf = 0;        // the buffer's guest address (0: DATA)
};

// The game's side: what each callback does, and what it saw.
struct game_script {
  i32 stat_result = 0;
  bool give_param = true;  // the status set names SYS_PARAM
  std::vector<file_step> steps;
  i32 fixed_result = 0;
  std::string fixed_name = "SAVE1";
  u32 fixed_option = 0;
  std::string list_focus;  // the list set's focus name ("" none)
  std::string list_new;    // the new-data record's name ("" none)
  std::function<void()> in_stat;
  // Seen:
  u32 stat_calls = 0, stat_get = 0, is_new = 0, file_count = 0, listed = 0, items = 0, userdata = 0;
  std::string stat_name, stat_title;
  std::vector<u32> moved;  // each file get's bytes moved
  std::vector<std::string> seen_dirs;
  u32 fixed_found = 0;
};
game_script* g_game;

u32 arg(ppu_context* c, int n) { return static_cast<u32>(c->gpr[n]); }

void stat_cb(ppu_context* c) {
  game_script& g = *g_game;
  const u32 result = arg(c, 3), get = arg(c, 4), set = arg(c, 5);
  g.stat_calls++;
  g.stat_get = get;
  g.is_new = kit_read32(get + 4);
  g.stat_name = kit_read_string(get + 32, 32);
  g.stat_title = kit_read_string(get + 64, 128);
  g.file_count = kit_read32(get + 1628);
  g.listed = kit_read32(get + 1632);
  g.items = kit_read32(get + 1636);
  g.userdata = kit_read32(result + 16);
  if (g.give_param) kit_write32(set + 0, SYS_PARAM);
  if (g.in_stat) g.in_stat();
  kit_write32(result, static_cast<u32>(g.stat_result));
}

void file_cb(ppu_context* c) {
  game_script& g = *g_game;
  const u32 result = arg(c, 3), get = arg(c, 4), set = arg(c, 5);
  g.moved.push_back(kit_read32(get + 0));
  const std::size_t i = g.moved.size() - 1;
  if (i >= g.steps.size()) {
    kit_write32(result, 1);  // the last one
    return;
  }
  const file_step& s = g.steps[i];
  kit_write32(set + 0, s.op);
  kit_write32(set + 8, s.type);
  kit_write_string(NAMES + 0x100, s.name);
  kit_write32(set + 28, NAMES + 0x100);
  kit_write32(set + 32, s.offset);
  kit_write32(set + 36, s.size);
  kit_write32(set + 40, 0x10000);
  kit_write32(set + 44, s.buf ? s.buf : DATA);
  if (!s.bytes.empty()) kit_write_bytes(DATA, s.bytes.data(), static_cast<u32>(s.bytes.size()));
  kit_write32(result, 0);
}

void fixed_cb(ppu_context* c) {
  game_script& g = *g_game;
  const u32 result = arg(c, 3), get = arg(c, 4), set = arg(c, 5);
  g.fixed_found = kit_read32(get + 0);
  const u32 listed = kit_read32(get + 4), items = kit_read32(get + 8);
  for (u32 i = 0; i < listed; i++) g.seen_dirs.push_back(kit_read_string(items + 48 * i, 32));
  kit_write_string(NAMES, g.fixed_name.c_str());
  kit_write32(set + 0, NAMES);
  kit_write32(set + 8, g.fixed_option);
  kit_write32(result, static_cast<u32>(g.fixed_result));
}

void list_cb(ppu_context* c) {
  game_script& g = *g_game;
  const u32 result = arg(c, 3), get = arg(c, 4), set = arg(c, 5);
  g.fixed_found = kit_read32(get + 0);
  const u32 listed = kit_read32(get + 4), items = kit_read32(get + 8);
  for (u32 i = 0; i < listed; i++) g.seen_dirs.push_back(kit_read_string(items + 48 * i, 32));
  if (!g.list_focus.empty()) {
    kit_write_string(NAMES + 0x40, g.list_focus.c_str());
    kit_write32(set + 4, NAMES + 0x40);
  }
  if (!g.list_new.empty()) {
    kit_write_string(NAMES + 0x80, g.list_new.c_str());
    kit_write32(NAMES + 0xC0 + 4, NAMES + 0x80);
    kit_write32(set + 16, NAMES + 0xC0);
  }
  kit_write32(result, 0);
}

enum cb_index : u32 { CB_STAT, CB_FILE, CB_FIXED, CB_LIST };
u32 opd(cb_index i) { return CB_OPD + 8 * i; }

class savedata : public fs_test {
 protected:
  void SetUp() override {
    fs_test::SetUp();
    env_.set("PS3_GAMEDATA_ROOT", dir_ + "/gd");
    env_.unset("PS3_SAVEDATA_ARG9_OFF");
    savedata_reset();
    const ppu_host_fn fns[] = {stat_cb, file_cb, fixed_cb, list_cb};
    for (u32 i = 0; i < 4; i++) {
      kit_register(CB_CODE + 0x100 * i, fns[i]);
      kit_write_opd(CB_OPD + 8 * i, CB_CODE + 0x100 * i, 0);
    }
    ppu_hle_init();
    cellSaveData_register_ctx_handlers();
    g_guest_caller = guest_call_thunk;
    g_game = &game_;
    root_ = dir_ + "/gd/dev_hdd0/home/00000001/savedata";
    // The game's records: no prefix, up to 16 folders and files; the system parameters.
    for (u32 i = 0; i < 64; i += 4) {
      kit_write32(SET_LIST + i, 0);
      kit_write32(SET_BUF + i, 0);
    }
    kit_write32(SET_BUF + 0, 16);
    kit_write32(SET_BUF + 4, 16);
    kit_write32(SET_BUF + 32, 16 * 48);
    kit_write32(SET_BUF + 36, LIST_BUF);
    std::vector<u8> zero(1552, 0);
    kit_write_bytes(SYS_PARAM, zero.data(), 1552);
    kit_write_string(SYS_PARAM + 0, "My save");
    kit_write_string(SYS_PARAM + 128, "Sub");
    kit_write_string(SYS_PARAM + 256, "Detail text");
    kit_write32(SYS_PARAM + 1280, 7);
    kit_write_string(SYS_PARAM + 1288, "LP");
  }
  void TearDown() override {
    g_guest_caller = nullptr;
    savedata_reset();
    fs_test::TearDown();
  }
  u32 auto_call(const char* fn, const std::string& dir, u32 userdata = 0) {
    fs_guest_text(NAMES + 0x400, dir);
    return static_cast<u32>(
        fs_call(fn, {0, NAMES + 0x400, 0, SET_BUF, opd(CB_STAT), opd(CB_FILE), 0, userdata}));
  }
  std::string save_file(const std::string& dir, const char* name) { return fs_test_read(root_ + "/" + dir + "/" + name); }
  game_script game_;
  std::string root_;
};

}  // namespace

TEST_F(savedata, an_auto_save_writes_param_sfo_and_files_that_a_load_reads_back) {
  game_.steps = {
      {1, 0, "DATA", 0, 10, "0123456789"},
      {1, 2, "WRONG", 0, 4, "icon"},  // ICON0.PNG whatever the name
      {1, 0, "DATA", 0, 10, "abcdefghij"},
  };
  ASSERT_EQ(auto_call("cellSaveDataAutoSave2", "SAVE1", 0x1234), 0u);
  EXPECT_EQ(game_.stat_calls, 1u);
  EXPECT_EQ(game_.is_new, 1u);
  EXPECT_EQ(game_.stat_name, "SAVE1");
  EXPECT_EQ(game_.userdata, 0x1234u);
  EXPECT_EQ(game_.moved, (std::vector<u32>{0, 10, 4, 10}));  // the first get reports 0
  EXPECT_EQ(save_file("SAVE1", "DATA"), "abcdefghij");
  EXPECT_EQ(save_file("SAVE1", "ICON0.PNG"), "icon");
  EXPECT_FALSE(stdfs::exists(root_ + "/SAVE1/WRONG"));
  EXPECT_EQ(save_file("SAVE1", "PARAM.PFD"), "DATA\n");  // written twice, listed once
  const std::string sfo = root_ + "/SAVE1/PARAM.SFO";
  EXPECT_EQ(stdfs::file_size(sfo), 2736u);
  char v[256];
  ASSERT_EQ(psf_read_value(sfo.c_str(), "TITLE", v), 0);
  EXPECT_STREQ(v, "My save");
  ASSERT_EQ(psf_read_value(sfo.c_str(), "SUB_TITLE", v), 0);
  EXPECT_STREQ(v, "Sub");
  ASSERT_EQ(psf_read_value(sfo.c_str(), "DETAIL", v), 0);
  EXPECT_STREQ(v, "Detail text");

  // The load: not new, the files listed with their types and sizes, a read of 100
  // bytes from the 10-byte file reports 10 in the next file get.
  game_ = game_script{};
  game_.steps = {{0, 0, "DATA", 0, 100, ""}, {0, 0, "DATA", 6, 100, ""}};
  ASSERT_EQ(auto_call("cellSaveDataAutoLoad2", "SAVE1"), 0u);
  EXPECT_EQ(game_.is_new, 0u);
  EXPECT_EQ(game_.stat_title, "My save");
  EXPECT_EQ(game_.file_count, 2u);
  ASSERT_EQ(game_.listed, 2u);
  std::map<std::string, std::pair<u32, u64>> items;
  for (u32 i = 0; i < 2; i++) {
    const u32 item = game_.items + 56 * i;
    items[kit_read_string(item + 40, 13)] = {kit_read32(item), kit_read64(item + 8)};
  }
  EXPECT_EQ(items["DATA"], (std::pair<u32, u64>{0, 10}));  // secure: listed in PARAM.PFD
  EXPECT_EQ(items["ICON0.PNG"], (std::pair<u32, u64>{2, 4}));
  EXPECT_EQ(game_.moved, (std::vector<u32>{0, 10, 4}));
  EXPECT_EQ(kit_read_string(DATA, 4), "ghij");
}

TEST_F(savedata, writes_truncate_or_keep_and_a_failed_write_keeps_the_old_file) {
  game_.give_param = false;
  game_.steps = {{1, 1, "F", 0, 8, "AAAAAAAA"}, {3, 1, "F", 0, 2, "bb"}, {3, 1, "F", 6, 4, "cccc"},
                 {1, 1, "G", 0, 8, "GGGGGGGG"}, {1, 1, "G", 0, 2, "gg"},   {2, 1, "NONE", 0, 0, ""}};
  ASSERT_EQ(auto_call("cellSaveDataAutoSave2", "KEEP"), 0u);
  EXPECT_EQ(save_file("KEEP", "F"), "bbAAAAcccc");  // op 3 at 0 does not truncate; at 6 it extends
  EXPECT_EQ(save_file("KEEP", "G"), "gg");          // op 1 at 0 does
  EXPECT_FALSE(stdfs::exists(root_ + "/KEEP/PARAM.SFO"));  // no system parameters given
  // A write that cannot complete (its folder entry is taken by a folder of the
  // temporary's name) answers 0x8002B402 and leaves the file whole.
  stdfs::create_directories(root_ + "/KEEP/G.velmora-tmp/x");
  game_ = game_script{};
  game_.give_param = false;
  game_.steps = {{1, 1, "G", 0, 3, "new"}};
  EXPECT_EQ(auto_call("cellSaveDataAutoSave2", "KEEP"), 0x8002B402u);
  EXPECT_EQ(save_file("KEEP", "G"), "gg");
}

TEST_F(savedata, transfers_stay_inside_the_guest_space) {
  // A read into the last two bytes of the space moves two; a write whose buffer runs
  // past the end writes nothing and answers 0x8002B402.
  game_.give_param = false;
  game_.steps = {{1, 1, "T", 0, 4, "abcd"}, {0, 1, "T", 0, 4, "", 0xFFFFFFFE}};
  ASSERT_EQ(auto_call("cellSaveDataAutoSave2", "TOP"), 0u);
  EXPECT_EQ(game_.moved, (std::vector<u32>{0, 4, 2}));
  EXPECT_EQ(kit_read8(0xFFFFFFFE), 'a');
  EXPECT_EQ(kit_read8(0xFFFFFFFF), 'b');
  game_ = game_script{};
  game_.give_param = false;
  game_.steps = {{1, 1, "T", 0, 0x1000, "", 0xFFFFFF00}};
  EXPECT_EQ(auto_call("cellSaveDataAutoSave2", "TOP"), 0x8002B402u);
  EXPECT_EQ(save_file("TOP", "T"), "abcd");
}

TEST_F(savedata, bad_file_operations_answer_the_parameter_error) {
  struct op_case {
    file_step step;
    u32 code;
  };
  const op_case cases[] = {
      {{1, 6, "X", 0, 1, "x"}, 0x8002B404},               // file type above 5
      {{1, 1, "", 0, 1, "x"}, 0x8002B404},                // empty name
      {{1, 1, "THIRTEENCHARS", 0, 1, "x"}, 0x8002B404},   // 13 characters
      {{1, 1, "..", 0, 1, "x"}, 0x8002B404},
      {{1, 1, "a/b", 0, 1, "x"}, 0x8002B404},
      {{1, 1, "a\\b", 0, 1, "x"}, 0x8002B404},
      {{0, 1, "MISSING", 0, 1, ""}, 0x8002B402},           // a read of a missing file
  };
  for (const op_case& k : cases) {
    game_ = game_script{};
    game_.steps = {k.step};
    EXPECT_EQ(auto_call("cellSaveDataAutoSave2", "OPS"), k.code) << k.step.name;
  }
  EXPECT_EQ(stdfs::directory_iterator(root_ + "/OPS") == stdfs::directory_iterator(), false);
  for (const auto& e : stdfs::directory_iterator(root_ + "/OPS"))
    EXPECT_TRUE(e.path().filename() == "PARAM.SFO") << e.path();
}

TEST_F(savedata, folder_names_never_leave_the_save_root) {
  const std::string bad[] = {std::string(32, 'N'), "..", ".", "a/b", "a\\b", ""};
  for (const std::string& name : bad) {
    game_ = game_script{};
    game_.fixed_name = name;
    EXPECT_EQ(fs_call("cellSaveDataFixedSave2", {0, SET_LIST, SET_BUF, opd(CB_FIXED), opd(CB_STAT), opd(CB_FILE)}),
              0x8002B404u) << "fixed '" << name << "'";
    if (!name.empty()) {
      EXPECT_EQ(auto_call("cellSaveDataAutoSave2", name), 0x8002B404u) << "auto '" << name << "'";
      game_.list_focus = name;
      EXPECT_EQ(fs_call("cellSaveDataListSave2", {0, SET_LIST, SET_BUF, opd(CB_LIST), opd(CB_STAT), opd(CB_FILE)}),
                0x8002B404u) << "list '" << name << "'";
    }
    EXPECT_EQ(game_.stat_calls, 0u) << name;
  }
  // Nothing was created beside the save root.
  for (const auto& e : stdfs::directory_iterator(dir_ + "/gd/dev_hdd0/home/00000001"))
    EXPECT_EQ(e.path().filename(), "savedata");
}

TEST_F(savedata, missing_saves_and_callback_results) {
  // An auto load of a missing folder: the status callback sees "new"; its -4 answers 0.
  game_.stat_result = -4;
  EXPECT_EQ(auto_call("cellSaveDataAutoLoad2", "NOPE"), 0u);
  EXPECT_EQ(game_.is_new, 1u);
  EXPECT_EQ(auto_call("cellSaveDataAutoSave2", "NOPE"), 0x8002B40Bu);
  game_.stat_result = -1;
  EXPECT_EQ(auto_call("cellSaveDataAutoSave2", "NOPE"), 0x8002B401u);
  EXPECT_FALSE(stdfs::exists(root_ + "/NOPE"));
  // A list load with no folders whose callback names none.
  game_ = game_script{};
  EXPECT_EQ(fs_call("cellSaveDataListLoad2", {0, SET_LIST, SET_BUF, opd(CB_LIST), opd(CB_STAT), opd(CB_FILE)}),
            0x8002B40Bu);
  EXPECT_EQ(game_.stat_calls, 0u);
  // Missing arguments.
  EXPECT_EQ(fs_call("cellSaveDataListLoad2", {0, 0, SET_BUF, opd(CB_LIST), opd(CB_STAT), 0}), 0x8002B404u);
  EXPECT_EQ(auto_call("cellSaveDataAutoLoad2", ""), 0x8002B404u);
  EXPECT_EQ(fs_call("cellSaveDataFixedLoad2", {0, SET_LIST, SET_BUF, 0, opd(CB_STAT), 0}), 0x8002B404u);
  // Fixed callback results: 1 and 2 end without a save, others are its error.
  for (i32 r : {1, 2, -1, -3, 9}) {
    game_ = game_script{};
    game_.fixed_result = r;
    EXPECT_EQ(fs_call("cellSaveDataFixedSave2", {0, SET_LIST, SET_BUF, opd(CB_FIXED), opd(CB_STAT), opd(CB_FILE)}),
              r > 0 && r < 3 ? 0u : 0x8002B401u) << r;
    EXPECT_EQ(game_.stat_calls, 0u);
  }
  game_.fixed_result = 0;
  game_.fixed_option = 2;
  EXPECT_EQ(fs_call("cellSaveDataFixedSave2", {0, SET_LIST, SET_BUF, opd(CB_FIXED), opd(CB_STAT), opd(CB_FILE)}),
            0x8002B404u);
  // Without a guest callback caller.
  g_guest_caller = nullptr;
  EXPECT_EQ(auto_call("cellSaveDataAutoSave2", "X"), 0x8002B401u);
  EXPECT_EQ(fs_call("cellSaveDataFixedSave2", {0, SET_LIST, SET_BUF, opd(CB_FIXED), opd(CB_STAT), 0}), 0x8002B403u);
}

TEST_F(savedata, the_list_and_fixed_protocols_choose_among_the_folders) {
  for (const char* d : {"GAME-A", "GAME-B", "OTHER"}) {
    game_ = game_script{};
    game_.fixed_name = d;
    ASSERT_EQ(fs_call("cellSaveDataFixedSave2", {0, SET_LIST, SET_BUF, opd(CB_FIXED), opd(CB_STAT), opd(CB_FILE)}), 0u);
  }
  fs_guest_text(NAMES + 0x600, "GAME-");
  kit_write32(SET_LIST + 8, NAMES + 0x600);
  game_ = game_script{};
  game_.fixed_result = 1;
  EXPECT_EQ(fs_call("cellSaveDataFixedLoad2", {0, SET_LIST, SET_BUF, opd(CB_FIXED), opd(CB_STAT), 0}), 0u);
  std::sort(game_.seen_dirs.begin(), game_.seen_dirs.end());
  EXPECT_EQ(game_.seen_dirs, (std::vector<std::string>{"GAME-A", "GAME-B"}));
  EXPECT_EQ(game_.fixed_found, 2u);
  // The list protocol: the new-data name for a save, the first folder found for a
  // load that names none.
  game_ = game_script{};
  game_.list_new = "GAME-NEW";
  EXPECT_EQ(fs_call("cellSaveDataListSave2", {0, SET_LIST, SET_BUF, opd(CB_LIST), opd(CB_STAT), opd(CB_FILE)}), 0u);
  EXPECT_EQ(game_.stat_name, "GAME-NEW");
  EXPECT_EQ(game_.fixed_found, 2u);
  game_ = game_script{};
  EXPECT_EQ(fs_call("cellSaveDataListLoad2", {0, SET_LIST, SET_BUF, opd(CB_LIST), opd(CB_STAT), 0}), 0u);
  EXPECT_EQ(game_.seen_dirs.size(), 3u);
  EXPECT_EQ(game_.stat_name.rfind("GAME-", 0), 0u);
}

TEST_F(savedata, the_save_param_sfo_matches_the_format_and_reads_back) {
  save_sys_param p;
  p.title = "Velmora save";
  p.subtitle = "Chapter 3";
  p.detail = std::string(1100, 'D');
  p.attribute = 3;
  p.list_param = "LISTPARAMX";
  const std::vector<u8> bytes = savedata_psf_bytes("DEMO00001", p);
  EXPECT_EQ(bytes, kit_file_bytes(kit_test_data() + "/psf/save_2736.sfo"));  // python3's struct, from the table
  const std::string folder = dir_ + "/DEMO00001";
  stdfs::create_directories(folder);
  ASSERT_TRUE(savedata_psf_write(folder, p));
  const save_sys_param back = savedata_psf_read(folder);
  EXPECT_EQ(back.title, p.title);
  EXPECT_EQ(back.subtitle, p.subtitle);
  EXPECT_EQ(back.detail, std::string(1023, 'D'));
  EXPECT_EQ(back.attribute, 3u);
  EXPECT_EQ(back.list_param, "LISTPAR");
  // The text form.
  fs_test_write(folder + "/PARAM.SFO", "TITLE=x\r\nATTRIBUTE=3\n");
  const save_sys_param text = savedata_psf_read(folder);
  EXPECT_EQ(text.title, "x");
  EXPECT_EQ(text.attribute, 3u);
  EXPECT_TRUE(savedata_psf_read(dir_ + "/none").title.empty());
}

TEST_F(savedata, settings_the_scratch_region_and_the_stack_argument) {
  EXPECT_EQ(fs_slashes(save_root()), fs_slashes(root_));
  struct region_case {
    u32 base, size, code;
  };
  const region_case regions[] = {
      {0, 0x20000, 0x8002B404},          {0x30000008, 0x20000, 0x8002B404}, {0x30000000, 0x1FFFF, 0x8002B404},
      {0xFFFE0000, 0x20000, 0x8002B404}, {0x30000000, 0x20000, 0},
  };
  for (const region_case& k : regions) EXPECT_EQ(cellSaveData_set_scratch_region(k.base, k.size), k.code) << k.base;
  // The records now lie in the new region.
  ASSERT_EQ(auto_call("cellSaveDataAutoSave2", "REGION"), 0u);
  EXPECT_EQ(game_.stat_get, 0x30000000u + 32);

  // The user forms take their user data from the guest stack (r1 + 112, or the
  // offset PS3_SAVEDATA_ARG9_OFF names), through the override rows.
  fs_guest_text(NAMES + 0x400, "USER1");
  for (u32 off : {112u, 0x80u}) {
    if (off != 112) env_.set("PS3_SAVEDATA_ARG9_OFF", "0x80");
    savedata_reset();
    kit_write64(FS_TEST_STACK + off, 0xABCD0000u + off);
    game_ = game_script{};
    EXPECT_EQ(fs_call("cellSaveDataUserAutoSave", {0, 1, NAMES + 0x400, 0, SET_BUF, opd(CB_STAT), opd(CB_FILE), 0}), 0u);
    EXPECT_EQ(game_.userdata, 0xABCD0000u + off);
  }
}

TEST_F(savedata, two_threads_never_share_the_scratch_region) {
  // Each status callback checks that it is alone in a save and that savedata_busy
  // reports it.
  std::atomic<int> inside{0}, overlaps{0}, busy_seen{0};
  game_.give_param = false;
  game_.in_stat = [&] {
    if (inside.fetch_add(1) != 0) overlaps++;
    if (savedata_busy() != 0) busy_seen++;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    inside.fetch_sub(1);
  };
  fs_guest_text(NAMES + 0x400, "T0");
  fs_guest_text(NAMES + 0x410, "T1");
  auto worker = [&](u32 name) {
    for (int i = 0; i < 10; i++)
      cellSaveDataAutoSave2(0, name, 0, SET_BUF, opd(CB_STAT), 0, 0, 0);
  };
  std::thread a(worker, NAMES + 0x400), b(worker, NAMES + 0x410);
  a.join();
  b.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(busy_seen.load(), 20);
  EXPECT_EQ(savedata_busy(), 0);
}
