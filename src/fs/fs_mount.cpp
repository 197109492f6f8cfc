// The runtime mount table: 16 rows of guest prefix to host folder, five defaults added
// on first use, the longest matching prefix winning; relative folders sit under
// cellfs_root.
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "fs/fs.h"
#include "fs/fs_internal.h"
#include "host/host.h"

namespace {

// Maps guest prefixes to host folders through a fixed table shared by all callers. The first use
// fills in the defaults, and later mappings replace a row with the same prefix or take a free one.
// A lookup normalises the guest path, picks the row with the longest match, joins folder and
// remainder, and then lets the path fix-up and the host's spelling have their say. Relative
// folders are stored as given and joined with the root at lookup time, so a new root applies to
// rows that already exist.
struct cellfs_mount_row {
  char prefix[FS_MOUNT_PREFIX_MAX];
  char folder[FS_MOUNT_FOLDER_MAX];
  u32 used;
};
cellfs_mount_row cellfs_mount[FS_MOUNT_ROWS];
std::atomic<int> g_mount_defaults{0};
char cellfs_root[FS_CELLFS_ROOT_MAX] = ".";

// The first pass looks for the same prefix, so adding it again replaces the folder instead of
// using a second row. Only then is a free row sought; with all 16 in use the new prefix is dropped
// silently.
void add_row(const char* prefix, const char* folder) {
  for (cellfs_mount_row& r : cellfs_mount) {
    if (r.used && std::strcmp(r.prefix, prefix) == 0) {
      fs_fmt(r.folder, sizeof r.folder, "%s", folder);
      return;
    }
  }
  for (cellfs_mount_row& r : cellfs_mount) {
    if (!r.used) {
      fs_fmt(r.prefix, sizeof r.prefix, "%s", prefix);
      fs_fmt(r.folder, sizeof r.folder, "%s", folder);
      r.used = 1;
      return;
    }
  }
}

void ensure_defaults() {
  // The exchange lets exactly one caller see 0 and add the defaults; later calls return here.
  if (g_mount_defaults.exchange(1, std::memory_order_acq_rel) != 0) return;
  const char* vfs = host_env_get("PS3_VFS_ROOT");
  add_row("/dev_hdd0/", "gamedata/dev_hdd0/");
  add_row("/dev_bdvd/", vfs && vfs[0] ? vfs : "gamedata/dev_bdvd/");
  add_row("/dev_flash/", "gamedata/dev_flash/");
  add_row("/app_home/", "gamedata/app_home/");
  add_row("/dev_usb000/", "gamedata/dev_usb/");
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

// An absolute host folder: a leading separator, or (Windows) a drive and a separator.
bool is_absolute(const char* f) {
  if (is_sep(f[0])) return true;
  return HOST_PATH_SEP == '\\' && std::isalpha(static_cast<unsigned char>(f[0])) && f[1] == ':' && is_sep(f[2]);
}

}  // namespace

void cellfs_add_path_mapping(const char* guest_prefix, const char* host_folder) {
  if (guest_prefix == nullptr || host_folder == nullptr) return;
  // Defaults go in before the caller's row. Added later, they would overwrite a folder the caller
  // had set for a prefix such as "/dev_hdd0/".
  ensure_defaults();
  add_row(guest_prefix, host_folder);
}

void cellfs_set_root_path(const char* folder) {
  if (folder == nullptr) return;
  fs_fmt(cellfs_root, sizeof cellfs_root, "%s", folder);
}

int cellfs_translate_path(const char* guest, char* out, std::size_t size) { return cellfs_resolve_path(guest, out, size); }

// Returns 0 with the host path in `out`, or -1. The file need not exist, so a path about to be
// created resolves too. Once the arguments pass the null and size checks, every failure leaves
// `out` empty.
int cellfs_resolve_path(const char* guest, char* out, std::size_t size) {
  ensure_defaults();
  if (guest == nullptr || out == nullptr || size == 0) return -1;
  out[0] = '\0';
  char norm[FS_GUEST_PATH_MAX];
  if (!fs_guest_path_normalize(guest, norm, sizeof norm)) return -1;
  const cellfs_mount_row* best = nullptr;
  std::size_t best_len = 0;
  const char* rest = nullptr;
  for (const cellfs_mount_row& r : cellfs_mount) {
    if (!r.used) continue;
    const std::size_t n = std::strlen(r.prefix);
    std::size_t matched = 0;
    const char* r_rest = nullptr;
    // For "/dev_hdd0/game/x" the prefix "/dev_hdd0/" matches 10 characters and leaves "game/x".
    if (std::strncmp(norm, r.prefix, n) == 0) {
      matched = n, r_rest = norm + n;
    } else if (n > 1 && r.prefix[n - 1] == '/' && std::strncmp(norm, r.prefix, n - 1) == 0 && norm[n - 1] == '\0') {
      // The device named without its final slash also matches: "/dev_hdd0" fits the first 9
      // characters and leaves an empty remainder.
      matched = n - 1, r_rest = norm + n - 1;
    } else {
      continue;
    }
    // Only a strictly longer match replaces the current one, so the earlier row wins a tie.
    if (best == nullptr || matched > best_len) best = &r, best_len = matched, rest = r_rest;
  }
  if (best == nullptr) return -1;
  const char* folder = best->folder;
  const std::size_t flen = std::strlen(folder);
  // A separator is added only between a non-empty remainder and a folder that lacks one. With the
  // default root, "gamedata/dev_hdd0/" and "game/x" give "./gamedata/dev_hdd0/game/x".
  const char* sep = (rest[0] && flen > 0 && !is_sep(folder[flen - 1])) ? "/" : "";
  char path[FS_MOUNT_FOLDER_MAX + 1];
  int n = is_absolute(folder) ? std::snprintf(path, sizeof path, "%s%s%s", folder, sep, rest)
                              : std::snprintf(path, sizeof path, "%s/%s%s%s", cellfs_root, folder, sep, rest);
  // snprintf reports the full length even when it cuts, so an overlong result is refused here
  // rather than used in part.
  if (n < 0 || static_cast<std::size_t>(n) > FS_MOUNT_FOLDER_MAX - 1) return -1;
  // Trailing separators go, but never the first character nor a drive root's.
  std::size_t len = static_cast<std::size_t>(n);
  while (len > 1 && is_sep(path[len - 1])) {
    if (HOST_PATH_SEP == '\\' && len == 3 && path[1] == ':') break;
    path[--len] = '\0';
  }
  // One of these two calls changes nothing, depending on the host's separator; together they leave
  // a single kind.
  fs_replace_char(path, '/', HOST_PATH_SEP);
  fs_replace_char(path, '\\', HOST_PATH_SEP);
  vfs_fix_game_path(path, FS_FIX_PATH_MAX);
  // Called for its side effect of taking over the host's spelling; whether the file exists does
  // not alter the result.
  fs_path_exists(path, sizeof path);
  if (std::strlen(path) + 1 > size) return -1;
  std::memcpy(out, path, std::strlen(path) + 1);
  return 0;
}

void fs_mount_reset() {
  std::memset(cellfs_mount, 0, sizeof cellfs_mount);
  // The next lookup or mapping adds the defaults again and so reads PS3_VFS_ROOT afresh.
  g_mount_defaults.store(0, std::memory_order_relaxed);
  fs_fmt(cellfs_root, sizeof cellfs_root, ".");
}

u64 cellfs_set_root_path_row(u64 folder, u64, u64, u64, u64, u64, u64, u64) {
  cellfs_set_root_path(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(folder)));
  return 0;
}

u64 cellfs_add_path_mapping_row(u64 prefix, u64 folder, u64, u64, u64, u64, u64, u64) {
  cellfs_add_path_mapping(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(prefix)),
                          reinterpret_cast<const char*>(static_cast<std::uintptr_t>(folder)));
  return 0;
}

// Arguments arrive as 64-bit values and are taken as host addresses. The int result is
// sign-extended, so -1 comes back with all 64 bits set.
u64 cellfs_translate_path_row(u64 guest, u64 out, u64 size, u64, u64, u64, u64, u64) {
  return static_cast<u64>(static_cast<i64>(
      cellfs_translate_path(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(guest)),
                            reinterpret_cast<char*>(static_cast<std::uintptr_t>(out)), static_cast<std::size_t>(size))));
}
