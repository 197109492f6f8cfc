// One dump line composed in a bounded local buffer and written with one call, so that
// dumps of several threads never interleave mid-line. A piece that does not fit is
// left off with everything after it; the line feed always fits.
#pragma once
#include <cstdarg>
#include <cstdio>

#include "guest_types.h"

template <u32 Cap>
struct diag_line {
  char text[Cap + 1];  // Cap characters and the line feed
  u32 len = 0;
  bool full = false;

  // Appends one printf-formatted piece when it fits whole.
#if defined(__GNUC__)
  __attribute__((format(printf, 2, 3)))
#endif
  void add(const char* fmt, ...) {
    if (full) return;
    va_list ap;
    va_start(ap, fmt);
    int w = std::vsnprintf(text + len, Cap - len + 1, fmt, ap);
    va_end(ap);
    if (w < 0 || len + static_cast<u32>(w) > Cap) {
      text[len] = '\0';
      full = true;
      return;
    }
    len += static_cast<u32>(w);
  }
  // Writes the line with its line feed (to standard error unless a stream is given).
  void emit(std::FILE* out = stderr) {
    text[len] = '\n';
    std::fwrite(text, 1, len + 1, out);
  }
};
