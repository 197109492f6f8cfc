// The trophy library as the game calls it, with PS3_GAMEDATA_ROOT in a temporary
// folder: the trophy file byte for byte in the host's text mode, reading it back
// (also a python3-written one), the status callbacks, the checks and their codes, and
// the folder's safety (checked communication ids, storage paths through the mount
// table, a failed write keeping the previous file).
#include <filesystem>

#include "fs/fs.h"
#include "net/sceNpTrophy.h"
#include "net_test_util.h"

namespace {

namespace fsys = std::filesystem;

u64 tr(const char* name, std::initializer_list<u64> args = {}) {
  return hle_test_call(ppu_hle_nid_from_name(name), args);
}

constexpr u32 OUT = NET_TEST_MEM, COMM = NET_TEST_MEM + 0x100, REC = NET_TEST_MEM + 0x1000, REC2 = REC + 0x800;
constexpr u32 STATUS_CB = NET_TEST_CB;

// Writes exactly pad bytes: a shorter text is followed by zeros, a longer one is cut, and one that
// fills the field has no terminator. "NPWR00001_00" with a pad of 16 gives 12 characters and four
// zeros.
void put_bytes(u32 ea, const std::string& s, u32 pad) {
  for (u32 i = 0; i < pad; i++) kit_write8(ea + i, i < s.size() ? static_cast<u8>(s[i]) : 0);
}

// Binary mode keeps line ends as they are stored, which the byte-for-byte comparisons need. A file
// that cannot be opened gives an empty string.
std::string read_file(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each test gets its own temporary data folder. The helpers build on each other: registered()
// calls context(), which starts the library on first use, and restart() makes the next context()
// start it again over the files already on disk.
class Trophy : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    root_ = fsys::temp_directory_path() / ("velmora_trophy_" + std::to_string(host_perf_counter()));
    fsys::create_directories(root_);
    host_env_set("PS3_GAMEDATA_ROOT", root_.string().c_str());
    // The host's text-mode line end, as the library's writer produces it.
    const fsys::path probe = root_ / "probe.txt";
    // Written in text mode and read back in binary, the probe shows what "\n" becomes on this
    // host, for example "\r\n" on Windows.
    std::FILE* f = host_fopen(probe.string().c_str(), "w");
    std::fputs("\n", f);
    std::fclose(f);
    eol_ = read_file(probe);
    // The probe has to go: a later test expects the trophy folder to be the only entry in root_.
    fsys::remove(probe);
  }
  void TearDown() override {
    host_env_unset("PS3_GAMEDATA_ROOT");
    NetTest::TearDown();
    std::error_code ignored;
    // The error_code overload stores a failed removal instead of throwing out of the teardown.
    fsys::remove_all(root_, ignored);
  }
  // Init, a context for `id`, a handle; the context id.
  u32 context(const char* id = "NPWR00001_00") {
    // A second sceNpTrophyInit answers 0x80551602, so the start-up runs once however many contexts
    // a test makes.
    if (!initialised_) {
      EXPECT_EQ(tr("sceNpTrophyInit", {0}), 0u);
      EXPECT_EQ(tr("sceNpTrophyCreateHandle", {OUT}), 0u);
      // Read at once, because OUT is reused for the context id below.
      handle_ = kit_read32(OUT);
      initialised_ = true;
    }
    put_bytes(COMM, id, 16);
    EXPECT_EQ(tr("sceNpTrophyCreateContext", {OUT, COMM, 0, 0}), 0u) << id;
    return kit_read32(OUT);
  }
  // Registering also loads or creates the trophy file and runs the status callback, so a test that
  // looks at those steps one by one calls context() and registers by itself.
  u32 registered(const char* id = "NPWR00001_00") {
    const u32 c = context(id);
    EXPECT_EQ(tr("sceNpTrophyRegisterContext", {c, handle_, STATUS_CB, 0x55, 0}), 0u);
    return c;
  }
  fsys::path file(const char* id = "NPWR00001_00") const { return root_ / "trophies" / (std::string(id) + ".json"); }
  std::string lines(std::initializer_list<const char*> l) const {
    std::string out;
    for (const char* s : l) out += std::string(s) + eol_;
    return out;
  }
  // A fresh library state, as a new run of the game has.
  void restart() {
    sceNpTrophy_reset();
    initialised_ = false;
  }
  fsys::path root_;
  std::string eol_;
  u32 handle_ = 0;
  bool initialised_ = false;
};

TEST_F(Trophy, UnlocksAreWrittenAtOnceAndReadBackByTheNextRun) {
  const u32 c = registered();
  get().seconds = 1700000003;
  EXPECT_EQ(tr("sceNpTrophyUnlockTrophy", {c, handle_, 3, OUT}), 0u);
  EXPECT_EQ(kit_read32(OUT), 0xFFFFFFFFu);
  get().seconds = 1700000007;
  const std::string banner = output_of([&] { EXPECT_EQ(tr("sceNpTrophyUnlockTrophy", {c, handle_, 7, 0}), 0u); });
  EXPECT_EQ(banner, std::string(60, '*') + "\n*  TROPHY UNLOCKED!  Trophy #7                            \n"
                    "*  Context: 1  CommId: NPWR00001_00                                 \n" + std::string(60, '*') + "\n");
  EXPECT_EQ(read_file(file()), lines({"{", "  \"trophies\": [", "    { \"id\": 3, \"timestamp\": 1700000003 },",
                                      "    { \"id\": 7, \"timestamp\": 1700000007 }", "  ]", "}"}));
  EXPECT_FALSE(fsys::exists(file().string() + ".tmp"));
  restart();
  const u32 again = registered();
  // Trophy 4 was never unlocked, so its record must read as locked with time 0, while its name and
  // description are still filled in.
  for (const auto& [id, time] : {std::pair<u32, u64>{3, 1700000003}, {7, 1700000007}, {4, 0}}) {
    EXPECT_EQ(tr("sceNpTrophyGetTrophyInfo", {again, handle_, id, REC, REC2}), 0u);
    EXPECT_EQ(kit_read64(REC2), time) << id;
    EXPECT_EQ(kit_read32(REC2 + 8), id);
    EXPECT_EQ(kit_read8(REC2 + 12), time != 0 ? 1u : 0u) << id;
    EXPECT_EQ(kit_read_string(REC + 8), "Trophy " + std::to_string(id));
    EXPECT_EQ(kit_read_string(REC + 136), "Trophy #" + std::to_string(id) + " description");
    EXPECT_EQ(kit_read32(REC + 4), 4u);
  }
  // A second unlock in the new run keeps the first time.
  get().seconds = 1800000000;
  EXPECT_EQ(lo32(tr("sceNpTrophyUnlockTrophy", {again, handle_, 7, 0})), 0x8055160Au);
  EXPECT_EQ(tr("sceNpTrophyGetTrophyInfo", {again, handle_, 7, 0, REC2}), 0u);
  EXPECT_EQ(kit_read64(REC2), 1700000007u);
}

TEST_F(Trophy, RegistrationCallsBackWithThreeAtOnceAndEightAtTheNextCheck) {
  const u32 c = context();
  EXPECT_EQ(lo32(tr("sceNpTrophyRegisterContext", {c, handle_, 0, 0, 0})), 0x80551603u);
  EXPECT_EQ(lo32(tr("sceNpTrophyRegisterContext", {c, 3, STATUS_CB, 0, 0})), 0x80551606u);
  EXPECT_EQ(lo32(tr("sceNpTrophyGetGameProgress", {c, handle_, OUT})), 0x80551607u);
  // Without a guest caller the status callback cannot run, and the call answers 0x805516FF. The
  // context must stay unregistered then, or the next attempt would answer 0x8055160C as the last
  // one does. The saved caller is put back before that attempt.
  const guest_caller_fn saved = g_guest_caller;
  g_guest_caller = nullptr;
  EXPECT_EQ(lo32(tr("sceNpTrophyRegisterContext", {c, handle_, STATUS_CB, 0x55, 0})), 0x805516FFu);
  g_guest_caller = saved;
  EXPECT_EQ(tr("sceNpTrophyRegisterContext", {c, handle_, STATUS_CB, 0x55, 0}), 0u);
  std::vector<net_call> got = calls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].opd, STATUS_CB);
  EXPECT_EQ(got[0].a[0], c);
  EXPECT_EQ(got[0].a[1], 3u);
  EXPECT_EQ(got[0].a[4], 0x55u);
  hle_test_call(ppu_hle_nid_from_name("cellSysutilCheckCallback"));
  got = calls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].a[1], 8u);
  EXPECT_EQ(got[0].a[4], 0x55u);
  EXPECT_EQ(lo32(tr("sceNpTrophyRegisterContext", {c, handle_, STATUS_CB, 0x55, 0})), 0x8055160Cu);
}

TEST_F(Trophy, AFileFromAnotherWriterLoadsAsFarAsItCan) {
  fsys::create_directories(root_ / "trophies");
  fsys::copy_file(kit_fixture_path("trophy_python.json"), file("PYTHON_01"));
  const std::string out = output_of([&] { registered("PYTHON_01"); });
  EXPECT_HAS(out, "[sceNpTrophy] Loaded trophy data from ");
  EXPECT_EQ(tr("sceNpTrophyGetTrophyUnlockState", {1, handle_, REC, OUT}), 0u);
  // Trophy n is bit n % 32 of word n / 32: 5 and 9 fall in word 0, and 64 is bit 0 of word 2.
  EXPECT_EQ(kit_read32(REC), 1u << 5 | 1u << 9);
  EXPECT_EQ(kit_read32(REC + 4), 0u);
  EXPECT_EQ(kit_read32(REC + 8), 1u);  // 64
  EXPECT_EQ(kit_read32(OUT), 128u);
  // Trophy 9 is unlocked, as its flag above shows, but has time 0, so a zero time does not mean
  // locked.
  for (const auto& [id, time] : {std::pair<u32, u64>{5, 1111}, {9, 0}, {64, 4444}}) {
    EXPECT_EQ(tr("sceNpTrophyGetTrophyInfo", {1, handle_, id, 0, REC2}), 0u);
    EXPECT_EQ(kit_read64(REC2), time) << id;
  }
  // The in-memory reader gives the same: a line of 255 characters at most each.
  sceNpTrophy_context c{};
  c.trophy_count = 128;
  const std::string text = read_file(kit_fixture_path("trophy_python.json"));
  sceNpTrophy_load_text(c, text.data(), text.size());
  EXPECT_EQ(c.unlocked[5] + c.unlocked[9] + c.unlocked[64], 3);
  EXPECT_EQ(c.unlock_time[64], 4444u);
}

TEST_F(Trophy, ANewContextWritesTheEmptyListAndNeedsNoMoreSpace) {
  const u32 c = context();
  // Creating a context touches no file, so the library asks for 1 MiB; once registration has
  // written the empty list, it asks for 0.
  EXPECT_EQ(tr("sceNpTrophyGetRequiredDiskSpace", {c, handle_, OUT, 0}), 0u);
  EXPECT_EQ(kit_read64(OUT), 1048576u);
  EXPECT_FALSE(fsys::exists(file()));
  EXPECT_EQ(tr("sceNpTrophyRegisterContext", {c, handle_, STATUS_CB, 0, 0}), 0u);
  EXPECT_EQ(read_file(file()), lines({"{", "  \"trophies\": [", "  ]", "}"}));
  EXPECT_EQ(tr("sceNpTrophyGetRequiredDiskSpace", {c, handle_, OUT, 0}), 0u);
  EXPECT_EQ(kit_read64(OUT), 0u);
  EXPECT_EQ(lo32(tr("sceNpTrophyGetRequiredDiskSpace", {c, handle_, 0, 0})), 0x80551603u);
}

TEST_F(Trophy, ProgressFlagsAndTrophyIds) {
  const u32 c = registered();
  struct {
    u32 unlock_to;  // trophies 0 .. unlock_to - 1 unlocked
    // The percentage is rounded down from 128 trophies: 1 * 100 / 128 is 0.78 and gives 0, while
    // 64 gives 50.
    u32 percent;
  } progress[] = {{1, 0}, {64, 50}, {128, 100}};
  // Kept across the rows, so no trophy is unlocked twice, which would answer 0x8055160A. The rows
  // must therefore rise.
  u32 next = 0;
  output_of([&] {
    for (const auto& p : progress) {
      for (; next < p.unlock_to; next++) EXPECT_EQ(tr("sceNpTrophyUnlockTrophy", {c, handle_, next, 0}), 0u);
      EXPECT_EQ(tr("sceNpTrophyGetGameProgress", {c, handle_, OUT}), 0u);
      EXPECT_EQ(kit_read32(OUT), p.percent) << p.unlock_to;
    }
  });
  EXPECT_EQ(tr("sceNpTrophyGetGameInfo", {c, handle_, REC, REC2}), 0u);
  EXPECT_EQ(kit_read32(REC), 32u);  // the fixed game information says 32
  EXPECT_EQ(kit_read32(REC + 16), 21u);
  EXPECT_EQ(kit_read_string(REC + 20), "PS3 Game");
  EXPECT_EQ(kit_read_string(REC + 148), "Trophy set");
  // The second record counts the context's own 128 trophies, all unlocked by now, although the
  // first keeps to its fixed 32.
  EXPECT_EQ(kit_read32(REC2), 128u);
  EXPECT_EQ(kit_read32(REC2 + 16), 128u);
  // 128 is the first id past the end. -1 arrives as 64 one bits, so it must be refused whether it
  // is read as signed or unsigned.
  for (i64 bad : {128, -1, 1000})
    EXPECT_EQ(lo32(tr("sceNpTrophyUnlockTrophy", {c, handle_, static_cast<u64>(bad), 0})), 0x80551603u) << bad;
  // Flag words of 0, 31 and 32 in a second context.
  const u32 d = registered("NPWR00002_00");
  output_of([&] {
    for (u64 id : {0, 31, 32}) EXPECT_EQ(tr("sceNpTrophyUnlockTrophy", {d, handle_, id, 0}), 0u);
    EXPECT_EQ(tr("sceNpTrophyUnlockTrophy", {d, handle_, 127, 0}), 0u);
  });
  // Trophies 0 and 31 are the lowest and highest bits of word 0, 32 starts word 1, and 127 = 3 *
  // 32 + 31 is the top bit of word 3.
  EXPECT_EQ(tr("sceNpTrophyGetTrophyUnlockState", {d, handle_, REC, OUT}), 0u);
  EXPECT_EQ(kit_read32(REC), 0x80000001u);
  EXPECT_EQ(kit_read32(REC + 4), 0x00000001u);
  EXPECT_EQ(kit_read32(REC + 12), 0x80000000u);
  EXPECT_EQ(lo32(tr("sceNpTrophyGetTrophyUnlockState", {d, handle_, 0, OUT})), 0x80551603u);
}

TEST_F(Trophy, TablesAndLibraryChecks) {
  EXPECT_EQ(lo32(tr("sceNpTrophyTerm")), 0x80551601u);
  put_bytes(COMM, "NPWR00001_00", 16);
  EXPECT_EQ(lo32(tr("sceNpTrophyCreateContext", {OUT, COMM, 0, 0})), 0x80551601u);
  // The first context() call also starts the library and creates one handle, so the handle loop
  // below starts at 2. Four contexts and four handles fill their tables.
  for (int i = 1; i <= 4; i++) EXPECT_EQ(context(("NPWR0000" + std::to_string(i) + "_00").c_str()), static_cast<u32>(i));
  EXPECT_EQ(lo32(tr("sceNpTrophyCreateContext", {OUT, COMM, 0, 0})), 0x80551604u);
  // The table is full here too, yet the answer is 0x80551603: the null address is reported ahead
  // of the full table.
  EXPECT_EQ(lo32(tr("sceNpTrophyCreateContext", {0, COMM, 0, 0})), 0x80551603u);
  EXPECT_EQ(lo32(tr("sceNpTrophyInit", {0})), 0x80551602u);
  for (int i = 2; i <= 4; i++) EXPECT_EQ(tr("sceNpTrophyCreateHandle", {OUT}), 0u);
  EXPECT_EQ(lo32(tr("sceNpTrophyCreateHandle", {OUT})), 0x80551604u);
  EXPECT_EQ(tr("sceNpTrophyDestroyHandle", {2}), 0u);
  EXPECT_EQ(lo32(tr("sceNpTrophyDestroyHandle", {2})), 0x80551606u);
  EXPECT_EQ(tr("sceNpTrophyDestroyContext", {2}), 0u);
  EXPECT_EQ(lo32(tr("sceNpTrophyDestroyContext", {2})), 0x80551605u);
  EXPECT_EQ(lo32(tr("sceNpTrophyGetGameProgress", {5, 1, OUT})), 0x80551605u);
  // Term writes the files of registered contexts only.
  EXPECT_EQ(tr("sceNpTrophyRegisterContext", {3, handle_, STATUS_CB, 0, 0}), 0u);
  // The file made by registration is removed, so finding it later proves that Term wrote it.
  // Context 1 was never registered and gets none.
  fsys::remove(file("NPWR00003_00"));
  EXPECT_EQ(tr("sceNpTrophyTerm"), 0u);
  EXPECT_TRUE(fsys::exists(file("NPWR00003_00")));
  EXPECT_FALSE(fsys::exists(file("NPWR00001_00")));
}

// A communication id names the file: anything but 1-14 of [A-Za-z0-9_-] is refused,
// and nothing lands outside the trophy folder.
TEST_F(Trophy, HostileCommunicationIdsAreRefused) {
  context();  // initialises, context 1
  const char* hostile[] = {"..", "../escape", "a/b", "a\\b", "C:x", "", "a b", "a.json", "x\n"};
  for (const char* id : hostile) {
    put_bytes(COMM, id, 16);
    kit_write32(OUT, 0xEEEEEEEE);
    EXPECT_EQ(lo32(tr("sceNpTrophyCreateContext", {OUT, COMM, 0, 0})), 0x80551603u) << id;
    EXPECT_EQ(kit_read32(OUT), 0xEEEEEEEEu);
  }
  // The answer is 2 because the refused ids above took no place in the table.
  EXPECT_EQ(context("A-Z_az-09"), 2u);
  EXPECT_EQ(context("ABCDEFGHIJKLMNOP"), 3u);  // only the record's 14 bytes count
  EXPECT_EQ(tr("sceNpTrophyRegisterContext", {3, handle_, STATUS_CB, 0, 0}), 0u);
  EXPECT_TRUE(fsys::exists(file("ABCDEFGHIJKLMN")));
  // An id such as "../escape", if it were used as a name, would put its file beside the trophy
  // folder, where this listing would find it.
  for (const auto& entry : fsys::directory_iterator(root_)) EXPECT_EQ(entry.path().filename(), "trophies");
}

TEST_F(Trophy, AStoragePathReplacesTheVariableAndStaysUnderAMountRoot) {
  const fsys::path store = root_ / "store";
  fsys::create_directories(store);
  // The mapping has to exist before the storage path is set, because the path is translated
  // through the mount table; an unmapped one is ignored, as shown below.
  cellfs_add_path_mapping("/trophy_test", store.string().c_str());
  put_bytes(REC, "/trophy_test/saved", 32);
  EXPECT_EQ(tr("sceNpTrophySetStoragePath", {REC}), 0u);
  // Not consulted any more: the folder is the storage path's.
  host_env_set("PS3_GAMEDATA_ROOT", (root_ / "elsewhere").string().c_str());
  registered();
  EXPECT_TRUE(fsys::exists(store / "saved" / "NPWR00001_00.json"));
  EXPECT_FALSE(fsys::exists(root_ / "elsewhere"));
  EXPECT_FALSE(fsys::exists(file()));
  // Texts that do not translate are ignored with a line: the folder stays.
  for (const char* bad : {"relative/x", "/no_such_mount/x", "/trophy_test/../../etc"}) {
    // The third text climbs above its mount root. The call answers 0 for an ignored path too, so
    // the printed line is what tells the two outcomes apart.
    put_bytes(REC, bad, 32);
    const std::string out = output_of([] { EXPECT_EQ(tr("sceNpTrophySetStoragePath", {REC}), 0u); });
    EXPECT_HAS(out, "ignored");
  }
  EXPECT_EQ(tr("sceNpTrophySetStoragePath", {0}), 0u);
  // The unlock writes to the folder in force, so finding id 1 in the first store shows that
  // neither the ignored texts nor the null path changed it.
  EXPECT_EQ(tr("sceNpTrophyUnlockTrophy", {1, handle_, 1, 0}), 0u);
  EXPECT_HAS(read_file(store / "saved" / "NPWR00001_00.json"), "\"id\": 1,");
}

TEST_F(Trophy, AWriteThatFailsKeepsThePreviousFile) {
  const u32 c = registered();
  output_of([&] { EXPECT_EQ(tr("sceNpTrophyUnlockTrophy", {c, handle_, 3, 0}), 0u); });
  const std::string before = read_file(file());
  // The temporary file cannot be made: a folder holds its name.
  fsys::create_directories(file().string() + ".tmp");
  // The unlock still answers 0 when the save fails; the warning is what reports it.
  const std::string out = output_of([&] { EXPECT_EQ(tr("sceNpTrophyUnlockTrophy", {c, handle_, 4, 0}), 0u); });
  EXPECT_HAS(out, "[sceNpTrophy] WARNING: Could not save trophies to ");
  EXPECT_EQ(read_file(file()), before);
  // Confirms that the old text had no trophy 4, so the equality above means the new unlock did not
  // reach the file.
  EXPECT_LACKS(before, "\"id\": 4");
}

}  // namespace
