// System parameters, the language decision, and the small calls: background music,
// disc boot and the system cache (whose host folder is checked on the disk).
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "sysutil_test_util.h"

namespace {

// The tests hand guest addresses to the calls and read back what was stored: OUT for words, BUF
// for texts and the music status, REC for the disc and cache records. Targets are often filled
// with a marker first, so that a missing write, a missing terminator or a write too far shows up.
// Host settings arrive through environment variables such as PS3_LANG and PS3_HDD1_ROOT. The
// language is decided at the first query and kept until sysutil_reset, so the variable must be set
// before that query.
constexpr u32 OUT = 0x52000, BUF = 0x52100, REC = 0x52400;

using SysutilParams = SysutilTest;

// The marker makes an answer of 0 distinguishable from no write at all. The helper expects
// success, so error codes have to be tested by calling the function directly.
u32 param_int(u32 id) {
  kit_write32(OUT, 0xDEADBEEF);
  EXPECT_EQ(cellSysutilGetSystemParamInt(id, OUT), 0);
  return kit_read32(OUT);
}

TEST_F(SysutilParams, IntegerIdsAnswerTheirFixedValues) {
  host_env_set("PS3_LANG", "3");
  struct row {
    u32 id, answer;
  } rows[] = {{0x0111, 3}, {0x0112, 1}, {0x0141, 1}, {0x0152, 1}, {0x0114, 0}, {0x0115, 0}, {0x0116, 0},
              {0x0117, 0}, {0x0121, 0}, {0x0123, 0}, {0x0151, 0}, {0x0153, 0}, {0x0156, 0}};
  for (const row& r : rows) EXPECT_EQ(param_int(r.id), r.answer) << std::hex << r.id;
  // An unknown id is not an error: the call succeeds and stores 0, leaving just the log line as a
  // sign. A null address is refused even for such an id.
  const std::string out = output_of([] { EXPECT_EQ(param_int(0x0999), 0u); });
  EXPECT_EQ(out, "[cellSysutil] GetSystemParamInt: unknown id 0x0999\n");
  EXPECT_EQ(static_cast<u32>(cellSysutilGetSystemParamInt(0x0999, 0)), 0x8002B002u);
}

// The variable may hold a number or a language name, and 0 is a valid choice, not the same as
// unset. A value that is not recognised falls back to 1 and is then logged as "default" rather
// than PS3_LANG.
TEST_F(SysutilParams, LanguageFromPs3Lang) {
  struct row {
    const char* value;
    u32 id;
    const char* line;
  } rows[] = {
      {"7", 7, "[cellSysutil] system language 7 (PS3_LANG)\n"},
      {"PT-PT", 7, "[cellSysutil] system language 7 (PS3_LANG)\n"},
      {"en-GB", 18, "[cellSysutil] system language 18 (PS3_LANG)\n"},
      {"0", 0, "[cellSysutil] system language 0 (PS3_LANG)\n"},
      {"20", 1,
       "[cellSysutil] PS3_LANG=20 not recognised, using English\n[cellSysutil] system language 1 (default)\n"},
      {"english", 1,
       "[cellSysutil] PS3_LANG=english not recognised, using English\n[cellSysutil] system language 1 (default)\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.value);
    // Forgets the previous row's decision. Without it each row after the first would still answer
    // 7 and print nothing.
    sysutil_reset();
    host_env_set("PS3_LANG", r.value);
    u32 got = 0;
    const std::string out = output_of([&] { got = param_int(0x0111); });
    EXPECT_EQ(got, r.id);
    EXPECT_EQ(out, r.line);
    // Decided once: a later change of the variable and a second query change nothing.
    host_env_set("PS3_LANG", "4");
    EXPECT_EQ(output_of([&] { got = param_int(0x0111); }), "");
    EXPECT_EQ(got, r.id);
  }
}

// A LANGID has the primary language in its low ten bits and the regional variant above them, and
// both matter here. 0x0809, 0x1009 and 0x4009 share primary 0x09 but give 18, 1 and 18. The source
// tells a match from the fallback: 0x0409 gives 1 from "host", 0x041B gives 1 from "default".
TEST_F(SysutilParams, LanguageFromTheHostLangid) {
  struct row {
    u32 langid;
    i32 id;
    const char* source;
  } rows[] = {
      {0x0809, 18, "host"}, {0x0C04, 10, "host"}, {0x0416, 17, "host"}, {0x041B, 1, "default"},
      {0x0409, 1, "host"},  {0x0411, 0, "host"},  {0x0804, 11, "host"}, {0x0816, 7, "host"},
      {0x1009, 1, "host"},  {0x4009, 18, "host"}, {0x7C04, 10, "host"}, {0x0414, 15, "host"},
      {0, 1, "default"},
  };
  for (const row& r : rows) {
    const char* source = nullptr;
    EXPECT_EQ(sysutil_language_from_langid(r.langid, &source), r.id) << std::hex << r.langid;
    EXPECT_STREQ(source, r.source) << std::hex << r.langid;
  }
}

// Run by the ctest rows that set LC_ALL (both builds; Wine answers the Windows one),
// with the language id the locale must give.
TEST(HostLanguage, LocaleGivesTheExpectedLanguage) {
  const char* expected = std::getenv("VELMORA_EXPECT_LANG");
  if (expected == nullptr) GTEST_SKIP() << "run by the LC_ALL rows of ctest";
  const char* source = nullptr;
  EXPECT_EQ(sysutil_language_from_langid(sysutil_host_langid(), &source), std::atoi(expected))
      << "LC_ALL=" << (std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "") << " LANGID 0x" << std::hex
      << sysutil_host_langid();
  // Without this check a locale that matched nothing would fall back to 1 and pass wherever
  // English is expected.
  EXPECT_STREQ(source, "host");
}

// The size counts the terminator: 5 bytes hold "haly" and a zero, and 1 byte holds the zero alone.
TEST_F(SysutilParams, StringsAreCutToTheBufferSize) {
  struct row {
    u32 id, size;
    const char* text;
  } rows[] = {{0x0113, 64, "halyard_user"}, {0x0113, 5, "haly"}, {0x0113, 1, ""}, {0x0131, 64, "User"}};
  for (const row& r : rows) {
    // The filler is longer than the texts, so a call that left out its terminator would read back
    // with X characters on the end.
    kit_write_string(BUF, "XXXXXXXXXXXXXXXXXXXX");
    EXPECT_EQ(cellSysutilGetSystemParamString(r.id, BUF, r.size), 0);
    EXPECT_EQ(kit_read_string(BUF), r.text) << r.size;
  }
  kit_write_string(BUF, "XX");
  const std::string out = output_of([] { EXPECT_EQ(cellSysutilGetSystemParamString(0x0777, BUF, 8), 0); });
  EXPECT_EQ(out, "[cellSysutil] GetSystemParamString: unknown id 0x0777\n");
  EXPECT_EQ(kit_read8(BUF), 0u);
  EXPECT_EQ(static_cast<u32>(cellSysutilGetSystemParamString(0x0113, 0, 8)), 0x8002B002u);
  EXPECT_EQ(static_cast<u32>(cellSysutilGetSystemParamString(0x0113, BUF, 0)), 0x8002B002u);
  // A buffer at the top of the guest space is refused rather than written past it.
  EXPECT_EQ(static_cast<u32>(cellSysutilGetSystemParamString(0x0113, 0xFFFFFFFCu, 64)), 0x8002B002u);
}

TEST_F(SysutilParams, BackgroundMusicCalls) {
  // Eight bytes more than the 40-byte status are filled, so that byte 40 can show the clearing
  // stops where the record ends.
  for (u32 i = 0; i < 48; i++) kit_write8(BUF + i, 0xAA);
  EXPECT_EQ(cellSysutilGetBgmPlaybackStatus(BUF), 0);
  for (u32 i = 0; i < 40; i++) EXPECT_EQ(kit_read8(BUF + i), 0u) << i;
  EXPECT_EQ(kit_read8(BUF + 40), 0xAAu);
  EXPECT_EQ(static_cast<u32>(cellSysutilGetBgmPlaybackStatus(0)), 0x8002B002u);
  const std::string out = output_of([] {
    cellSysutilEnableBgmPlayback();
    cellSysutilDisableBgmPlayback();
    cellSysutilEnableBgmPlaybackEx(5);
    cellSysutilDisableBgmPlaybackEx();
    cellSysutilSetBgmPlaybackExtraParam();
  });
  EXPECT_EQ(out,
            "[cellSysutil] EnableBgmPlayback()\n[cellSysutil] DisableBgmPlayback()\n"
            "[cellSysutil] EnableBgmPlaybackEx(5)\n[cellSysutil] DisableBgmPlaybackEx()\n"
            "[cellSysutil] SetBgmPlaybackExtraParam()\n");
}

// With no title hook set the id is GAME00000. The filler ends later than the nine characters, so
// reading back exactly nine also proves the terminator was written.
TEST_F(SysutilParams, BootDiscInfo) {
  kit_write_string(REC, "XXXXXXXXXXXXXXXX");
  std::string out = output_of([] { EXPECT_EQ(cellDiscGameGetBootDiscInfo(REC), 0); });
  EXPECT_EQ(kit_read_string(REC), "GAME00000");
  EXPECT_HAS(out, "[cellSysutil]   -> disc boot, titleId='GAME00000'\n");
  // The title id comes from the game's identity, cut to nine characters.
  g_sysutil_hooks.cellGame_get_title_id = [] { return "KTRV52913XYZ"; };
  EXPECT_EQ(cellDiscGameGetBootDiscInfo(REC), 0);
  EXPECT_EQ(kit_read_string(REC), "KTRV52913");
  // PS3_DISCGAME_BOOT=0: the title id is still written, then NOT_DISCBOOT.
  sysutil_reset();
  host_env_set("PS3_DISCGAME_BOOT", "0");
  kit_write_string(REC, "XXXXXXXXXXXXXXXX");
  out = output_of([] { EXPECT_EQ(static_cast<u32>(cellDiscGameGetBootDiscInfo(REC)), 0x8002BD02u); });
  EXPECT_EQ(kit_read_string(REC), "KTRV52913");
  EXPECT_EQ(out, "[cellSysutil] DiscGameGetBootDiscInfo(param=0x00052400)\n[cellSysutil]   -> NOT_DISCBOOT\n");
  host_env_unset("PS3_DISCGAME_BOOT");
  // A record at the top of the guest space is refused, not written past it.
  EXPECT_EQ(static_cast<u32>(cellDiscGameGetBootDiscInfo(0xFFFFFFF8u)), 0x80010002u);
  out = output_of([] {
    cellDiscGameRegisterDiscChangeCallback(0x31000, 1);
    cellDiscGameUnregisterDiscChangeCallback();
    cellSysCacheClear();
    cellSysconfAbort();
  });
  EXPECT_EQ(out,
            "[cellSysutil] DiscGameRegisterDiscChangeCallback()\n"
            "[cellSysutil] DiscGameUnregisterDiscChangeCallback()\n[cellSysutil] SysCacheClear()\n"
            "[cellSysutil] SysconfAbort()\n");
}

// Lists files and folders at every depth, relative to root and with forward slashes on each
// platform. The sort is needed because directory iteration has no fixed order. A root that does
// not exist makes the iterator throw.
std::vector<std::string> tree_of(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    out.push_back(std::filesystem::relative(e.path(), root).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The id field is 32 bytes, cleared first so that a short id keeps no tail of the one before. An
// id of exactly 32 characters leaves no terminator, and a longer one would run into the path field
// at REC + 32.
void write_cache_id(const char* id) {
  for (u32 i = 0; i < 32; i++) kit_write8(REC + i, 0);
  kit_write_bytes(REC, id, static_cast<u32>(std::strlen(id)));
}

// One call has two results: a real folder at cache/<id> under the host root, and the guest path of
// that folder written into the record behind the id.
TEST_F(SysutilParams, SysCacheMountMakesTheFolderUnderTheRoot) {
  const std::string root = kit_test_dir() + "/hdd1";
  std::filesystem::create_directories(root);
  host_env_set("PS3_HDD1_ROOT", root.c_str());
  write_cache_id("KTRV52913_cache-1");
  for (u32 i = 0; i < 200; i++) kit_write8(REC + 32 + i, 0xAA);
  const std::string out = output_of([] { EXPECT_EQ(cellSysCacheMount(REC), 0); });
  EXPECT_TRUE(host_is_dir((root + HOST_PATH_SEP + "cache" + HOST_PATH_SEP + "KTRV52913_cache-1").c_str()));
  EXPECT_EQ(kit_read_string(REC + 32), "/dev_hdd1/cache/KTRV52913_cache-1");
  EXPECT_HAS(out, "[cellSysutil] SysCacheMount(id='KTRV52913_cache-1')\n");
  EXPECT_HAS(out, "KTRV52913_cache-1 ready\n");
  // A second mount of the same id finds the folder there.
  EXPECT_EQ(cellSysCacheMount(REC), 0);
  EXPECT_EQ(tree_of(root), (std::vector<std::string>{"cache", "cache/KTRV52913_cache-1"}));
  // A full 32-character id has no terminator in the record; it is read as 32 characters.
  write_cache_id("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
  EXPECT_EQ(cellSysCacheMount(REC), 0);
  // The path field still holds the previous mount's text directly behind the id, so reading past
  // 32 characters would pull "/dev_hdd1..." into the name. The result is 16 characters of prefix
  // plus 32 of id.
  EXPECT_EQ(kit_read_string(REC + 32), "/dev_hdd1/cache/ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
  EXPECT_EQ(static_cast<u32>(cellSysCacheMount(0)), 0x80010002u);
  // The environment belongs to the whole process, so a root left set would reach later tests.
  host_env_unset("PS3_HDD1_ROOT");
}

TEST_F(SysutilParams, HostileCacheIdsCreateNothingAnywhere) {
  const std::string base = kit_test_dir();
  // The root sits three levels down so that a climb stays visible: from hdd1/cache, "../../escape"
  // would land in a/b, which the listing of base covers.
  const std::string root = base + "/a/b/hdd1";
  std::filesystem::create_directories(root);
  host_env_set("PS3_HDD1_ROOT", root.c_str());
  // Backslash and drive forms must be refused on each platform, not just on Windows. "a b" and
  // "x.y" would not leave the folder but are refused too, so the rule is about which characters an
  // id may hold, not about where the path ends up.
  const char* ids[] = {"..", "../../escape", "..\\..\\escape", "C:\\temp", "C:", "/abs", "a/b", "a b", "x.y", ""};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    write_cache_id(id);
    kit_write_string(REC + 32, "untouched");
    const std::string out = output_of([] { EXPECT_EQ(static_cast<u32>(cellSysCacheMount(REC)), 0x80010002u); });
    EXPECT_HAS(out, "refused cache id");
    EXPECT_EQ(kit_read_string(REC + 32), "untouched");
  }
  // Not even the cache folder exists, so an id is refused before any folder is made.
  EXPECT_EQ(tree_of(base), (std::vector<std::string>{"a", "a/b", "a/b/hdd1"}));
  host_env_unset("PS3_HDD1_ROOT");
  // A record whose path field would pass the top of the guest space is refused.
  constexpr u32 TOP = 0xFFFFFFD0u;  // the id fits; the path field (16 bytes left) does not
  // TOPID is made of plain letters like the accepted ids, so its spelling is no reason for
  // refusal. Its path, "/dev_hdd1/cache/TOPID", needs 22 bytes with the terminator, more than the
  // 16 left.
  kit_write_string(TOP, "TOPID");
  EXPECT_EQ(static_cast<u32>(cellSysCacheMount(TOP)), 0x80010002u);
}

}  // namespace
