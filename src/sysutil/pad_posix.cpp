// The pad's host side on Linux: no XInput (the no-library path), and no window that
// could be in front, so port 0 reads as connected with an empty word. PAD_FILE is
// read and emptied with POSIX calls.
#include <fcntl.h>
#include <unistd.h>

#include "sysutil/pad.h"

namespace {

const char* xinput_open(pad_xinput_get_fn*, pad_xinput_set_fn*) { return nullptr; }
bool window_in_front() { return false; }
bool key_held(u32) { return false; }

bool file_read_line(const char* path, char* line, u32 cap) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  u32 n = 0;
  while (n + 1 < cap) {
    const ssize_t got = read(fd, line + n, cap - 1 - n);
    if (got <= 0) break;
    n += static_cast<u32>(got);
  }
  close(fd);
  line[n] = '\0';
  for (u32 k = 0; k < n; k++)
    if (line[k] == '\n' || line[k] == '\r') line[k] = '\0';
  return true;
}

void file_empty(const char* path) {
  const int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd >= 0) close(fd);
}

}  // namespace

pad_host_ops g_pad_host = {xinput_open, window_in_front, key_held, pad_host_tick_ms, file_read_line, file_empty};
