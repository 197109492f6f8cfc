// Positioned reads of host files on Linux (pread: 64-bit offsets, no shared position).
#include "host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Opens the file by path for each call and closes it before returning, so no descriptor outlives a
// call. A failure gives -1, while meeting the end of the file gives the shorter count of bytes
// read.
int open_read(const char* path) {
  if (path == nullptr || path[0] == '\0') return -1;
  return open(path, O_RDONLY | O_CLOEXEC);
}

}  // namespace

std::int64_t host_file_size(const char* path) {
  int fd = open_read(path);
  if (fd < 0) return -1;
  struct stat st;
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return ok ? static_cast<std::int64_t>(st.st_size) : -1;
}

std::int64_t host_file_read_at(const char* path, std::uint64_t offset, void* buf, std::size_t size) {
  int fd = open_read(path);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < size) {
    // pread may deliver less than asked: with 100 bytes wanted and 60 read, the next turn asks for
    // 40 at offset + 60.
    ssize_t n = pread(fd, static_cast<char*>(buf) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return -1;
    }
    if (n == 0) break;  // end of file
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return static_cast<std::int64_t>(done);
}
