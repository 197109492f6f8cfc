// The ISO 9660 reader: one mount of the image, its whole directory tree read into a
// table of entries (Joliet names preferred), a direct-mapped sector cache, and file
// and directory handles over the table. Lookups are case-insensitive and accept the
// console's device prefixes.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "fs/fs.h"
#include "fs/fs_host.h"
#include "fs/fs_internal.h"
#include "host/host.h"
#include "ppu/ppu_diag.h"

namespace {

// Serves the files and folders of one disc image. The first call that needs the image mounts it:
// do_mount picks a root directory from the volume descriptors and parse_dir fills a flat entry
// table. After that a lookup yields an index into the table, and an open handle stores little more
// than that index. Reads turn a byte offset into a sector through the entry's extents and copy
// from the sector cache under the lock. All state sits in g_iso until iso_vfs_reset clears it for
// another mount.
struct iso_extent {
  u32 sector;
  u32 size;
};

// Paths are relative to the image root with no leading slash, such as "PS3_GAME/PARAM.SFO". Entry
// 0 is the root and has an empty path; `parent` is an index into the same table.
struct iso_entry {
  char path[ISO_PATH_MAX];
  char name[ISO_NAME_MAX];
  u32 parent;
  u8 is_dir;
  u64 size;
  u32 extent_count;
  iso_extent extents[ISO_EXTENTS];
};

// `valid` is needed because a zeroed slot would otherwise pass for a cached sector 0.
struct iso_cache_slot {
  u32 sector;
  u32 valid;
  u8 data[ISO_SECTOR];
};

struct iso_file_row {
  u32 used;
  u32 entry;
};

// `phase` counts the "." and ".." results already given; once it reaches 2, `cursor` is the table
// index where the search for the next child resumes.
struct iso_dir_row {
  u32 used;
  u32 entry;
  u32 cursor;
  u32 phase;
};

struct iso_state {
  std::atomic<u32> mount_state{0};  // 0 not started, 1 mounting, 2 done
  // Kept apart from mount_state, which also reaches 2 when the mount fails; a failure is thus
  // remembered and not retried before a reset.
  u8 mounted = 0;
  fs_image* image = nullptr;
  iso_entry* entries = nullptr;
  u32 entry_count = 0;
  iso_cache_slot* cache = nullptr;
  iso_file_row files[ISO_FILE_HANDLES] = {};
  iso_dir_row dirs[ISO_DIR_HANDLES] = {};
  std::mutex lock;
  bool joliet = false;
  diag_budget dropped;  // the first path a full table drops is logged
  diag_budget too_deep;
};
iso_state g_iso;

u32 le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool ieq(const char* a, const char* b) {
  for (; *a && *b; a++, b++)
    if (ascii_lower(*a) != ascii_lower(*b)) return false;
  // At least one string has ended here, so the two are equal only when both have.
  return *a == *b;
}

bool istarts(const char* s, const char* prefix) {
  for (; *prefix; s++, prefix++)
    if (*s == '\0' || ascii_lower(*s) != ascii_lower(*prefix)) return false;
  return true;
}

int read_sector_raw(u32 sector, void* buffer) {
  if (g_iso.image == nullptr) return -1;
  // A short read counts as failure, so the caller gets a whole sector or an error.
  return fs_image_read(g_iso.image, static_cast<u64>(sector) * ISO_SECTOR, buffer, ISO_SECTOR) == ISO_SECTOR ? 0 : -1;
}

// The sector through the cache (lock held, or the mount's own thread); null when it
// cannot be read.
const u8* cached_sector(u32 sector) {
  // Sectors that share a remainder evict each other, so the returned pointer holds good only until
  // the next cached_sector call; callers copy from it at once.
  iso_cache_slot& slot = g_iso.cache[sector % ISO_CACHE_SLOTS];
  if (slot.valid && slot.sector == sector) return slot.data;
  // Reading into a local buffer first keeps the slot's old sector usable when the read fails.
  u8 buffer[ISO_SECTOR];
  if (read_sector_raw(sector, buffer) != 0) return nullptr;
  std::memcpy(slot.data, buffer, ISO_SECTOR);
  slot.sector = sector;
  slot.valid = 1;
  return slot.data;
}

// A record's name: UCS-2 big-endian to UTF-8 for Joliet, the bytes otherwise; cut at
// ";" (the version suffix) and to ISO_NAME_MAX - 1 bytes.
void record_name(const u8* name, u32 len, bool joliet, char* out) {
  std::size_t n = 0;
  const std::size_t max = ISO_NAME_MAX - 1;
  if (!joliet) {
    for (u32 i = 0; i < len && n < max; i++) out[n++] = static_cast<char>(name[i]);
  } else {
    for (u32 i = 0; i + 1 < len && n < max; i += 2) {
      const u32 c = (name[i] << 8) | name[i + 1];
      if (c == 0) break;
      // For example, 0x00E9 needs two bytes: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
      const std::size_t need = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
      // The loop goes on, so with two bytes left a three-byte character is skipped but an ASCII
      // one after it still fits.
      if (n + need > max) continue;  // would pass the bound: dropped
      if (need == 1) {
        out[n++] = static_cast<char>(c);
      } else if (need == 2) {
        out[n++] = static_cast<char>(0xC0 | (c >> 6));
        out[n++] = static_cast<char>(0x80 | (c & 0x3F));
      } else {
        out[n++] = static_cast<char>(0xE0 | (c >> 12));
        out[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[n++] = static_cast<char>(0x80 | (c & 0x3F));
      }
    }
  }
  out[n] = '\0';
  if (char* semi = std::strchr(out, ';')) *semi = '\0';
}

// Parses the directory of entry `dir` at `depth` (the root is 0). The extents of the
// directories from the root down to it are in `ancestors`, so an extent met again on
// that path (a cycle) is not descended into; each level's buffer is freed before its
// subdirectories are parsed.
void parse_dir(u32 dir, u32 depth, std::vector<u32>& ancestors) {
  const iso_extent ext = g_iso.entries[dir].extents[0];
  // The limit bounds the buffer allocated below. A directory refused here keeps its own entry but
  // gets no children.
  if (ext.size == 0 || ext.size > ISO_DIR_EXTENT_MAX) return;
  std::vector<u32> subdirs;
  {
    std::vector<u8> buf(ext.size);
    for (u32 off = 0; off < ext.size; off += ISO_SECTOR) {
      const u8* s = cached_sector(ext.sector + off / ISO_SECTOR);
      if (s == nullptr) return;  // this directory is abandoned
      std::memcpy(buf.data() + off, s, std::min<u32>(ISO_SECTOR, ext.size - off));
    }
    // Subdirectories are parsed only after this loop, so this directory's children lie together
    // from here to the end of the table.
    const u32 first_child = g_iso.entry_count;
    char name[ISO_NAME_MAX];
    char path[ISO_PATH_MAX];
    u32 off = 0;
    while (off < ext.size) {
      const u32 rec_len = buf[off];
      if (rec_len == 0) {
        // A zero length means the rest of the sector is padding, as records do not cross sectors;
        // with 2048-byte sectors, offset 2000 moves to 2048.
        off = (off / ISO_SECTOR + 1) * ISO_SECTOR;
        continue;
      }
      // A record has 33 fixed bytes and at least one name byte. A bad length leaves no way to find
      // the next record, so parsing stops and keeps the entries found so far.
      if (rec_len < 34 || off + rec_len > ext.size) break;
      const u8* r = buf.data() + off;
      off += rec_len;
      const u32 name_len = r[32];
      if (rec_len < 33 + name_len) continue;
      // The one-byte names 0 and 1 stand for the directory itself and its parent; iso_vfs_readdir
      // makes up "." and ".." instead.
      if (name_len == 1 && (r[33] == 0 || r[33] == 1)) continue;
      record_name(r + 33, name_len, g_iso.joliet, name);
      if (name[0] == '\0') continue;
      const bool is_dir = (r[25] & 2) != 0;
      // Numbers are stored in both byte orders with the little-endian copy first, hence le32 at
      // offsets 2 and 10.
      const u32 sector = le32(r + 2);
      const u32 length = le32(r + 10);
      if (g_iso.entries[dir].path[0]) fs_fmt(path, sizeof path, "%s/%s", g_iso.entries[dir].path, name);
      else fs_fmt(path, sizeof path, "%s", name);
      // Same name in this directory: only this directory's children can carry this path.
      iso_entry* found = nullptr;
      for (u32 i = first_child; i < g_iso.entry_count; i++) {
        if (ieq(g_iso.entries[i].path, path)) {
          found = &g_iso.entries[i];
          break;
        }
      }
      if (found == nullptr) {
        if (g_iso.entry_count >= ISO_ENTRIES) {
          if (g_iso.dropped.take(1))
            std::fprintf(stderr, "[iso_vfs] entry table full (%u entries): '%s' and later entries dropped\n",
                         ISO_ENTRIES, path);
          // Skips only this record: later ones may still add extents to files already in the
          // table.
          continue;
        }
        const u32 index = g_iso.entry_count++;
        iso_entry& e = g_iso.entries[index];
        fs_fmt(e.path, sizeof e.path, "%s", path);
        fs_fmt(e.name, sizeof e.name, "%s", name);
        e.parent = dir;
        e.is_dir = is_dir ? 1 : 0;
        e.extent_count = 1;
        e.extents[0] = {sector, length};
        e.size = length;
        if (is_dir) subdirs.push_back(index);
      } else if (!is_dir && !found->is_dir) {
        // A repeated file name is the next piece of the same file, so record order is byte order.
        // The size grows only with a stored extent, which keeps it equal to the sum of the extents
        // that iso_vfs_read walks.
        if (found->extent_count < ISO_EXTENTS) {
          found->extents[found->extent_count++] = {sector, length};
          found->size += length;
        }
      }
    }
  }
  for (u32 child : subdirs) {
    const u32 sector = g_iso.entries[child].extents[0].sector;
    bool cycle = false;
    // Directories are identified by their first sector. Only the path from the root is checked, so
    // two siblings sharing an extent are both parsed.
    for (u32 a : ancestors) cycle = cycle || a == sector;
    if (cycle) continue;
    if (depth + 1 >= ISO_DEPTH_MAX) {
      if (g_iso.too_deep.take(1))
        std::fprintf(stderr, "[iso_vfs] '%s' lies %u levels deep: its contents are skipped\n",
                     g_iso.entries[child].path, ISO_DEPTH_MAX);
      continue;
    }
    ancestors.push_back(sector);
    parse_dir(child, depth + 1, ancestors);
    // Removed again so that the next sibling is compared with its own ancestors only.
    ancestors.pop_back();
  }
}

int do_mount(const char* path) {
  if (path == nullptr || path[0] == '\0') return -1;
  g_iso.image = fs_image_open(path);
  if (g_iso.image == nullptr) {
    std::fprintf(stderr, "[iso_vfs] ISO not found at '%s' (disabled)\n", path);
    return -1;
  }
  // The trailing () zeroes both arrays: the root's path starts empty and each cache slot starts
  // invalid.
  g_iso.entries = new iso_entry[ISO_ENTRIES]();
  g_iso.cache = new iso_cache_slot[ISO_CACHE_SLOTS]();
  bool have_primary = false, have_joliet = false;
  iso_extent primary{}, joliet{};
  u8 d[ISO_SECTOR];
  for (u32 s = ISO_DESC_FIRST; s <= ISO_DESC_LAST; s++) {
    // Descriptors end at the first unreadable sector, wrong identifier or type 255, the
    // terminator.
    if (read_sector_raw(s, d) != 0 || std::memcmp(d + 1, "CD001", 5) != 0 || d[0] == 255) break;
    if (d[0] == 1 && !have_primary) {
      have_primary = true;
      // The root's directory record is embedded at byte 156, with the same field offsets as in
      // parse_dir.
      primary = {le32(d + 156 + 2), le32(d + 156 + 10)};
    } else if (d[0] == 2 && !have_joliet && d[88] == 0x25 && d[89] == 0x2F &&
               (d[90] == 0x40 || d[90] == 0x43 || d[90] == 0x45)) {
      // The bytes at 88 to 90 are the escape sequences that mark UCS-2 names; a type 2 descriptor
      // without them is not taken for Joliet.
      have_joliet = true;
      joliet = {le32(d + 156 + 2), le32(d + 156 + 10)};
    }
  }
  if (!have_primary && !have_joliet) {
    std::fprintf(stderr, "[iso_vfs] Failed to parse PVD in '%s'\n", path);
    fs_image_close(g_iso.image);
    g_iso.image = nullptr;
    delete[] g_iso.entries;
    delete[] g_iso.cache;
    g_iso.entries = nullptr;
    g_iso.cache = nullptr;
    return -1;
  }
  // Must be set before parse_dir runs, which uses it to decode names.
  g_iso.joliet = have_joliet;
  iso_entry& root = g_iso.entries[0];
  root.parent = 0xFFFFFFFFu;
  root.is_dir = 1;
  root.extent_count = 1;
  root.extents[0] = have_joliet ? joliet : primary;
  root.size = root.extents[0].size;
  // The root is counted before parsing, so the first child gets index 1.
  g_iso.entry_count = 1;
  std::vector<u32> ancestors{root.extents[0].sector};
  parse_dir(0, 0, ancestors);
  g_iso.mounted = 1;
  std::fprintf(stderr, "[iso_vfs] mounted '%s' (%s, %u entries)\n", path, have_joliet ? "Joliet" : "ISO9660",
               g_iso.entry_count);
  return 0;
}

// The first caller mounts while others wait for state 2. A later caller's path is ignored, and it
// gets the result of the mount already made.
int mount_once(const char* path, bool from_env) {
  u32 expected = 0;
  if (g_iso.mount_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    const char* p = from_env ? host_env_get("PS3_ISO_PATH") : path;
    do_mount(p);
    // Pairs with the acquire loads, so a thread that sees 2 also sees the finished table.
    g_iso.mount_state.store(2, std::memory_order_release);
  } else {
    while (g_iso.mount_state.load(std::memory_order_acquire) != 2) host_sleep_ms(1);
  }
  return g_iso.mounted ? 0 : -1;
}

bool ensure_mounted() {
  if (g_iso.mount_state.load(std::memory_order_acquire) != 2) iso_vfs_mount();
  return g_iso.mounted != 0;
}

i32 find_path(const char* p) {
  for (u32 i = 0; i < g_iso.entry_count; i++)
    if (ieq(g_iso.entries[i].path, p)) return static_cast<i32>(i);
  return -1;
}

// Handles start at 1, so 0 is never a valid one and callers can treat values of 0 or less as
// failure.
const iso_entry* file_of(int handle) {
  if (handle < 1 || handle >= static_cast<int>(ISO_FILE_HANDLES) || !g_iso.files[handle].used) return nullptr;
  return &g_iso.entries[g_iso.files[handle].entry];
}

}  // namespace

int iso_vfs_mount() { return mount_once(nullptr, true); }
int iso_vfs_mount_path(const char* path) { return mount_once(path, false); }
int iso_vfs_is_mounted() { return ensure_mounted() ? 1 : 0; }

// Returns the entry's index, or -1. The path is normalised, stripped of one device prefix, and
// then tried as it stands, under PS3_GAME and under PS3_GAME/USRDIR.
i32 iso_vfs_lookup(const char* guest) {
  if (guest == nullptr || !ensure_mounted()) return -1;
  char p[ISO_LOOKUP_MAX];
  std::size_t n = 0;
  // Backslashes become slashes and runs of slashes collapse: "\dev_bdvd\\PS3_GAME/" ends up as
  // "/dev_bdvd/PS3_GAME".
  for (const char* s = guest; *s && n < ISO_LOOKUP_MAX - 1; s++) {
    const char c = *s == '\\' ? '/' : *s;
    if (c == '/' && n > 0 && p[n - 1] == '/') continue;
    p[n++] = c;
  }
  while (n > 0 && p[n - 1] == '/') n--;
  p[n] = '\0';
  if (n == 0 || ieq(p, "/dev_bdvd") || ieq(p, "/app_home") || ieq(p, "/host_root")) return 0;
  // The HDD prefix lets installed-data paths fall back to the disc:
  // "/dev_hdd0/game/KTRV52913_R/USRDIR/A.BIN" becomes "A.BIN", which the last retry finds as
  // "PS3_GAME/USRDIR/A.BIN".
  static const char* const k_prefixes[] = {"/dev_hdd0/game/KTRV52913_R/USRDIR/", "/dev_bdvd/", "/app_home/",
                                           "/host_root/", "app_home/", "dev_bdvd/"};
  const char* rest = p;
  for (const char* prefix : k_prefixes) {
    if (istarts(p, prefix)) {
      rest = p + std::strlen(prefix);
      break;
    }
  }
  while (*rest == '/') rest++;
  i32 i = find_path(rest);
  if (i >= 0) return i;
  char retry[ISO_LOOKUP_MAX + 32];
  if (!istarts(rest, "PS3_GAME/") && !ieq(rest, "PS3_GAME")) {
    fs_fmt(retry, sizeof retry, "PS3_GAME/%s", rest);
    if ((i = find_path(retry)) >= 0) return i;
    // A path already starting with USRDIR was covered by the previous retry.
    if (!istarts(rest, "USRDIR/") && !ieq(rest, "USRDIR")) {
      fs_fmt(retry, sizeof retry, "PS3_GAME/USRDIR/%s", rest);
      if ((i = find_path(retry)) >= 0) return i;
    }
  }
  return -1;
}

// Either output pointer may be null, and neither is written on failure. For a directory the size
// is the length of its own records.
int iso_vfs_stat(const char* guest, u64* size, int* is_dir) {
  const i32 i = iso_vfs_lookup(guest);
  if (i < 0) return -1;
  if (size) *size = g_iso.entries[i].size;
  if (is_dir) *is_dir = g_iso.entries[i].is_dir;
  return 0;
}

// Returns a handle from 1 up, -2 for a directory, or -1 when the path is not found or no handle is
// free.
int iso_vfs_open(const char* guest) {
  const i32 i = iso_vfs_lookup(guest);
  if (i < 0) return -1;
  if (g_iso.entries[i].is_dir) return -2;
  std::lock_guard<std::mutex> guard(g_iso.lock);
  for (u32 h = 1; h < ISO_FILE_HANDLES; h++) {
    if (!g_iso.files[h].used) {
      g_iso.files[h] = {1, static_cast<u32>(i)};
      return static_cast<int>(h);
    }
  }
  return -1;
}

void iso_vfs_close(int handle) {
  if (handle < 1 || handle >= static_cast<int>(ISO_FILE_HANDLES)) return;
  std::lock_guard<std::mutex> guard(g_iso.lock);
  g_iso.files[handle] = {};
}

i64 iso_vfs_size(int handle) {
  const iso_entry* e = file_of(handle);
  return e ? static_cast<i64>(e->size) : -1;
}

// Handles keep no position; the caller passes the offset each time. The length is cut at the end
// of the file, and an offset at or past the end returns 0.
i64 iso_vfs_read(int handle, u64 offset, void* buffer, u64 length) {
  const iso_entry* e = file_of(handle);
  if (e == nullptr) return -1;
  if (offset >= e->size) return 0;
  if (length > e->size - offset) length = e->size - offset;
  if (length == 0) return 0;
  std::lock_guard<std::mutex> guard(g_iso.lock);
  u8* out = static_cast<u8*>(buffer);
  u64 done = 0;
  while (done < length) {
    const u64 at = offset + done;
    // The extent holding `at`.
    u64 base = 0;
    const iso_extent* x = nullptr;
    // With extents of 3000 and 500 bytes, offset 3100 passes the first, so base is 3000 and in_ext
    // is 100 in the second.
    for (u32 k = 0; k < e->extent_count; k++) {
      if (at < base + e->extents[k].size) {
        x = &e->extents[k];
        break;
      }
      base += e->extents[k].size;
    }
    if (x == nullptr) break;
    const u64 in_ext = at - base;
    const u64 sector = x->sector + in_ext / ISO_SECTOR;
    if (sector > 0xFFFFFFFFull) break;
    const u8* s = cached_sector(static_cast<u32>(sector));
    // Bytes already copied are reported as a short read; -1 means that nothing was read.
    if (s == nullptr) return done ? static_cast<i64>(done) : -1;
    const u64 in_sec = in_ext % ISO_SECTOR;
    // One step stops at the end of the extent, the sector or the request, whichever comes first,
    // since the next byte may lie in another sector.
    u64 n = std::min<u64>(x->size - in_ext, ISO_SECTOR - in_sec);
    n = std::min<u64>(n, length - done);
    std::memcpy(out + done, s + in_sec, static_cast<std::size_t>(n));
    done += n;
  }
  return static_cast<i64>(done);
}

int iso_vfs_opendir(const char* guest) {
  const i32 i = iso_vfs_lookup(guest);
  if (i < 0 || !g_iso.entries[i].is_dir) return -1;
  std::lock_guard<std::mutex> guard(g_iso.lock);
  for (u32 h = 1; h < ISO_DIR_HANDLES; h++) {
    if (!g_iso.dirs[h].used) {
      g_iso.dirs[h] = {1, static_cast<u32>(i), 0, 0};
      return static_cast<int>(h);
    }
  }
  return -1;
}

// Returns 1 with an entry, 0 at the end and -1 for a bad or closed handle. The outputs may be
// null.
int iso_vfs_readdir(int handle, char* name, std::size_t name_size, int* is_dir, u64* size) {
  if (handle < 1 || handle >= static_cast<int>(ISO_DIR_HANDLES)) return -1;
  std::lock_guard<std::mutex> guard(g_iso.lock);
  iso_dir_row& d = g_iso.dirs[handle];
  if (!d.used) return -1;
  if (d.phase < 2) {
    if (name && name_size) fs_fmt(name, name_size, "%s", d.phase == 0 ? "." : "..");
    if (is_dir) *is_dir = 1;
    if (size) *size = 0;
    d.phase++;
    return 1;
  }
  for (u32 i = d.cursor; i < g_iso.entry_count; i++) {
    // Children are found by parent index, so they come in table order, which is the order of the
    // disc's records.
    if (i != 0 && g_iso.entries[i].parent == d.entry) {
      if (name && name_size) fs_fmt(name, name_size, "%s", g_iso.entries[i].name);
      if (is_dir) *is_dir = g_iso.entries[i].is_dir;
      if (size) *size = g_iso.entries[i].size;
      d.cursor = i + 1;
      return 1;
    }
  }
  d.cursor = g_iso.entry_count;
  return 0;
}

void iso_vfs_closedir(int handle) {
  if (handle < 1 || handle >= static_cast<int>(ISO_DIR_HANDLES)) return;
  std::lock_guard<std::mutex> guard(g_iso.lock);
  g_iso.dirs[handle] = {};
}

// Reads past the cache, straight from the image; the buffer must hold ISO_SECTOR bytes.
int iso_vfs_read_sector(u32 sector, void* buffer) {
  if (!ensure_mounted()) return -1;
  std::lock_guard<std::mutex> guard(g_iso.lock);
  return read_sector_raw(sector, buffer);
}

// Does not trigger a mount, unlike the lookups: it reports 0 until one has succeeded.
u32 iso_vfs_entry_count() { return g_iso.mounted ? g_iso.entry_count : 0; }
const char* iso_vfs_entry_path(u32 i) { return i < iso_vfs_entry_count() ? g_iso.entries[i].path : ""; }

// Frees the table, so paths from iso_vfs_entry_path and open handles end here.
void iso_vfs_reset() {
  std::lock_guard<std::mutex> guard(g_iso.lock);
  fs_image_close(g_iso.image);
  g_iso.image = nullptr;
  delete[] g_iso.entries;
  delete[] g_iso.cache;
  g_iso.entries = nullptr;
  g_iso.cache = nullptr;
  g_iso.entry_count = 0;
  g_iso.mounted = 0;
  g_iso.joliet = false;
  std::memset(g_iso.files, 0, sizeof g_iso.files);
  std::memset(g_iso.dirs, 0, sizeof g_iso.dirs);
  g_iso.dropped.seen.store(0);
  g_iso.too_deep.seen.store(0);
  // Stored last, so a new mount can begin only once the old state is cleared.
  g_iso.mount_state.store(0, std::memory_order_release);
}
