// Shared state and helpers of the folder's files; not part of its interface.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fs/fs.h"

// snprintf into a fixed buffer, cut to its size.

inline void fs_fmt(char* out, std::size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(out, size, fmt, ap);
  va_end(ap);
}
inline void fs_replace_char(char* s, char from, char to) {
  for (; *s; s++)
    if (*s == from) *s = to;
}
inline bool fs_starts_with(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Tests: forget the cached environment and the remembered settings of the translators.
void fs_env_cache_reset();
void fs_paths_reset();
void fs_mount_reset();
