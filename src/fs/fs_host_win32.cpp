// File services of the file systems on Windows: positioned ReadFile, FindFirstFileW
// searches, _wopen/_fdopen streams; names are UTF-8 inside and UTF-16 here. The host
// matches names without regard to case by itself.
#include "fs/fs_host.h"
#include "host/host_wide.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

// Gives the same services through Win32 and the C runtime. A path is widened on entry and entry
// names are narrowed on the way out, so callers handle only UTF-8. Attributes from a path query
// and from an open handle meet in one BY_HANDLE_FILE_INFORMATION, which a single routine turns
// into the host-neutral record. Images and searches are heap objects around a HANDLE, released by
// their matching end call, while streams belong to the caller. Where Windows reports a folder as
// access denied, a second attribute query tells the two apart.
const char* const FS_NULL_DEVICE = "NUL";

namespace {

// A path that is not valid UTF-8 becomes the empty path, which names no file.
std::wstring widen(const char* text) {
  std::wstring out;
  host_wide(text, &out);
  return out;
}

// A name that does not convert or does not fit is left empty.
void narrow_into(const wchar_t* text, char* out, std::size_t size) {
  std::string utf8;
  out[0] = '\0';
  // The strict comparison leaves room for the terminator: a buffer of 260 bytes takes at most 259
  // bytes of UTF-8.
  if (host_narrow(text, &utf8) && utf8.size() < size) std::memcpy(out, utf8.c_str(), utf8.size() + 1);
}

// FILETIME (100 ns since 1601) to seconds since 1970.
u64 unix_seconds(const FILETIME& t) {
  ULARGE_INTEGER v;
  v.LowPart = t.dwLowDateTime;
  v.HighPart = t.dwHighDateTime;
  const u64 epoch = 116444736000000000ull;
  // Times before 1970 give 0 because the unsigned subtraction would wrap. One second past the
  // epoch, 116444736010000000, gives 10000000 / 10000000 = 1.
  return v.QuadPart < epoch ? 0 : (v.QuadPart - epoch) / 10000000ull;
}

void fill_from_info(const BY_HANDLE_FILE_INFORMATION& i, fs_host_stat* out) {
  out->is_dir = (i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The size arrives in two 32-bit halves: high 1 and low 0 make 4294967296 bytes.
  out->size = (static_cast<u64>(i.nFileSizeHigh) << 32) | i.nFileSizeLow;
  out->atime = unix_seconds(i.ftLastAccessTime);
  out->mtime = unix_seconds(i.ftLastWriteTime);
  // This is the creation time, whereas the POSIX host's ctime is the time of the last status
  // change.
  out->ctime = unix_seconds(i.ftCreationTime);
  out->perm = (i.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0555 : 0777;
  // Plain files lose the execute bits: a writable file ends as 0666 and a read-only one as 0777 &
  // 0555 & 0666 = 0444. Folders keep 0777 or 0555.
  if (!out->is_dir) out->perm &= 0666;
}

}  // namespace

struct fs_image {
  HANDLE h;
};

// Sharing for read and write lets other handles write to the file while it is open here, but not
// delete or rename it. A folder fails to open, because CreateFileW needs
// FILE_FLAG_BACKUP_SEMANTICS for one.
fs_image* fs_image_open(const char* path) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return new fs_image{h};
}

void fs_image_close(fs_image* f) {
  if (f == nullptr) return;
  CloseHandle(f->h);
  delete f;
}

// Has the same contract as on POSIX: the byte count, short at the end of the file, or -1 when an
// error comes before the first byte.
i64 fs_image_read(fs_image* f, u64 offset, void* buffer, u32 size) {
  if (f == nullptr) return -1;
  u32 done = 0;
  while (done < size) {
    // The handle was opened without FILE_FLAG_OVERLAPPED, so ReadFile still waits for completion;
    // the structure only supplies the position. Offset 0x100000800 splits into Offset 0x800 and
    // OffsetHigh 1.
    OVERLAPPED o{};
    const u64 at = offset + done;
    o.Offset = static_cast<DWORD>(at);
    o.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    if (!ReadFile(f->h, static_cast<char*>(buffer) + done, size - done, &n, &o)) {
      // A positioned read that starts at or past the end fails with this code, which counts as a
      // normal end and not as an error.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return done ? static_cast<i64>(done) : -1;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

bool fs_stat_path(const char* path, fs_host_stat* out) {
  if (path == nullptr || path[0] == '\0') return false;
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &d)) return false;
  if (out) {
    // Copies the fields that fill_from_info reads, so that path and handle queries share one
    // conversion; the rest stay zero.
    BY_HANDLE_FILE_INFORMATION i{};
    i.dwFileAttributes = d.dwFileAttributes;
    i.ftCreationTime = d.ftCreationTime;
    i.ftLastAccessTime = d.ftLastAccessTime;
    i.ftLastWriteTime = d.ftLastWriteTime;
    i.nFileSizeHigh = d.nFileSizeHigh;
    i.nFileSizeLow = d.nFileSizeLow;
    fill_from_info(i, out);
  }
  return true;
}

// The host already ignores case, so this is a plain existence test and the path is never
// rewritten.
bool fs_match_case(char* path, std::size_t) { return fs_stat_path(path, nullptr); }

struct fs_dir_search {
  HANDLE h;
};

static void found_from(const WIN32_FIND_DATAW& d, fs_dir_found* out) {
  narrow_into(d.cFileName, out->name, sizeof out->name);
  out->is_dir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// FindFirstFileW wants a pattern, so "C:\\a" becomes "C:\\a\\*"; a separator already there is not
// doubled. The call opens the search and yields its first entry at once, which is why `first` is
// filled here and fs_dir_next starts with the second.
fs_dir_search* fs_dir_first(const char* dir, fs_dir_found* first) {
  if (dir == nullptr) return nullptr;
  std::wstring pattern = widen(dir);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW(pattern.c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  found_from(d, first);
  return new fs_dir_search{h};
}

// False stands for the end of the folder and for a failed step alike; the search still has to be
// released with fs_dir_end.
bool fs_dir_next(fs_dir_search* s, fs_dir_found* out) {
  if (s == nullptr) return false;
  WIN32_FIND_DATAW d;
  if (!FindNextFileW(s->h, &d)) return false;
  found_from(d, out);
  return true;
}

void fs_dir_end(fs_dir_search* s) {
  if (s == nullptr) return;
  FindClose(s->h);
  delete s;
}

static fs_open_error open_error(int e, const std::wstring& path) {
  switch (e) {
    case ENOENT: return FS_OPEN_MISSING;
    case EEXIST: return FS_OPEN_EXISTS;
    case EACCES: {
      // The attributes are queried after the failed open, so the answer describes the path at that
      // later moment; if the query fails, the result is the denied code.
      DWORD a = GetFileAttributesW(path.c_str());  // msvcrt answers EACCES for a folder
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return FS_OPEN_IS_DIR;
      return FS_OPEN_DENIED;
    }
    default: return FS_OPEN_OTHER;
  }
}

std::FILE* fs_stream_open(const char* path, u32 flags, const char* mode, fs_open_error* err) {
  // Binary mode keeps the runtime from translating line ends, and no-inherit keeps the descriptor
  // out of child processes, as O_CLOEXEC does on Linux.
  int oflags = _O_BINARY | _O_NOINHERIT;
  switch (flags & 3) {
    case 0: oflags |= _O_RDONLY; break;
    case 1: oflags |= _O_WRONLY; break;
    default: oflags |= _O_RDWR; break;
  }
  if (flags & 0x40) oflags |= _O_CREAT;
  if ((flags & 0xC0) == 0xC0) oflags |= _O_EXCL;
  if (flags & 0x200) oflags |= _O_TRUNC;
  if (flags & 0x400) oflags |= _O_APPEND;
  std::wstring wpath = widen(path);
  int fd = -1;
  // _SH_DENYNO leaves the file open to other readers and writers. The permission bits matter only
  // when a file is created; without _S_IWRITE it would be made read-only.
  errno_t e = _wsopen_s(&fd, wpath.c_str(), oflags, _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (e != 0 || fd < 0) {
    if (err) *err = open_error(e, wpath);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, mode);
  if (f == nullptr) {
    // The stream takes over the descriptor only on success, so a failed _fdopen must close it
    // here.
    _close(fd);
    if (err) *err = FS_OPEN_STREAM;
    return nullptr;
  }
  if (err) *err = FS_OPEN_OK;
  return f;
}

std::FILE* fs_stream_open_read(const char* path) { return _wfopen(widen(path).c_str(), L"rb"); }

void fs_stream_lock(std::FILE* f) { _lock_file(f); }
void fs_stream_unlock(std::FILE* f) { _unlock_file(f); }

bool fs_stream_seek(std::FILE* f, i64 offset, int whence) {
  return _fseeki64(f, offset, whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END) == 0;
}

i64 fs_stream_tell(std::FILE* f) { return _ftelli64(f); }

bool fs_stream_truncate(std::FILE* f, u64 size) {
  // Buffered writes go out before the resize, and sizes above INT64_MAX are refused because the
  // runtime takes a signed length.
  if (std::fflush(f) != 0 || size > static_cast<u64>(INT64_MAX)) return false;
  return _chsize_s(_fileno(f), static_cast<__int64>(size)) == 0;
}

bool fs_stream_stat(std::FILE* f, fs_host_stat* out) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  BY_HANDLE_FILE_INFORMATION i;
  if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &i)) return false;
  fill_from_info(i, out);
  return true;
}

fs_unlink_error fs_unlink_path(const char* path) {
  std::wstring w = widen(path);
  if (DeleteFileW(w.c_str())) return FS_UNLINK_OK;
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: return FS_UNLINK_MISSING;
    case ERROR_ACCESS_DENIED: {
      // DeleteFileW answers access denied for folders too, so the attributes decide between the
      // two results.
      DWORD a = GetFileAttributesW(w.c_str());
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return FS_UNLINK_IS_DIR;
      return FS_UNLINK_DENIED;
    }
    case ERROR_SHARING_VIOLATION: case ERROR_LOCK_VIOLATION: return FS_UNLINK_BUSY;
    case ERROR_DIRECTORY: return FS_UNLINK_NOT_DIR;
    case ERROR_PRIVILEGE_NOT_HELD: return FS_UNLINK_PERM;
    default: return FS_UNLINK_OTHER;
  }
}

bool fs_set_file_size(const char* path, u64 size) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  // The end of file is set at the current position, so the seek has to succeed first; && skips
  // SetEndOfFile otherwise and the file keeps its length. A size above INT64_MAX turns negative
  // and the seek rejects it.
  bool ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
  CloseHandle(h);
  return ok;
}

fs_rmdir_error fs_rmdir_path(const char* path) {
  std::wstring w = widen(path);
  if (RemoveDirectoryW(w.c_str())) return FS_RMDIR_OK;
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: return FS_RMDIR_MISSING;
    case ERROR_DIRECTORY: return FS_RMDIR_NOT_DIR;
    case ERROR_DIR_NOT_EMPTY: case ERROR_ALREADY_EXISTS: return FS_RMDIR_NOT_EMPTY;
    default: return FS_RMDIR_OTHER;
  }
}
