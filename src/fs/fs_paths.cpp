// Guest paths to host paths: the normalisation every translator applies first, the
// translators of the file calls and of the system calls, the disc-layout fix-up and
// the folder-list search.
#include <atomic>
#include <cctype>
#include <cstring>
#include <string>

#include "fs/fs.h"
#include "fs/fs_host.h"
#include "fs/fs_internal.h"
#include "host/host.h"

#ifndef VELMORA_DEV_FLASH_FALLBACK
// Turns guest paths into host paths in stages. Normalisation comes first and rejects what cannot
// be mapped; then a translator picks a host folder from the device prefix and the settings, and
// finally the result is matched against the files that exist. The file calls and the system calls
// have separate translators with their own cached settings, but share the normaliser, the
// folder-list search and the disc fix-up. A missing file does not fail a translation, so callers
// can create it or report it themselves.
#define VELMORA_DEV_FLASH_FALLBACK "vfs/dev_flash"  // flash folder when PS3_DEV_FLASH is unset or empty
#endif

// Both hooks may be unset; their users test the pointer and then the returned value before relying
// on either.
fs_hooks g_fs_hooks;

const char* fs_vfs_root() {
  const char* r = g_fs_hooks.vfs_root ? g_fs_hooks.vfs_root() : nullptr;
  return r ? r : ".";
}

// ---- Normalisation ----------------------------------------------------------------------

namespace {

// A host device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$), with or
// without an extension, without regard to case and to trailing dots and blanks.
bool is_device_name(const char* c, std::size_t n) {
  // The name ends at the first dot and then loses trailing blanks: "con .txt" shrinks to "con" and
  // matches.
  std::size_t base = 0;
  while (base < n && c[base] != '.') base++;
  while (base > 0 && c[base - 1] == ' ') base--;
  // Seven characters is the longest name in the table, "CONOUT$", plus one for the terminator;
  // longer bases cannot match and are refused before the copy.
  char up[8];
  if (base == 0 || base > 7) return false;
  for (std::size_t i = 0; i < base; i++) up[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(c[i])));
  up[base] = '\0';
  static const char* const k_names[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* d : k_names)
    if (std::strcmp(up, d) == 0) return true;
  if (base == 4 && (std::memcmp(up, "COM", 3) == 0 || std::memcmp(up, "LPT", 3) == 0))
    return std::isdigit(static_cast<unsigned char>(up[3])) != 0;
  return false;
}

// Win32 strips trailing dots and blanks from names, so a component such as "..." would not name
// there what it spells. "." and ".." are dealt with before this test.
bool only_dots_and_blanks(const char* c, std::size_t n) {
  for (std::size_t i = 0; i < n; i++)
    if (c[i] != '.' && c[i] != ' ') return false;
  return true;
}

}  // namespace

// Rebuilds the path component by component: both slashes separate, runs of them collapse, "."
// vanishes and ".." removes the component before it. "/dev_hdd0//game/./a/../b" becomes
// "/dev_hdd0/game/b". Any refusal returns false with `out` empty. A relative path that cancels
// itself out, such as "a/..", succeeds with an empty result.
bool fs_guest_path_normalize(const char* guest, char* out, std::size_t size) {
  if (size == 0) return false;
  out[0] = '\0';
  if (guest == nullptr) return false;
  const bool absolute = guest[0] == '/' || guest[0] == '\\';
  // Component start offsets in `out`, so that ".." can drop the last one.
  std::size_t starts[FS_GUEST_PATH_MAX / 2 + 1];
  std::size_t depth = 0;
  std::size_t len = 0;
  if (absolute) out[len++] = '/';
  const std::size_t min_depth = absolute ? 1 : 0;  // an absolute path's first component is its device
  const char* p = guest;
  bool trailing = false;
  while (*p) {
    while (*p == '/' || *p == '\\') p++;
    if (*p == '\0') break;
    const char* c = p;
    while (*p && *p != '/' && *p != '\\') p++;
    const std::size_t n = static_cast<std::size_t>(p - c);
    // Remembers whether a separator followed the latest component, so that "/a/b/" keeps its final
    // slash while "/a/." ends as "/a".
    trailing = *p != '\0';
    if (n == 1 && c[0] == '.') continue;
    if (n == 2 && c[0] == '.' && c[1] == '.') {
      // ".." may not climb above the start of a relative path nor remove the device of an absolute
      // one: "/dev_hdd0/.." is refused.
      if (depth <= min_depth) return (out[0] = '\0', false);
      // In "/dev_hdd0/game/a" the last component was recorded at offset 14, the slash before "a",
      // so cutting there leaves "/dev_hdd0/game".
      len = starts[--depth];
      out[len] = '\0';
      continue;
    }
    // A colon could name a drive or an NTFS stream, so it is refused in each component, as are the
    // device names on every host.
    if (std::memchr(c, ':', n) || only_dots_and_blanks(c, n) || is_device_name(c, n)) return (out[0] = '\0', false);
    // The 2 reserves a separator and the terminator.
    if (depth >= sizeof starts / sizeof starts[0] || len + n + 2 > size) return (out[0] = '\0', false);
    starts[depth++] = len;  // ".." cuts back to here, the separator before the component included
    if (len > 0 && out[len - 1] != '/') out[len++] = '/';
    std::memcpy(out + len, c, n);
    len += n;
    out[len] = '\0';
  }
  // The slash is left off when only the terminator still fits.
  if (trailing && depth > 0 && len + 1 < size) out[len++] = '/';
  out[len] = '\0';
  return true;
}

// More than a test: where the host is case-sensitive, `path` may be rewritten to the spelling
// found, even when the answer is false. `size` must be the real size of the buffer.
bool fs_path_exists(char* path, std::size_t size) {
  if (path == nullptr || path[0] == '\0') return false;
  return fs_stat_path(path, nullptr) || fs_match_case(path, size);
}

// ---- Fix-up of disc layouts ---------------------------------------------------------------

void vfs_fix_game_path(char* path, std::size_t size) {
  if (path == nullptr || size == 0 || path[0] == '\0' || fs_path_exists(path, size)) return;
  char cand[FS_FIX_PATH_MAX];
  const std::size_t plen = std::strlen(path);
  auto take_if_exists = [&]() {
    // The candidate may be respelled by this check before it is copied back, so `path` receives
    // the host's spelling.
    if (!fs_path_exists(cand, sizeof cand)) return false;
    fs_fmt(path, size, "%s", cand);
    return true;
  };
  // 1: a hard-disk game folder "/game/<title>/x" holds the disc's PS3_GAME/x.
  const char* title = g_fs_hooks.hdd_title_id ? g_fs_hooks.hdd_title_id() : nullptr;
  if (title != nullptr) {
    char pat[FS_TITLE_PATTERN_MAX];
    int n = std::snprintf(pat, sizeof pat, "/game/%s/", title);
    // A title too long for the pattern buffer skips this rule, as a cut pattern could match the
    // wrong folder.
    if (n > 0 && static_cast<std::size_t>(n) < sizeof pat) {
      const char* m = std::strstr(path, pat);
      if (m == nullptr) {
        std::snprintf(pat, sizeof pat, "%cgame%c%s%c", HOST_PATH_SEP, HOST_PATH_SEP, title, HOST_PATH_SEP);
        m = std::strstr(path, pat);
      }
      if (m != nullptr) {
        const std::size_t before = static_cast<std::size_t>(m - path);
        const char* after = m + std::strlen(pat);
        // 10 is the length of "/PS3_GAME/", and the limit leaves a byte for the terminator. For
        // title T, "./vfs/game/T/USRDIR/x" has 5 characters before the match and becomes
        // "./vfs/PS3_GAME/USRDIR/x".
        if (before + std::strlen(after) + 10 <= FS_FIX_PATH_MAX - 1) {
          std::memcpy(cand, path, before);
          std::snprintf(cand + before, sizeof cand - before, "/PS3_GAME/%s", after);
          fs_replace_char(cand, '/', HOST_PATH_SEP);
          if (take_if_exists()) return;
        }
      }
    }
  }
  // 2: a disc folder without its PS3_GAME level.
  if (const char* m = std::strstr(path, "/PS3_GAME/")) {
    const std::size_t before = static_cast<std::size_t>(m - path);
    if (before > FS_FIX_PATH_MAX - 2) return;
    std::memcpy(cand, path, before);
    // Skips the 10 characters of "/PS3_GAME/": "/d/PS3_GAME/USRDIR/x" is tried as "/d/USRDIR/x".
    std::snprintf(cand + before, sizeof cand - before, "/%s", m + 10);
    take_if_exists();
    // Ends here even without a hit, as rule 3 would insert a second PS3_GAME level.
    return;
  }
  // 3: a disc folder whose USRDIR sits under PS3_GAME.
  const char sep_usrdir[] = {HOST_PATH_SEP, 'U', 'S', 'R', 'D', 'I', 'R', HOST_PATH_SEP, '\0'};
  const char* m = std::strstr(path, "/USRDIR/");
  if (m == nullptr) m = std::strstr(path, sep_usrdir);
  if (m != nullptr) {
    const std::size_t before = static_cast<std::size_t>(m - path);
    if (before + (plen - before) + 10 <= FS_FIX_PATH_MAX - 1) {
      std::memcpy(cand, path, before);
      // The match keeps its leading separator, so "/d/USRDIR/x" is tried as
      // "/d/PS3_GAME/USRDIR/x".
      std::snprintf(cand + before, sizeof cand - before, "/PS3_GAME%s", m);
      fs_replace_char(cand, '/', HOST_PATH_SEP);
      take_if_exists();
    }
  }
}

// ---- Folder lists ---------------------------------------------------------------------------

void host_path_search(char* out, std::size_t size, const char* folders, const char* rest) {
  if (size == 0) return;
  out[0] = '\0';
  if (folders == nullptr) folders = "";
  if (rest == nullptr) rest = "";
  const char* first = nullptr;
  int first_len = 0;
  for (const char* p = folders; *p;) {
    const char* e = std::strchr(p, ';');
    const int n = static_cast<int>(e ? e - p : static_cast<long>(std::strlen(p)));
    if (n > 0) {
      if (first == nullptr) first = p, first_len = n;
      fs_fmt(out, size, "%.*s/%s", n, p, rest);
      if (fs_path_exists(out, size)) return;
    }
    if (e == nullptr) break;
    p = e + 1;
  }
  // Nothing matched, and `out` holds the last attempt; it is rebuilt from the first folder, which
  // makes that one the target for files yet to be made.
  if (first) fs_fmt(out, size, "%.*s/%s", first_len, first, rest);
  else out[0] = '\0';
}

// ---- fs_host_path: the firmware file calls --------------------------------------------------

namespace {

// The pointers are written before `ready` is stored with release and read after it is loaded with
// acquire, so a caller that sees 1 also sees them.
struct fs_path_settings {
  std::atomic<int> ready{0};
  const char* hdd0;
  const char* hdd1;
};
fs_path_settings g_fs_settings;

// Each prefix ends in a slash. fs_host_path relies on that to match a bare device name one
// character short, and it keeps "/dev_usb/" from matching "/dev_usb000/".
const char* const k_device_prefixes[] = {"/dev_bdvd/", "/app_home/", "/dev_hdd0/", "/dev_hdd1/",
                                         "/dev_flash/", "/host_root/", "/dev_usb000/", "/dev_usb/"};

bool is_dev_null(const char* guest) { return std::strcmp(guest, "/dev/null") == 0 || std::strcmp(guest, "dev/null") == 0; }

}  // namespace

// `out` must hold FS_HOST_PATH_MAX bytes, as no size is passed. False means a null or refused
// guest path, not a missing file.
bool fs_host_path(char* out, const char* guest) {
  const std::size_t size = FS_HOST_PATH_MAX;
  out[0] = '\0';
  if (guest == nullptr) return false;
  // Tested on the raw text before anything else, because the general rule would place it under the
  // root folder as an ordinary file.
  if (is_dev_null(guest)) {
    fs_fmt(out, size, "%s", FS_NULL_DEVICE);
    return true;
  }
  char norm[FS_GUEST_PATH_MAX];
  if (!fs_guest_path_normalize(guest, norm, sizeof norm)) return false;
  if (g_fs_settings.ready.load(std::memory_order_acquire) == 0) {
    g_fs_settings.hdd0 = fs_getenv_cached("PS3_HDD0_ROOT");
    g_fs_settings.hdd1 = fs_getenv_cached("PS3_HDD1_ROOT");
    g_fs_settings.ready.store(1, std::memory_order_release);
  }
  const char* hdd0 = g_fs_settings.hdd0;
  const char* hdd1 = g_fs_settings.hdd1;
  if (hdd0 != nullptr && fs_starts_with(norm, "/dev_hdd0/")) {
    // 10 skips "/dev_hdd0/": with PS3_HDD0_ROOT set to "/h", "/dev_hdd0/game/x" becomes
    // "/h/game/x".
    fs_fmt(out, size, "%s/%s", hdd0, norm + 10);
    fs_replace_char(out, '\\', '/');
  } else if (hdd1 != nullptr && hdd1[0] && fs_starts_with(norm, "/dev_hdd1/")) {
    fs_fmt(out, size, "%s/%s", hdd1, norm + 10);
    fs_replace_char(out, '\\', '/');
  } else if (fs_starts_with(norm, "/dev_flash/")) {
    const char* flash = fs_getenv_cached("PS3_DEV_FLASH");
    // The variable may list several folders separated by ';'. 11 skips "/dev_flash/".
    host_path_search(out, size, flash && flash[0] ? flash : VELMORA_DEV_FLASH_FALLBACK, norm + 11);
    fs_replace_char(out, '\\', '/');
  } else {
    const char* rest = nullptr;
    for (const char* prefix : k_device_prefixes) {
      const std::size_t n = std::strlen(prefix);
      if (std::strncmp(norm, prefix, n) == 0) {
        rest = norm + n;
        break;
      }
      if (std::strncmp(norm, prefix, n - 1) == 0 && norm[n - 1] == '\0') {
        rest = "";
        break;
      }
    }
    if (rest == nullptr) rest = norm[0] == '/' ? norm + 1 : norm;
    fs_fmt(out, size, "%s/%s", fs_vfs_root(), rest);
    fs_replace_char(out, '\\', '/');
    vfs_fix_game_path(out, size);
    // Returns without the check below, since vfs_fix_game_path has already looked the path up and
    // corrected its spelling.
    return true;
  }
  fs_path_exists(out, size);  // spelling of the host's names (POSIX)
  return true;
}

// ---- sys_fs_host_path: the file-system system calls ----------------------------------------

namespace {

char g_sys_fs_root[FS_SYS_ROOT_MAX] = ".";

// The strings own copies of the values, and the pointers refer into them, so each pointer is taken
// only after its string has been assigned.
struct sys_path_settings {
  std::atomic<int> ready{0};
  std::string store[3];    // PS3_HDD0_ROOT, PS3_HDD1_ROOT, PS3_DEV_FLASH as read
  const char* hdd0;        // store[0] or null when unset, and so on
  const char* hdd1;
  const char* flash;
};
sys_path_settings g_sys_settings;

void to_host_seps(char* s) { fs_replace_char(s, '/', HOST_PATH_SEP); }

}  // namespace

// Differs from fs_host_path in that it uses the host's separator, honours PS3_USRDIR_BASE and
// tries extra USRDIR locations. With PS3_DEV_FLASH unset, flash paths take the general route and
// not the built-in folder.
bool sys_fs_host_path(const char* guest, char* out, std::size_t size) {
  if (size == 0) return false;
  out[0] = '\0';
  if (guest == nullptr) return false;
  if (is_dev_null(guest)) {
    fs_fmt(out, size, "%s", FS_NULL_DEVICE);
    return true;
  }
  char norm[FS_GUEST_PATH_MAX];
  if (!fs_guest_path_normalize(guest, norm, sizeof norm)) return false;
  // While the root is still ".", each call looks at the variable again; once a value is taken it
  // stays until fs_paths_reset.
  if (std::strcmp(g_sys_fs_root, ".") == 0) {
    const char* v = host_env_get("PS3_VFS_ROOT");
    if (v && v[0]) fs_fmt(g_sys_fs_root, sizeof g_sys_fs_root, "%s", v);
  }
  if (g_sys_settings.ready.load(std::memory_order_acquire) == 0) {
    auto keep = [](int i, const char* name) -> const char* {
      const char* v = host_env_get(name);
      g_sys_settings.store[i] = v ? v : "";
      return v ? g_sys_settings.store[i].c_str() : nullptr;
    };
    g_sys_settings.hdd0 = keep(0, "PS3_HDD0_ROOT");
    g_sys_settings.hdd1 = keep(1, "PS3_HDD1_ROOT");
    g_sys_settings.flash = keep(2, "PS3_DEV_FLASH");
    g_sys_settings.ready.store(1, std::memory_order_release);
  }
  const sys_path_settings& st = g_sys_settings;
  bool direct = true;
  if (st.hdd0 != nullptr && fs_starts_with(norm, "/dev_hdd0/")) {
    fs_fmt(out, size, "%s/%s", st.hdd0, norm + 10);
  } else if (st.hdd1 != nullptr && st.hdd1[0] && fs_starts_with(norm, "/dev_hdd1/")) {
    fs_fmt(out, size, "%s/%s", st.hdd1, norm + 10);
  } else if (st.flash != nullptr && st.flash[0] && fs_starts_with(norm, "/dev_flash/")) {
    host_path_search(out, size, st.flash, norm + 11);
  } else {
    direct = false;
  }
  if (direct) {
    to_host_seps(out);
    fs_path_exists(out, size);
    return true;
  }
  const char* rest = nullptr;
  // Everything before the first "USRDIR/" is dropped: "/dev_bdvd/PS3_GAME/USRDIR/a.bin" becomes
  // "USRDIR/a.bin" under the base folder, or under the root when no base is set.
  if (const char* u = std::strstr(norm, "USRDIR/")) {
    const char* base = host_env_get("PS3_USRDIR_BASE");
    if (base && base[0]) {
      fs_fmt(out, size, "%s/%s", base, u);
      to_host_seps(out);
      fs_path_exists(out, size);
      return true;
    }
    rest = u;
  } else {
    for (const char* prefix : k_device_prefixes) {
      if (fs_starts_with(norm, prefix)) {
        rest = norm + std::strlen(prefix);
        break;
      }
    }
    if (rest == nullptr) {
      const char* a = std::strstr(norm, "app_home/");
      // "app_home/" counts anywhere in the path, and 9 skips it. Otherwise the leading slash goes,
      // so that the join does not double it.
      rest = a ? a + 9 : (norm[0] == '/' ? norm + 1 : norm);
    }
  }
  fs_fmt(out, size, "%s/%s", g_sys_fs_root, rest);
  to_host_seps(out);
  if (!fs_path_exists(out, size)) {
    char cand[FS_SYS_PATH_MAX];
    bool found = false;
    if (const char* u = std::strstr(norm, "/USRDIR/")) {
      // 8 skips "/USRDIR/", so "a.bin" from the example above is sought in "extracted/USRDIR"
      // under the root.
      fs_fmt(cand, sizeof cand, "%s/extracted/USRDIR/%s", g_sys_fs_root, u + 8);
      to_host_seps(cand);
      if (fs_path_exists(cand, sizeof cand)) fs_fmt(out, size, "%s", cand), found = true;
    }
    if (!found) {
      // Serves paths given without the USRDIR level: "/app_home/a.bin" is tried as "USRDIR/a.bin"
      // under the root. If this misses too, `out` keeps the plain form.
      fs_fmt(cand, sizeof cand, "%s/USRDIR/%s", g_sys_fs_root, rest);
      to_host_seps(cand);
      if (fs_path_exists(cand, sizeof cand)) fs_fmt(out, size, "%s", cand);
    }
  }
  vfs_fix_game_path(out, size);
  return true;
}

// Clearing the flags makes the next call of each translator fetch its settings again. fs_host_path
// does so through fs_getenv_cached, whose cache is reset separately.
void fs_paths_reset() {
  g_fs_settings.ready.store(0, std::memory_order_relaxed);
  g_sys_settings.ready.store(0, std::memory_order_relaxed);
  std::snprintf(g_sys_fs_root, sizeof g_sys_fs_root, ".");
}
