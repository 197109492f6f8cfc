// The game's identity: the title state with its defaults, its reading from PARAM.SFO
// at start-up, the host-internal hooks, the content root and the free space the game
// is told.
#include <algorithm>
#include <cstring>
#include <string>

#include "fs/cellgame.h"
#include "fs/cellgame_internal.h"
#include "fs/fs_internal.h"
#include "fs/psf.h"
#include "host/host.h"

// Holds the one record of the running game's identity and answers from it. Defaults are filled in
// before main, values read from PARAM.SFO or passed to the setters then replace them, and the
// getters hand out pointers into the same record. The content root is settled once, by a setter or
// on first use, and the free-space answer is measured from that folder. The row functions at the
// end offer the same calls in a uniform eight-argument form.
title_state g_title;

namespace {

// Cuts by bytes to the smaller of max_chars and cap - 1, so the terminator always fits; src must
// not be null.
void keep(char* dst, std::size_t cap, std::size_t max_chars, const char* src) {
  const std::size_t n = std::min(std::strlen(src), std::min(max_chars, cap - 1));
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

void cellgame_reset() {
  // Also clears content_settled, so the next game_content_root call consults the environment
  // again.
  g_title = title_state{};
  std::snprintf(g_title.title_id, sizeof g_title.title_id, "%s", "BLES00000");
  std::snprintf(g_title.title, sizeof g_title.title, "%s", "Unknown Title");
  std::snprintf(g_title.version, sizeof g_title.version, "%s", "01.00");
  std::snprintf(g_title.system_ver, sizeof g_title.system_ver, "%s", "00.0000");
  std::snprintf(g_title.app_ver, sizeof g_title.app_ver, "%s", "01.00");
  std::snprintf(g_title.content_root, sizeof g_title.content_root, "%s", "./gamedata/dev_hdd0/game");
  cellgame_calls_reset();
}

namespace {
struct title_defaults {
  // Runs during static initialisation; g_title is defined above it in this file, so it is set up
  // first.
  title_defaults() { cellgame_reset(); }
} g_title_defaults;
}  // namespace

void cellGame_set_title_id(const char* id) {
  if (id) keep(g_title.title_id, sizeof g_title.title_id, 63, id);
}
void cellGame_set_title(const char* title) {
  if (title) keep(g_title.title, sizeof g_title.title, 255, title);
}
// The pointer leads into g_title, so a later set or reset changes the text a caller still holds.
const char* cellGame_get_title() { return g_title.title; }
void cellGame_set_content_path(const char* root) {
  if (root == nullptr) return;
  keep(g_title.content_root, sizeof g_title.content_root, sizeof g_title.content_root - 1, root);
  // From here game_content_root returns this root and no longer looks at PS3_HDD0_ROOT or the
  // file-system root.
  g_title.content_settled = true;
}
const char* cellGame_get_title_id() { return g_title.title_id; }
const char* cellGame_get_hdd_title_id() { return g_title.hdd_game && g_title.title_id[0] ? g_title.title_id : nullptr; }
u32 cellGame_type() { return g_title.hdd_game ? 2 : 1; }
const char* cellGame_app_ver() { return g_title.app_ver; }

void cellGame_init_from_paramsfo(const char* path) {
  const char* p = path ? path : "";
  char v[PSF_VALUE_MAX + 1];
  if (psf_read_value(p, "TITLE_ID", v) == 0 && v[0]) {
    cellGame_set_title_id(v);
    std::printf("[cellGame] title id from PARAM.SFO ('%s'): '%s'\n", p, g_title.title_id);
  } else {
    std::printf("[cellGame] PARAM.SFO not read ('%s'); keeping title id '%s'\n", p, g_title.title_id);
  }
  if (psf_read_value(p, "CATEGORY", v) == 0) {
    // Any other category leaves the game type as it was.
    if (std::strcmp(v, "HG") == 0) g_title.hdd_game = true;
    else if (std::strcmp(v, "DG") == 0) g_title.hdd_game = false;
    std::printf("[cellGame] CATEGORY '%s' -> game type %u\n", v, cellGame_type());
  }
  // For this and the fields below, a missing or empty value keeps what is already stored.
  if (psf_read_value(p, "TITLE", v) == 0 && v[0]) cellGame_set_title(v);
  if (psf_read_value(p, "VERSION", v) == 0 && v[0]) keep(g_title.version, sizeof g_title.version, 15, v);
  if (psf_read_value(p, "PS3_SYSTEM_VER", v) == 0 && v[0]) keep(g_title.system_ver, sizeof g_title.system_ver, 15, v);
  if (psf_read_value(p, "APP_VER", v) == 0 && v[0]) keep(g_title.app_ver, sizeof g_title.app_ver, 15, v);
}

const char* game_content_root() {
  // The first answer sticks: a file-system root chosen after this call is not picked up until a
  // reset.
  if (g_title.content_settled) return g_title.content_root;
  const char* hdd0 = host_env_get("PS3_HDD0_ROOT");
  const char* vfs = fs_vfs_root();
  // PS3_HDD0_ROOT wins, so "/data/hdd0" gives "/data/hdd0/game". Next comes a file-system root
  // other than "."; with neither, the default from cellgame_reset stays.
  if (hdd0 && hdd0[0]) fs_fmt(g_title.content_root, sizeof g_title.content_root, "%s/game", hdd0);
  else if (vfs && vfs[0] && std::strcmp(vfs, ".") != 0)
    fs_fmt(g_title.content_root, sizeof g_title.content_root, "%s/game", vfs);
  fs_replace_char(g_title.content_root, '\\', '/');
  g_title.content_settled = true;
  std::printf("[cellGame] content root (host /dev_hdd0/game): %s\n", g_title.content_root);
  return g_title.content_root;
}

u32 game_free_space_kb_of(u64 bytes) {
  // 2^41 bytes would be 2^31 KB, one past the largest positive signed 32-bit value, so larger
  // sizes are held at 0x7FFFFFFF.
  const u64 kb = bytes >= (u64{1} << 41) ? 0x7FFFFFFF : bytes >> 10;
  const char* raw = host_env_get("PS3_GAME_FREE_SPACE_RAW");
  // Unset, empty or starting with "0" all mean off.
  const bool report_raw = raw != nullptr && raw[0] != '\0' && raw[0] != '0';
  // From 4 GiB (0x400000 KB) up, a fixed 41942784 KB is told instead: 5 GiB free gives that
  // figure, while 3 GiB gives its real 3145728.
  if (!report_raw && kb >= 0x400000) return 0x27FFF00;
  return static_cast<u32>(kb);
}

// The content folder may not exist yet, so a missing path is retried on its parent:
// "./gamedata/dev_hdd0/game", "./gamedata/dev_hdd0", "./gamedata", then ".". Any other host
// failure, or running out of parents, answers 0.
u32 game_free_space_kb() {
  std::string dir = game_content_root();
  for (;;) {
    u64 bytes = 0;
    const host_free_result r = host_free_space(dir.c_str(), &bytes);
    if (r == HOST_FREE_OK) return game_free_space_kb_of(bytes);
    if (r != HOST_FREE_MISSING) return 0;
    // Walk up to a folder that exists: trailing separators off, then the last component.
    while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    // "C:/" has become "C:" by now; cutting further would leave the drive.
    const bool drive_root = dir.size() <= 3 && dir.size() >= 2 && dir[1] == ':';
    if (dir.empty() || dir == "." || dir == "/" || drive_root) return 0;
    const std::size_t cut = dir.find_last_of("/\\");
    // A bare relative name has the current folder as its parent, and "." ends the walk on the next
    // miss.
    if (cut == std::string::npos) dir = ".";
    else if (cut == 0) dir = "/";
    else dir.resize(cut);
  }
}

// The argument is a host pointer carried as an integer, with no guest address translation. The
// answer is 0 even when a null id was ignored.
u64 cellGame_set_title_id_row(u64 id, u64, u64, u64, u64, u64, u64, u64) {
  cellGame_set_title_id(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(id)));
  return 0;
}
u64 cellGame_set_title_row(u64 title, u64, u64, u64, u64, u64, u64, u64) {
  cellGame_set_title(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(title)));
  return 0;
}
u64 cellGame_get_title_row(u64, u64, u64, u64, u64, u64, u64, u64) {
  return reinterpret_cast<std::uintptr_t>(cellGame_get_title());
}
u64 cellGame_set_content_path_row(u64 root, u64, u64, u64, u64, u64, u64, u64) {
  cellGame_set_content_path(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(root)));
  return 0;
}
// Answers 0 whether or not the file could be read; a null path is treated as an empty one.
u64 cellGame_init_from_paramsfo_row(u64 path, u64, u64, u64, u64, u64, u64, u64) {
  cellGame_init_from_paramsfo(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(path)));
  return 0;
}
u64 cellGame_get_title_id_row(u64, u64, u64, u64, u64, u64, u64, u64) {
  return reinterpret_cast<std::uintptr_t>(cellGame_get_title_id());
}
// Answers 0, the null pointer, unless the category made this a hard-disk game.
u64 cellGame_get_hdd_title_id_row(u64, u64, u64, u64, u64, u64, u64, u64) {
  return reinterpret_cast<std::uintptr_t>(cellGame_get_hdd_title_id());
}
