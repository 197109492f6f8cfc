// Random bytes on Linux: getrandom, repeated for short answers and interruptions.
#include "host.h"

#include <cerrno>
#include <sys/random.h>

bool host_random_bytes(void* p, std::size_t size) {
  auto* out = static_cast<unsigned char*>(p);
  while (size > 0) {
    const ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}
