// Files and folders on Linux.
#include "host.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Answers questions about paths and changes the file system through direct POSIX calls. The
// exists, directory and regular-file tests share one stat call, which follows symbolic links: a
// link to a folder counts as a folder, a dangling link as missing.
bool stat_mode(const char* path, mode_t* mode) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return false;
  *mode = st.st_mode;
  return true;
}

}  // namespace

std::FILE* host_fopen(const char* path, const char* mode) {
  return path != nullptr && mode != nullptr ? std::fopen(path, mode) : nullptr;
}

bool host_path_exists(const char* path) {
  mode_t mode;
  return stat_mode(path, &mode);
}

bool host_file_remove(const char* path) { return path != nullptr && ::unlink(path) == 0; }

bool host_is_dir(const char* path) {
  mode_t mode;
  return stat_mode(path, &mode) && S_ISDIR(mode);
}

bool host_is_file(const char* path) {
  mode_t mode;
  return stat_mode(path, &mode) && S_ISREG(mode);
}

bool host_mkdir(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  // The result is left unread: the check below also succeeds when the folder existed already or
  // another process made it first.
  mkdir(path, 0777);
  return host_is_dir(path);
}

std::string host_exe_path() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return std::string();
    // readlink cuts silently, so a length equal to the buffer's may be a partial path: 256 bytes
    // in a 256-byte buffer leads to a retry with 512.
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);  // maybe cut: try again with more room
  }
}

bool host_file_move(const char* from, const char* to, std::string* why) {
  if (std::rename(from, to) == 0) return true;
  if (why) *why = std::strerror(errno);
  return false;
}

host_free_result host_free_space(const char* path, std::uint64_t* bytes) {
  struct statvfs sv;
  // A missing path is told apart from other errors; bytes is written only on success.
  if (statvfs(path, &sv) != 0) return errno == ENOENT || errno == ENOTDIR ? HOST_FREE_MISSING : HOST_FREE_ERROR;
  *bytes = static_cast<std::uint64_t>(sv.f_bavail) * static_cast<std::uint64_t>(sv.f_frsize);
  return HOST_FREE_OK;
}
