// Environment: what both hosts share.
#include "host.h"
#include "host_internal.h"

#include <cstdlib>
#include <cstring>

// Names the hosts can hold: not empty and without '=' (which would split the entry).
bool host_env_name_valid(const char* name) {
  return name != nullptr && name[0] != '\0' && std::strchr(name, '=') == nullptr;
}

const char* host_env_get(const char* name) {
  if (name == nullptr) return nullptr;
  return std::getenv(name);
}
