// Environment on Windows: getenv reads the C runtime's copy, which only _putenv_s
// changes (SetEnvironmentVariableA is not seen by it); the process environment is set
// as well so that child processes inherit the value.
#include "host.h"
#include "host_internal.h"

#include <windows.h>

#include <stdlib.h>

bool host_env_set(const char* name, const char* value) {
  if (!host_env_name_valid(name) || value == nullptr) return false;
  if (_putenv_s(name, value) != 0) return false;
  SetEnvironmentVariableA(name, value[0] != '\0' ? value : nullptr);
  return true;
}

bool host_env_unset(const char* name) {
  if (!host_env_name_valid(name)) return false;
  if (_putenv_s(name, "") != 0) return false;  // an empty value removes the entry
  SetEnvironmentVariableA(name, nullptr);
  return true;
}

bool host_stderr_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}
