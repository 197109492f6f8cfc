// A bounded appender: text goes into a fixed buffer, and the first append that would
// not fit (length + appended + 1 > capacity) turns `ok` off and writes nothing more, so
// a failed text is never a truncated one. The buffer stays NUL-terminated.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "guest_types.h"

struct text_appender {
  char* buf;
  u32 capacity;
  u32 length;
  bool ok;

  text_appender(char* out, u32 cap) : buf(out), capacity(cap), length(0), ok(out && cap > 0) {
    if (ok) buf[0] = 0;
  }

  void append(const char* text, size_t n) {
    if (!ok) return;
    if (u64(length) + n + 1 > capacity) {
      ok = false;
      return;
    }
    std::memcpy(buf + length, text, n);
    length += static_cast<u32>(n);
    buf[length] = 0;
  }
  void append(const char* text) { append(text, std::strlen(text)); }

#if defined(__GNUC__)
  __attribute__((format(printf, 2, 3)))
#endif
  void appendf(const char* format, ...) {
    if (!ok) return;
    va_list args;
    va_start(args, format);
    u32 room = capacity - length;
    int n = std::vsnprintf(buf + length, room, format, args);
    va_end(args);
    if (n < 0 || u64(n) + 1 > room) {
      ok = false;
      buf[length] = 0;  // drop the partial write
      return;
    }
    length += static_cast<u32>(n);
  }
};

// snprintf into a fixed buffer that fails instead of truncating: the length, or -1.
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
inline int text_format(char* out, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(out, size, format, args);
  va_end(args);
  if (n < 0 || size_t(n) >= size) {
    if (size) out[0] = 0;
    return -1;
  }
  return n;
}
