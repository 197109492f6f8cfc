// What the file systems need of the host beyond src/host: positioned reads of an
// image file, directory searches, buffered streams without newline translation, file
// status with times, deletion with its error, and (POSIX) names matched without regard
// to case as the Windows host matches them. fs_host_posix.cpp and fs_host_win32.cpp
// implement it; paths are UTF-8.
#pragma once
#include <cstdio>

#include "guest_types.h"

// The null device that "/dev/null" names.
extern const char* const FS_NULL_DEVICE;

// ---- Image files: positioned reads ------------------------------------------------------
struct fs_image;  // opaque
// Opens an existing file for reading, sharing read and write, with the random-access
// hint. Null when it cannot be opened.
fs_image* fs_image_open(const char* path);
void fs_image_close(fs_image* f);  // null is ignored
// Reads up to `size` bytes at `offset`; the count read, -1 on a host error.
i64 fs_image_read(fs_image* f, u64 offset, void* buffer, u32 size);

// ---- Status -----------------------------------------------------------------------------
struct fs_host_stat {
  bool is_dir;
  u64 size;
  u64 atime, mtime, ctime;  // seconds since 1970
  u32 perm;                 // the low 9 permission bits
};
bool fs_stat_path(const char* path, fs_host_stat* out);

// ---- Names without regard to case --------------------------------------------------------
// POSIX: when `path` does not exist, rewrites its leading components to the spelling
// found on the host, matching each without regard to case, as far as they match.
// Windows: nothing to do. True when the path exists afterwards.
bool fs_match_case(char* path, std::size_t size);

// ---- Directory searches -------------------------------------------------------------------
struct fs_dir_search;  // opaque
struct fs_dir_found {
  char name[260];
  bool is_dir;  // the host's directory attribute
};
// Starts a search of the folder `dir`; the first result goes to *first. Null when the
// folder cannot be searched (missing, not a folder, empty).
fs_dir_search* fs_dir_first(const char* dir, fs_dir_found* first);
// The next result; false at the end.
bool fs_dir_next(fs_dir_search* s, fs_dir_found* out);
void fs_dir_end(fs_dir_search* s);  // null is ignored

// ---- Streams ----------------------------------------------------------------------------
// FS_OPEN_STREAM: the file opened but could not be made a stream (and was closed).
enum fs_open_error { FS_OPEN_OK = 0, FS_OPEN_MISSING, FS_OPEN_EXISTS, FS_OPEN_IS_DIR, FS_OPEN_DENIED, FS_OPEN_OTHER, FS_OPEN_STREAM };
// Opens a file with the guest's flags (access flags & 3, create 0x40, exclusive 0x80,
// truncate 0x200, append 0x400), permission 0666, no newline translation, and makes it
// a buffered stream with `mode`. Null and *err on failure.
std::FILE* fs_stream_open(const char* path, u32 flags, const char* mode, fs_open_error* err);
// Read-only stream without newline translation. Null on failure.
std::FILE* fs_stream_open_read(const char* path);
void fs_stream_lock(std::FILE* f);
void fs_stream_unlock(std::FILE* f);
// 64-bit seek (whence 0, 1, 2) and position; false or -1 on failure.
bool fs_stream_seek(std::FILE* f, i64 offset, int whence);
i64 fs_stream_tell(std::FILE* f);
// Sets the size of the stream's file (flushed first); false on failure.
bool fs_stream_truncate(std::FILE* f, u64 size);
// Status of the open file; false when the host cannot report it.
bool fs_stream_stat(std::FILE* f, fs_host_stat* out);

// ---- Changes ------------------------------------------------------------------------------
enum fs_unlink_error { FS_UNLINK_OK = 0, FS_UNLINK_PERM, FS_UNLINK_MISSING, FS_UNLINK_DENIED, FS_UNLINK_BUSY,
                       FS_UNLINK_NOT_DIR, FS_UNLINK_IS_DIR, FS_UNLINK_OTHER };
fs_unlink_error fs_unlink_path(const char* path);
// Removes an empty folder. FS_UNLINK_NOT_EMPTY: the folder holds entries (the host's
// not-empty or already-exists error).
enum fs_rmdir_error { FS_RMDIR_OK = 0, FS_RMDIR_MISSING, FS_RMDIR_NOT_DIR, FS_RMDIR_NOT_EMPTY, FS_RMDIR_OTHER };
fs_rmdir_error fs_rmdir_path(const char* path);
// Sets the file's size to `size` bytes (opened for writing, sharing read, write and
// delete). False when it cannot be opened or resized.
bool fs_set_file_size(const char* path, u64 size);
