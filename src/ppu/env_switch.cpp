// Environment switch parsers over host_env_get.
#include "host/host.h"
#include "ppu/env_switch.h"

#include <cstdlib>
#include <cstring>


// Windows cannot hold an empty value (setting "" unsets the variable), so an empty
// value counts as unset here too: a switch means the same in both builds.
const char* env_text(const char* name) {
  const char* v = host_env_get(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

bool env_present(const char* name) { return env_text(name) != nullptr; }

bool env_flag(const char* name, bool when_unset) {
  const char* v = env_text(name);
  if (v == nullptr) return when_unset;
  return v[0] != '0';
}

bool env_equals(const char* name, const char* text) {
  const char* v = env_text(name);
  return v != nullptr && std::strcmp(v, text) == 0;
}

u64 env_parse_u64(const char* text, int base, const char** end) {
  if (text == nullptr) {
    if (end) *end = nullptr;
    return 0;
  }
  char* stop = nullptr;
  u64 v = std::strtoull(text, &stop, base);
  if (end) *end = stop;
  return v;
}

u64 env_u64(const char* name, u64 fallback, int base) {
  const char* v = env_text(name);
  if (v == nullptr) return fallback;
  return env_parse_u64(v, base, nullptr);
}
