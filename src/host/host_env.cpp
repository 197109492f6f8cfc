// Environment: what both hosts share.
#include "host.h"
#include "host_internal.h"

#include <cstring>

// Names the hosts can hold: not empty and without '=' (which would split the entry).
bool host_env_name_valid(const char* name) {
  return name != nullptr && name[0] != '\0' && std::strchr(name, '=') == nullptr;
}
