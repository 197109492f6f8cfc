// Files and folders on Windows, through the W calls (paths arrive as UTF-8).
#include "host.h"
#include "host_wide.h"

#include <windows.h>

#include <string>

namespace {

// Widens UTF-8 paths before handing them to W calls, so a path that cannot be widened makes the
// operation fail before the system is asked. The exists, directory and file tests rest on one
// attribute lookup, where INVALID_FILE_ATTRIBUTES stands for every kind of failure.
DWORD attributes(const char* path) {
  std::wstring wide;
  if (path == nullptr || path[0] == '\0' || !host_wide_path(path, &wide)) return INVALID_FILE_ATTRIBUTES;
  return GetFileAttributesW(wide.c_str());
}

}  // namespace

std::FILE* host_fopen(const char* path, const char* mode) {
  std::wstring wpath, wmode;
  if (path == nullptr || !host_wide_path(path, &wpath) || !host_wide(mode, &wmode)) return nullptr;
  return _wfopen(wpath.c_str(), wmode.c_str());
}

bool host_path_exists(const char* path) { return attributes(path) != INVALID_FILE_ATTRIBUTES; }

bool host_file_remove(const char* path) {
  std::wstring wide;
  if (path == nullptr || path[0] == '\0' || !host_wide_path(path, &wide)) return false;
  return DeleteFileW(wide.c_str()) != 0;
}

bool host_is_dir(const char* path) {
  DWORD a = attributes(path);
  // INVALID_FILE_ATTRIBUTES has all its bits set, so it must be ruled out first or a missing path
  // would pass as a directory.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool host_is_file(const char* path) {
  DWORD a = attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool host_mkdir(const char* path) {
  std::wstring wide;
  if (path == nullptr || path[0] == '\0' || !host_wide_path(path, &wide)) return false;
  // This call also fails when the folder exists already, so the answer comes from looking at the
  // path afterwards.
  CreateDirectoryW(wide.c_str(), nullptr);
  return host_is_dir(path);
}

std::string host_exe_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::string();
    // A buffer too small makes the call return the full buffer size, so only a smaller n means a
    // whole path; n equal to MAX_PATH leads to a retry with twice the room.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);  // cut to the buffer: try again with more room
  }
  std::string utf8;
  host_narrow(path, &utf8);  // empty when the name holds an unpaired surrogate
  return utf8;
}

bool host_file_move(const char* from, const char* to, std::string* why) {
  std::wstring wf, wt;
  if (!host_wide_path(from, &wf) || !host_wide_path(to, &wt)) {
    if (why) *why = "invalid UTF-8 path or one too long for the host";
    return false;
  }
  // The flags let the move overwrite an existing target file and cross volumes, where the system
  // copies the file and deletes the source.
  if (MoveFileExW(wf.c_str(), wt.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) return true;
  if (why) *why = "host error " + std::to_string(GetLastError());
  return false;
}

host_free_result host_free_space(const char* path, std::uint64_t* bytes) {
  std::wstring w;
  if (!host_wide_path(path, &w)) return HOST_FREE_ERROR;
  ULARGE_INTEGER avail;
  // The first result is the space available to the calling user, which quotas can make smaller
  // than the volume's free space.
  if (GetDiskFreeSpaceExW(w.c_str(), &avail, nullptr, nullptr)) {
    *bytes = avail.QuadPart;
    return HOST_FREE_OK;
  }
  const DWORD e = GetLastError();
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? HOST_FREE_MISSING : HOST_FREE_ERROR;
}
