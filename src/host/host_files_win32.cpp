// Files and folders on Windows.
#include "host.h"

#include <windows.h>

#include <string>

namespace {

DWORD attributes(const char* path) {
  if (path == nullptr || path[0] == '\0') return INVALID_FILE_ATTRIBUTES;
  return GetFileAttributesA(path);
}

}  // namespace

bool host_path_exists(const char* path) { return attributes(path) != INVALID_FILE_ATTRIBUTES; }

bool host_is_dir(const char* path) {
  DWORD a = attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool host_is_file(const char* path) {
  DWORD a = attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool host_mkdir(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  CreateDirectoryA(path, nullptr);
  return host_is_dir(path);
}

std::string host_exe_path() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::string();
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);  // cut to the buffer: try again with more room
  }
}

bool host_file_move(const char* from, const char* to, std::string* why) {
  const int nf = MultiByteToWideChar(CP_UTF8, 0, from, -1, nullptr, 0);
  const int nt = MultiByteToWideChar(CP_UTF8, 0, to, -1, nullptr, 0);
  if (nf <= 0 || nt <= 0) {
    if (why) *why = "invalid UTF-8 path";
    return false;
  }
  std::wstring wf(static_cast<std::size_t>(nf), L'\0'), wt(static_cast<std::size_t>(nt), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, from, -1, wf.data(), nf);
  MultiByteToWideChar(CP_UTF8, 0, to, -1, wt.data(), nt);
  if (MoveFileExW(wf.c_str(), wt.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) return true;
  if (why) *why = "host error " + std::to_string(GetLastError());
  return false;
}

host_free_result host_free_space(const char* path, std::uint64_t* bytes) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
  if (n <= 0) return HOST_FREE_ERROR;
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path, -1, w.data(), n);
  ULARGE_INTEGER avail;
  if (GetDiskFreeSpaceExW(w.c_str(), &avail, nullptr, nullptr)) {
    *bytes = avail.QuadPart;
    return HOST_FREE_OK;
  }
  const DWORD e = GetLastError();
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? HOST_FREE_MISSING : HOST_FREE_ERROR;
}
