// Environment switch parsers over host_env_get.
#include "host/host.h"
#include "ppu/env_switch.h"

#include <cstdlib>
#include <cstring>


const char* env_text(const char* name) { return host_env_get(name); }

bool env_present(const char* name) { return host_env_get(name) != nullptr; }

bool env_flag(const char* name, bool when_unset) {
  const char* v = host_env_get(name);
  if (v == nullptr) return when_unset;
  return v[0] != '0';
}

bool env_equals(const char* name, const char* text) {
  const char* v = host_env_get(name);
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
  const char* v = host_env_get(name);
  if (v == nullptr || v[0] == '\0') return fallback;
  return env_parse_u64(v, base, nullptr);
}
