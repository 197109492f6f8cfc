// The shader cache's platform calls on Linux: the in-tree SHA-256, the folder under
// $XDG_CACHE_HOME (else ~/.cache), and POSIX files with mkstemp and rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ppu/env_switch.h"
#include "shaders/rsx_sha256.h"
#include "shaders/rsx_shader_cache_platform.h"

// A file here is a heap object around one descriptor: the two open functions create it, and either
// close function both closes the descriptor and frees the object, so exactly one of them must be
// called. Writing goes through a temporary file that is created, written, closed and then renamed
// over the final path. Reads and writes loop until the requested size is done, because a single
// system call may transfer less.
struct shader_cache_file {
  int fd;
};

bool shader_cache_default_base(std::string* out) {
  if (const char* xdg = env_text("XDG_CACHE_HOME")) {
    *out = xdg;
    return true;
  }
  if (const char* home = env_text("HOME")) {
    *out = std::string(home) + "/.cache";
    return true;
  }
  return false;
}

long shader_cache_path_units(const std::string& path) { return static_cast<long>(path.size()); }

// EEXIST also covers a plain file of that name, so success alone doesn't prove a folder;
// shader_cache_is_folder settles that. A missing parent makes the call fail.
bool shader_cache_create_folder(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

bool shader_cache_is_folder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool shader_cache_hash_open() { return true; }

bool shader_cache_sha256(const void* data, u64 size, u8 digest[32]) {
  rsx_sha256(data, static_cast<size_t>(size), digest);
  return true;
}

shader_cache_file* shader_cache_open_read(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd < 0 ? nullptr : new shader_cache_file{fd};
}

u64 shader_cache_read(shader_cache_file* f, void* buf, u64 size) {
  u64 done = 0;
  while (done < size) {
    const ssize_t n = read(f->fd, static_cast<char*>(buf) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a real error both end the loop, so the caller sees either one as a count
    // below size.
    if (n <= 0) break;
    done += static_cast<u64>(n);
  }
  return done;
}

void shader_cache_close(shader_cache_file* f) {
  if (!f) return;
  close(f->fd);
  delete f;
}

shader_cache_file* shader_cache_create_temp(const std::string& folder, std::string* temp) {
  std::string name = folder + "/rsxXXXXXX";
  // mkostemp replaces the six X characters in place, so it needs the string's own writable buffer,
  // and name holds the real path only afterwards.
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return nullptr;
  *temp = name;
  return new shader_cache_file{fd};
}

bool shader_cache_write(shader_cache_file* f, const void* data, u64 size) {
  u64 done = 0;
  while (done < size) {
    const ssize_t n = write(f->fd, static_cast<const char*>(data) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<u64>(n);
  }
  return true;
}

bool shader_cache_close_written(shader_cache_file* f) {
  // close can report a write error that was held back until now, so its result counts towards
  // whether the file is good. The object is freed either way.
  const bool ok = close(f->fd) == 0;
  delete f;
  return ok;
}

bool shader_cache_replace(const std::string& temp, const std::string& final_path) {
  // mkstemp makes the file 0600; a cache file is as readable as any other.
  chmod(temp.c_str(), 0644);
  // Within one file system rename swaps the name atomically: a reader opening final_path gets the
  // old file or the complete new one.
  return rename(temp.c_str(), final_path.c_str()) == 0;
}

void shader_cache_remove(const std::string& path) { unlink(path.c_str()); }

char shader_cache_separator() { return '/'; }
