// The file systems: guest paths and mount points, the ISO 9660 reader, and the
// firmware file calls (cellFs) with their descriptor table, which the file-system
// system calls share.
#pragma once
#include <cstdio>

#include "fs/fs_limits.h"
#include "guest_program.h"

// ---- Seams ----------------------------------------------------------------------------
// What the file calls ask of the game-identity and system-call side. Every slot may be
// null until that side is built; each says what null means.
struct fs_hooks {
  // The title id when the game's PARAM.SFO category is "HG", else null (the first
  // fix-up rule). Null slot: no title id.
  const char* (*hdd_title_id)();
  // True when the file-system system calls hold descriptor fd (3-258). Null slot: none held.
  bool (*sys_fs_fd_in_use)(i32 fd);
  // The file-system root start-up chose (boot_vfs_root), read on every translation
  // since start-up sets it after the first file calls may have run. Null slot: ".".
  const char* (*vfs_root)();
};
extern fs_hooks g_fs_hooks;

// ---- Guest paths ------------------------------------------------------------------------
// Every translator normalises the guest path first: components split at "/" and "\\",
// "." dropped, ".." removing only a component after the device root; ":" and the
// host's device names (CON, NUL, AUX, COM1 ...) refused inside components. A refused
// path answers false (or -1) with an empty output and touches no host file.
bool fs_guest_path_normalize(const char* guest, char* out, std::size_t size);

// The file-system root: g_fs_hooks.vfs_root's answer, "." without one.
const char* fs_vfs_root();

// Translator of the firmware file calls: out holds FS_HOST_PATH_MAX bytes. False for
// a refused path.
bool fs_host_path(char* out, const char* guest);
// Translator of the file-system system calls (host separators). False when refused.
bool sys_fs_host_path(const char* guest, char* out, std::size_t size);
// The mount table: 0, or -1 (null pointer, size 0, no row matches, refused, too long).
int cellfs_translate_path(const char* guest, char* out, std::size_t size);
int cellfs_resolve_path(const char* guest, char* out, std::size_t size);
void cellfs_add_path_mapping(const char* guest_prefix, const char* host_folder);
void cellfs_set_root_path(const char* folder);
// Rewrites a host path that does not exist into another layout of an extracted disc.
void vfs_fix_game_path(char* path, std::size_t size);
// The value of an environment variable, cached for the life of the process (names of
// FS_ENV_NAME_MAX characters or more are read afresh); null when unset.
const char* fs_getenv_cached(const char* name);
// The first folder of a ";"-separated list under which `rest` exists ("%.*s/%s"),
// else the first non-empty folder joined with rest.
void host_path_search(char* out, std::size_t size, const char* folders, const char* rest);
// True when the host path exists; on POSIX a path that misses is matched again
// without regard to case and rewritten in place when that finds it.
bool fs_path_exists(char* path, std::size_t size);

// Rows of the main registry under the pseudo-NIDs: host callers pass host pointers.
u64 cellfs_set_root_path_row(u64 folder, u64, u64, u64, u64, u64, u64, u64);
u64 cellfs_add_path_mapping_row(u64 prefix, u64 folder, u64, u64, u64, u64, u64, u64);
u64 cellfs_translate_path_row(u64 guest, u64 out, u64 size, u64, u64, u64, u64, u64);

// ---- ISO 9660 reader -------------------------------------------------------------------------
// Mounts PS3_ISO_PATH once: 0 when mounted, -1 otherwise (every later call answers
// the same; a racing caller waits for the first).
int iso_vfs_mount();
// Mounts `path` (start-up's ISO step); the same once-only rule.
int iso_vfs_mount_path(const char* path);
int iso_vfs_is_mounted();
int iso_vfs_stat(const char* guest, u64* size, int* is_dir);
int iso_vfs_open(const char* guest);  // 1..127, -2 directory, -1 not found or full
void iso_vfs_close(int handle);
i64 iso_vfs_size(int handle);
i64 iso_vfs_read(int handle, u64 offset, void* buffer, u64 length);
int iso_vfs_opendir(const char* guest);  // 1..63, or -1
int iso_vfs_readdir(int handle, char* name, std::size_t name_size, int* is_dir, u64* size);
void iso_vfs_closedir(int handle);
i32 iso_vfs_lookup(const char* guest);
int iso_vfs_read_sector(u32 sector, void* buffer);
// Entries of the mounted image (0 when none), and entry i's path and is_dir, for
// diagnostics and tests.
u32 iso_vfs_entry_count();
const char* iso_vfs_entry_path(u32 i);
// Unmounts and frees everything so that the next call mounts again. Tests and the
// fuzz target only: no other thread may be using the reader.
void iso_vfs_reset();

// ---- File calls ------------------------------------------------------------------------------
// Enters the 31 override handlers (start-up, after the core overrides).
void fs_register_cellfs();
// For the file-system system calls (descriptors 0-255; larger ones answer -1 / null).
std::FILE* fs_fd_file(i32 fd);
int fs_iso_read(i32 fd, void* buffer, u64 length, u64* count);
int fs_iso_seek(i32 fd, i64 offset, int whence, u64* position);
int fs_iso_size(i32 fd, u64* size);
// Enters a stream in the lowest free descriptor 3-255; the descriptor or -1.
i32 fs_alloc_fd(std::FILE* stream);
// Closes every descriptor, resets the switches and the logs. Tests only.
void fs_cellfs_reset();

// Main-form forwards of the 16 override handlers whose main rows they shadow: the 15
// of this list run their handler; cellFsChmod's main form answers 0.
#define FS_MAIN_FORWARDS(X)                                                                       \
  X(cellFsOpen) X(cellFsClose) X(cellFsRead) X(cellFsWrite) X(cellFsLseek) X(cellFsFstat)         \
  X(cellFsStat) X(cellFsFtruncate) X(cellFsGetBlockSize) X(cellFsGetFreeSize) X(cellFsOpendir)    \
  X(cellFsReaddir) X(cellFsClosedir) X(cellFsMkdir) X(cellFsUnlink)
#define FS_MAIN_DECLARE(name) u64 name##_main(u64, u64, u64, u64, u64, u64, u64, u64);
FS_MAIN_FORWARDS(FS_MAIN_DECLARE)
FS_MAIN_DECLARE(cellFsChmod)
#undef FS_MAIN_DECLARE

// The start-up seam: mounts the ISO image; true on success.
bool fs_boot_iso_mount(const char* path);
