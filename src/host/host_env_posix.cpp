// Environment on Linux: setenv and unsetenv, which getenv sees.
#include "host.h"
#include "host_internal.h"

#include <stdlib.h>
#include <unistd.h>

bool host_env_set(const char* name, const char* value) {
  if (!host_env_name_valid(name) || value == nullptr) return false;
  // The 1 replaces an existing value; an empty value is stored as an empty string.
  return setenv(name, value, 1) == 0;
}

const char* host_env_get(const char* name) { return name != nullptr ? getenv(name) : nullptr; }

bool host_env_unset(const char* name) {
  if (!host_env_name_valid(name)) return false;
  // Removing a name that is not set also succeeds.
  return unsetenv(name) == 0;
}

bool host_stderr_is_terminal() { return isatty(2) == 1; }
