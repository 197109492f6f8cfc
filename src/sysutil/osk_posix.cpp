// The keyboard dialog on Linux: there is no dialog, so each request finishes as a
// dialog that could not be built does (aborted, result 2); the seed text is the
// environment's bytes as they stand.
#include <cstdlib>
#include <cstring>

#include "sysutil/osk.h"

osk_window_ops osk_platform_window() { return {nullptr, nullptr}; }

bool osk_env_initial_text(char* out, std::size_t size, std::size_t* length) {
  const char* value = std::getenv("HALYARD_OSK_INITIAL_TEXT");
  if (value == nullptr) return false;
  const std::size_t n = std::strlen(value);
  if (n >= size) return false;
  std::memcpy(out, value, n + 1);
  *length = n;
  return true;
}
