// Game-data staging at start-up: the game's HDD folder (hdd_game_dir) gets copies of
// the disc's PARAM.SFO, icons, sound and two data files, and loses half-finished
// installs of the data files the game writes itself. Each copy goes to "<dest>.tmp"
// first and is moved over the destination only when complete, so a failed copy
// leaves the old file as it was and no temporary file behind.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fs/fs_host.h"
#include "fs/fs_internal.h"
#include "fs/game_data.h"
#include "host/host.h"

namespace {

struct staging_row {
  const char* name;  // relative to the disc's PS3_GAME folder
  bool exact_size;   // replaced when its size differs (else only when missing or empty)
};

constexpr staging_row staging_list[] = {
    {"PARAM.SFO", false},
    {"ICON0.PNG", false},
    {"ICON1.PAM", false},
    {"PIC1.PNG", false},
    {"SND0.AT3", false},
    {"USRDIR/SPECIALWAD.SDAT", true},
    {"USRDIR/SPECIALWADHDR.SDAT", true},
};

// Data files the game installs itself; each has a header file named like it + ".HDR".
constexpr const char* k_installed[] = {"USRDIR/VelmoraPS3_GD.WAD", "USRDIR/VelmoraPS3_EXT.WAD"};

char g_hdd_game_dir[FS_HOST_PATH_MAX];

// Where staging reads the disc: the mounted image, or a folder holding PS3_GAME.
struct stage_source {
  bool from_iso;
  std::string folder;
};

long long boot_file_size(const std::string& path) {
  fs_host_stat st;
  if (path.empty() || !fs_stat_path(path.c_str(), &st) || st.is_dir) return -1;
  return static_cast<long long>(st.size);
}

std::string iso_name(const char* name) { return std::string("/dev_bdvd/PS3_GAME/") + name; }
std::string folder_name(const stage_source& s, const char* name) { return s.folder + "/PS3_GAME/" + name; }

long long boot_source_file_size(const stage_source& s, const char* name) {
  if (s.from_iso) {
    u64 size = 0;
    int is_dir = 0;
    if (iso_vfs_stat(iso_name(name).c_str(), &size, &is_dir) != 0 || is_dir) return -1;
    return static_cast<long long>(size);
  }
  if (s.folder.empty()) return -1;
  return boot_file_size(folder_name(s, name));
}

std::string dest_of(const char* name) { return std::string(hdd_game_dir()) + "/" + name; }

void clean_incomplete(const stage_source& s) {
  for (const char* data : k_installed) {
    const std::string header = std::string(data) + ".HDR";
    const long long d = boot_file_size(dest_of(data));
    const long long h = boot_file_size(dest_of(header.c_str()));
    if (d == -1 && h == -1) continue;
    const long long ds = boot_source_file_size(s, data);
    const long long hs = boot_source_file_size(s, header.c_str());
    const bool incomplete = (d == -1 && h != -1) || (d != -1 && h == -1 && hs > 0) || (d != -1 && ds > 0 && d != ds) ||
                            (h != -1 && hs > 0 && h != hs);
    if (!incomplete) continue;
    std::printf("[boot] cleaning incomplete Game Data install (%s: disk=%lld src=%lld)\n", data, d, ds);
    if (d != -1) fs_unlink_path(dest_of(data).c_str());
    if (h != -1) fs_unlink_path(dest_of(header.c_str()).c_str());
  }
}

// Copies S bytes of the image's file into out; the bytes copied (short on failure).
long long copy_from_iso(const char* name, long long size, std::FILE* out, u8* buf) {
  const int f = iso_vfs_open(iso_name(name).c_str());
  if (f <= 0) return -1;
  long long done = 0;
  while (done < size) {
    const u64 piece = static_cast<u64>(size - done) < GAME_STAGE_PIECE ? static_cast<u64>(size - done) : GAME_STAGE_PIECE;
    const i64 got = iso_vfs_read(f, static_cast<u64>(done), buf, piece);
    if (got <= 0) break;
    if (std::fwrite(buf, 1, static_cast<std::size_t>(got), out) != static_cast<std::size_t>(got)) break;
    done += got;
  }
  iso_vfs_close(f);
  return done;
}

// Copies the folder's file into out until a short piece; the bytes copied, -1 on failure.
long long copy_from_folder(const std::string& path, std::FILE* out, u8* buf) {
  std::FILE* in = fs_stream_open_read(path.c_str());
  if (in == nullptr) return -1;
  long long done = 0;
  for (;;) {
    const std::size_t got = std::fread(buf, 1, GAME_STAGE_PIECE, in);
    if (std::fwrite(buf, 1, got, out) != got) {
      done = -1;
      break;
    }
    done += static_cast<long long>(got);
    if (got < GAME_STAGE_PIECE) {
      if (std::ferror(in)) done = -1;
      break;
    }
  }
  std::fclose(in);
  return done;
}

void stage_row(const stage_source& s, const staging_row& row) {
  const long long size = boot_source_file_size(s, row.name);
  if (size <= 0) return;
  const std::string dest = dest_of(row.name);
  const long long have = boot_file_size(dest);
  if (row.exact_size ? have == size : have > 0) return;
  const std::string tmp = dest + ".tmp";
  std::unique_ptr<u8[]> buf(new (std::nothrow) u8[GAME_STAGE_PIECE]);
  fs_open_error err = FS_OPEN_OK;
  std::FILE* out = buf ? fs_stream_open(tmp.c_str(), 0x241, "wb", &err) : nullptr;
  if (out == nullptr) {
    std::fprintf(stderr, "[boot] WARNING: failed to stage Game Data '%s'\n", row.name);
    return;
  }
  const long long copied = s.from_iso ? copy_from_iso(row.name, size, out, buf.get())
                                      : copy_from_folder(folder_name(s, row.name), out, buf.get());
  const bool flushed = std::fflush(out) == 0;
  const bool closed = std::fclose(out) == 0;
  if (copied == size && flushed && closed && host_file_move(tmp.c_str(), dest.c_str())) {
    std::printf("[boot] staged Game Data '%s' (%lld bytes)\n", row.name, size);
    return;
  }
  fs_unlink_path(tmp.c_str());
  std::fprintf(stderr, "[boot] WARNING: failed to stage Game Data '%s'\n", row.name);
}

}  // namespace

const char* hdd_game_dir() {
  const char* hdd0 = host_env_get("PS3_HDD0_ROOT");
  if (hdd0 != nullptr && hdd0[0] != '\0') {
    fs_fmt(g_hdd_game_dir, sizeof g_hdd_game_dir, "%s/game/%s", hdd0, GAME_STAGE_FOLDER);
  } else {
    fs_fmt(g_hdd_game_dir, sizeof g_hdd_game_dir, "vfs%cdev_hdd0/game/%s", HOST_PATH_SEP, GAME_STAGE_FOLDER);
  }
  return g_hdd_game_dir;
}

void game_data_staging(bool from_iso, const char* source) {
  const stage_source s{from_iso, (!from_iso && source) ? source : ""};
  if (!from_iso && s.folder.empty()) return;
  host_mkdirs((std::string(hdd_game_dir()) + "/USRDIR").c_str());
  clean_incomplete(s);
  for (const staging_row& row : staging_list) stage_row(s, row);
}
